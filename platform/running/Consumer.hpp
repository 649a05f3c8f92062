// One sink of a stream, as the run model keeps it: the record its input
// iterators walk for (ConsumerRecord, the interface library's part) and
// what only the runner writes and reads of it: its node, whether and how
// its run ended, and its figures. Stream creates one per sink when the
// stream starts and keeps it until the stream is torn down.
//
// Threads: as ConsumerRecord's.
#ifndef CORVEL_CONSUMER_HPP
#define CORVEL_CONSUMER_HPP

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "ConsumerRecord.hpp"
#include "StepFailure.hpp"

struct CVPNode_;

namespace Corvel::Host {

struct Consumer : ConsumerRecord {
  CVPNode_* sink = nullptr;
  bool finished = false;                    // its run returned (or failed)
  std::vector<StepFailure> failures;        // of its run, then of releasing its inputs
  bool failed = false;                      // set even when a failure's text could not be kept
  std::chrono::nanoseconds turnTime{};      // time it held the turn, producerTime included
  std::chrono::nanoseconds producerTime{};  // producerTicks, once its stream is consumed
};

// One transform of a stream (a node with inputs and outputs): the record
// its input iterators walk for, on the turn of whichever sink's read led
// into it. Stream creates one per transform when the stream starts.
struct TransformConsumer : ConsumerRecord {
  CVPNode_* node = nullptr;
  // Its output iterators that consumers still hold: when the last is
  // released, so are its inputs, and it holds nobody back any more.
  std::size_t openOutputs = 0;
  bool finished = false;
};

}  // namespace Corvel::Host

#endif  // CORVEL_CONSUMER_HPP
