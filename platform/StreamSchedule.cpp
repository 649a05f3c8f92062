/*
 * Runs each consumer's body on a separately mapped stack and switches between those stacks with
 * ucontext, all on the calling thread. The loop in run picks an unfinished consumer, works out the
 * progress at which it must stop, and resumes it. Control returns to the loop when the consumer
 * reaches that limit and yields, or when its body returns and it is marked finished. Both sides
 * find each other through members set just before the switch, so those assignments must precede
 * it. The sanitizer calls bracket each switch to tell the runtime which stack is in use.
 */
#include "StreamSchedule.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVEL_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define CORVEL_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces its sanitizers through these predefined macros, Clang through __has_feature above.
#define CORVEL_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define CORVEL_TSAN 1
#endif
#ifdef CORVEL_ASAN
#include <sanitizer/asan_interface.h>
#endif
#ifdef CORVEL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace Corvel::Host {
namespace {

// What a plugin's sink may expect of its stack: a thread's default. Pages
// are committed only when touched.
constexpr std::size_t kStackBytes = std::size_t{8} << 20;

// The schedule whose fiber is starting; fiberEntry takes no arguments, so
// that makecontext calls it through its exact type.
thread_local StreamSchedule* starting = nullptr;

}  // namespace

// A consumer's stack, with a guard page below it, and its saved context.
class StreamSchedule::Fiber {
 public:
  Fiber() {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    mappedBytes_ = kStackBytes + page;
    mapped_ = mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapped_ == MAP_FAILED) {
      throw std::system_error(errno, std::generic_category(), "cannot map a consumer's stack");
    }
    if (mprotect(mapped_, page, PROT_NONE) != 0) {
      // Saved first because munmap may overwrite errno. The unmapping is done by hand, as a
      // constructor that throws never reaches its destructor.
      const int error = errno;
      munmap(mapped_, mappedBytes_);
      throw std::system_error(error, std::generic_category(), "cannot guard a consumer's stack");
    }
    // Stacks grow downward here, so an overflow runs off the lowest usable byte into the guard
    // page and faults instead of overwriting other memory.
    stack = static_cast<char*>(mapped_) + page;
    getcontext(&context);
    context.uc_stack.ss_sp = stack;
    context.uc_stack.ss_size = kStackBytes;
    // With no successor context, returning from fiberEntry would end the thread, which is why it
    // leaves through setcontext.
    context.uc_link = nullptr;
    makecontext(&context, &StreamSchedule::fiberEntry, 0);
#ifdef CORVEL_TSAN
    sanitizerFiber = __tsan_create_fiber(0);
#endif
  }
  ~Fiber() {
#ifdef CORVEL_TSAN
    __tsan_destroy_fiber(sanitizerFiber);
#endif
    munmap(mapped_, mappedBytes_);
  }
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  ucontext_t context{};
  void* stack = nullptr;  // its lowest usable byte; kStackBytes long
  void* sanitizerFiber = nullptr;

 private:
  void* mapped_ = nullptr;
  std::size_t mappedBytes_ = 0;
};

StreamSchedule::StreamSchedule(std::size_t consumers, std::uint64_t window, const Chooser* chooser)
    : window_(window), chooser_(chooser), consumers_(consumers) {}

// Defined here because destroying fibers_ needs the complete Fiber type.
StreamSchedule::~StreamSchedule() = default;

void StreamSchedule::run(const std::function<void(std::size_t)>& body) {
  fibers_.reserve(consumers_.size());
  // Every stack exists before the first body starts, so a failed mapping leaves no consumer partly
  // run.
  for (std::size_t k = 0; k < consumers_.size(); ++k) fibers_.push_back(std::make_unique<Fiber>());
  body_ = &body;
#ifdef CORVEL_TSAN
  schedulerFiber_ = __tsan_get_current_fiber();
#endif
  std::vector<std::size_t> runnable;
  for (;;) {
    std::size_t k = next();
    if (k == consumers_.size()) break;
    if (chooser_ != nullptr) {
      // Never ends up empty: the consumer next() found has the least progress, and a window of at
      // least 1 puts its limit above that.
      runnable.clear();
      std::uint64_t limit = 0;
      for (std::size_t i = 0; i < consumers_.size(); ++i) {
        if (mayRun(i, limit)) runnable.push_back(i);
      }
      k = (*chooser_)(runnable);
    }
    mayRun(k, limit_);
    // Any progress is at least 0, so advanced() yields on each call.
    if (chooser_ != nullptr) limit_ = 0;  // back here after every step
    current_ = k;
    resume(k);
  }
  fibers_.clear();
}

bool StreamSchedule::mayRun(std::size_t consumer, std::uint64_t& limit) const {
  if (consumers_[consumer].finished) return false;
  std::uint64_t slowestOther = ~std::uint64_t{0};
  for (std::size_t i = 0; i < consumers_.size(); ++i) {
    if (i != consumer && !consumers_[i].finished && consumers_[i].progress < slowestOther) {
      slowestOther = consumers_[i].progress;
    }
  }
  // Saturates instead of wrapping. With a window of 100 and the slowest other at 70, the limit is
  // 170; with no other left unfinished it is the maximum, so the last consumer runs on without
  // handing over.
  limit = slowestOther > ~std::uint64_t{0} - window_ ? ~std::uint64_t{0} : slowestOther + window_;
  return consumers_[consumer].progress < limit;
}

std::size_t StreamSchedule::next() const {
  std::size_t chosen = consumers_.size();
  for (std::size_t i = 0; i < consumers_.size(); ++i) {
    if (consumers_[i].finished) continue;
    // The strict comparison keeps the lower index on a tie.
    if (chosen == consumers_.size() || consumers_[i].progress < consumers_[chosen].progress) {
      chosen = i;
    }
  }
  return chosen;
}

void StreamSchedule::resume(std::size_t consumer) {
  Fiber& fiber = *fibers_[consumer];
  starting = this;
#ifdef CORVEL_ASAN
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, fiber.stack, kStackBytes);
#endif
#ifdef CORVEL_TSAN
  __tsan_switch_to_fiber(fiber.sanitizerFiber, 0);
#endif
  // Returns only when the consumer yields or finishes, since both switch back to the context saved
  // here.
  swapcontext(&scheduler_, &fiber.context);
#ifdef CORVEL_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
}

void StreamSchedule::yieldTurn() {
  Fiber& fiber = *fibers_[current_];
#ifdef CORVEL_ASAN
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, schedulerStack_, schedulerStackSize_);
#endif
#ifdef CORVEL_TSAN
  __tsan_switch_to_fiber(schedulerFiber_, 0);
#endif
  swapcontext(&fiber.context, &scheduler_);
#ifdef CORVEL_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, &schedulerStack_, &schedulerStackSize_);
#endif
}

void StreamSchedule::fiberEntry() {
  StreamSchedule& self = *starting;
#ifdef CORVEL_ASAN
  // First entry on this stack, so there is no earlier fake stack to restore; the scheduler's
  // bounds are recorded for the switches back.
  __sanitizer_finish_switch_fiber(nullptr, &self.schedulerStack_, &self.schedulerStackSize_);
#endif
  const std::size_t consumer = self.current_;
  (*self.body_)(consumer);
  // Must be set before leaving, or the scheduler would pick this consumer again and resume a body
  // that has ended.
  self.consumers_[consumer].finished = true;
  // Back to the scheduler for good; this stack is never resumed.
#ifdef CORVEL_ASAN
  __sanitizer_start_switch_fiber(nullptr, self.schedulerStack_, self.schedulerStackSize_);
#endif
#ifdef CORVEL_TSAN
  __tsan_switch_to_fiber(self.schedulerFiber_, 0);
#endif
  setcontext(&self.scheduler_);
}

}  // namespace Corvel::Host
