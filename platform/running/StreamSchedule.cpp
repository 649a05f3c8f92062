#include "StreamSchedule.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "FaultHandler.hpp"
#include "HostObjects.hpp"

namespace Corvel::Host {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// A consumer's fiber, and what a crash on it is reported as.
struct StreamSchedule::ConsumerFiber {
  ConsumerFiber(StreamSchedule& schedule, std::size_t consumer, FiberStack stack)
      : owner(schedule),
        number(consumer),
        activity{&schedule.consumers_[consumer]},
        fiber(stack, &StreamSchedule::consumerBody, this) {}

  StreamSchedule& owner;
  const std::size_t number;
  const Activity activity;
  Fiber fiber;
};

StreamSchedule::StreamSchedule(std::span<Consumer> consumers, std::uint64_t window,
                               const Chooser* chooser, const TurnListener* listener)
    : window_(window), chooser_(chooser), listener_(listener), consumers_(consumers) {}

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
    consumers_[k].scheduler = this;
    waiting_.push_back({0, k});  // in order: already a heap
  }
  body_ = &body;
  installFaultHandler();
  std::vector<std::size_t> runnable;
  // Turns are timed for --stats alone (the consumers' timesProducers): a
  // clock read at every hand-over is a tenth of a hand-over's cost.
  const bool timed = std::any_of(consumers_.begin(), consumers_.end(),
                                 [](const Consumer& consumer) { return consumer.timesProducers; });
  auto last = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  while (!waiting_.empty()) {
    const std::size_t k = pick(runnable);
    Consumer& consumer = consumers_[k];
    consumer.measuredAbove = measured_ ? static_cast<std::int64_t>(largest_) : -1;
    setLimit(consumer);
    current_ = k;
    const Activity* outer = exchangeActivity(&fibers_[k]->activity);
    if (listener_ != nullptr) [[unlikely]] {
      (*listener_)(k);
    }
    // The consumer likely to run next is the heap's top: its stack is cold
    // once thousands take turns, and it is fetched while this one runs.
    if (!waiting_.empty()) fibers_[waiting_.front().number]->fiber.prefetch();
    fibers_[k]->fiber.resume();
    if (listener_ != nullptr) [[unlikely]] {
      (*listener_)(kNoConsumer);
    }
    exchangeActivity(outer);
    if (timed) {
      const auto now = std::chrono::steady_clock::now();
      consumer.turnTime += now - last;
      last = now;
    }
    if (consumer.finished) {
      fibers_[k].reset();
    } else {
      waiting_.push_back({consumer.position, k});
      std::push_heap(waiting_.begin(), waiting_.end(), &Waiting::later);
    }
  }
  for (Consumer& consumer : consumers_) {
    consumer.scheduler = nullptr;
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

void StreamSchedule::setLimit(ConsumerRecord& running) const {
  if (chooser_ != nullptr) {
    running.limit = 0;  // back to the chooser after every step
  } else {
    running.limit = limitBehind(waiting_.empty() ? kNoLimit : waiting_.front().position);
  }
}

std::uint64_t StreamSchedule::limitBehind(std::uint64_t slowest) const {
  return slowest > kNoLimit - lead_ ? kNoLimit : slowest + lead_;
}

void StreamSchedule::measured(ConsumerRecord& consumer, std::uint64_t bytes) {
  measured_ = true;
  largest_ = std::max(largest_, bytes);
  lead_ = std::max<std::uint64_t>(1, window_ / std::max<std::uint64_t>(largest_, 1));
  consumer.measuredAbove = static_cast<std::int64_t>(largest_);
  setLimit(consumer);
}

void StreamSchedule::handOver(ConsumerRecord& consumer) {
  assert(consumer.insideProducer == 0 &&
         "a consumer's turn passed while it was inside a producer callback");
  fibers_[current_]->fiber.suspend();
  static_cast<void>(consumer);
}

void StreamSchedule::consumerBody(void* data) noexcept {
  const ConsumerFiber& fiber = *static_cast<const ConsumerFiber*>(data);
  StreamSchedule& self = fiber.owner;
  (*self.body_)(fiber.number);
  self.consumers_[fiber.number].finished = true;
}

}  // namespace Corvel::Host
