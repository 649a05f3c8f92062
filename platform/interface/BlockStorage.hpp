// Internal to the stand-in host's interface library: where byte-block bytes
// come from. A stream frees one block for every block it makes, so each
// thread keeps a few freed buffers and hands them out again, newest first:
// cheaper than the allocator for small blocks, and for large blocks it
// spares the page faults of fresh memory. Large buffers are mapped whole,
// their pages committed only as they are written, so that a block takes the
// memory of what is read into it, whatever its size. What is kept is bounded
// (kMaxKept buffers, kMaxKeptBytes bytes; the oldest go first; a buffer
// larger than that is never kept) and freed when the thread ends.
#ifndef CORVEL_BLOCK_STORAGE_HPP
#define CORVEL_BLOCK_STORAGE_HPP

#include <cstddef>
#include <cstdint>

#include "HostCalls.hpp"

namespace Corvel::Host {

// The buffers one thread keeps. Trivially destructible and constant-
// initialised, so that the per-block path reaches it without a guard; the
// buffers are freed at thread exit by a guard object made the first time
// one is kept (freedAtExit).
struct KeptBuffers {
  // Enough for the blocks of a default window at 4 KiB (256) and more: with
  // two consumers at 4 KiB, 8 kept buffers left most blocks to the
  // allocator, and 512 measured 13 % faster (137 ms against 158 ms for
  // 512 MiB, pinned, 7 runs each in alternation). Only buffers that were in
  // use are kept, so this raises no peak.
  static constexpr std::size_t kMaxKept = 512;
  static constexpr std::uint64_t kMaxKeptBytes = std::uint64_t{64} << 20;

  struct Buffer {
    std::uint8_t* bytes;
    std::uint64_t capacity;  // in bytes
  };
  Buffer kept[kMaxKept];
  std::size_t count;        // in buffers, [0, kMaxKept]
  std::uint64_t keptBytes;  // in bytes, [0, kMaxKeptBytes]
  bool freedAtExit;
};

// The library is loaded with the host program, so its thread-local storage
// is reached directly, without a call into the dynamic loader.
extern constinit __attribute__((tls_model("initial-exec"))) thread_local KeptBuffers keptBuffers;

// The slow paths: a kept buffer of another size, or a new one; keeping the
// first buffer, or freeing one that does not fit.
std::uint8_t* takeOtherBlockStorage(std::uint64_t capacity);
void keepOrFreeBlockStorage(std::uint8_t* bytes, std::uint64_t capacity) noexcept;

// Storage of `capacity` bytes, uninitialised; throws std::bad_alloc.
// Requires: capacity > 0.
inline std::uint8_t* takeBlockStorage(std::uint64_t capacity) {
  KeptBuffers& kept = keptBuffers;
  std::uint8_t* bytes = nullptr;
  if (kept.count != 0 && kept.kept[kept.count - 1].capacity == capacity) [[likely]] {
    kept.keptBytes -= capacity;
    bytes = kept.kept[--kept.count].bytes;
  } else {
    bytes = takeOtherBlockStorage(capacity);
  }
  noteBlockBuffers(+1);
  return bytes;
}

// Takes back storage from takeBlockStorage of the same `capacity` (null is
// fine).
inline void giveBlockStorage(std::uint8_t* bytes, std::uint64_t capacity) noexcept {
  if (bytes == nullptr) return;
  noteBlockBuffers(-1);
  KeptBuffers& kept = keptBuffers;
  if (kept.freedAtExit && kept.count != KeptBuffers::kMaxKept &&
      capacity <= KeptBuffers::kMaxKeptBytes - kept.keptBytes) [[likely]] {
    kept.kept[kept.count++] = {bytes, capacity};
    kept.keptBytes += capacity;
    return;
  }
  keepOrFreeBlockStorage(bytes, capacity);
}

// Frees what the calling thread keeps.
void releasePooledBlockStorage() noexcept;

}  // namespace Corvel::Host

#endif  // CORVEL_BLOCK_STORAGE_HPP
