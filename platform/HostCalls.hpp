// Internal to the stand-in host library: the list of host functions, and the
// counting and fault injection that every one of them starts with.
#ifndef CORVEL_HOST_CALLS_HPP
#define CORVEL_HOST_CALLS_HPP

#include <cstddef>
#include <cstdint>

#include "CorvelPluginInterface.h"

#define CORVEL_HOST_FUNCTIONS(X)                              \
  X(CVPcontextSetMethods, "CVPcontextSetMethods")             \
  X(CVPaddSinkNodeType, "CVPaddSinkNodeType")                 \
  X(CVPaddNodeType, "CVPaddNodeType")                         \
  X(CVPaddConsumer, "CVPaddConsumer")                         \
  X(CVPaddProducer, "CVPaddProducer")                         \
  X(CVPgetSchema, "CVPgetSchema")                             \
  X(CVPsetNodeState, "CVPsetNodeState")                       \
  X(CVPgetNodeState, "CVPgetNodeState")                       \
  X(CVPsetIteratorState, "CVPsetIteratorState")               \
  X(CVPgetIteratorState, "CVPgetIteratorState")               \
  X(CVPgetIteratorNode, "CVPgetIteratorNode")                 \
  X(CVPgetNodeBegin, "CVPgetNodeBegin")                       \
  X(CVPgetConsumerIterator, "CVPgetConsumerIterator")         \
  X(CVPisIteratorEnd, "CVPisIteratorEnd")                     \
  X(CVPgetIteratorValue, "CVPgetIteratorValue")               \
  X(CVPadvanceIterator, "CVPadvanceIterator")                 \
  X(CVPgetLastErrorMessage, "CVPgetLastErrorMessage")         \
  X(CVPclearLastErrorMessage, "CVPclearLastErrorMessage")     \
  X(CVPgetErrorCodeDescription, "CVPgetErrorCodeDescription") \
  X(CVPconstructByteBlock, "CVPconstructByteBlock")           \
  X(CVPmoveByteBlock, "CVPmoveByteBlock")                     \
  X(CVPcopyByteBlock, "CVPcopyByteBlock")                     \
  X(CVPdestroyByteBlock, "CVPdestroyByteBlock")               \
  X(ByteBlockConstructor, "ByteBlock::ByteBlock")             \
  X(ByteBlockResize, "ByteBlock::resize")                     \
  X(SchemaAddString, "Schema::addString")                     \
  X(SchemaAddInt, "Schema::addInt")                           \
  X(SchemaEntryIntSetMinimum, "SchemaEntryInt::setMinimum")   \
  X(SettingsGetString, "Settings::getString")                 \
  X(SettingsGetInt, "Settings::getInt")

namespace Corvel::Host {

enum class HostFunction : std::size_t {
#define CORVEL_ENUMERATOR(id, name) id,
  CORVEL_HOST_FUNCTIONS(CORVEL_ENUMERATOR)
#undef CORVEL_ENUMERATOR
      count
};

inline constexpr std::size_t kHostFunctionCount = static_cast<std::size_t>(HostFunction::count);

// The per-call bookkeeping every host function starts with; it is on the
// path of every stream element, so it is two array reads and a write.
struct CallCounters {
  std::uint64_t calls[kHostFunctionCount];   // since the last reset
  std::uint64_t failAt[kHostFunctionCount];  // the call to fail, 1-based; 0: none
  bool recording;
  std::uint64_t outParameterViolations;  // see Corvel::Testing
  std::uint64_t byteBlockSelfMoves;      // see Corvel::Testing
};
extern CallCounters callCounters __attribute__((visibility("hidden")));

// Returns the injected code of the call that is due to fail (setting its
// message), and records the call when recording is on.
CVPError injectedFailure(HostFunction function) __attribute__((visibility("hidden")));

// Counts the call and returns the injected code for it, or CVP_SUCCESS.
inline CVPError enterHostFunction(HostFunction function) {
  const auto index = static_cast<std::size_t>(function);
  const std::uint64_t count = ++callCounters.calls[index];
  if (callCounters.failAt[index] != count && !callCounters.recording) [[likely]] {
    return CVP_SUCCESS;
  }
  return injectedFailure(function);
}

}  // namespace Corvel::Host

#endif  // CORVEL_HOST_CALLS_HPP
