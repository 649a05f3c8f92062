// Internal to the stand-in host library: where byte-block bytes come from.
// A stream frees one block for every block it makes, so the host keeps a few
// freed buffers per thread and hands them out again, as a real host pools
// its buffers. That spares the allocator and, for large blocks, the page
// faults of fresh memory. The pool is small and bounded (kMaxBuffers buffers,
// kMaxBytes bytes); its buffers are freed when the thread ends.
#ifndef CORVEL_BLOCK_STORAGE_HPP
#define CORVEL_BLOCK_STORAGE_HPP

#include <cstdint>

namespace Corvel::Host {

// Storage of `capacity` bytes, uninitialised; throws std::bad_alloc.
// Requires: capacity > 0.
std::uint8_t* takeBlockStorage(std::uint64_t capacity);
// Takes back storage from takeBlockStorage (null is fine).
void giveBlockStorage(std::uint8_t* bytes, std::uint64_t capacity) noexcept;
// Frees what the calling thread's pool holds.
void releasePooledBlockStorage() noexcept;

}  // namespace Corvel::Host

#endif  // CORVEL_BLOCK_STORAGE_HPP
