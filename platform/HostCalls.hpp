// Internal to the stand-in host library: the list of host functions, and the
// counting and fault injection that every one of them starts with.
#ifndef CORVEL_HOST_CALLS_HPP
#define CORVEL_HOST_CALLS_HPP

#include <cstddef>

#include "CorvelPluginInterface.h"

#define CORVEL_HOST_FUNCTIONS(X)                                      \
  X(CVPcontextSetMethods, "CVPcontextSetMethods")                     \
  X(CVPaddSinkNodeType, "CVPaddSinkNodeType")                         \
  X(CVPaddNodeType, "CVPaddNodeType")                                 \
  X(CVPaddConsumer, "CVPaddConsumer")                                 \
  X(CVPaddProducer, "CVPaddProducer")                                 \
  X(CVPgetSchema, "CVPgetSchema")                                     \
  X(CVPsetNodeState, "CVPsetNodeState")                               \
  X(CVPgetNodeState, "CVPgetNodeState")                               \
  X(CVPsetIteratorState, "CVPsetIteratorState")                       \
  X(CVPgetIteratorState, "CVPgetIteratorState")                       \
  X(CVPgetIteratorNode, "CVPgetIteratorNode")                         \
  X(CVPgetNodeBegin, "CVPgetNodeBegin")                               \
  X(CVPgetConsumerIterator, "CVPgetConsumerIterator")                 \
  X(CVPisIteratorEnd, "CVPisIteratorEnd")                             \
  X(CVPgetIteratorValue, "CVPgetIteratorValue")                       \
  X(CVPadvanceIterator, "CVPadvanceIterator")                         \
  X(CVPgetLastErrorMessage, "CVPgetLastErrorMessage")                 \
  X(CVPclearLastErrorMessage, "CVPclearLastErrorMessage")             \
  X(CVPgetErrorCodeDescription, "CVPgetErrorCodeDescription")         \
  X(CVPconstructByteBlock, "CVPconstructByteBlock")                   \
  X(CVPmoveByteBlock, "CVPmoveByteBlock")                             \
  X(CVPcopyByteBlock, "CVPcopyByteBlock")                             \
  X(CVPdestroyByteBlock, "CVPdestroyByteBlock")                       \
  X(ByteBlockConstructor, "ByteBlock::ByteBlock")                     \
  X(ByteBlockResize, "ByteBlock::resize")                             \
  X(SchemaAddString, "Schema::addString")                             \
  X(SchemaAddInt, "Schema::addInt")                                   \
  X(SchemaEntryIntSetMinimum, "SchemaEntryInt::setMinimum")           \
  X(SettingsGetString, "Settings::getString")                         \
  X(SettingsGetInt, "Settings::getInt")

namespace Corvel::Host {

enum class HostFunction : std::size_t {
#define CORVEL_ENUMERATOR(id, name) id,
  CORVEL_HOST_FUNCTIONS(CORVEL_ENUMERATOR)
#undef CORVEL_ENUMERATOR
};

// Counts the call and returns the injected code for it, or CVP_SUCCESS.
CVPError enterHostFunction(HostFunction function);

}  // namespace Corvel::Host

#endif  // CORVEL_HOST_CALLS_HPP
