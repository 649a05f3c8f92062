// How the consumers of one stream run together.
//
// Each sink that reads a stream runs its run callback on a thread of its own,
// but only one of them runs at a time: the one holding the stream's turn. A
// consumer takes the turn before its run callback starts and keeps it through
// every host call it makes, so calls into the producing node and its
// iterators never overlap, and an address a dereference returned stays valid
// for as long as its consumer uses it (no other consumer can push into the
// cache meanwhile). The turn changes hands only at two points:
//   - in CVPadvanceIterator, after the producer's increment: the consumer is
//     done with its value. If it is now a window ahead of the slowest
//     unfinished consumer, it hands the turn to that one and waits;
//   - when a consumer's run callback returns (or fails): it hands the turn on
//     and never holds another consumer back again.
//
// Lag and window. A consumer's progress is the weight of the steps it has
// advanced: each step weighs the size in bytes of the last value it read, at
// least 1. A consumer may go on while its progress is less than the slowest
// unfinished consumer's plus the window, so the cache holds at most the
// values of one window, plus the one the slowest stands on. A stream that
// fits in one window is read by the first consumer to its end before the
// second starts, exactly as when sinks run one after another.
//
// Choosing who goes next. The turn goes to the unfinished consumer with the
// least progress, the first in pipeline order among equals. That consumer is
// never a window ahead of anyone, so the turn always goes to a consumer that
// can run, and the run cannot deadlock.
//
// Threads. The turn is a mutex and a condition variable per consumer. A
// consumer's progress is written only while it holds the turn and read by the
// others only under the mutex after it handed the turn on.
#ifndef CORVEL_STREAM_SCHEDULE_HPP
#define CORVEL_STREAM_SCHEDULE_HPP

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Corvel::Host {

// The window a consumer may run ahead of the slowest, in bytes, unless the
// user chose another: small in memory at 64 KiB blocks (16 blocks), and
// 65536 values between hand-overs at 16 B blocks.
inline constexpr std::uint64_t kDefaultWindow = std::uint64_t{1} << 20;

class StreamSchedule {
 public:
  // `consumers` consumers, numbered in pipeline order; `window` in bytes,
  // at least 1. Nobody holds the turn until start().
  StreamSchedule(std::size_t consumers, std::uint64_t window);
  StreamSchedule(const StreamSchedule&) = delete;
  StreamSchedule& operator=(const StreamSchedule&) = delete;

  // Gives the turn to the first consumer. Call once, after every consumer
  // that will wait for its turn exists (or has been finished).
  void start();

  // Blocks until `consumer` holds the turn.
  void waitForTurn(std::size_t consumer);

  // REQUIRES: `consumer` holds the turn. It advanced one step of `weight`
  // bytes; if that puts it a window ahead, it hands the turn on and blocks
  // until it has the turn again.
  void advanced(std::size_t consumer, std::uint64_t weight) {
    Consumer& self = consumers_[consumer];
    self.progress += weight;
    if (self.progress >= limit_) handOver(consumer);
  }

  // `consumer` is done and holds the turn, or never started: it hands the
  // turn on (if it had it) and holds nobody back any more.
  void finish(std::size_t consumer);

 private:
  struct Consumer {
    std::uint64_t progress = 0;  // in bytes of steps advanced
    bool finished = false;
    std::condition_variable turn;  // notified when it gets the turn
  };
  static constexpr std::size_t kNobody = ~std::size_t{0};

  void handOver(std::size_t consumer);
  // REQUIRES: mutex_ held. Gives the turn to the unfinished consumer with
  // the least progress (kNobody if none), and sets its limit.
  void passTurnLocked();

  const std::uint64_t window_;
  std::mutex mutex_;
  std::vector<Consumer> consumers_;
  std::size_t holder_ = kNobody;  // who holds the turn; guarded by mutex_
  // The holder's progress at which it must hand over: the least progress of
  // the other unfinished consumers plus the window (saturating). Written
  // when the turn is passed, read by the holder alone.
  std::uint64_t limit_ = ~std::uint64_t{0};
};

}  // namespace Corvel::Host

#endif  // CORVEL_STREAM_SCHEDULE_HPP
