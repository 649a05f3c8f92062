// How the consumers of one stream run together.
//
// Each sink that reads a stream runs its run callback on a stack of its own
// (a fiber), all on the thread that runs the stream, so exactly one of them
// runs at a time: the one holding the stream's turn. It keeps the turn
// through every host call it makes, which is how the host keeps the
// contract the interface header states for plugins ("Addresses handed out"
// and "Threads" in CorvelPluginInterface.h). The turn changes hands only at
// two points:
//   - in CVPadvanceIterator, after the producer's increment has returned:
//     the consumer is done with its value. If it has reached its limit, it
//     hands the turn back to the scheduler (handOver);
//   - when a consumer's run callback returns (or fails): it never holds
//     another consumer back again.
// Sharing one thread keeps what one consumer read in the caches of the core
// the next one runs on, and a hand-over is a switch of registers (Fiber.hpp).
//
// Window. Consumers are measured in steps: every consumer starts at
// position 0 and each advance is one step. The window is given in bytes and
// becomes a lead in steps: a consumer may go on while its position is less
// than the slowest other unfinished consumer's plus
//     lead = max(1, window / weight),
// where weight is the largest value, in bytes (at least 1), that any
// consumer of the stream has read so far. Until a value has been measured
// (or when the host cannot measure the stream's values: types other than
// ByteBlock and CppString), a step weighs the whole window, so consumers
// keep in step. The weight does not depend on what each consumer reads, so
// a consumer that steps past values without reading them is held like the
// others, and the cache holds about one window: at most `lead` steps of
// values of the stream's measured size beyond the slowest consumer's
// position, plus the value the slowest consumer read last and any it has
// stepped past since without reading. A stream that fits in one window is
// read by the first consumer to its end before the second starts, exactly
// as when sinks run one after another.
//
// Choosing who goes next. The turn goes to the unfinished consumer with the
// least position, the first in pipeline order among equals, found in a heap
// (O(log N) a hand-over). That consumer is never ahead of anyone, so it may
// always run and the run cannot deadlock. Tests may choose instead
// (Chooser), among the consumers that may run, at every step.
//
// Transforms. A stream with transforms (nodes with inputs and outputs) has
// more records that walk inputs than fibers: each sink runs on a fiber, and
// a transform's input iterators are walked inside its callbacks, on the
// turn of the sink whose read led there. The window then holds on every
// output (Windows): a record (a sink's or a transform's) may advance while
// its position is less than the slowest other unfinished consumer's of each
// output it reads, plus the lead; the lead is the stream's, as above. A
// consumer waits either at such a window, for a record of its own or of a
// transform it is inside, or before calling into a transform that another
// consumer is inside (calls into one node never overlap). The turn goes to
// a consumer that may go on, the one of least position first. When none
// may, the waits form a cycle (a consumer inside transform T waits for a
// slower consumer of T's input, which waits to call into T): the consumer
// waiting at a window whose record stands furthest behind takes one step
// beyond it, and stepsPastWindow() counts it. So no stream deadlocks, and
// the window is exceeded only by the steps the cycle needs.
//
// Isolation. Each consumer runs on a fiber of its own (Fiber.hpp): its own
// stack, of RLIMIT_STACK's size as a thread's, with an unmapped guard
// below, and its own C++ exception state. The stacks of a stream's
// consumers are carved from one mapping, freed when the stream's run ends.
// A crash on a consumer's fiber is reported for that consumer
// (FaultHandler.hpp).
//
// Threads. A schedule and its consumers live on the one thread that calls
// run(); nothing here is locked.
#ifndef CORVEL_STREAM_SCHEDULE_HPP
#define CORVEL_STREAM_SCHEDULE_HPP

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Consumer.hpp"
#include "Fiber.hpp"

namespace Corvel::Host {

// The window a consumer may run ahead of the slowest, in bytes, unless the
// user chose another: small in memory at 64 KiB blocks (16 blocks), and
// 65536 values between hand-overs at 16 B blocks.
inline constexpr std::uint64_t kDefaultWindow = std::uint64_t{1} << 20;
// With many consumers the default window grows to this many bytes per
// consumer: each hand-over lands on a stack that is cold in the caches, so
// with thousands of consumers a lead of 16 blocks spent more on handing
// over than on reading. A consumer's own stack and records take more than
// this, so memory still grows no faster than the consumers' own.
inline constexpr std::uint64_t kDefaultWindowPerConsumer = 2048;

// The window of a stream of `consumers` consumers when the user chose none.
constexpr std::uint64_t defaultWindow(std::size_t consumers) {
  return consumers > kDefaultWindow / kDefaultWindowPerConsumer
             ? kDefaultWindowPerConsumer * consumers
             : kDefaultWindow;
}

class StreamSchedule final : public ConsumerScheduler {
 public:
  // A test's choice of who runs next, for replaying and exploring schedules:
  // given the consumers that may run now (numbers, ascending, never empty),
  // returns one of them. With a chooser every advance is a hand-over, so
  // each step of each consumer is a choice; the window, the turn and the
  // stacks work as without one.
  using Chooser = std::function<std::size_t(const std::vector<std::size_t>& runnable)>;
  // Told the consumer that takes the turn, just before its code runs, and
  // kNoConsumer when the turn is back with the schedule: for a checker that
  // must know whose code runs at every instant (an allocation right after
  // a hand-over is the new holder's). Null in every real run.
  using TurnListener = std::function<void(std::size_t consumer)>;
  static constexpr std::size_t kNoConsumer = static_cast<std::size_t>(-1);

  // The window's groups of a stream with transforms: every record that
  // walks inputs (the sinks' first, in the order of `consumers`, then the
  // transforms'), whether each is finished, and per output of several
  // consumers the records that read it.
  struct Windows {
    std::vector<ConsumerRecord*> records;
    std::vector<const bool*> finished;
    std::vector<std::vector<std::size_t>> groups;    // record numbers
    std::vector<std::vector<std::size_t>> groupsOf;  // per record: its groups
  };

  // `consumers`, numbered by their place in pipeline order, outlive the
  // schedule; `window` in bytes, at least 1; `chooser`, `listener` and
  // `windows`, if not null, outlive the schedule. Without `windows` the
  // window holds between the consumers alone.
  StreamSchedule(std::span<Consumer> consumers, std::uint64_t window,
                 const Chooser* chooser = nullptr, const TurnListener* listener = nullptr,
                 const Windows* windows = nullptr);
  ~StreamSchedule();
  StreamSchedule(const StreamSchedule&) = delete;
  StreamSchedule& operator=(const StreamSchedule&) = delete;

  // Runs body(k) for every consumer k, each on a stack of its own, taking
  // turns, and returns when every one has returned. Requires: body does not
  // throw. Throws std::system_error when the stacks cannot be made, before
  // any body runs. When the chooser throws, every consumer is stopped (its
  // iterators report the end), the run goes on without the chooser until
  // every body has returned, and then the chooser's exception is rethrown:
  // no stack is freed while it holds live frames. Call once.
  void run(const std::function<void(std::size_t)>& body);

  // The consumer holding the turn. Requires: called from inside run(), by
  // that consumer.
  std::size_t holder() const { return current_; }

  // ConsumerScheduler. Requires: called from inside run(), by the consumer holding
  // the turn.
  void handOver(ConsumerRecord& consumer) override;
  void measured(ConsumerRecord& consumer, std::uint64_t bytes) override;
  void awaitNode(ConsumerRecord& reader, ConsumerRecord& transform) override;

  // Steps taken beyond the window to break a cycle of waits (see
  // "Transforms" above).
  std::uint64_t stepsPastWindow() const { return stepsPastWindow_; }

 private:
  struct ConsumerFiber;
  struct Waiting {
    std::uint64_t position;
    std::size_t number;
    // The heap's order: the least position on top, the first in pipeline
    // order among equals.
    static bool later(const Waiting& a, const Waiting& b) {
      return a.position != b.position ? a.position > b.position : a.number > b.number;
    }
  };

  // What each consumer's fiber runs; `data` is its ConsumerFiber.
  static void consumerBody(void* data) noexcept;

  std::size_t pick(std::vector<std::size_t>& runnable);
  void setLimit(ConsumerRecord& running) const;
  // The position a consumer may not reach while `slowest` is the least
  // position of the other unfinished consumers (the largest value: there are none).
  std::uint64_t limitBehind(std::uint64_t slowest) const;
  void stopEveryConsumer();

  const std::uint64_t window_;
  const Chooser* chooser_;
  const TurnListener* listener_;
  std::exception_ptr chooserFailure_;
  std::span<Consumer> consumers_;
  // Every consumer's stack, freed once, after the fibers on them.
  std::optional<FiberStacks> stacks_;
  std::vector<std::unique_ptr<ConsumerFiber>> fibers_;  // by consumer; null once it finished
  std::vector<Waiting> waiting_;  // min-heap of the unfinished, but the holder
  const std::function<void(std::size_t)>* body_ = nullptr;
  std::size_t current_ = 0;  // the consumer holding the turn, inside run()
  // The weight of a step (see the opening comment): the largest value read.
  bool measured_ = false;
  std::uint64_t largest_ = 0;  // in bytes
  std::uint64_t lead_ = 1;     // in steps, >= 1

  // With transforms (windows_ set): what each unfinished consumer waits
  // for, and the run that takes their turns.
  struct Wait {
    enum Kind : std::uint8_t { None, Window, Node } kind = None;
    std::size_t record = 0;                // Window: its record's number
    const ConsumerRecord* node = nullptr;  // Node: the transform's record
  };
  void runWithTransforms();
  std::uint64_t windowLimit(std::size_t record) const;
  void setWindowLimits();
  void suspendWaiting(ConsumerRecord& reader, Wait wait);
  const Windows* windows_;
  std::vector<Wait> waits_;
  std::size_t granted_ = kNoRecord;  // the record allowed one step past the window
  std::uint64_t stepsPastWindow_ = 0;
  static constexpr std::size_t kNoRecord = static_cast<std::size_t>(-1);
};

}  // namespace Corvel::Host

#endif  // CORVEL_STREAM_SCHEDULE_HPP
