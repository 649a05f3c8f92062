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

 protected:
  ~ConsumerScheduler() = default;
};

struct ConsumerRecord {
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
};

}  // namespace Corvel::Host

#endif  // CORVEL_CONSUMER_RECORD_HPP
