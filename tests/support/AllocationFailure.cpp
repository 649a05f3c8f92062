#include "AllocationFailure.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Atomic because the progress line's thread, in the programs that have one,
// may allocate too; the consumers of a stream take turns on one thread, so
// the sequence of their allocations stays the same from run to run.
std::atomic<std::uint64_t> allocations = 0;
std::atomic<std::int64_t> live = 0;
std::atomic<std::uint64_t> failAt = 0;  // 0: never
std::atomic<std::uint64_t> failCount = 1;
std::atomic<bool> failed = false;

void* allocate(std::size_t size) {
  const std::uint64_t nth = ++allocations;
  if (failAt != 0 && nth >= failAt && nth - failAt < failCount) {
    failed = true;
    throw std::bad_alloc();
  }
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) throw std::bad_alloc();
  ++live;
  return memory;
}

void release(void* memory) noexcept {
  if (memory == nullptr) return;
  --live;
  std::free(memory);
}

}  // namespace

namespace Corvel::Testing {

void failAllocation(std::uint64_t nth, std::uint64_t count) {
  allocations = 0;
  failAt = nth;
  failCount = count;
  failed = false;
}

std::uint64_t allocationsSinceArmed() {
  return allocations;
}

bool allocationFailed() {
  return failed;
}

std::int64_t liveAllocations() {
  return live;
}

}  // namespace Corvel::Testing

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* memory) noexcept {
  release(memory);
}
void operator delete[](void* memory) noexcept {
  release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  release(memory);
}
