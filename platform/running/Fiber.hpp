// A function run on a stack of its own, entered and left by a switch of
// registers (Boost.Context's fcontext: no system call, unlike ucontext's
// swapcontext, which sets the signal mask at every switch; a well-kept
// library, where a hand-written switch would need its own assembly and
// sanitizer care for each architecture).
//
// Each fiber's stack has an unmapped guard below it, so that a frame that
// jumps past the bottom (Debian's compiler does not probe the stack by
// default) faults in the guard instead of writing into another stack. Each
// fiber also has its own C++ exception state (the runtime's per-thread
// record of caught and uncaught exceptions), swapped in and out at every
// switch, so that a `throw;` in one fiber's handler rethrows its own
// exception. The switches tell AddressSanitizer and ThreadSanitizer, when
// the build has them, which stack runs.
//
// Threads: a fiber is resumed, suspended and destroyed on one thread.
#ifndef CORVEL_FIBER_HPP
#define CORVEL_FIBER_HPP

#include <algorithm>
#include <cstddef>

namespace boost::context::detail {
struct transfer_t;
}

namespace Corvel::Host {

// A fiber's stack when RLIMIT_STACK is unlimited, and the most it gets.
inline constexpr std::size_t kMostStackBytes = std::size_t{1} << 30;
// The least a fiber's stack gets, whatever RLIMIT_STACK says.
inline constexpr std::size_t kLeastStackBytes = std::size_t{64} << 10;
// The unmapped guard below each fiber's stack, in bytes.
inline constexpr std::size_t kStackGuardBytes = std::size_t{64} << 20;

// The stack size fibers get, in bytes: RLIMIT_STACK's, as a thread's,
// rounded up to a page, within [kLeastStackBytes, kMostStackBytes] (the
// most when unlimited: address space only, committed as touched).
std::size_t fiberStackBytes();

// One fiber's stack: `bytes` usable, read-write, above kStackGuardBytes of
// guard that no access may touch. A view: FiberStacks owns the memory.
class FiberStack {
 public:
  FiberStack(char* lowest, std::size_t bytes) : lowest_(lowest), bytes_(bytes) {}

  char* lowest() const { return lowest_; }  // its lowest usable byte
  std::size_t bytes() const { return bytes_; }
  // Whether `address` lies in the guard below the stack.
  bool guardHolds(const void* address) const {
    const auto* at = static_cast<const char*>(address);
    return at >= lowest_ - kStackGuardBytes && at < lowest_;
  }

 private:
  char* lowest_;
  std::size_t bytes_;
};

// The stacks of `count` fibers, each of `bytes` (a multiple of the page
// size) above a guard of its own, carved from one mapping that is made and
// freed once: with thousands of consumers, mapping and unmapping each stack
// on its own took a third of a stream's time. The one place fiber stacks are
// made and freed.
class FiberStacks {
 public:
  // Throws std::system_error when the memory cannot be mapped.
  FiberStacks(std::size_t count, std::size_t bytes);
  ~FiberStacks();
  FiberStacks(const FiberStacks&) = delete;
  FiberStacks& operator=(const FiberStacks&) = delete;

  // Stack `i`, valid while this lives. Requires: i < count.
  FiberStack operator[](std::size_t i) const {
    return {base_ + i * (kStackGuardBytes + bytes_) + kStackGuardBytes, bytes_};
  }

 private:
  char* base_ = nullptr;
  std::size_t count_;
  std::size_t bytes_;
};

class Fiber {
 public:
  // What a fiber runs, with the `data` it was made with. It must not throw:
  // nothing outside the fiber could catch it.
  using Body = void (*)(void* data) noexcept;

  // A fiber that runs body(data) on `stack`, which outlives it, at its first
  // resume().
  Fiber(FiberStack stack, Body body, void* data);
  // Requires: it has not started, or its body has returned.
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // From outside the fiber: runs it until it suspends or its body returns.
  // Requires: !finished().
  void resume();
  // From inside the fiber's body: back to where resume() was called; returns
  // at the next resume().
  void suspend();
  // Asks the caches for the top of the fiber's waiting stack, which its next
  // resume() reads first (the switch's saved registers and the frames that
  // suspended): a hint, with no effect on what runs. Within the stack.
  void prefetch() const {
    const char* from = static_cast<const char*>(context_);
    const char* to = std::min<const char*>(from + kPrefetchBytes, stack_.lowest() + stack_.bytes());
    for (; from < to; from += 64) __builtin_prefetch(from);
  }
  // Its body has returned.
  bool finished() const { return finished_; }
  const FiberStack& stack() const { return stack_; }

  // The fiber running now on the calling thread, or null on the thread's
  // own stack. Async-signal-safe.
  static const Fiber* running();

 private:
  static void entry(boost::context::detail::transfer_t transfer);

  // What prefetch() asks for: 256 to 1024 bytes measured alike.
  static constexpr std::size_t kPrefetchBytes = 512;

  FiberStack stack_;
  Body body_;
  void* data_;
  bool finished_ = false;
  void* context_ = nullptr;        // where the fiber waits to be resumed
  void* callerContext_ = nullptr;  // where resume() waits while it runs
  const Fiber* outer_ = nullptr;   // running() when resume() was called
  // The C++ runtime's exception state of the fiber while it does not run,
  // and of its caller while it does.
  void* caughtExceptions_ = nullptr;
  unsigned int uncaughtExceptions_ = 0;
  // Sanitizer bookkeeping (unused without them): the caller's stack and
  // ThreadSanitizer's fibers.
  [[maybe_unused]] const void* callerStack_ = nullptr;
  [[maybe_unused]] std::size_t callerStackBytes_ = 0;
  [[maybe_unused]] void* sanitizerFiber_ = nullptr;
  [[maybe_unused]] void* callerSanitizerFiber_ = nullptr;
};

}  // namespace Corvel::Host

#endif  // CORVEL_FIBER_HPP
