#include "AllocationCounting.hpp"

#include "CallPath.hpp"
#include "SanitizerDetection.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> allocations = 0;
std::atomic<std::int64_t> live = 0;
std::atomic<std::uint64_t> failAt = 0;  // 0: never
std::atomic<std::uint64_t> failCount = 1;
std::atomic<bool> failed = false;
thread_local bool uncounted = false;  // in an UncountedAllocations
thread_local std::uint16_t tagNow = 0;
std::atomic<std::int64_t> liveByTag[Corvel::Testing::kTags] = {};

// The allocation sites noted while recording, in malloc's storage.
struct Sites {
  std::uint64_t* at = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  bool recording = false;
  bool noting = false;  // within note(): an allocation the unwinder makes

  void note(std::uint64_t site) noexcept {
    if (size == capacity) {
      const std::size_t grown = capacity == 0 ? 1024 : 2 * capacity;
      void* more = std::realloc(static_cast<void*>(at), grown * sizeof(std::uint64_t));
      if (more == nullptr) return;  // the note is lost, not the allocation
      at = static_cast<std::uint64_t*>(more);
      capacity = grown;
    }
    at[size++] = site;
  }
};
Sites sites;

#ifndef CORVEL_TSAN
// Before each block: whether it was counted, and its tag. Its size keeps
// the block aligned as malloc aligns.
struct alignas(std::max_align_t) Header {
  bool counted;
  std::uint16_t tag;
};

// Never inlined, so that its frame and operator new's are the two the
// call path leaves out.
[[gnu::noinline]] void* allocate(std::size_t size) {
  const bool counted = !uncounted;
  if (counted) {
    if (sites.recording && !sites.noting) {
      // What the unwinder allocates on its first use is not noted.
      sites.noting = true;
      sites.note(Corvel::Testing::callPath(1));
      sites.noting = false;
    }
    const std::uint64_t nth = ++allocations;
    if (failAt != 0 && nth >= failAt && nth - failAt < failCount) {
      failed = true;
      throw std::bad_alloc();
    }
  }
  void* memory = std::malloc(sizeof(Header) + size);
  if (memory == nullptr) throw std::bad_alloc();
  auto* header = static_cast<Header*>(memory);
  header->counted = counted;
  header->tag = tagNow;
  if (counted) {
    ++live;
    ++liveByTag[tagNow];
  }
  return static_cast<Header*>(memory) + 1;
}

void release(void* memory) noexcept {
  if (memory == nullptr) return;
  Header* header = static_cast<Header*>(memory) - 1;
  if (header->counted) {
    --live;
    --liveByTag[header->tag];
  }
  std::free(header);
}
#endif  // CORVEL_TSAN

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

void setAllocationTag(std::uint16_t tag) {
  tagNow = tag < kTags ? tag : 0;
}

std::int64_t liveAllocations(std::uint16_t tag) {
  return tag < kTags ? liveByTag[tag].load() : 0;
}

void recordAllocationSites(bool on) {
  if (on) sites.size = 0;
  sites.recording = on;
}

std::vector<std::uint64_t> recordedAllocationSites() {
  std::vector<std::uint64_t> noted(sites.at, sites.at + sites.size);  // not braced: two pointers
  return noted;
}

bool allocationsCounted() {
#ifdef CORVEL_TSAN
  return false;
#else
  return true;
#endif
}

UncountedAllocations::UncountedAllocations() : previous_(uncounted) {
  uncounted = true;
}

UncountedAllocations::~UncountedAllocations() {
  uncounted = previous_;
}

}  // namespace Corvel::Testing

// ThreadSanitizer's runtime defines the global operator new itself, so in
// its build nothing is counted.
#ifndef CORVEL_TSAN
void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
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
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  release(memory);
}
#endif  // CORVEL_TSAN
