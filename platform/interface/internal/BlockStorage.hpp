// Internal to the stand-in host's interface library: where byte-block bytes
// come from. A stream frees one block for every block it makes, so each
// thread keeps the buffers it freed and hands them out again, newest first:
// cheaper than the allocator for small blocks, and for large blocks it
// spares the page faults of fresh memory. Large buffers are mapped whole,
// their pages committed only as they are written (in huge pages from 2 MiB
// on, where the kernel allows), so that a block takes the memory of what is
// read into it, whatever its size. What is kept is bounded
// by a count of buffers, kMaxKept, whatever their size: only buffers that
// were in use are kept, so a stream holds what its ring held at its fullest
// (five blocks of its size, for one consumer of blocks over 1 MiB) and no
// more. A fresh large buffer first frees the kept large buffers of other
// sizes, so that a later stream of another block size does not hold the
// earlier stream's memory as well. Everything kept is freed when the thread
// ends.
#ifndef CORVEL_BLOCK_STORAGE_HPP
#define CORVEL_BLOCK_STORAGE_HPP

#ifndef CORVEL_INTERFACE_LIBRARY_INTERNALS
#error "BlockStorage.hpp is internal to the interface library"
#endif

#include <cstddef>
#include <cstdint>

#include "HostCalls.hpp"

namespace Corvel::Host {

// The buffers one thread keeps. Trivially destructible and constant-
// initialised, so that the per-block path reaches it without a guard; the
// buffers are freed at thread exit by a guard object made the first time
// one is kept (freedAtExit).
struct KeptBuffers {
  // Enough for the blocks of a default window at 4 KiB (256) and more: two
  // consumers at 4 KiB measured 13 % faster with 512 than with 8
  // (bench/results/block-storage.md).
  static constexpr std::size_t kMaxKept = 512;

  struct Buffer {
    std::uint8_t* bytes;
    std::uint64_t capacity;  // in bytes
  };
  // kept[0, count): in the order they were given back, except that taking
  // one from the middle moves the newest into its place.
  Buffer kept[kMaxKept];
  std::size_t count;  // in buffers, [0, kMaxKept]
  bool freedAtExit;
};

// The library is loaded with the host program, so its thread-local storage
// is reached directly, without a call into the dynamic loader.
extern constinit __attribute__((tls_model("initial-exec"))) thread_local KeptBuffers keptBuffers;

// The slow paths: a kept buffer of another size, or a new one; keeping the
// first buffer, or making room in a full pool.
std::uint8_t* takeOtherBlockStorage(std::uint64_t capacity);
void keepOrFreeBlockStorage(std::uint8_t* bytes, std::uint64_t capacity) noexcept;

// Storage of `capacity` bytes, uninitialised; throws std::bad_alloc.
// Requires: capacity > 0.
inline std::uint8_t* takeBlockStorage(std::uint64_t capacity) {
  KeptBuffers& kept = keptBuffers;
  std::uint8_t* bytes = nullptr;
  if (kept.count != 0 && kept.kept[kept.count - 1].capacity == capacity) [[likely]] {
    bytes = kept.kept[--kept.count].bytes;
  } else {
    bytes = takeOtherBlockStorage(capacity);
  }
  noteBlockBuffers(+1, bytes);
  return bytes;
}

// Takes back storage from takeBlockStorage of the same `capacity` (null is
// fine).
inline void giveBlockStorage(std::uint8_t* bytes, std::uint64_t capacity) noexcept {
  if (bytes == nullptr) return;
  noteBlockBuffers(-1, bytes);
  KeptBuffers& kept = keptBuffers;
  if (kept.freedAtExit && kept.count != KeptBuffers::kMaxKept) [[likely]] {
    kept.kept[kept.count++] = {bytes, capacity};
    return;
  }
  keepOrFreeBlockStorage(bytes, capacity);
}

// Frees what the calling thread keeps.
void releasePooledBlockStorage() noexcept;

}  // namespace Corvel::Host

#endif  // CORVEL_BLOCK_STORAGE_HPP
