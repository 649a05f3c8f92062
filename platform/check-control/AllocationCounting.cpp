#include "AllocationCounting.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CallPath.hpp"
#include "SanitizerDetection.hpp"

#if !defined(CORVEL_TSAN) && !defined(CORVEL_ASAN)
// The C library's own allocator, under the names glibc gives it for a
// program that replaces malloc.
// NOLINTBEGIN(bugprone-reserved-identifier): glibc's names
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* memory);
}
// NOLINTEND(bugprone-reserved-identifier)
#define CORVEL_REPLACES_MALLOC 1
#endif

namespace {

// Where blocks come from: the C library's own allocator beneath the
// replaced malloc, or, where a sanitizer owns malloc, malloc itself (so
// that the sanitizer still sees every block).
#ifdef CORVEL_REPLACES_MALLOC
void* rawMalloc(std::size_t size) {
  return __libc_malloc(size);
}
[[maybe_unused]] void* rawCalloc(std::size_t size) {
  return __libc_calloc(1, size);
}
[[maybe_unused]] void* rawAligned(std::size_t alignment, std::size_t size) {
  return __libc_memalign(alignment, size);
}
void rawFree(void* memory) {
  __libc_free(memory);
}
#else
void* rawMalloc(std::size_t size) {
  return std::malloc(size);  // NOLINT(cppcoreguidelines-no-malloc,hicpp-no-malloc)
}
[[maybe_unused]] void* rawCalloc(std::size_t size) {
  return std::calloc(1, size);  // NOLINT(cppcoreguidelines-no-malloc,hicpp-no-malloc)
}
[[maybe_unused]] void* rawAligned(std::size_t alignment, std::size_t size) {
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
void rawFree(void* memory) {
  std::free(memory);  // NOLINT(cppcoreguidelines-no-malloc,hicpp-no-malloc)
}
#endif

std::atomic<std::uint64_t> allocations = 0;
std::atomic<std::int64_t> live = 0;
std::atomic<std::uint64_t> failAt = 0;  // 0: never
std::atomic<std::uint64_t> failCount = 1;
std::atomic<bool> failed = false;
std::atomic<unsigned char> scribble = 0;   // what a freed block is filled with; 0: nothing
std::atomic<std::uint16_t> failedTag = 0;  // the tag the first failed allocation had
thread_local bool uncounted = false;       // in an UncountedAllocations
thread_local std::uint16_t tagNow = 0;
std::atomic<std::int64_t> liveByTag[Corvel::CheckControl::kTags] = {};
// The calling thread's stream, and the counted allocations of each since
// the arming (one past the last: those of every later stream).
thread_local std::uint32_t streamNow = 0;
std::atomic<std::uint64_t> allocationsOfStream[Corvel::CheckControl::kCountedStreams + 1] = {};
std::atomic<std::uint32_t> failStream = 0;  // whose allocations failAt counts; 0: all

// The allocation sites noted while recording, in the C library's storage.
struct Sites {
  std::uint64_t* at = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  bool recording = false;
  bool noting = false;  // within note(): an allocation the unwinder makes

  void note(std::uint64_t site) noexcept {
    if (size == capacity) {
      const std::size_t grown = capacity == 0 ? 1024 : 2 * capacity;
      void* more = rawMalloc(grown * sizeof(std::uint64_t));
      if (more == nullptr) return;  // the note is lost, not the allocation
      if (at != nullptr) std::memcpy(more, at, size * sizeof(std::uint64_t));
      rawFree(at);
      at = static_cast<std::uint64_t*>(more);
      capacity = grown;
    }
    at[size++] = site;
  }
};
Sites sites;
Sites siteStreams;  // beside `sites`: the stream of each

#ifndef CORVEL_TSAN
// Before each block: what the C library's allocator returned (the block
// may start further on, for its alignment), the size asked for, whether it
// was counted, and its tag. Its size keeps the block aligned as malloc
// aligns.
struct alignas(std::max_align_t) Header {
  void* raw;
  std::size_t size;
  bool counted;
  std::uint16_t tag;
};

Header* headerOf(void* memory) {
  return static_cast<Header*>(memory) - 1;
}

// Notes where a counted allocation is made from while recording (the
// clean run's sites): the call path from `caller`, the return address into
// the code that called the allocation function, in the node whose tag
// runs, so that one call site in two nodes' callbacks is two sites. What
// the unwinder allocates on its first use is not noted.
[[gnu::always_inline]] inline void noteSite(const void* caller) noexcept {
  if (!sites.recording || sites.noting) return;
  sites.noting = true;
  sites.note((Corvel::CheckControl::callPathFrom(caller, 1) ^ tagNow) * 0x100000001b3ULL);
  siteStreams.note(streamNow);
  sites.noting = false;
}

// Whether a counted allocation goes ahead: false for the one armed to fail.
bool admitted() noexcept {
  std::uint64_t nth = ++allocations;
  const std::uint64_t inStream =
      ++allocationsOfStream[std::min(streamNow, Corvel::CheckControl::kCountedStreams)];
  if (const std::uint32_t stream = failStream; stream != 0)
    nth = stream == streamNow ? inStream : 0;
  if (failAt != 0 && nth != 0 && nth >= failAt && nth - failAt < failCount) {
    if (!failed.exchange(true)) failedTag = tagNow;
    return false;
  }
  return true;
}

// A block of `size` bytes at `alignment` (a power of two), zeroed if
// asked, with its header; null when the C library has none.
void* obtain(std::size_t size, std::size_t alignment, bool zeroed, bool counted) noexcept {
  const std::size_t offset =
      (sizeof(Header) + alignment - 1) / alignment * alignment;  // a multiple of both
  if (size > static_cast<std::size_t>(-1) - offset) return nullptr;
  void* raw = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    raw = zeroed ? rawCalloc(offset + size) : rawMalloc(offset + size);
  } else {
    raw = rawAligned(alignment, offset + size);
    if (raw != nullptr && zeroed) std::memset(raw, 0, offset + size);
  }
  if (raw == nullptr) return nullptr;
  void* memory = static_cast<char*>(raw) + offset;
  Header* header = headerOf(memory);
  header->raw = raw;
  header->size = size;
  header->counted = counted;
  header->tag = tagNow;
  if (counted) {
    ++live;
    ++liveByTag[tagNow];
  }
  return memory;
}

void release(void* memory) noexcept {
  if (memory == nullptr) return;
  Header* header = headerOf(memory);
  if (header->counted) {
    --live;
    --liveByTag[header->tag];
  }
  if (const unsigned char byte = scribble.load(std::memory_order_relaxed); byte != 0) {
    std::memset(memory, byte, header->size);
  }
  rawFree(header->raw);
}

// The allocation of an operator new, for the code at `caller` (the
// operator's return address). Never inlined, so that, when the call path
// must fall back to counting frames, its frame and the operator's are the
// two left out.
[[gnu::noinline]] void* allocateNew(std::size_t size, const void* caller) {
  const bool counted = !uncounted;
  if (counted) {
    noteSite(caller);
    if (!admitted()) throw std::bad_alloc();
  }
  void* memory = obtain(size, alignof(std::max_align_t), false, counted);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
#endif  // CORVEL_TSAN

#if !defined(CORVEL_TSAN) && !defined(CORVEL_ASAN)
// The dynamic loader's own code, whose allocations (the link maps of a
// library it opens, its search paths, a thread's TLS blocks) are its
// bookkeeping, not a run's: found from its ELF header, which the kernel
// mapped at AT_BASE. Allocates nothing, so that malloc may ask.
struct LoaderText {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

LoaderText findLoaderText() noexcept {
  LoaderText text;
  const std::uintptr_t base = getauxval(AT_BASE);
  if (base == 0) return text;  // a static program: no loader
  // The kernel gives the address as a number.
  // NOLINTBEGIN(performance-no-int-to-ptr)
  const auto* elf = reinterpret_cast<const Elf64_Ehdr*>(base);
  const auto* segments = reinterpret_cast<const Elf64_Phdr*>(base + elf->e_phoff);
  // NOLINTEND(performance-no-int-to-ptr)
  for (std::size_t i = 0; i < elf->e_phnum; ++i) {
    const Elf64_Phdr& segment = segments[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    text.begin = base + segment.p_vaddr;
    text.end = text.begin + segment.p_memsz;
  }
  return text;
}

bool fromLoader(const void* returnAddress) noexcept {
  static const LoaderText text = findLoaderText();
  const auto address = reinterpret_cast<std::uintptr_t>(returnAddress);
  return address >= text.begin && address < text.end;
}

// The allocation of the C functions: null, with errno ENOMEM, when it
// fails. Never inlined, for the call path, as allocateNew.
[[gnu::noinline]] void* allocateC(std::size_t size, std::size_t alignment, bool zeroed,
                                  const void* caller) noexcept {
  const bool counted = !uncounted && !fromLoader(caller);
  if (counted) {
    noteSite(caller);
    if (!admitted()) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  void* memory = obtain(size, alignment, zeroed, counted);
  if (memory == nullptr) errno = ENOMEM;
  return memory;
}

bool powerOfTwo(std::size_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}
#endif  // !CORVEL_TSAN && !CORVEL_ASAN

}  // namespace

namespace Corvel::CheckControl {

void failAllocation(std::uint64_t nth, std::uint64_t count, std::uint32_t stream) {
  allocations = 0;
  for (std::atomic<std::uint64_t>& counted : allocationsOfStream) counted = 0;
  failStream = stream;
  failAt = nth;
  failCount = count;
  failed = false;
  failedTag = 0;
}

std::uint64_t allocationsSinceArmed() {
  return allocations;
}

std::uint64_t allocationsSinceArmed(std::uint32_t stream) {
  return allocationsOfStream[std::min(stream, kCountedStreams)];
}

void setAllocationStream(std::uint32_t stream) {
  streamNow = stream;
}

bool allocationFailed() {
  return failed;
}

std::uint16_t allocationFailedTag() {
  return failed ? failedTag.load() : 0;
}

std::int64_t liveAllocations() {
  return live;
}

void setAllocationTag(std::uint16_t tag) {
  tagNow = tag < kTags ? tag : 0;
}

void scribbleFreedMemory([[maybe_unused]] unsigned char byte) {
#ifndef CORVEL_ASAN  // whose runtime poisons parts of blocks (an array's cookie)
  scribble = byte;
#endif
}

std::int64_t liveAllocations(std::uint16_t tag) {
  return tag < kTags ? liveByTag[tag].load() : 0;
}

void recordAllocationSites(bool on) {
  if (on) sites.size = 0;
  if (on) siteStreams.size = 0;
  sites.recording = on;
}

std::vector<std::uint64_t> recordedAllocationSites() {
  std::vector<std::uint64_t> noted(sites.at, sites.at + sites.size);  // not braced: two pointers
  return noted;
}

std::vector<std::uint32_t> recordedAllocationStreams() {
  std::vector<std::uint32_t> noted(siteStreams.at, siteStreams.at + siteStreams.size);
  return noted;
}

bool allocationsCounted() {
#ifdef CORVEL_TSAN
  return false;
#else
  return true;
#endif
}

bool mallocCounted() {
#if defined(CORVEL_TSAN) || defined(CORVEL_ASAN)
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

}  // namespace Corvel::CheckControl

// ThreadSanitizer's runtime defines the global operator new itself, so in
// its build nothing is counted.
#ifndef CORVEL_TSAN
void* operator new(std::size_t size) {
  return allocateNew(size, __builtin_return_address(0));
}
void* operator new[](std::size_t size) {
  return allocateNew(size, __builtin_return_address(0));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocateNew(size, __builtin_return_address(0));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocateNew(size, __builtin_return_address(0));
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

// The C library's allocation functions, replaced as glibc allows (every
// one that hands out or takes back a block, so that no block of ours meets
// the library's free, nor one of its own ours). The aligned forms of
// operator new, which the C++ runtime builds on aligned_alloc and free,
// come through here too. AddressSanitizer's and ThreadSanitizer's runtimes
// own these functions: in their builds the C routes are neither counted
// nor failed (mallocCounted()).
#if !defined(CORVEL_TSAN) && !defined(CORVEL_ASAN)
extern "C" {

void* malloc(std::size_t size) noexcept {
  return allocateC(size, alignof(std::max_align_t), false, __builtin_return_address(0));
}

void* calloc(std::size_t nmemb, std::size_t size) noexcept {
  std::size_t total = 0;
  if (__builtin_mul_overflow(nmemb, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return allocateC(total, alignof(std::max_align_t), true, __builtin_return_address(0));
}

// A failed realloc keeps the old block as it was.
void* realloc(void* ptr, std::size_t size) noexcept {
  if (ptr == nullptr) {
    return allocateC(size, alignof(std::max_align_t), false, __builtin_return_address(0));
  }
  if (size == 0) {  // as glibc's: frees the block
    release(ptr);
    return nullptr;
  }
  void* moved = allocateC(size, alignof(std::max_align_t), false, __builtin_return_address(0));
  if (moved == nullptr) return nullptr;
  const std::size_t kept = headerOf(ptr)->size;
  std::memcpy(moved, ptr, kept < size ? kept : size);
  release(ptr);
  return moved;
}

void* reallocarray(void* ptr, std::size_t nmemb, std::size_t size) noexcept {
  std::size_t total = 0;
  if (__builtin_mul_overflow(nmemb, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (ptr == nullptr) {
    return allocateC(total, alignof(std::max_align_t), false, __builtin_return_address(0));
  }
  return realloc(ptr, total);
}

void free(void* ptr) noexcept {
  release(ptr);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  if (!powerOfTwo(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return allocateC(size, alignment, false, __builtin_return_address(0));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (!powerOfTwo(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return allocateC(size, alignment, false, __builtin_return_address(0));
}

int posix_memalign(void** memptr, std::size_t alignment, std::size_t size) noexcept {
  if (!powerOfTwo(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* block = allocateC(size, alignment, false, __builtin_return_address(0));
  if (block == nullptr) return ENOMEM;
  *memptr = block;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  return allocateC(size, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), false,
                   __builtin_return_address(0));
}

void* pvalloc(std::size_t size) noexcept {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (size > static_cast<std::size_t>(-1) - page) {
    errno = ENOMEM;
    return nullptr;
  }
  return allocateC((size + page - 1) / page * page, page, false, __builtin_return_address(0));
}

std::size_t malloc_usable_size(void* ptr) noexcept {
  return ptr == nullptr ? 0 : headerOf(ptr)->size;
}

// The C++ runtime's registration of a thread_local object's destructor,
// on the object's first use in a thread: the C library keeps its entry
// until the thread ends, which is runtime bookkeeping, not an allocation
// the code that touched the object made.
using ThreadAtExit = int (*)(void (*destructor)(void*), void* object, void* library);
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's name
int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* library) noexcept {
  static const auto next =
      reinterpret_cast<ThreadAtExit>(dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
  const Corvel::CheckControl::UncountedAllocations bookkeeping;
  return next(destructor, object, library);
}

}  // extern "C"
#endif  // !CORVEL_TSAN && !CORVEL_ASAN
