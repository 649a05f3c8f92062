#include "AllocationFailure.hpp"

#include <cstdlib>
#include <new>

namespace {

std::uint64_t allocations = 0;
std::uint64_t failAt = 0;  // 0: never
bool failed = false;

void* allocate(std::size_t size) {
  ++allocations;
  if (failAt != 0 && allocations == failAt) {
    failed = true;
    throw std::bad_alloc();
  }
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

namespace Corvel::Testing {

void failAllocation(std::uint64_t nth) {
  allocations = 0;
  failAt = nth;
  failed = false;
}

std::uint64_t allocationsSinceArmed() { return allocations; }

bool allocationFailed() { return failed; }

}  // namespace Corvel::Testing

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
