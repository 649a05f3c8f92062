// Internal to the stand-in host's interface library: the list of host
// functions, the test control's hooks that every one of them starts with,
// and the helpers the library's own work uses.
#ifndef CORVEL_HOST_CALLS_HPP
#define CORVEL_HOST_CALLS_HPP

#ifndef CORVEL_INTERFACE_LIBRARY_INTERNALS
#error "HostCalls.hpp is internal to the interface library"
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "CorvelPluginInterface.h"
#include "TestControlVariant.hpp"

struct CVPIterator_;
struct CVPNode_;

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

// The test control's bookkeeping, in the variant that has it.
struct CallCounters {
  std::uint64_t calls[kHostFunctionCount];   // since the last reset
  std::uint64_t failAt[kHostFunctionCount];  // the call to fail, 1-based; 0: none
  bool recording;
  bool tracingCalls;  // CheckControl::traceHostCalls
  bool tracingValues;
  bool enforcingProtocol;        // CheckControl::enforceProtocol
  bool tracingBlockOwners;       // CheckControl::traceBlockOwners
  std::int64_t blockBuffersOut;  // taken and not given back
  std::uint64_t allCalls;        // of every function, since the last reset
  std::uint64_t callLimit;       // calls beyond it go to callLimitReached; 0: none
  // The stream whose calls failAt counts (CheckControl::setStream), from 1;
  // 0: every call of the run.
  std::uint32_t failInStream[kHostFunctionCount];
};
extern CallCounters callCounters;

// The calls of each function in the stream the calling thread runs
// (CheckControl::setStream), since the last reset; null while it runs none.
using StreamCalls = std::uint64_t[kHostFunctionCount];
extern thread_local StreamCalls* streamCalls;
extern thread_local std::uint32_t threadStream;

// The handler of Corvel::CheckControl::limitCalls, called on the call past the
// limit.
[[gnu::cold]] void callLimitReached(HostFunction function);

// Returns the injected code of the call that is due to fail (setting its
// message), and records the call when recording is on, and tells the
// tracer of host calls when one is set. `count` is the call's
// number as the injection counts it: in the whole run or in its stream.
CVPError injectedFailure(HostFunction function, std::uint64_t count);

// What every host function a plugin calls starts with: counts the call and
// returns the injected code for it, or CVP_SUCCESS.
inline CVPError enterHostFunction([[maybe_unused]] HostFunction function) {
  if constexpr (kTestControl) {
    const auto index = static_cast<std::size_t>(function);
    // Atomic: streams on worker threads call at the same time. A stream's
    // own counts are its thread's alone.
    std::uint64_t count = __atomic_add_fetch(&callCounters.calls[index], 1, __ATOMIC_RELAXED);
    const std::uint64_t inStream = streamCalls != nullptr ? ++(*streamCalls)[index] : 0;
    if (__atomic_add_fetch(&callCounters.allCalls, 1, __ATOMIC_RELAXED) == callCounters.callLimit)
        [[unlikely]] {
      callLimitReached(function);
    }
    if (const std::uint32_t stream = callCounters.failInStream[index]; stream != 0) {
      count = stream == threadStream ? inStream : 0;
    }
    if ((count != 0 && callCounters.failAt[index] == count) || callCounters.recording ||
        callCounters.tracingCalls) {
      return injectedFailure(function, count);
    }
  }
  return CVP_SUCCESS;
}

// The host fails the host function that runs, itself, with `code` and
// `message` (not an injected failure): told to the host-call tracer.
void traceHostFailure(CVPError code, const std::string& message);
inline void noteHostFailure([[maybe_unused]] CVPError code,
                            [[maybe_unused]] const std::string& message) {
  if constexpr (kTestControl) {
    if (callCounters.tracingCalls) traceHostFailure(code, message);
  }
}

// What the host saw a plugin do against the protocol. `node` is the node
// at fault, or null for the one whose callback runs; `what` is static text.
void noteBreach(const CVPNode_* node, HostFunction function, const char* what);

// A producer callback of `producer` wrote an out-parameter although it
// failed.
inline void noteOutParameterViolation([[maybe_unused]] const CVPNode_* producer,
                                      [[maybe_unused]] HostFunction function) {
  if constexpr (kTestControl) {
    noteBreach(producer, function, "wrote an out-parameter while failing");
  }
}

// CVPmoveByteBlock was given one block as source and destination.
inline void noteByteBlockSelfMove() {
  if constexpr (kTestControl) {
    noteBreach(nullptr, HostFunction::CVPmoveByteBlock, "moved a byte block onto itself");
  }
}

// What the host puts in the out-parameters it passes to a producer
// callback, to see whether the callback wrote them.
inline constexpr CVPFlag kUnwrittenFlag = 0x5a5a5a5a;

// A walking call (CVPisIteratorEnd, CVPgetIteratorValue,
// CVPadvanceIterator) on `iterator` begins, past its checks: with the
// protocol enforced, the consumer's copy of the value it read last is made
// unreadable, and a read or an advance at the end is noted.
void beginWalkingCall(CVPIterator_& iterator, HostFunction function);
inline void walkingCall([[maybe_unused]] CVPIterator_& iterator,
                        [[maybe_unused]] HostFunction function) {
  if constexpr (kTestControl) {
    if (callCounters.enforcingProtocol) beginWalkingCall(iterator, function);
  }
}

// With the protocol enforced: `presented`, the value the consumer is to
// see, becomes the consumer's own copy, valid until its next walking call
// on `iterator` (CppString and ByteBlock values; others stay as they are).
// CVP_ERROR_OUT_OF_MEMORY when no copy can be made.
CVPError copyForConsumer(CVPIterator_& iterator, const void*& presented);
inline CVPError presentValue([[maybe_unused]] CVPIterator_& iterator,
                             [[maybe_unused]] const void*& presented) {
  if constexpr (kTestControl) {
    if (callCounters.enforcingProtocol) return copyForConsumer(iterator, presented);
  }
  return CVP_SUCCESS;
}

// With the protocol enforced: CVPisIteratorEnd succeeded with `isEnd`,
// the producer having written `flag` (kUnwrittenFlag: it did not). A
// producer that did not write it is noted; one that reported the end is
// asked once more, and noted if it then reports a value. The code of that
// second call, if it fails.
CVPError endAnswered(CVPIterator_& iterator, CVPFlag flag, CVPFlag isEnd);
inline CVPError answeredEnd([[maybe_unused]] CVPIterator_& iterator, [[maybe_unused]] CVPFlag flag,
                            [[maybe_unused]] CVPFlag isEnd) {
  if constexpr (kTestControl) {
    if (callCounters.enforcingProtocol) return endAnswered(iterator, flag, isEnd);
  }
  return CVP_SUCCESS;
}

// A call on an iterator whose consumer's run is over.
inline void noteReleasedIteratorCall([[maybe_unused]] HostFunction function) {
  if constexpr (kTestControl) {
    noteBreach(nullptr, function, "called it on an iterator after the run of its sink ended");
  }
}

// A byte-block buffer, `bytes`, was taken (+1) or given back (-1), from any
// thread; with its owners traced, put down to the calling thread's block tag
// (CheckControl::setBlockTag) or taken off its own.
void noteBlockOwner(const void* bytes, bool taken);
inline void noteBlockBuffers([[maybe_unused]] std::int64_t change,
                             [[maybe_unused]] const void* bytes) {
  if constexpr (kTestControl) {
    __atomic_add_fetch(&callCounters.blockBuffersOut, change, __ATOMIC_RELAXED);
    if (callCounters.tracingBlockOwners) noteBlockOwner(bytes, change > 0);
  }
}

// A plugin's consumer read `value` through `iterator` (CVPgetIteratorValue),
// or, null, the iterator reported its end to it for the first time.
void traceValue(const CVPIterator_& iterator, const void* value);
inline void noteValueRead([[maybe_unused]] const CVPIterator_& iterator,
                          [[maybe_unused]] const void* value) {
  if constexpr (kTestControl) {
    if (callCounters.tracingValues) traceValue(iterator, value);
  }
}

// The library's own work goes through these, never through the counted C
// functions: the calling thread's pending message, the codes' texts, and
// byte blocks.
void setLastErrorMessage(std::string message);
std::optional<std::string> takeLastErrorMessage();  // and clears it
const char* codeDescription(CVPError code);         // static text
void constructBlock(CVPByteBlock& block);
void destroyBlock(CVPByteBlock& block);

}  // namespace Corvel::Host

#endif  // CORVEL_HOST_CALLS_HPP
