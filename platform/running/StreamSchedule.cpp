/*
 * Lets the consumers of one stream take turns, each on a fiber of its own, so that a consumer
 * pauses once it is a set lead ahead of the slowest other. run() creates the fibers, then
 * repeatedly chooses a consumer, sets the position it may reach, resumes it and takes the turn
 * back when it suspends or ends. During a turn, measured() adapts the lead to the sizes of the
 * values, and handOver() and awaitNode() give the turn back. With windows, runWithTransforms()
 * takes over the loop and tracks what each consumer waits for. One fiber runs at a time, so the
 * shared state needs no lock.
 */
#include "StreamSchedule.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "FaultHandler.hpp"
#include "HostObjects.hpp"
#include "Ticks.hpp"

namespace Corvel::Host {
namespace {

// Doubles as "no other consumer" in the searches for the slowest, which start from it and so end
// in an unlimited position if they find none.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// A consumer's fiber, and what a crash on it is reported as.
struct StreamSchedule::ConsumerFiber {
  // The fiber receives `this`, so the object must not move: fibers_ holds it by pointer.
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
                               const Chooser* chooser, const TurnListener* listener,
                               const Windows* windows)
    : window_(window),
      chooser_(chooser),
      listener_(listener),
      consumers_(consumers),
      windows_(windows) {}

// Defined here because destroying the fibers needs ConsumerFiber to be a complete type.
StreamSchedule::~StreamSchedule() = default;

// Calls `body` once per consumer, with its number, and returns when all have ended. A chooser's
// exception is rethrown only after that, with the schedule detached from the records.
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
  if (windows_ != nullptr) {
    for (ConsumerRecord* record : windows_->records) record->scheduler = this;
    runWithTransforms();
    for (ConsumerRecord* record : windows_->records) {
      record->scheduler = nullptr;
      record->limit = kNoLimit;
      record->measuredAbove = std::numeric_limits<std::int64_t>::max();
    }
    if (chooserFailure_) std::rethrow_exception(chooserFailure_);
    return;
  }
  std::vector<std::size_t> runnable;
  auto last = std::chrono::steady_clock::now();
  while (!waiting_.empty()) {
    const std::size_t k = pick(runnable);
    Consumer& consumer = consumers_[k];
    // Until a value has been measured, -1 lies below every size, even that of an empty value.
    consumer.measuredAbove = measured_ ? static_cast<std::int64_t>(largest_) : -1;
    setLimit(consumer);
    current_ = k;
    const Activity* outer = exchangeActivity(&fibers_[k]->activity);
    if (listener_ != nullptr) [[unlikely]] {
      (*listener_)(k);
    }
    fibers_[k]->fiber.resume();
    if (listener_ != nullptr) [[unlikely]] {
      (*listener_)(kNoConsumer);
    }
    exchangeActivity(outer);
    const auto now = std::chrono::steady_clock::now();
    // A turn is timed from the end of the one before, so one clock reading per turn is enough, and
    // choosing the consumer counts towards its time.
    consumer.turnTime += now - last;
    last = now;
    if (consumer.finished) {
      fibers_[k].reset();
    } else {
      // Only a running consumer moves, so the position copied here stays right until its next
      // turn.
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

// Takes the next consumer out of waiting_. Without a chooser it is the one at the heap's front,
// the slowest.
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
      // The slowest is measured against the second slowest, the rest against the slowest. With
      // positions 2 and 9 and a lead of 4, the first may run (2 < 13) and the second may not (9 <
      // 6 fails).
      const std::uint64_t other = w.position == slowest ? second : slowest;
      if (w.position < limitBehind(other)) runnable.push_back(w.number);
    }
    // waiting_ is in heap order; the chooser gets the numbers ascending.
    std::sort(runnable.begin(), runnable.end());
    try {
      const std::size_t chosen = (*chooser_)(runnable);
      const auto at = std::find_if(waiting_.begin(), waiting_.end(),
                                   [&](const Waiting& w) { return w.number == chosen; });
      if (at == waiting_.end())
        throw std::out_of_range("the chooser chose a consumer that may not run");
      waiting_.erase(at);
      // Erasing from the middle breaks the heap order.
      std::make_heap(waiting_.begin(), waiting_.end(), &Waiting::later);
      return chosen;
    } catch (...) {
      // Keep the exception and go on without the chooser: the consumers still have to run to their
      // ends on their own stacks before run() can rethrow it. waiting_ is unchanged here, so the
      // normal choice below works.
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
  // Static, because the consumers keep pointing to it after the schedule is gone.
  static const std::atomic<bool> kStopped{true};
  for (Consumer& consumer : consumers_) consumer.stop = &kStopped;
  if (windows_ != nullptr) {
    for (ConsumerRecord* record : windows_->records) record->stop = &kStopped;
  }
}

// The position `record` may reach, given the slowest unfinished other record in any of its groups.
// With a lead of 4 and others at 10 (finished) and 12, it is 16; with no unfinished other there is
// no limit.
std::uint64_t StreamSchedule::windowLimit(std::size_t record) const {
  std::uint64_t slowest = kNoLimit;
  for (const std::size_t group : windows_->groupsOf[record]) {
    for (const std::size_t other : windows_->groups[group]) {
      if (other == record || *windows_->finished[other]) continue;
      slowest = std::min(slowest, windows_->records[other]->position);
    }
  }
  return limitBehind(slowest);
}

// Sets every record's limit, not just one, because a consumer's turn can also reach the limit of a
// record other than its own (see handOver).
void StreamSchedule::setWindowLimits() {
  for (std::size_t r = 0; r < windows_->records.size(); ++r) {
    ConsumerRecord& record = *windows_->records[r];
    record.measuredAbove = measured_ ? static_cast<std::int64_t>(largest_) : -1;
    if (chooser_ != nullptr) {
      record.limit = 0;  // back to the chooser after every step
      continue;
    }
    record.limit = windowLimit(r);
    // The step beyond the window: a record at 7 whose limit is 7 gets 8.
    if (r == granted_) record.limit = std::max(record.limit, record.position + 1);
  }
}

// The loop of run() for streams with transforms. A heap by position would not do, since whether a
// consumer may go depends on what it waits for, so every wait is checked anew before each turn.
void StreamSchedule::runWithTransforms() {
  const std::size_t count = consumers_.size();
  waits_.assign(count, Wait{});
  std::size_t unfinished = count;
  std::vector<std::size_t> runnable;
  auto last = std::chrono::steady_clock::now();
  while (unfinished != 0) {
    runnable.clear();
    for (std::size_t k = 0; k < count; ++k) {
      if (fibers_[k] == nullptr) continue;
      const Wait& wait = waits_[k];
      const bool mayGo = wait.kind == Wait::None ||
                         (wait.kind == Wait::Window &&
                          windows_->records[wait.record]->position < windowLimit(wait.record)) ||
                         (wait.kind == Wait::Node && wait.node->busyFor == nullptr);
      if (mayGo) runnable.push_back(k);
    }
    if (runnable.empty()) {
      // A cycle of waits: the consumer at the window of the record that
      // stands furthest behind takes one step beyond it.
      std::size_t behind = count;
      for (std::size_t k = 0; k < count; ++k) {
        if (fibers_[k] == nullptr || waits_[k].kind != Wait::Window) continue;
        if (behind == count || windows_->records[waits_[k].record]->position <
                                   windows_->records[waits_[behind].record]->position) {
          behind = k;
        }
      }
      assert(behind != count && "every wait is for a node, which no consumer is inside");
      // With waits at records standing at 8 and 5, the one at 5 gets the step.
      granted_ = waits_[behind].record;
      ++stepsPastWindow_;
      runnable.push_back(behind);
    }
    std::size_t k = runnable.front();
    if (chooser_ != nullptr) {
      try {
        k = (*chooser_)(runnable);
        if (std::find(runnable.begin(), runnable.end(), k) == runnable.end()) {
          throw std::out_of_range("the chooser chose a consumer that may not run");
        }
      } catch (...) {
        chooserFailure_ = std::current_exception();
        chooser_ = nullptr;
        stopEveryConsumer();
        k = runnable.front();
      }
    } else {
      // The consumer furthest behind goes first; among equals, the lowest number.
      for (const std::size_t other : runnable) {
        if (consumers_[other].position < consumers_[k].position) k = other;
      }
    }
    Consumer& consumer = consumers_[k];
    waits_[k] = Wait{};
    setWindowLimits();
    current_ = k;
    const Activity* outer = exchangeActivity(&fibers_[k]->activity);
    if (listener_ != nullptr) [[unlikely]] {
      (*listener_)(k);
    }
    fibers_[k]->fiber.resume();
    if (listener_ != nullptr) [[unlikely]] {
      (*listener_)(kNoConsumer);
    }
    exchangeActivity(outer);
    // The extra step holds for one turn only.
    granted_ = kNoRecord;
    const auto now = std::chrono::steady_clock::now();
    consumer.turnTime += now - last;
    last = now;
    if (consumer.finished) {
      fibers_[k].reset();
      --unfinished;
    }
  }
}

// Gives the turn back and returns when the loop next picks this consumer. If producers are timed,
// the pause is added up in suspendedTicks, since other consumers ran during it.
void StreamSchedule::suspendWaiting(ConsumerRecord& reader, Wait wait) {
  waits_[current_] = wait;
  if (reader.timesProducers) {
    const std::uint64_t start = ticks();
    fibers_[current_]->fiber.suspend();
    reader.suspendedTicks += ticks() - start;
  } else {
    fibers_[current_]->fiber.suspend();
  }
}

// On return no consumer is inside `transform`: the loop checked busyFor just before resuming this
// fiber, and nothing ran in between.
void StreamSchedule::awaitNode(ConsumerRecord& reader, ConsumerRecord& transform) {
  suspendWaiting(reader, Wait{Wait::Node, 0, &transform});
}

void StreamSchedule::setLimit(ConsumerRecord& running) const {
  if (chooser_ != nullptr) {
    running.limit = 0;  // back to the chooser after every step
  } else {
    // The running consumer is already out of the heap, so the front is the slowest of the others.
    running.limit = limitBehind(waiting_.empty() ? kNoLimit : waiting_.front().position);
  }
}

// Saturates instead of wrapping around, which would turn "no limit" into a tiny one.
std::uint64_t StreamSchedule::limitBehind(std::uint64_t slowest) const {
  return slowest > kNoLimit - lead_ ? kNoLimit : slowest + lead_;
}

// Turns the window from bytes into a lead in elements, using the largest value so far: a window of
// 1000 and a largest value of 300 give 3, and a value of 5000 lowers it to 1. It never falls below
// 1, or nobody could advance. The running consumer's limit is updated at once, as it may have
// shrunk.
void StreamSchedule::measured(ConsumerRecord& consumer, std::uint64_t bytes) {
  measured_ = true;
  largest_ = std::max(largest_, bytes);
  lead_ = std::max<std::uint64_t>(1, window_ / std::max<std::uint64_t>(largest_, 1));
  consumer.measuredAbove = static_cast<std::int64_t>(largest_);
  if (windows_ != nullptr) {
    setWindowLimits();
    return;
  }
  setLimit(consumer);
}

// Must not be called inside a producer callback, since another consumer could then run while that
// callback is half done.
void StreamSchedule::handOver(ConsumerRecord& consumer) {
  assert(consumer.insideProducer == 0 &&
         "a consumer's turn passed while it was inside a producer callback");
  if (windows_ != nullptr) {
    const auto& records = windows_->records;
    const auto r = static_cast<std::size_t>(std::find(records.begin(), records.end(), &consumer) -
                                            records.begin());
    if (chooser_ == nullptr) {
      const std::uint64_t limit = windowLimit(r);
      if (consumer.position < limit) {  // the others moved on meanwhile
        consumer.limit = limit;
        return;
      }
    }
    // The fiber to suspend is the current consumer's, even if the record at its limit is another
    // one.
    suspendWaiting(consumers_[current_], Wait{Wait::Window, r, nullptr});
    return;
  }
  fibers_[current_]->fiber.suspend();
}

// An exception leaving the body ends the process, so the body must deal with its own failures.
// `finished` is set last, as the loop frees the fiber once it sees it.
void StreamSchedule::consumerBody(void* data) noexcept {
  const ConsumerFiber& fiber = *static_cast<const ConsumerFiber*>(data);
  StreamSchedule& self = fiber.owner;
  (*self.body_)(fiber.number);
  self.consumers_[fiber.number].finished = true;
}

}  // namespace Corvel::Host
