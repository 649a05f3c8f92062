// One consumer of a stream, as the host's per-element path sees it: the
// record behind every iterator of one sink's inputs, read and written by the
// iterator operations (HostIterators.hpp) in the interface library. The run
// model's record of a sink (StreamConsumer.hpp, in the runner) extends it
// with what only the runner reads; it creates one per sink when its stream
// starts and keeps it until the stream is torn down.
//
// Threads: a record is written only on the thread that runs the stream;
// bytesRead alone may be read from another (the progress line).
#ifndef CORVEL_CONSUMER_RECORD_HPP
#define CORVEL_CONSUMER_RECORD_HPP

#include <atomic>
#include <cstdint>
#include <limits>

#include "CorvelPluginInterface.h"

struct CVPNode_;

namespace Corvel::Host {

// A count that one thread adds to while others may read it at any time
// (the progress line): a plain load and store, no read-modify-write.
class RelaxedCounter {
 public:
  void add(std::uint64_t amount) {
    value_.store(value_.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

struct ConsumerRecord;

// The stop request of a consumer that nothing stops.
inline const std::atomic<bool> kNeverStopped{false};

// The one interface between the per-element path and the scheduler of the
// consumers that run together (StreamSchedule): the scheduler sets each
// consumer's limit and measuredAbove, and its iterators ask it only there.
// Called only by the consumer holding the turn.
class ConsumerScheduler {
 public:
  // `consumer` reached its limit: the turn passes on; returns once it has
  // the turn again.
  virtual void handOver(ConsumerRecord& consumer) = 0;
  // `consumer` read a value of `bytes`, more than its measuredAbove.
  virtual void measured(ConsumerRecord& consumer, std::uint64_t bytes) = 0;
  // `reader` is to call into the transform whose record is `transform`,
  // while another consumer is inside a call into it (transform.busyFor):
  // the turn passes on; returns once it has the turn again.
  virtual void awaitNode(ConsumerRecord& reader, ConsumerRecord& transform) = 0;

 protected:
  ~ConsumerScheduler() = default;
};

// The record of a sink's inputs, or of a transform's (a node type with
// inputs and outputs): a transform's callbacks walk its inputs on the turn
// of the sink whose read led there, its `reader` while the call runs.
struct ConsumerRecord {
  ConsumerRecord() = default;
  ConsumerRecord(const ConsumerRecord&) = delete;
  ConsumerRecord& operator=(const ConsumerRecord&) = delete;

  // While this reads true, the consumer's iterators report the end of their
  // streams without asking the producer, so that it stops between values.
  // Never null.
  const std::atomic<bool>* stop = &kNeverStopped;
  // Steps advanced, over all its inputs; every consumer starts at 0.
  std::uint64_t position = 0;
  // At this position the consumer hands the turn over (scheduler->handOver).
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  // A value of more bytes than this is reported to scheduler->measured.
  std::int64_t measuredAbove = std::numeric_limits<std::int64_t>::max();
  ConsumerScheduler* scheduler = nullptr;  // null while it runs alone
  std::uint64_t valuesRead = 0;            // values handed out by its iterators
  RelaxedCounter bytesRead;                // their sizes, in bytes (0 for types not measured)
  // The node whose iterator callback failed or threw under this consumer,
  // so that the report names the producer, not the consumer that called.
  const CVPNode_* failedProducer = nullptr;
  // The code that callback returned; CVP_SUCCESS when it threw or gave no
  // value.
  CVPError failedProducerCode = CVP_SUCCESS;
  // The node whose iterator callback runs for this consumer now, or null:
  // whom a crash report names.
  const CVPNode_* callingProducer = nullptr;
  // Calls into producer callbacks now running for it: the debug build
  // checks that no turn passes while one runs.
  int insideProducer = 0;
  // For --stats: whether the time of the producer callbacks it calls is
  // measured, and their sum in ticks (Ticks.hpp), so that the stream's
  // reading is told apart from the consumer's own time. Off, it costs one
  // test per call.
  bool timesProducers = false;
  std::uint64_t producerTicks = 0;

  // The node whose inputs this record covers (a sink or a transform), or
  // null for a harness's.
  const CVPNode_* readBy = nullptr;
  // The sink's record whose turn runs this record's calls: itself for a
  // sink's; for a transform's, the reader of the call into it now running
  // or last run. Crash reports and failures are noted on the reader.
  ConsumerRecord* reader = this;
  // Who failed under the reader's read (failedProducer): the node whose
  // input it was read for.
  const CVPNode_* failedFor = nullptr;
  // A reader's: the innermost transform whose callback runs for it, or null.
  const CVPNode_* callingTransform = nullptr;
  // A reader's: ticks it spent suspended inside a producer callback (in a
  // transform, waiting for a window or for a node), which a timed call
  // leaves out of its time.
  std::uint64_t suspendedTicks = 0;

  // A transform's: the reader inside a call into it (null: none), how deep
  // its calls are nested, and the node whose read runs its callback now.
  ConsumerRecord* busyFor = nullptr;
  int busyDepth = 0;
  const CVPNode_* calledFor = nullptr;
  // A transform's, for --stats: the values it gave out (the most steps any
  // of its output iterators made) and the ticks its callbacks took, its
  // upstream's included (their part is its producerTicks).
  std::uint64_t valuesOut = 0;
  std::uint64_t servedTicks = 0;
};

}  // namespace Corvel::Host

#endif  // CORVEL_CONSUMER_RECORD_HPP
