/*
 * Replaces the global operators new and delete with a counting pair over malloc and free, so that
 * a test can make one chosen allocation throw std::bad_alloc.
 */
#include "AllocationFailure.hpp"

#include <cstdlib>
#include <new>

namespace {

std::uint64_t allocations = 0;
std::int64_t live = 0;
std::uint64_t failAt = 0;  // 0: never
bool failed = false;

void* allocate(std::size_t size) {
  ++allocations;
  // Equality makes the failure single: after failAllocation(3), two allocations succeed, the third
  // throws and the fourth is tried as usual.
  if (failAt != 0 && allocations == failAt) {
    failed = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which the next line would take for exhaustion.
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

void failAllocation(std::uint64_t nth) {
  // live is left alone, since blocks allocated before this call may be freed after it.
  allocations = 0;
  failAt = nth;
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
