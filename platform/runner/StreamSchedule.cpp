/*
 * Runs the body of each consumer on a fiber of its own, one at a time on the thread that called
 * run(). The loop in run() picks a waiting consumer, sets how far it may go and resumes its fiber;
 * handOver() suspends that fiber and control comes back to the loop, which queues the consumer
 * again or, once finished, drops it. Without a chooser the consumer with the lowest position goes
 * next, and the lead it may gain shrinks as measured() learns of larger sizes. The fault handler
 * finds the running fiber through runningSchedule and current_, so both are set before a fiber
 * runs.
 */
#include "StreamSchedule.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "HostObjects.hpp"
#include "StandardOutput.hpp"

namespace Corvel::Host {
namespace {

// Also stands in for the position of a rival that does not exist, so that a consumer left alone
// gets no limit.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Read by the fault handler: the schedule whose consumers are running.
std::atomic<const StreamSchedule*> runningSchedule{nullptr};
// What SIGSEGV and SIGBUS did before the fault handler took them.
struct sigaction previousSegv {};
struct sigaction previousBus {};

// Installs the fault handler and an alternate signal stack for this thread,
// once.
void installFaultHandler(void (*handler)(int, siginfo_t*, void*)) {
  // The static makes this happen on the first call only. A second installation would save this
  // handler as the previous one, and a fault that is no overflow would then be handed back to it
  // for ever.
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
    // SA_ONSTACK matters here: a fiber that has run into its guard has no room left for the
    // handler's own frame.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previousSegv);
    sigaction(SIGBUS, &action, &previousBus);
    return true;
  }();
  static_cast<void>(installed);
}

}  // namespace

// A consumer's fiber and the report for an overflow into its guard.
struct StreamSchedule::ConsumerFiber {
  // The report is composed now because the handler must not allocate memory; it only writes the
  // finished bytes. A stack of 8388608 bytes is reported as 8192 KiB.
  ConsumerFiber(StreamSchedule& schedule, std::size_t consumer, FiberStack stack)
      : owner(schedule),
        number(consumer),
        // In the words of the program the host runs in (corvel-run, corvel-check).
        overflowReport(std::string(program_invocation_short_name) + ": " +
                       describeNode(*schedule.consumers_[consumer].sink) +
                       ": its stack overflowed (" + std::to_string(stack.bytes() >> 10) +
                       " KiB, from ulimit -s)\n"),
        fiber(stack, &StreamSchedule::consumerBody, this) {}

  StreamSchedule& owner;
  const std::size_t number;
  const std::string overflowReport;
  Fiber fiber;
};

StreamSchedule::StreamSchedule(std::span<Consumer> consumers, std::uint64_t window,
                               const Chooser* chooser)
    : window_(window), chooser_(chooser), consumers_(consumers) {}

// Defined here, where ConsumerFiber is a complete type, as destroying the fibers requires.
StreamSchedule::~StreamSchedule() = default;

void StreamSchedule::run(const std::function<void(std::size_t)>& body) {
  const std::size_t count = consumers_.size();
  stacks_.emplace(count, fiberStackBytes());
  fibers_.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    fibers_.push_back(std::make_unique<ConsumerFiber>(*this, k, (*stacks_)[k]));
  }
  waiting_.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    consumers_[k].turns = this;
    waiting_.push_back({0, k});  // in order: already a heap
  }
  body_ = &body;
  installFaultHandler(&StreamSchedule::onFault);
  runningSchedule.store(this, std::memory_order_relaxed);
  std::vector<std::size_t> runnable;
  auto last = std::chrono::steady_clock::now();
  while (!waiting_.empty()) {
    const std::size_t k = pick(runnable);
    Consumer& consumer = consumers_[k];
    consumer.measuredAbove = measured_ ? static_cast<std::int64_t>(largest_) : -1;
    setLimit(consumer);
    current_ = k;
    fibers_[k]->fiber.resume();
    const auto now = std::chrono::steady_clock::now();
    // Counted from the end of the turn before, so the time spent picking and switching goes to the
    // consumer that was picked.
    consumer.turnTime += now - last;
    last = now;
    if (consumer.finished) {
      // The slot stays, empty, so that the other fibers keep their indices. As the consumer is not
      // queued again, its position no longer holds the others back.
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
  // Only now, when every body has returned: thrown earlier, it would leave fibers suspended
  // halfway through their bodies.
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
      // The slowest is measured against the second slowest, the others against the slowest. With
      // positions 4, 5 and 7 and a lead of 3, the first may run below 8 and the others below 7, so
      // the one at 7 has to wait.
      const std::uint64_t other = w.position == slowest ? second : slowest;
      if (w.position < limitBehind(other)) runnable.push_back(w.number);
    }
    // waiting_ is in heap order, which depends on past turns; sorting gives the chooser the
    // numbers in ascending order.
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
      // Kept for run() to rethrow. Nothing has been taken from waiting_ at this point, so the heap
      // is intact and the code below picks from it, as do all later turns now that chooser_ is
      // null.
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
  // Static because the consumers keep its address after this call returns.
  static const std::atomic<bool> kStopped{true};
  for (Consumer& consumer : consumers_) consumer.stop = &kStopped;
}

void StreamSchedule::setLimit(Consumer& running) const {
  if (chooser_ != nullptr) {
    running.limit = 0;  // back to the chooser after every step
  } else {
    // The running consumer has been taken out of waiting_, so the front is the slowest of the
    // others.
    running.limit = limitBehind(waiting_.empty() ? kNoLimit : waiting_.front().position);
  }
}

std::uint64_t StreamSchedule::limitBehind(std::uint64_t slowest) const {
  // Saturates instead of wrapping round; a wrapped sum would be a tiny limit.
  return slowest > kNoLimit - lead_ ? kNoLimit : slowest + lead_;
}

void StreamSchedule::measured(Consumer& consumer, std::uint64_t bytes) {
  measured_ = true;
  largest_ = std::max(largest_, bytes);
  // How many of the largest size seen fit in the window: 1000 bytes and a largest of 300 give a
  // lead of 3. It is at least 1, even when one alone exceeds the window, and a largest of 0
  // divides by 1.
  lead_ = std::max<std::uint64_t>(1, window_ / std::max<std::uint64_t>(largest_, 1));
  consumer.measuredAbove = static_cast<std::int64_t>(largest_);
  setLimit(consumer);
}

void StreamSchedule::handOver(Consumer& consumer) {
  assert(consumer.insideProducer == 0 &&
         "a consumer's turn passed while it was inside a producer callback");
  // Continues in run() after its resume(); this call returns when the consumer is picked again.
  fibers_[current_]->fiber.suspend();
  static_cast<void>(consumer);
}

// Being noexcept, it ends the process through std::terminate if the body throws.
void StreamSchedule::consumerBody(void* data) noexcept {
  const ConsumerFiber& fiber = *static_cast<const ConsumerFiber*>(data);
  StreamSchedule& self = fiber.owner;
  (*self.body_)(fiber.number);
  self.consumers_[fiber.number].finished = true;
}

void StreamSchedule::onFault(int signal, siginfo_t* info, void* /*context*/) {
  const StreamSchedule* running = runningSchedule.load(std::memory_order_relaxed);
  struct sigaction& previous = signal == SIGSEGV ? previousSegv : previousBus;
  if (running != nullptr && running->current_ < running->fibers_.size()) {
    const ConsumerFiber* fiber = running->fibers_[running->current_].get();
    if (fiber != nullptr && fiber->fiber.stack().guardHolds(info->si_addr)) {
      StandardOutput::writeOutOnCrash();  // what was collected comes before the report
      const std::string& report = fiber->overflowReport;
      ssize_t written = write(STDERR_FILENO, report.data(), report.size());
      static_cast<void>(written);
      // previous refers to the saved action, so this replaces what the sigaction() call at the end
      // installs.
      previous = {};
      previous.sa_handler = SIG_DFL;  // the access faults again, and ends the process
    }
  }
  // Not an overflow: whoever handled the signal before handles the fault
  // when the access is made again.
  sigaction(signal, &previous, nullptr);
}

}  // namespace Corvel::Host
