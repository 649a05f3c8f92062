/*
 * Runs functions on stacks of their own and switches between them and their callers on one thread.
 * A single mapping supplies the stacks, each with an inaccessible guard, and a fiber is built on
 * one of them without starting. A resume jumps into the fiber and returns once the body suspends
 * or ends, so control passes strictly between a fiber and whoever resumed it last. Around each
 * switch the thread's exception state and its record of the running fiber are exchanged and later
 * put back.
 */
#include "Fiber.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cxxabi.h>
#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "SanitizerDetection.hpp"

#ifdef CORVEL_ASAN
#include <sanitizer/asan_interface.h>
#endif
#ifdef CORVEL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace Corvel::Host {
namespace {

namespace fcontext = boost::context::detail;

// The C++ runtime's per-thread exception state, as libstdc++ and libc++abi
// both lay it out: the stack of caught exceptions and the count of uncaught
// ones.
struct ExceptionState {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};

ExceptionState& threadExceptionState() {
  return *reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
}

thread_local const Fiber* runningFiber = nullptr;

}  // namespace

// Rounds the soft limit up to whole pages, then applies the floor: with 4096-byte pages, a limit
// of 10000 gives 12288 before the floor. An unreadable limit counts as unlimited.
std::size_t fiberStackBytes() {
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= kMostStackBytes) {
    return kMostStackBytes;
  }
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t asked = (static_cast<std::size_t>(limit.rlim_cur) + page - 1) / page * page;
  return std::max(asked, kLeastStackBytes);
}

FiberStacks::FiberStacks(std::size_t count, std::size_t bytes) : count_(count), bytes_(bytes) {
  const std::size_t each = kStackGuardBytes + bytes;
  // Dividing keeps the check itself from overflowing, as count * each could wrap to a small
  // mapping. A count of zero passes here, but mmap refuses a zero length, so it throws too.
  if (count > SIZE_MAX / each) {
    throw std::system_error(ENOMEM, std::generic_category(), "cannot map the consumers' stacks");
  }
  void* base = mmap(nullptr, count * each, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) {
    throw std::system_error(errno, std::generic_category(), "cannot map the consumers' stacks");
  }
  base_ = static_cast<char*>(base);
  for (std::size_t i = 0; i < count; ++i) {
    if (mprotect((*this)[i].lowest(), bytes, PROT_READ | PROT_WRITE) != 0) {
      // munmap may change errno, so it is saved first. The destructor does not run when a
      // constructor throws, hence the unmapping here.
      const int error = errno;
      munmap(base_, count * each);
      throw std::system_error(error, std::generic_category(), "cannot map the consumers' stacks");
    }
  }
}

FiberStacks::~FiberStacks() {
  munmap(base_, count_ * (kStackGuardBytes + bytes_));
}

Fiber::Fiber(FiberStack stack, Body body, void* data) : stack_(stack), body_(body), data_(data) {
  // The stack grows downwards, so the context gets its upper end.
  context_ =
      fcontext::make_fcontext(stack_.lowest() + stack_.bytes(), stack_.bytes(), &Fiber::entry);
#ifdef CORVEL_TSAN
  sanitizerFiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {  // NOLINT(modernize-use-equals-default): not empty under ThreadSanitizer
#ifdef CORVEL_TSAN
  __tsan_destroy_fiber(sanitizerFiber_);
#endif
}

const Fiber* Fiber::running() {
  return runningFiber;
}

void Fiber::resume() {
  ExceptionState& exceptions = threadExceptionState();
  // Without this exchange, a body suspended inside a catch block would leave its exception on the
  // resumer's stack of caught ones. The fields hold the resumer's state until the second exchange.
  std::swap(exceptions.caughtExceptions, caughtExceptions_);
  std::swap(exceptions.uncaughtExceptions, uncaughtExceptions_);
  // Fibers may nest: if A resumes B, B keeps A here and restores it afterwards.
  outer_ = runningFiber;
  runningFiber = this;
#ifdef CORVEL_ASAN
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, stack_.lowest(), stack_.bytes());
#endif
#ifdef CORVEL_TSAN
  callerSanitizerFiber_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(sanitizerFiber_, 0);
#endif
  context_ = fcontext::jump_fcontext(context_, this).fctx;  // unused once it finished
#ifdef CORVEL_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
  runningFiber = outer_;
  std::swap(exceptions.caughtExceptions, caughtExceptions_);
  std::swap(exceptions.uncaughtExceptions, uncaughtExceptions_);
}

void Fiber::suspend() {
#ifdef CORVEL_ASAN
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, callerStack_, callerStackBytes_);
#endif
#ifdef CORVEL_TSAN
  __tsan_switch_to_fiber(callerSanitizerFiber_, 0);
#endif
  // The next resume may come from elsewhere, so the context to return to is replaced each time.
  callerContext_ = fcontext::jump_fcontext(callerContext_, nullptr).fctx;
#ifdef CORVEL_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, &callerStack_, &callerStackBytes_);
#endif
}

void Fiber::entry(fcontext::transfer_t transfer) {
  Fiber& self = *static_cast<Fiber*>(transfer.data);
  self.callerContext_ = transfer.fctx;
#ifdef CORVEL_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self.callerStack_, &self.callerStackBytes_);
#endif
  // No frame above this one can catch, so the body must let no exception escape.
  self.body_(self.data_);
  self.finished_ = true;
  // Back for good; the stack is freed with the fiber. A null fake stack
  // tells AddressSanitizer that this stack's frames are gone.
#ifdef CORVEL_ASAN
  __sanitizer_start_switch_fiber(nullptr, self.callerStack_, self.callerStackBytes_);
#endif
#ifdef CORVEL_TSAN
  __tsan_switch_to_fiber(self.callerSanitizerFiber_, 0);
#endif
  // Never comes back: a finished fiber must not be resumed.
  fcontext::jump_fcontext(self.callerContext_, nullptr);
}

}  // namespace Corvel::Host
