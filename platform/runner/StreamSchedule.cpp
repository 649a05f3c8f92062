#include "StreamSchedule.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cxxabi.h>
#include <algorithm>
#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <system_error>

#include "HostObjects.hpp"
#include "SanitizerDetection.hpp"
#include "StandardOutput.hpp"

#ifdef CORVEL_ASAN
#include <sanitizer/asan_interface.h>
#endif
#ifdef CORVEL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace Corvel::Host {
namespace {

namespace fcontext = boost::context::detail;

constexpr std::size_t kLeastStackBytes = std::size_t{64} << 10;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The C++ runtime's per-thread exception state, as libstdc++ and libc++abi
// both lay it out: the stack of caught exceptions and the count of uncaught
// ones. Each consumer keeps its own across switches.
struct ExceptionState {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};

ExceptionState& threadExceptionState() {
  return *reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
}

// Read by the fault handler: the schedule whose consumers are running.
std::atomic<const StreamSchedule*> runningSchedule{nullptr};
// What SIGSEGV and SIGBUS did before the fault handler took them.
struct sigaction previousSegv {};
struct sigaction previousBus {};

// Installs the fault handler and an alternate signal stack for this thread,
// once.
void installFaultHandler(void (*handler)(int, siginfo_t*, void*)) {
  static const bool installed = [handler] {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
      static constexpr std::size_t kAlternateStackBytes = std::size_t{64} << 10;
      void* alternate = mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (alternate != MAP_FAILED) {
        stack_t stack{};
        stack.ss_sp = alternate;
        stack.ss_size = kAlternateStackBytes;
        sigaltstack(&stack, nullptr);  // kept for the life of the process
      }
    }
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previousSegv);
    sigaction(SIGBUS, &action, &previousBus);
    return true;
  }();
  static_cast<void>(installed);
}

}  // namespace

// A consumer's stack with its guard below, its saved context and exception
// state, and the report for an overflow into the guard.
class StreamSchedule::Fiber {
 public:
  Fiber(StreamSchedule& schedule, std::size_t consumer, std::size_t bytes)
      : owner(schedule), number(consumer), stackBytes(bytes) {
    mappedBytes_ = kStackGuardBytes + stackBytes;
    mapped_ = mmap(nullptr, mappedBytes_, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapped_ == MAP_FAILED) {
      throw std::system_error(errno, std::generic_category(), "cannot map a consumer's stack");
    }
    stack = static_cast<char*>(mapped_) + kStackGuardBytes;
    if (mprotect(stack, stackBytes, PROT_READ | PROT_WRITE) != 0) {
      const int error = errno;
      munmap(mapped_, mappedBytes_);
      throw std::system_error(error, std::generic_category(), "cannot map a consumer's stack");
    }
    context = fcontext::make_fcontext(static_cast<char*>(stack) + stackBytes, stackBytes,
                                      &StreamSchedule::fiberEntry);
    const CVPNode_& sink = *owner.consumers_[number].sink;
    // In the words of the program the host runs in (corvel-run, corvel-check).
    overflowReport = std::string(program_invocation_short_name) + ": " + describeNode(sink) +
                     ": its stack overflowed (" + std::to_string(stackBytes >> 10) +
                     " KiB, from ulimit -s)\n";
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

  bool guardHolds(const void* address) const {
    const auto* at = static_cast<const char*>(address);
    return at >= static_cast<const char*>(mapped_) && at < static_cast<const char*>(stack);
  }

  StreamSchedule& owner;
  const std::size_t number;
  const std::size_t stackBytes;
  void* stack = nullptr;  // its lowest usable byte
  fcontext::fcontext_t context = nullptr;
  ExceptionState exceptions{nullptr, 0};  // while it does not run
  std::string overflowReport;
  void* sanitizerFiber = nullptr;

 private:
  void* mapped_ = nullptr;  // the guard, then the stack
  std::size_t mappedBytes_ = 0;
};

StreamSchedule::StreamSchedule(std::span<Consumer> consumers, std::uint64_t window,
                               const Chooser* chooser)
    : window_(window), chooser_(chooser), consumers_(consumers) {}

StreamSchedule::~StreamSchedule() = default;

std::size_t StreamSchedule::stackBytes() {
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= kMostStackBytes) {
    return kMostStackBytes;
  }
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t asked = (static_cast<std::size_t>(limit.rlim_cur) + page - 1) / page * page;
  return std::max(asked, kLeastStackBytes);
}

void StreamSchedule::run(const std::function<void(std::size_t)>& body) {
  const std::size_t count = consumers_.size();
  const std::size_t bytes = stackBytes();
  fibers_.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    fibers_.push_back(std::make_unique<Fiber>(*this, k, bytes));
  }
  waiting_.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    consumers_[k].turns = this;
    waiting_.push_back({0, k});  // in order: already a heap
  }
  body_ = &body;
  installFaultHandler(&StreamSchedule::onFault);
  runningSchedule.store(this, std::memory_order_relaxed);
#ifdef CORVEL_TSAN
  schedulerFiber_ = __tsan_get_current_fiber();
#endif
  std::vector<std::size_t> runnable;
  auto last = std::chrono::steady_clock::now();
  while (!waiting_.empty()) {
    const std::size_t k = pick(runnable);
    Consumer& consumer = consumers_[k];
    consumer.measuredAbove = measured_ ? static_cast<std::int64_t>(largest_) : -1;
    setLimit(consumer);
    current_ = k;
    resume(k);
    const auto now = std::chrono::steady_clock::now();
    consumer.turnTime += now - last;
    last = now;
    if (consumer.finished) {
      fibers_[k].reset();
    } else {
      waiting_.push_back({consumer.position, k});
      std::push_heap(waiting_.begin(), waiting_.end(), &Waiting::later);
    }
  }
  runningSchedule.store(nullptr, std::memory_order_relaxed);
  for (Consumer& consumer : consumers_) {
    consumer.turns = nullptr;
    consumer.limit = kNoLimit;
    consumer.measuredAbove = std::numeric_limits<std::int64_t>::max();
  }
  if (chooserFailure_) std::rethrow_exception(chooserFailure_);
}

std::size_t StreamSchedule::pick(std::vector<std::size_t>& runnable) {
  if (chooser_ != nullptr) {
    // The slowest and second slowest positions: a consumer may run while it
    // is less than the lead ahead of the slowest other.
    std::uint64_t slowest = kNoLimit;
    std::uint64_t second = kNoLimit;
    for (const Waiting& w : waiting_) {
      if (w.position < slowest) {
        second = slowest;
        slowest = w.position;
      } else if (w.position < second) {
        second = w.position;
      }
    }
    runnable.clear();
    for (const Waiting& w : waiting_) {
      const std::uint64_t other = w.position == slowest ? second : slowest;
      if (w.position < limitBehind(other)) runnable.push_back(w.number);
    }
    std::sort(runnable.begin(), runnable.end());
    try {
      const std::size_t chosen = (*chooser_)(runnable);
      const auto at = std::find_if(waiting_.begin(), waiting_.end(),
                                   [&](const Waiting& w) { return w.number == chosen; });
      if (at == waiting_.end())
        throw std::out_of_range("the chooser chose a consumer that may not run");
      waiting_.erase(at);
      std::make_heap(waiting_.begin(), waiting_.end(), &Waiting::later);
      return chosen;
    } catch (...) {
      chooserFailure_ = std::current_exception();
      chooser_ = nullptr;
      stopEveryConsumer();
    }
  }
  std::pop_heap(waiting_.begin(), waiting_.end(), &Waiting::later);
  const std::size_t chosen = waiting_.back().number;
  waiting_.pop_back();
  return chosen;
}

void StreamSchedule::stopEveryConsumer() {
  static const std::atomic<bool> kStopped{true};
  for (Consumer& consumer : consumers_) consumer.stop = &kStopped;
}

void StreamSchedule::setLimit(Consumer& running) const {
  if (chooser_ != nullptr) {
    running.limit = 0;  // back to the chooser after every step
  } else {
    running.limit = limitBehind(waiting_.empty() ? kNoLimit : waiting_.front().position);
  }
}

std::uint64_t StreamSchedule::limitBehind(std::uint64_t slowest) const {
  return slowest > kNoLimit - lead_ ? kNoLimit : slowest + lead_;
}

void StreamSchedule::measured(Consumer& consumer, std::uint64_t bytes) {
  measured_ = true;
  largest_ = std::max(largest_, bytes);
  lead_ = std::max<std::uint64_t>(1, window_ / std::max<std::uint64_t>(largest_, 1));
  consumer.measuredAbove = static_cast<std::int64_t>(largest_);
  setLimit(consumer);
}

void StreamSchedule::handOver(Consumer& consumer) {
  assert(consumer.insideProducer == 0 &&
         "a consumer's turn passed while it was inside a producer callback");
  static_cast<void>(consumer);
  yieldTurn();
}

void StreamSchedule::resume(std::size_t consumer) {
  Fiber& fiber = *fibers_[consumer];
  ExceptionState& exceptions = threadExceptionState();
  const ExceptionState scheduler = exceptions;
  exceptions = fiber.exceptions;
#ifdef CORVEL_ASAN
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, fiber.stack, fiber.stackBytes);
#endif
#ifdef CORVEL_TSAN
  __tsan_switch_to_fiber(fiber.sanitizerFiber, 0);
#endif
  const fcontext::transfer_t back = fcontext::jump_fcontext(fiber.context, &fiber);
#ifdef CORVEL_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
  fiber.context = back.fctx;  // where it waits for the turn; unused once it finished
  fiber.exceptions = exceptions;
  exceptions = scheduler;
}

void StreamSchedule::yieldTurn() {
#ifdef CORVEL_ASAN
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, schedulerStack_, schedulerStackSize_);
#endif
#ifdef CORVEL_TSAN
  __tsan_switch_to_fiber(schedulerFiber_, 0);
#endif
  schedulerContext_ = fcontext::jump_fcontext(schedulerContext_, nullptr).fctx;
#ifdef CORVEL_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, &schedulerStack_, &schedulerStackSize_);
#endif
}

void StreamSchedule::fiberEntry(fcontext::transfer_t transfer) {
  Fiber& fiber = *static_cast<Fiber*>(transfer.data);
  StreamSchedule& self = fiber.owner;
  self.schedulerContext_ = transfer.fctx;
#ifdef CORVEL_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self.schedulerStack_, &self.schedulerStackSize_);
#endif
  (*self.body_)(fiber.number);
  self.consumers_[fiber.number].finished = true;
  // Back to the scheduler for good; this stack is freed there.
#ifdef CORVEL_ASAN
  __sanitizer_start_switch_fiber(nullptr, self.schedulerStack_, self.schedulerStackSize_);
#endif
#ifdef CORVEL_TSAN
  __tsan_switch_to_fiber(self.schedulerFiber_, 0);
#endif
  fcontext::jump_fcontext(self.schedulerContext_, nullptr);
}

void StreamSchedule::onFault(int signal, siginfo_t* info, void* /*context*/) {
  const StreamSchedule* running = runningSchedule.load(std::memory_order_relaxed);
  struct sigaction& previous = signal == SIGSEGV ? previousSegv : previousBus;
  if (running != nullptr && running->current_ < running->fibers_.size()) {
    const Fiber* fiber = running->fibers_[running->current_].get();
    if (fiber != nullptr && fiber->guardHolds(info->si_addr)) {
      StandardOutput::writeOutOnCrash();  // what was collected comes before the report
      const std::string& report = fiber->overflowReport;
      ssize_t written = write(STDERR_FILENO, report.data(), report.size());
      static_cast<void>(written);
      previous = {};
      previous.sa_handler = SIG_DFL;  // the access faults again, and ends the process
    }
  }
  // Not an overflow: whoever handled the signal before handles the fault
  // when the access is made again.
  sigaction(signal, &previous, nullptr);
}

}  // namespace Corvel::Host
