// The work behind CVPisIteratorEnd, CVPgetIteratorValue and
// CVPadvanceIterator on a valid host iterator, shared by those functions and
// the host's own sinks, which need not go through the checks and the call of
// the public functions for every value.
//
// Each returns the producer callback's code and lets its exception pass; a
// callback that fails or throws is recorded on the iterator's consumer
// (failedProducer), so that the host names the producing node rather than
// the consumer that called.
//
// The debug build checks here the contract that the interface header states
// for plugins (see "Addresses handed out" and "Threads" in
// CorvelPluginInterface.h): calls into one node never overlap, and the turn
// never passes to another consumer while a producer callback runs.
#ifndef CORVEL_HOST_ITERATORS_HPP
#define CORVEL_HOST_ITERATORS_HPP

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ConsumerRecord.hpp"
#include "HostObjects.hpp"
#include "ScopeExit.hpp"
#include "TestControlVariant.hpp"
#include "Ticks.hpp"

namespace Corvel::Host {

// While it lives, a producer callback of `node` runs for `consumer` (null:
// for none, on the graph's own stack). Asserts, in the debug build, that no
// call into the node for another consumer is running.
class ProducerCall {
 public:
#ifdef NDEBUG
  ProducerCall(CVPNode_& /*node*/, ConsumerRecord* /*consumer*/) {}
#else
  ProducerCall(CVPNode_& node, ConsumerRecord* consumer) : node_(node), consumer_(consumer) {
    assert((node.callsRunning == 0 || node.callsFor == consumer) &&
           "calls into one node overlap: a consumer's turn passed while it was inside one");
    previous_ = node.callsFor;
    ++node.callsRunning;
    node.callsFor = consumer;
    if (consumer != nullptr) ++consumer->insideProducer;
  }
  ~ProducerCall() {
    --node_.callsRunning;
    node_.callsFor = previous_;
    if (consumer_ != nullptr) --consumer_->insideProducer;
  }

 private:
  CVPNode_& node_;
  ConsumerRecord* consumer_;
  const ConsumerRecord* previous_;
#endif
 public:
  ProducerCall(const ProducerCall&) = delete;
  ProducerCall& operator=(const ProducerCall&) = delete;
};

[[gnu::cold, gnu::noinline]] inline void noteProducerFailed(CVPIterator_& iterator,
                                                            CVPError code = CVP_SUCCESS) {
  if (ConsumerRecord* consumer = iterator.consumer) {
    consumer->reader->failedProducer = iterator.node;
    consumer->reader->failedFor = consumer->readBy;
    consumer->reader->failedProducerCode = code;
  }
}

// kObserved, in each function below: whether a producer callback through
// the per-element path tells the registry's callback observer. The test
// control's variant of the library always does; the shipped library never
// pays for it; the runner's own sink chooses once per run, by whether an
// observer is set.

// A producer callback through the per-element path.
template <bool kObserved = kTestControl>
inline CVPError observedProducerCall(CVPIterator_& iterator, ProducerSlot slot, void* first) {
  if constexpr (kObserved) {
    ObservedCallback observed(*iterator.node, producerCallbackName(slot));
    return observed.done(iterator.producer->callbacks[slot](&iterator, first, nullptr));
  } else {
    return iterator.producer->callbacks[slot](&iterator, first, nullptr);
  }
}

// While it lives, the consumer's producer callback runs (callingProducer,
// on the consumer's reader: the sink whose turn it runs on).
class CallingProducer {
 public:
  CallingProducer(ConsumerRecord* consumer, const CVPNode_* node)
      : consumer_(consumer != nullptr ? consumer->reader : nullptr),
        previous_(consumer_ != nullptr ? consumer_->callingProducer : nullptr) {
    if (consumer_ != nullptr) consumer_->callingProducer = node;
  }
  ~CallingProducer() {
    if (consumer_ != nullptr) consumer_->callingProducer = previous_;
  }
  CallingProducer(const CallingProducer&) = delete;
  CallingProducer& operator=(const CallingProducer&) = delete;

 private:
  ConsumerRecord* consumer_;
  const CVPNode_* previous_;
};

template <bool kObserved = kTestControl>
inline CVPError callProducerUntimed(CVPIterator_& iterator, ProducerSlot slot, void* first) {
  [[maybe_unused]] const ProducerCall call(*iterator.node, iterator.consumer);
  const CallingProducer calling(iterator.consumer, iterator.node);
  try {
    const CVPError code = observedProducerCall<kObserved>(iterator, slot, first);
    if (code != CVP_SUCCESS) [[unlikely]] {
      noteProducerFailed(iterator, code);
    }
    return code;
  } catch (...) {
    noteProducerFailed(iterator);
    throw;
  }
}

// The call, its time added to the consumer's producerTicks (--stats).
template <bool kObserved = kTestControl>
[[gnu::noinline]] inline CVPError callProducerTimed(CVPIterator_& iterator, ProducerSlot slot,
                                                    void* first) {
  const std::uint64_t start = ticks();
  const Util::ScopeExit timed([&] { iterator.consumer->producerTicks += ticks() - start; });
  return callProducerUntimed<kObserved>(iterator, slot, first);
}

// A producer callback of a transform, whose record is `transform`: it may
// walk the transform's inputs, on the turn of the consumer's reader, and be
// suspended inside (waiting for a window). Calls into one transform never
// overlap: while another reader is inside one, this reader waits for it
// (ConsumerScheduler::awaitNode). A failure under it stays its upstream's
// when the upstream failed first inside the call (the innermost failing
// node is named); one the transform absorbed is forgotten.
template <bool kObserved = kTestControl>
[[gnu::noinline]] inline CVPError callTransform(CVPIterator_& iterator, ProducerSlot slot,
                                                void* first, ConsumerRecord& transform) {
  ConsumerRecord* consumer = iterator.consumer;
  ConsumerRecord* reader = consumer != nullptr ? consumer->reader : &transform;
  while (transform.busyFor != nullptr && transform.busyFor != reader) {
    consumer->scheduler->awaitNode(*reader, transform);
  }
  ConsumerRecord* const outerReader = transform.reader;
  const CVPNode_* const outerFor = transform.calledFor;
  const CVPNode_* const outerTransform = reader->callingTransform;
  const CVPNode_* const failedBefore = reader->failedProducer;
  const CVPNode_* const failedForBefore = reader->failedFor;
  transform.busyFor = reader;
  ++transform.busyDepth;
  transform.reader = reader;
  transform.calledFor = consumer != nullptr ? consumer->readBy : nullptr;
  reader->callingTransform = iterator.node;
  reader->failedProducer = nullptr;
  const bool timed = consumer != nullptr && consumer->timesProducers;
  const std::uint64_t start = timed ? ticks() : 0;
  const std::uint64_t suspendedBefore = reader->suspendedTicks;
  const Util::ScopeExit restore([&] {
    if (timed) {
      const std::uint64_t spent = ticks() - start - (reader->suspendedTicks - suspendedBefore);
      consumer->producerTicks += spent;
      transform.servedTicks += spent;
    }
    if (--transform.busyDepth == 0) transform.busyFor = nullptr;
    transform.reader = outerReader;
    transform.calledFor = outerFor;
    reader->callingTransform = outerTransform;
  });
  const auto failed = [&] {
    if (reader->failedProducer == nullptr) {
      reader->failedProducer = iterator.node;
      reader->failedFor = consumer != nullptr ? consumer->readBy : nullptr;
    }
  };
  [[maybe_unused]] const ProducerCall call(*iterator.node, consumer);
  const CallingProducer calling(consumer, iterator.node);
  CVPError code;
  try {
    code = observedProducerCall<kObserved>(iterator, slot, first);
  } catch (...) {
    failed();
    throw;
  }
  if (code != CVP_SUCCESS) [[unlikely]] {
    failed();
    return code;
  }
  reader->failedProducer = failedBefore;
  reader->failedFor = failedForBefore;
  if (slot == ProducerIncrement) {
    if (++iterator.steps > transform.valuesOut) transform.valuesOut = iterator.steps;
  }
  return CVP_SUCCESS;
}

template <bool kObserved = kTestControl>
inline CVPError callProducer(CVPIterator_& iterator, ProducerSlot slot, void* first) {
  if (ConsumerRecord* transform = iterator.node->reads) [[unlikely]] {
    return callTransform<kObserved>(iterator, slot, first, *transform);
  }
  if (const ConsumerRecord* consumer = iterator.consumer;
      consumer != nullptr && consumer->timesProducers) [[unlikely]] {
    return callProducerTimed<kObserved>(iterator, slot, first);
  }
  return callProducerUntimed<kObserved>(iterator, slot, first);
}

// On success *isEnd is the producer's flag as 1 or 0, or 1 once the
// consumer's stop flag is set. `flag` is the place handed to the producer,
// which it may write only on success.
template <bool kObserved = kTestControl>
inline CVPError iteratorIsEnd(CVPIterator_& iterator, CVPFlag& flag, CVPFlag& isEnd) {
  if (const ConsumerRecord* consumer = iterator.consumer;
      consumer != nullptr && consumer->stop->load(std::memory_order_relaxed)) [[unlikely]] {
    isEnd = 1;
    return CVP_SUCCESS;
  }
  if (CVPError code = callProducer<kObserved>(iterator, ProducerIsEnd, &flag)) return code;
  isEnd = flag != 0 ? 1 : 0;
  return CVP_SUCCESS;
}

// Makes `text` the `bytes` bytes at `source`. A stream's blocks are mostly of
// one size, so the common case copies over the bytes already there: the
// string keeps its buffer, and the general replace's checks are skipped.
// memmove, since a producer's block could even point into `text` itself.
inline void copyIntoText(std::string& text, const std::uint8_t* source, std::size_t bytes) {
  if (bytes == text.size()) {
    if (bytes != 0) std::memmove(text.data(), source, bytes);
  } else if (bytes == 0) {
    text.clear();
  } else {
    text.assign(reinterpret_cast<const char*>(source), bytes);
  }
}

// What `produced` holds before the producer's dereference callback runs, to
// see whether it wrote a value; never the address of one.
inline constexpr char kUnwrittenValueMark = 0;
inline constexpr const void* kUnwrittenValue = &kUnwrittenValueMark;

// On success `value` is the current value as the consumer sees it, or null
// when the producer gave none: a null value, or none written (which the
// caller reports, telling the two apart by `produced`); the consumer's
// counts take it in. `produced` is the place handed to the producer, set to
// kUnwrittenValue first: on failure, anything else there was written.
template <bool kObserved = kTestControl>
inline CVPError iteratorValue(CVPIterator_& iterator, const void*& produced, const void*& value) {
  produced = kUnwrittenValue;
  if (CVPError code = callProducer<kObserved>(iterator, ProducerDereference, &produced)) {
    return code;
  }
  if (produced == nullptr || produced == kUnwrittenValue) [[unlikely]] {
    noteProducerFailed(iterator);
    value = nullptr;
    return CVP_SUCCESS;
  }
  std::uint64_t bytes = 0;
  value = produced;
  const ValueKind kind = iterator.producer->kind;
  if (kind == ValueKind::ByteBlock) {
    const auto* block = static_cast<const CVPByteBlock*>(produced);
    bytes = block->length;
    if (iterator.view == ValueView::ByteBlockAsString) {
      copyIntoText(iterator.text, block->bytes, bytes);
      value = &iterator.text;
    }
  } else if (kind == ValueKind::CppString) {
    bytes = static_cast<const std::string*>(produced)->size();
  }
  if (ConsumerRecord* consumer = iterator.consumer) [[likely]] {
    ++consumer->valuesRead;
    consumer->bytesRead.add(bytes);
    if (static_cast<std::int64_t>(bytes) > consumer->measuredAbove && kind != ValueKind::Other)
        [[unlikely]] {
      consumer->scheduler->measured(*consumer, bytes);
    }
  }
  return CVP_SUCCESS;
}

template <bool kObserved = kTestControl>
inline CVPError iteratorAdvance(CVPIterator_& iterator) {
  if (CVPError code = callProducer<kObserved>(iterator, ProducerIncrement, nullptr)) return code;
  if (ConsumerRecord* consumer = iterator.consumer) [[likely]] {
    if (++consumer->position >= consumer->limit) [[unlikely]] {
      consumer->scheduler->handOver(*consumer);
    }
  }
  return CVP_SUCCESS;
}

}  // namespace Corvel::Host

#endif  // CORVEL_HOST_ITERATORS_HPP
