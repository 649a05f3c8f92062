// What the check control's two parts share (CallControl.cpp: the calls
// counted, failed, recorded and limited, and the values traced;
// ValueCopies.cpp: the consumers held to the protocol, with copies of the
// values they read): storage that a harness replacing operator new and
// malloc neither counts nor fails, and the copies' reset.
#ifndef CORVEL_CHECK_CONTROL_STORAGE_HPP
#define CORVEL_CHECK_CONTROL_STORAGE_HPP

#include <cstddef>
#include <cstdlib>
#include <new>

#include "SanitizerDetection.hpp"

#ifndef CORVEL_ASAN
// The C library's allocator under the names glibc gives it beside malloc,
// which a harness may replace. (AddressSanitizer's runtime owns malloc, and
// no harness replaces it there.)
// NOLINTBEGIN(bugprone-reserved-identifier): glibc's names
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* memory);
}
// NOLINTEND(bugprone-reserved-identifier)
#endif

namespace Corvel::Host {

// Storage from the C library's own allocator: the test control's
// bookkeeping during a run is neither counted nor failed by a harness that
// replaces operator new and malloc.
template <class T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <class U>
  MallocAllocator(const MallocAllocator<U>& /*other*/) {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t count) {
    // T may be a pointer (the map's buckets): its own size is the one meant.
#ifdef CORVEL_ASAN
    void* memory = std::malloc(count * sizeof(T));  // NOLINT(bugprone-sizeof-expression)
#else
    void* memory = __libc_malloc(count * sizeof(T));  // NOLINT(bugprone-sizeof-expression)
#endif
    if (memory != nullptr) {
      return static_cast<T*>(memory);
    }
    throw std::bad_alloc();
  }
  void deallocate(T* memory, std::size_t /*count*/) noexcept {
#ifdef CORVEL_ASAN
    std::free(memory);
#else
    __libc_free(memory);
#endif
  }
  friend bool operator==(const MallocAllocator&, const MallocAllocator&) = default;
};

// Drops every consumer's copies and what the protocol's watch knows of
// each iterator (CheckControl::resetHostCalls).
void dropValueCopies();

}  // namespace Corvel::Host

#endif  // CORVEL_CHECK_CONTROL_STORAGE_HPP
