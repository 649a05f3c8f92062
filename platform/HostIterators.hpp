// The work behind CVPisIteratorEnd, CVPgetIteratorValue and
// CVPadvanceIterator on a valid host iterator, shared by those functions and
// the host's own sinks, which need not go through the checks and the call of
// the public functions for every value.
//
// Each returns the producer callback's code and lets its exception pass; a
// callback that fails or throws marks the iterator (producerFailed), so that
// the host names the producing node rather than the consumer that called.
#ifndef CORVEL_HOST_ITERATORS_HPP
#define CORVEL_HOST_ITERATORS_HPP

#include <cstdint>
#include <string>

#include "HostObjects.hpp"

namespace Corvel::Host {

inline CVPError callProducer(CVPIterator_& iterator, ProducerSlot slot, void* first) {
  try {
    const CVPError code = iterator.producer->callbacks[slot](&iterator, first, nullptr);
    if (code != CVP_SUCCESS) [[unlikely]] {
      iterator.producerFailed = true;
    }
    return code;
  } catch (...) {
    iterator.producerFailed = true;
    throw;
  }
}

// On success *isEnd is the producer's flag as 1 or 0, or 1 once the
// iterator's stop flag is set. `flag` is the place
// handed to the producer, which it may write only on success.
inline CVPError iteratorIsEnd(CVPIterator_& iterator, CVPFlag& flag, CVPFlag& isEnd) {
  if (iterator.stop != nullptr && iterator.stop->load(std::memory_order_relaxed)) [[unlikely]] {
    isEnd = 1;
    return CVP_SUCCESS;
  }
  if (CVPError code = callProducer(iterator, ProducerIsEnd, &flag)) return code;
  isEnd = flag != 0 ? 1 : 0;
  return CVP_SUCCESS;
}

// On success `value` is the current value as the consumer sees it, or null
// when the producer gave none (which the caller reports), and the iterator's
// counts take it in. `produced` is the place handed to the producer.
inline CVPError iteratorValue(CVPIterator_& iterator, const void*& produced, const void*& value) {
  if (CVPError code = callProducer(iterator, ProducerDereference, &produced)) return code;
  if (produced == nullptr) [[unlikely]] {
    iterator.producerFailed = true;
    value = nullptr;
    return CVP_SUCCESS;
  }
  std::uint64_t bytes = 0;
  value = produced;
  if (iterator.producer->kind == ValueKind::ByteBlock) {
    const auto* block = static_cast<const CVPByteBlock*>(produced);
    bytes = block->length;
    if (iterator.view == ValueView::ByteBlockAsString) {
      if (bytes == 0) {
        iterator.text.clear();
      } else {
        iterator.text.assign(reinterpret_cast<const char*>(block->bytes), bytes);
      }
      value = &iterator.text;
    }
  } else if (iterator.producer->kind == ValueKind::CppString) {
    bytes = static_cast<const std::string*>(produced)->size();
  }
  ++iterator.valuesRead;
  iterator.bytesRead.add(bytes);
  iterator.lastValueBytes = bytes;
  return CVP_SUCCESS;
}

inline CVPError iteratorAdvance(CVPIterator_& iterator) {
  if (CVPError code = callProducer(iterator, ProducerIncrement, nullptr)) return code;
  if (iterator.advanced != nullptr) {
    iterator.advanced(iterator.schedule, iterator.consumer,
                      iterator.lastValueBytes != 0 ? iterator.lastValueBytes : 1);
  }
  return CVP_SUCCESS;
}

}  // namespace Corvel::Host

#endif  // CORVEL_HOST_ITERATORS_HPP
