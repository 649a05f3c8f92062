/*
 * Lets a test harness watch and disturb the calls a plugin makes to the host. The harness arms
 * failures, limits and traces through Corvel::Testing; the host's side comes in through
 * injectedFailure, callLimitReached and traceValue, which act on what was armed. The two sides
 * meet in callCounters and in the tables here, where a function's index is its HostFunction value.
 * resetHostCalls returns nearly all of it to the unarmed state, so it belongs between one test and
 * the next.
 */
#include "CorvelTestControl.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "BlockStorage.hpp"
#include "CallPath.hpp"
#include "Consumer.hpp"
#include "HostCalls.hpp"
#include "HostObjects.hpp"

// The C library's allocator under the names glibc gives it beside malloc,
// which a harness may replace.
// NOLINTBEGIN(bugprone-reserved-identifier): glibc's names
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* memory);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace Corvel::Host {
namespace {

constexpr std::array<std::string_view, kHostFunctionCount> kFunctionNames = {
#define CORVEL_NAME(id, name) name,
    CORVEL_HOST_FUNCTIONS(CORVEL_NAME)
#undef CORVEL_NAME
};

// Storage from the C library's own allocator: the test control's
// bookkeeping during a run is neither counted nor failed by a harness that
// replaces operator new and malloc.
template <class T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  // Containers convert the allocator to their own node and bucket types, which needs this
  // constructor.
  template <class U>
  MallocAllocator(const MallocAllocator<U>& /*other*/) {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t count) {
    // T may be a pointer (the map's buckets): its own size is the one meant.
    if (void* memory = __libc_malloc(count * sizeof(T))) {  // NOLINT(bugprone-sizeof-expression)
      return static_cast<T*>(memory);
    }
    throw std::bad_alloc();
  }
  void deallocate(T* memory, std::size_t /*count*/) noexcept { __libc_free(memory); }
  // There is no state to compare, so two allocators are always equal and memory from one may be
  // freed through another.
  friend bool operator==(const MallocAllocator&, const MallocAllocator&) = default;
};

// What an injected failure returns; the call it hits is in callCounters.
struct Injection {
  CVPError code = CVP_SUCCESS;
  // Without one, the thread's pending message is left as it is.
  std::optional<std::string> message;
  bool persistent = false;  // every later call fails too
};

// Goes with callCounters.failAt, which says when the entry of the same index applies.
std::array<Injection, kHostFunctionCount> injections;
// The views point at the names in kFunctionNames, so no text is copied for each call.
std::vector<std::string_view, MallocAllocator<std::string_view>> record;
// Beside `record`: each call's call path. Noted out of line, in this
// function, which the host function calls: its frame is left out.
std::vector<std::uint64_t, MallocAllocator<std::uint64_t>> recordedCallers;
Testing::CallLimitHandler callLimitHandler = nullptr;
using Trace = std::vector<std::uint64_t, MallocAllocator<std::uint64_t>>;
// Keyed by address, so a trace should be taken before its consumer goes: a later consumer at the
// same address would add to it.
std::unordered_map<const IteratorConsumer*, Trace, std::hash<const IteratorConsumer*>,
                   std::equal_to<>,
                   MallocAllocator<std::pair<const IteratorConsumer* const, Trace>>>
    valueTraces;

// FNV-1a, 64 bits.
std::uint64_t digest(std::uint64_t start, const void* bytes, std::size_t size) {
  // Mixing in `start` makes equal bytes at different positions give different digests. With size 0
  // nothing is read, so `bytes` may be null.
  std::uint64_t hash = start ^ 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < size; ++i) {
    hash = (hash ^ static_cast<const unsigned char*>(bytes)[i]) * 0x100000001b3ULL;
  }
  return hash;
}

std::size_t indexOf(std::string_view function) {
  auto found = std::find(kFunctionNames.begin(), kFunctionNames.end(), function);
  if (found == kFunctionNames.end()) {
    // A misspelt name throws, as a test would otherwise arm or count nothing and still pass.
    throw std::invalid_argument("unknown host function \"" + std::string(function) + "\"");
  }
  return static_cast<std::size_t>(found - kFunctionNames.begin());
}

}  // namespace

CallCounters callCounters{};

void callLimitReached(HostFunction function) {
  if (callLimitHandler != nullptr)
    callLimitHandler(kFunctionNames[static_cast<std::size_t>(function)]);
}

void traceValue(const CVPIterator_& iterator, const void* value) {
  if (iterator.consumer == nullptr) return;
  // The factor spreads small positions over all 64 bits; the product may wrap. Position 0 stays 0.
  const std::uint64_t position = iterator.consumer->position * 0x9e3779b97f4a7c15ULL;
  // Stands for value types other than blocks and strings: their trace shows at which positions
  // values were read, not what they held.
  std::uint64_t noted = digest(position, nullptr, 0);
  if (iterator.producer->kind == ValueKind::ByteBlock) {
    const auto* block = static_cast<const CVPByteBlock*>(value);
    noted = digest(position, block->bytes, block->length);
  } else if (iterator.producer->kind == ValueKind::CppString) {
    const auto* text = static_cast<const std::string*>(value);
    noted = digest(position, text->data(), text->size());
  }
  valueTraces[iterator.consumer].push_back(noted);
}

CVPError injectedFailure(HostFunction function) {
  const auto index = static_cast<std::size_t>(function);
  // Recorded before the failure is decided, so calls that are made to fail appear as well.
  if (callCounters.recording) {
    record.push_back(kFunctionNames[index]);
    recordedCallers.push_back(Testing::callPath(1));  // past the host function
  }
  // Matches one call exactly. Armed for call 3, it fires when the count is 3 and not at 4. A
  // persistent one moves failAt on to 4 as it fires, so call 4 matches too, and so on.
  if (callCounters.failAt[index] != callCounters.calls[index]) return CVP_SUCCESS;
  const Injection& injection = injections[index];
  if (injection.persistent) ++callCounters.failAt[index];
  if (injection.message) setLastErrorMessage(*injection.message);
  return injection.code;
}

}  // namespace Corvel::Host

namespace Corvel::Testing {

using Host::callCounters;
using Host::indexOf;

std::span<const std::string_view> hostFunctionNames() {
  return Host::kFunctionNames;
}

// `nth` counts from the last reset, not from now: after 5 calls, 6 hits the next one and 5 never
// fires. Arming a function again replaces its earlier injection.
void failCall(std::string_view function, std::uint64_t nth, CVPError code,
              std::optional<std::string> message, bool persistent) {
  if (nth == 0) throw std::invalid_argument("calls are counted from 1");
  const std::size_t index = indexOf(function);
  callCounters.failAt[index] = nth;
  Host::injections[index] = {code, std::move(message), persistent};
}

std::uint64_t callCount(std::string_view function) {
  return callCounters.calls[indexOf(function)];
}

void recordCalls(bool on) {
  callCounters.recording = on;
}

std::vector<std::string_view> recordedCalls() {
  return {Host::record.begin(), Host::record.end()};
}

// Entry i belongs to entry i of recordedCalls, as both are added together.
std::vector<std::uint64_t> recordedCallSites() {
  return {Host::recordedCallers.begin(), Host::recordedCallers.end()};
}

std::uint64_t outParameterViolations() {
  return callCounters.outParameterViolations;
}

std::uint64_t byteBlockSelfMoves() {
  return callCounters.byteBlockSelfMoves;
}

void releasePooledBlockStorage() {
  Host::releasePooledBlockStorage();
}

void resetHostCalls() {
  // Buffers still in use outlive the reset, so their count does too. With 2 out, zeroing it would
  // bring it to -2 once both came back.
  const std::int64_t buffersOut = callCounters.blockBuffersOut;
  callCounters = {};
  callCounters.blockBuffersOut = buffersOut;
  Host::injections.fill({});
  Host::record.clear();
  Host::recordedCallers.clear();
  Host::callLimitHandler = nullptr;
  Host::valueTraces.clear();
}

std::uint64_t allCallCount() {
  return callCounters.allCalls;
}

void limitCalls(std::uint64_t limit, CallLimitHandler reached) {
  callCounters.callLimit = limit;
  Host::callLimitHandler = reached;
}

void traceValues(bool on) {
  callCounters.tracingValues = on;
}

// Removes the trace as it returns it, so a second call gives an empty one, as does a consumer that
// was never traced.
std::vector<std::uint64_t> takeValueTrace(const Host::IteratorConsumer& consumer) {
  const auto found = Host::valueTraces.find(&consumer);
  if (found == Host::valueTraces.end()) return {};
  std::vector<std::uint64_t> trace(found->second.begin(), found->second.end());
  Host::valueTraces.erase(found);
  return trace;
}

// Buffers kept for reuse are not in this count, since giveBlockStorage lowers it before keeping
// one. Above zero, some blocks still hold storage.
std::int64_t blockBuffersOut() {
  return callCounters.blockBuffersOut;
}

}  // namespace Corvel::Testing
