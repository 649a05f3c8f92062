// How the consumers of one stream run together.
//
// Each sink that reads a stream runs its run callback on a stack of its own
// (a fiber), all on the thread that runs the graph, so exactly one of them
// runs at a time: the one holding the stream's turn. It keeps the turn
// through every host call it makes, so calls into the producing node and its
// iterators never overlap, and an address a dereference returned stays valid
// for as long as its consumer uses it (no other consumer can push into the
// cache meanwhile). The turn changes hands only at two points:
//   - in CVPadvanceIterator, after the producer's increment: the consumer is
//     done with its value. If it is now a window ahead of the slowest
//     unfinished consumer, it hands the turn back to the scheduler;
//   - when a consumer's run callback returns (or fails): it never holds
//     another consumer back again.
// Sharing one thread keeps what one consumer read in the caches of the core
// the next one runs on, and a hand-over is a switch of stacks, not of
// threads.
//
// Lag and window. A consumer's progress is the weight of the steps it has
// advanced: each step weighs the size in bytes of the last value it read, at
// least 1. A consumer may go on while its progress is less than the slowest
// unfinished consumer's plus the window, so the cache holds at most the
// values of one window, plus the one the slowest consumer read last and
// those it has stepped past since without reading (for a consumer that reads
// every value, one). A stream that
// fits in one window is read by the first consumer to its end before the
// second starts, exactly as when sinks run one after another.
//
// Choosing who goes next. The turn goes to the unfinished consumer with the
// least progress, the first in pipeline order among equals. That consumer is
// never a window ahead of anyone, so the turn always goes to a consumer that
// can run, and the run cannot deadlock. Tests may choose instead (Chooser),
// among the consumers that may run, at every step.
//
// Threads. A schedule and its consumers live on the one thread that calls
// run(); nothing here is locked.
#ifndef CORVEL_STREAM_SCHEDULE_HPP
#define CORVEL_STREAM_SCHEDULE_HPP

#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Corvel::Host {

// The window a consumer may run ahead of the slowest, in bytes, unless the
// user chose another: small in memory at 64 KiB blocks (16 blocks), and
// 65536 values between hand-overs at 16 B blocks.
inline constexpr std::uint64_t kDefaultWindow = std::uint64_t{1} << 20;

class StreamSchedule {
 public:
  // A test's choice of who runs next, for replaying and exploring schedules:
  // given the consumers that may run now (numbers, ascending, never empty),
  // returns one of them. With a chooser every advance is a hand-over, so
  // each step of each consumer is a choice; the window, the turn and the
  // stacks work as without one.
  using Chooser = std::function<std::size_t(const std::vector<std::size_t>& runnable)>;

  // `consumers` consumers, numbered in pipeline order; `window` in bytes,
  // at least 1; `chooser`, if not null, outlives the schedule.
  StreamSchedule(std::size_t consumers, std::uint64_t window, const Chooser* chooser = nullptr);
  ~StreamSchedule();
  StreamSchedule(const StreamSchedule&) = delete;
  StreamSchedule& operator=(const StreamSchedule&) = delete;

  // Runs body(k) for every consumer k, each on a stack of its own, taking
  // turns, and returns when every one has returned. REQUIRES: body does not
  // throw. Throws std::system_error when the stacks cannot be made, before
  // any body runs. Call once.
  void run(const std::function<void(std::size_t)>& body);

  // REQUIRES: called from inside run(), by the consumer holding the turn.
  // `consumer` advanced one step of `weight` bytes; if that puts it a window
  // ahead, the turn passes on and this returns when the consumer has it
  // again.
  void advanced(std::size_t consumer, std::uint64_t weight) {
    std::uint64_t& progress = consumers_[consumer].progress;
    progress += weight;
    if (progress >= limit_) yieldTurn();
  }

  // advanced() in the shape of CVPIterator_::advanced, with `schedule` the
  // StreamSchedule.
  static void advancedOn(void* schedule, std::size_t consumer, std::uint64_t weight) {
    static_cast<StreamSchedule*>(schedule)->advanced(consumer, weight);
  }

 private:
  struct Consumer {
    std::uint64_t progress = 0;  // in bytes of steps advanced
    bool finished = false;
  };
  class Fiber;
  static void fiberEntry();

  // The unfinished consumer with the least progress, or consumers_.size().
  std::size_t next() const;
  // Whether `consumer` is unfinished and less than a window ahead of the
  // slowest other unfinished consumer; sets `limit` to where it must stop.
  bool mayRun(std::size_t consumer, std::uint64_t& limit) const;
  void resume(std::size_t consumer);  // from the scheduler into a consumer
  void yieldTurn();                   // from the consumer back to the scheduler

  const std::uint64_t window_;
  const Chooser* const chooser_;
  std::vector<Consumer> consumers_;
  std::vector<std::unique_ptr<Fiber>> fibers_;  // by consumer
  const std::function<void(std::size_t)>* body_ = nullptr;
  std::size_t current_ = 0;  // the consumer holding the turn, inside run()
  // The holder's progress at which it must hand over: the least progress of
  // the other unfinished consumers plus the window (saturating).
  std::uint64_t limit_ = ~std::uint64_t{0};
  ucontext_t scheduler_{};  // where run() waits while a consumer runs
  // Sanitizer bookkeeping of the scheduler's stack (unused without them).
  const void* schedulerStack_ = nullptr;
  std::size_t schedulerStackSize_ = 0;
  void* schedulerFiber_ = nullptr;
};

}  // namespace Corvel::Host

#endif  // CORVEL_STREAM_SCHEDULE_HPP
