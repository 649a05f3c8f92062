// Runs one stream: a set of nodes joined by links, its producing nodes and
// the sinks that consume them. A Stream owns what that takes: its nodes,
// one Consumer record per sink (its counters, whether it finished or
// failed; each of the sink's input iterators points to it), the schedule of
// its consumers while they run, and the stop request they obey.
//
// The run of one stream, driven by Graph:
//   start:  create its nodes (each one's create callback, with its checked
//           settings, in pipeline order), run its producing nodes (run callback; CVPgetNodeBegin
//           sets up the begin iterator of each output), give each consumer its own copy of the
//           begin iterator, destroy the begin iterators, so that only consumers hold elements of
//           the stream;
//   consume: run its sinks, together (StreamSchedule.hpp) or, with
//           `sequential` or a single sink, one after another; as each sink's
//           run returns, release its iterators (the producer's destroy
//           callback), so that one that stopped early holds nothing of the
//           stream while the others go on;
//   finish: release its consumers' iterators that are not yet, then destroy
//           its nodes; a sink's destroy callback may still pass its input's
//           handle, which every host function refuses (an iterator's handle
//           stays valid as an object until its node is destroyed, or, with
//           retireInputsTo, until the graph ends).
#ifndef CORVEL_STREAM_HPP
#define CORVEL_STREAM_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Consumer.hpp"
#include "HostObjects.hpp"
#include "Plan.hpp"
#include "StepFailure.hpp"
#include "StreamSchedule.hpp"

namespace Corvel::Host {

// A callback failed or threw while the graph ran; corvel-run exits with 1.
// Its text is its failures' texts, a line each, in order.
class RunError : public std::runtime_error {
 public:
  // The failed steps, at least one.
  explicit RunError(std::vector<StepFailure> failures);
  // A failure that is no node's step (the consumers' stacks could not be
  // mapped): one failure with this text alone.
  explicit RunError(const std::string& text);

  const std::vector<StepFailure>& failures() const noexcept { return *failures_; }
  // Whether every failure is a step that a signal interrupted
  // (StepFailure::interrupted): a stop's doing, not a node's fault.
  bool interrupted() const noexcept;

 private:
  std::shared_ptr<const std::vector<StepFailure>> failures_;  // shared: a copy cannot throw
};

class Stream;

// What the run protocol tells an observer about each stream it consumes.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // `stream` and its consumers stay alive until streamFinished().
  // With RunOptions::threads above 1, streams start and finish on several
  // threads at once.
  virtual void streamStarted(const Stream& stream) = 0;
  virtual void streamFinished(const Stream& stream) = 0;
  // Whether to be told of every hand-over of the turn between consumers
  // that run together (turnTaken), which costs a call per hand-over.
  virtual bool followsTurns() const { return false; }
  // With followsTurns: the sink whose code runs from now on, or null once
  // the turn is back with the host.
  virtual void turnTaken(const CVPNode_* /*sink*/) {}
  // On the thread that works on stream `stream` (its index in the plan),
  // before its nodes are created; none once they are destroyed: what that
  // thread does between is the stream's.
  virtual void workingOn(std::optional<std::size_t> /*stream*/) {}
};

struct RunOptions {
  // In bytes, >= 1; none: the default, by the stream's consumers
  // (defaultWindow).
  std::optional<std::uint64_t> window;
  bool sequential = false;          // run sinks one after another
  RunObserver* observer = nullptr;  // told of each stream, if set
  // Once this reads true, every consumer's iterator reports the end of its
  // stream, so that sinks stop between values, and no further stream starts:
  // the run ends through the normal tear-down.
  const std::atomic<bool>* stop = nullptr;
  // For tests: who runs next among consumers that run together, at every
  // step (StreamSchedule::Chooser); null in every real run.
  const StreamSchedule::Chooser* choose = nullptr;
  // Measure the time of every producer callback (for --stats): the reading
  // of a stream, apart from its consumers' own time.
  bool timeProducers = false;
  // How many worker threads run whole streams at once (Graph.hpp); 1: the
  // calling thread runs them one after another.
  unsigned threads = 1;
  // With threads: called on a worker from the handler of the signal that
  // wakes it once the run stops, with the handler's context (a ucontext_t);
  // async-signal-safe. Null: nothing is called.
  void (*woken)(const void* context) = nullptr;
};

struct SinkStats {
  std::string node;
  // The elements it advanced past, over all its inputs, whether it read
  // them or not, and the bytes of the values it read.
  std::uint64_t elements = 0;
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds time{};  // its own: while it held the turn, less `reading`
  // In the producers' callbacks it called (RunOptions::timeProducers), which
  // is the stream's reading, whoever pulled first.
  std::chrono::nanoseconds reading{};
};

// One transform's figures (a node with inputs and outputs).
struct TransformStats {
  std::string node;
  std::uint64_t valuesIn = 0;    // the steps it advanced its inputs
  std::uint64_t valuesRead = 0;  // the values it read, and their bytes
  std::uint64_t bytesIn = 0;
  std::uint64_t valuesOut = 0;  // the most values any consumer of it stepped past
  // In its callbacks, less `reading`; and in its upstream's callbacks that
  // it called.
  std::chrono::nanoseconds time{};
  std::chrono::nanoseconds reading{};
};

struct StreamStats {
  std::string name;                     // the stream's producing nodes
  std::size_t sinks = 0;                // how many ran: the next ones in Graph::stats()
  std::chrono::nanoseconds wallTime{};  // from its first sink's start to its last's end
  std::chrono::nanoseconds reading{};   // its sinks' reading, together
  // Its transforms, in pipeline order.
  std::vector<TransformStats> transforms;
  // Steps its consumers took beyond the window, each to break a cycle of
  // waits (StreamSchedule::stepsPastWindow).
  std::uint64_t stepsPastWindow = 0;
};

class Stream {
 public:
  // The stream `index` of `plan`, which outlives it; start() takes its
  // nodes' settings out of it. No node exists yet.
  Stream(Plan& plan, std::size_t index);
  // Destroys whatever is still alive, ignoring failures.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The steps above. Each throws RunError naming the node that failed and
  // the code with its description, or the exception's text; consume names
  // the first failure first, every later one on a line of its own.
  void start();
  void consume(const RunOptions& options);
  // Appends the failures of the tear-down to `failures`, or ignores them if
  // null.
  void finish(std::vector<StepFailure>* failures);
  // From now on finish() hands the sinks' input iterators, released, to
  // `retired` (which outlives this) instead of freeing them, so that a
  // handle a plugin kept stays an object its host calls refuse.
  void retireInputsTo(std::vector<std::unique_ptr<CVPIterator_>>* retired) { retired_ = retired; }

  // Plan node `node`, a member; null if it does not exist (yet, or any more).
  CVPNode_* node(std::size_t node);
  // The producing nodes' names, joined by ", ".
  const std::string& name() const { return name_; }
  // The sink whose run holds the stream's turn now, or null (none runs).
  const CVPNode_* runningSink() const;
  // One per sink, in pipeline order; empty until start() has set them up.
  std::span<const Consumer> consumers() const { return {consumers_.get(), consumerCount_}; }
  // One per transform, in pipeline order; empty until start() has set them up.
  std::span<const TransformConsumer> transforms() const {
    return {transforms_.get(), transformCount_};
  }
  // Appends the figures of the sinks that ran, and of the stream (its
  // transforms' among them).
  void appendStats(std::vector<SinkStats>& sinks, std::vector<StreamStats>& streams) const;

 private:
  std::size_t memberOf(std::size_t node) const;
  void createNodes();
  void setUpConsumers();
  void runConsumer(std::size_t k) noexcept;
  void consumeTogether(const RunOptions& options);
  std::string stacksFailure(const std::system_error& error) const;

  Plan& plan_;
  const PlannedStream& planned_;
  std::string name_;
  std::vector<std::unique_ptr<CVPNode_>> nodes_;  // by member; null when not alive
  std::unique_ptr<Consumer[]> consumers_;
  std::size_t consumerCount_ = 0;
  std::unique_ptr<TransformConsumer[]> transforms_;
  std::size_t transformCount_ = 0;
  // With transforms: the window's groups, one per output of several
  // consumers.
  std::optional<StreamSchedule::Windows> windows_;
  // Per transform, once consumed: its callbacks' time and its upstream's.
  std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> transformTimes_;
  std::uint64_t windowGrowth_ = 0;
  std::vector<std::size_t> failureOrder_;  // consumers, in the order they failed
  // While consume() runs: the schedule of consumers that run together, or
  // the one consumer that runs alone (consumerCount_ when none does).
  const StreamSchedule* schedule_ = nullptr;
  std::size_t runningAlone_ = 0;
  std::chrono::nanoseconds wallTime_{};
  std::vector<std::unique_ptr<CVPIterator_>>* retired_ = nullptr;
};

}  // namespace Corvel::Host

#endif  // CORVEL_STREAM_HPP
