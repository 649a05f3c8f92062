// The calls of the host functions counted, failed, recorded and limited,
// the values the consumers read traced, and the breaches the host sees
// told: the check control's hooks that every host function calls
// (HostCalls.hpp), and the functions of CheckControl.hpp that arm them.
#include "CheckControl.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "BlockStorage.hpp"
#include "CallPath.hpp"
#include "ConsumerRecord.hpp"
#include "ControlStorage.hpp"
#include "HostCalls.hpp"
#include "HostObjects.hpp"

namespace Corvel::Host {
namespace {

constexpr std::array<std::string_view, kHostFunctionCount> kFunctionNames = {
#define CORVEL_NAME(id, name) name,
    CORVEL_HOST_FUNCTIONS(CORVEL_NAME)
#undef CORVEL_NAME
};

// What an injected failure returns; the call it hits is in callCounters.
struct Injection {
  CVPError code = CVP_SUCCESS;
  std::optional<std::string> message;
  bool persistent = false;  // every later call fails too
};

// An entry counts for nothing until callCounters.failAt holds a matching call number, so failCall
// sets both.
std::array<Injection, kHostFunctionCount> injections;
std::vector<std::string_view, MallocAllocator<std::string_view>> record;
// Beside `record`: each call's call path. Noted out of line, in this
// function, which the host function calls: its frame is left out.
std::vector<std::uint64_t, MallocAllocator<std::uint64_t>> recordedCallers;
std::vector<std::uint32_t, MallocAllocator<std::uint32_t>> recordedStreams;  // and its stream
CheckControl::CallLimitHandler callLimitHandler = nullptr;
CheckControl::HostCallTracer hostCallTracer = nullptr;
CheckControl::HostFailureTracer hostFailureTracer = nullptr;
using Trace = std::vector<std::uint64_t, MallocAllocator<std::uint64_t>>;
// Keyed by the consumer's address, which a later consumer may reuse; takeValueTrace erases the
// entry as it hands the trace over.
std::unordered_map<const ConsumerRecord*, Trace, std::hash<const ConsumerRecord*>, std::equal_to<>,
                   MallocAllocator<std::pair<const ConsumerRecord* const, Trace>>>
    valueTraces;

CheckControl::BreachListener breachListener = nullptr;
CheckControl::InjectionListener injectionListener = nullptr;

// Each byte-block buffer out, by the tag it was taken under, and the count
// of each tag's (CheckControl::traceBlockOwners).
std::unordered_map<const void*, std::uint16_t, std::hash<const void*>, std::equal_to<>,
                   MallocAllocator<std::pair<const void* const, std::uint16_t>>>
    blockOwners;
std::array<std::int64_t, CheckControl::kBlockTags> blockBuffersByTag{};
std::mutex blockOwnersLock;               // over blockOwners and blockBuffersByTag: any thread
thread_local std::uint16_t blockTag = 0;  // CheckControl::setBlockTag, the calling thread's

// FNV-1a, 64 bits.
std::uint64_t digest(std::uint64_t start, const void* bytes, std::size_t size) {
  // With `start` 0 this is plain FNV-1a, and an empty input gives the offset basis itself without
  // reading `bytes`.
  std::uint64_t hash = start ^ 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < size; ++i) {
    hash = (hash ^ static_cast<const unsigned char*>(bytes)[i]) * 0x100000001b3ULL;
  }
  return hash;
}

// Matches the whole name exactly, by linear search. The functions that take a name come through
// here, so an unknown one throws before they change anything.
std::size_t indexOf(std::string_view function) {
  auto found = std::find(kFunctionNames.begin(), kFunctionNames.end(), function);
  if (found == kFunctionNames.end()) {
    throw std::invalid_argument("unknown host function \"" + std::string(function) + "\"");
  }
  return static_cast<std::size_t>(found - kFunctionNames.begin());
}

}  // namespace

CallCounters callCounters{};
// Points into streamCounts, or is null while the thread runs stream 0.
thread_local StreamCalls* streamCalls = nullptr;
thread_local std::uint32_t threadStream = 0;

namespace {

// Each stream's calls, at addresses that stay put while other streams are
// added, from any thread.
std::mutex streamCountsLock;
// An unordered_map keeps its elements in place when it rehashes, which lets streamCalls hold a
// plain pointer to one. Erasing an entry would leave such a pointer dangling.
std::unordered_map<std::uint32_t, StreamCalls, std::hash<std::uint32_t>, std::equal_to<>,
                   MallocAllocator<std::pair<const std::uint32_t, StreamCalls>>>
    streamCounts;

}  // namespace

void callLimitReached(HostFunction function) {
  if (callLimitHandler != nullptr)
    callLimitHandler(kFunctionNames[static_cast<std::size_t>(function)]);
}

void traceHostFailure(CVPError code, const std::string& message) {
  if (hostFailureTracer != nullptr) hostFailureTracer(code, message);
}

// Guards the value traces and the record, which streams on worker threads
// reach at the same time.
std::mutex traceLock;

// A null `value` stands for the end. Kinds other than the two digested below leave the digest at
// 0, so two different integers from one node at one position trace alike. An iterator without a
// consumer leaves no trace.
void traceValue(const CVPIterator_& iterator, const void* value) {
  if (iterator.consumer == nullptr) return;
  std::uint64_t bytes = 0;
  if (value == nullptr) {
    bytes = CheckControl::kTracedEnd;
  } else if (iterator.producer->kind == ValueKind::ByteBlock) {
    const auto* block = static_cast<const CVPByteBlock*>(value);
    bytes = digest(0, block->bytes, block->length);
  } else if (iterator.producer->kind == ValueKind::CppString) {
    const auto* text = static_cast<const std::string*>(value);
    bytes = digest(0, text->data(), text->size());
  }
  // Taken after the bytes are digested, so a long value does not hold up other streams, and held
  // over all three pushes, so an entry's numbers stay together.
  const std::lock_guard<std::mutex> locked(traceLock);
  Trace& trace = valueTraces[iterator.consumer];
  // The order is part of the format: an integer read at position 5 from node "a" appends 5,
  // nameDigest("a"), 0.
  trace.push_back(iterator.consumer->position);
  trace.push_back(CheckControl::nameDigest(iterator.node->name));
  trace.push_back(bytes);
}

void noteBlockOwner(const void* bytes, bool taken) {
  const std::lock_guard<std::mutex> locked(blockOwnersLock);
  if (taken) {
    blockOwners[bytes] = blockTag;
    ++blockBuffersByTag[blockTag];
    return;
  }
  // The buffer comes off the tag it was taken under, not the calling thread's present one: taken
  // under tag 3 and given back under tag 5, it lowers tag 3's count.
  const auto owner = blockOwners.find(bytes);
  if (owner == blockOwners.end()) return;  // taken before the owners were traced
  --blockBuffersByTag[owner->second];
  blockOwners.erase(owner);
}

void noteBreach(const CVPNode_* node, HostFunction function, const char* what) {
  if (breachListener != nullptr) {
    breachListener(node, kFunctionNames[static_cast<std::size_t>(function)], what);
  }
}

// Records the call, tells the tracer, and only then decides the result, so calls made to fail are
// recorded and traced too. Returns CVP_SUCCESS when the call is to go ahead.
CVPError injectedFailure(HostFunction function, std::uint64_t count) {
  const auto index = static_cast<std::size_t>(function);
  if (callCounters.recording) {
    const std::lock_guard<std::mutex> locked(traceLock);
    record.push_back(kFunctionNames[index]);
    recordedCallers.push_back(CheckControl::callPath(1));  // past the host function
    recordedStreams.push_back(threadStream);
  }
  // An unarmed function has failAt 0, so without the first test a `count` of 0 would match it.
  const bool fails = count != 0 && callCounters.failAt[index] == count;
  if (hostCallTracer != nullptr) {
    hostCallTracer(kFunctionNames[index],
                   __atomic_load_n(&callCounters.calls[index], __ATOMIC_RELAXED),
                   fails ? injections[index].code : CVP_SUCCESS);
  }
  if (!fails) return CVP_SUCCESS;
  const Injection& injection = injections[index];
  // Moves the target on to the next call: armed at 3, call 3 fails and sets failAt to 4, then call
  // 4 matches and sets it to 5.
  if (injection.persistent) ++callCounters.failAt[index];
  // Without a chosen message, the pending one is left as it is.
  if (injection.message) setLastErrorMessage(*injection.message);
  if (injectionListener != nullptr) injectionListener();
  return injection.code;
}

}  // namespace Corvel::Host

namespace Corvel::CheckControl {

using Host::callCounters;
using Host::indexOf;

std::span<const std::string_view> hostFunctionNames() {
  return Host::kFunctionNames;
}

// Both checks come before the first write, so a call that throws leaves the earlier injection
// armed. The match is on equality with a count that runs from the last reset: after 5 calls, `nth`
// 6 hits the next one, while `nth` 3 is already past and hits none, even if persistent.
void failCall(std::string_view function, std::uint64_t nth, CVPError code,
              std::optional<std::string> message, bool persistent, std::uint32_t stream) {
  if (nth == 0) throw std::invalid_argument("calls are counted from 1");
  const std::size_t index = indexOf(function);
  callCounters.failAt[index] = nth;
  callCounters.failInStream[index] = stream;
  Host::injections[index] = {code, std::move(message), persistent};
}

std::uint64_t callCount(std::string_view function) {
  return callCounters.calls[indexOf(function)];
}

void setStream(std::uint32_t stream) {
  Host::threadStream = stream;
  if (stream == 0) {
    Host::streamCalls = nullptr;
    return;
  }
  const std::lock_guard<std::mutex> locked(Host::streamCountsLock);
  // try_emplace keeps an existing entry, so a thread that leaves stream 2 and comes back goes on
  // from the earlier counts.
  Host::streamCalls = &Host::streamCounts.try_emplace(stream).first->second;
}

std::uint32_t stream() {
  return Host::threadStream;
}

std::uint64_t callCount(std::string_view function, std::uint32_t stream) {
  const std::size_t index = indexOf(function);
  const std::lock_guard<std::mutex> locked(Host::streamCountsLock);
  // Looked up with find, so that asking about a stream does not create its counts.
  const auto found = Host::streamCounts.find(stream);
  return found == Host::streamCounts.end() ? 0 : found->second[index];
}

// Only switches the flag: turning it on again appends to what is there, and resetHostCalls is what
// empties the record.
void recordCalls(bool on) {
  callCounters.recording = on;
}

void traceHostCalls(HostCallTracer calls, HostFailureTracer failures) {
  Host::hostCallTracer = calls;
  Host::hostFailureTracer = failures;
  // One flag serves both tracers, so either may be null while the other is set; each is tested
  // before it is called.
  callCounters.tracingCalls = calls != nullptr || failures != nullptr;
}

// Entry i here, in recordedCallSites and in recordedCallStreams describes the same call, as
// injectedFailure appends to all three under one lock.
std::vector<std::string_view> recordedCalls() {
  return {Host::record.begin(), Host::record.end()};
}

std::vector<std::uint64_t> recordedCallSites() {
  return {Host::recordedCallers.begin(), Host::recordedCallers.end()};
}

std::vector<std::uint32_t> recordedCallStreams() {
  return {Host::recordedStreams.begin(), Host::recordedStreams.end()};
}

void releasePooledBlockStorage() {
  // The qualification matters: unqualified, the name would find this function and recurse.
  Host::releasePooledBlockStorage();
}

void listenForBreaches(BreachListener listener) {
  Host::breachListener = listener;
}

void listenForInjections(InjectionListener listener) {
  Host::injectionListener = listener;
}

// Turning it off keeps the owners and counts gathered so far.
void traceBlockOwners(bool on) {
  callCounters.tracingBlockOwners = on;
}

void setBlockTag(std::uint16_t tag) {
  // Keeps the tag a valid index into blockBuffersByTag: 300 becomes 0, the default tag.
  Host::blockTag = tag < kBlockTags ? tag : 0;
}

std::int64_t blockBuffersOut(std::uint16_t tag) {
  // An out-of-range tag reads as 0 buffers, not as tag 0's count.
  if (tag >= kBlockTags) return 0;
  const std::lock_guard<std::mutex> locked(Host::blockOwnersLock);
  return Host::blockBuffersByTag[tag];
}

void resetHostCalls() {
  // Buffers taken before the reset may be given back after it, so their count is carried over the
  // wipe; from 0 it would fall below zero. The assignment of {} clears the rest of callCounters,
  // its recording and tracing flags included.
  const std::int64_t buffersOut = callCounters.blockBuffersOut;
  callCounters = {};
  callCounters.blockBuffersOut = buffersOut;
  Host::injections.fill({});
  {
    // The counts start again; a thread's stream stays its own.
    const std::lock_guard<std::mutex> locked(Host::streamCountsLock);
    // Zeroed in place, not cleared from the map, because threads' streamCalls may still point at
    // these entries.
    for (auto& [stream, calls] : Host::streamCounts)
      std::fill(std::begin(calls), std::end(calls), 0);
  }
  Host::record.clear();
  Host::recordedCallers.clear();
  Host::recordedStreams.clear();
  Host::callLimitHandler = nullptr;
  Host::hostCallTracer = nullptr;
  Host::hostFailureTracer = nullptr;
  Host::valueTraces.clear();
  Host::breachListener = nullptr;
  Host::injectionListener = nullptr;
  // Owners and counts go together: a buffer given back later is then not found by noteBlockOwner,
  // and no tag's count drops below zero.
  Host::blockOwners.clear();
  Host::blockBuffersByTag.fill(0);
  Host::dropValueCopies();
}

std::uint64_t allCallCount() {
  return __atomic_load_n(&callCounters.allCalls, __ATOMIC_RELAXED);
}

void limitCalls(std::uint64_t limit, CallLimitHandler reached) {
  callCounters.callLimit = limit;
  Host::callLimitHandler = reached;
}

void traceValues(bool on) {
  callCounters.tracingValues = on;
}

void traceHostSinkRead(const CVPIterator_& iterator, const void* value) {
  // The flag is tested here because traceValue does not test it.
  if (callCounters.tracingValues) Host::traceValue(iterator, value);
}

std::uint64_t nameDigest(std::string_view name) {
  return Host::digest(0, name.data(), name.size());
}

// The trace moves out once: a second call for the same consumer returns an empty vector, as does
// one for a consumer that noted nothing. The length is a multiple of kTracedPerValue.
std::vector<std::uint64_t> takeValueTrace(const Host::ConsumerRecord& consumer) {
  const std::lock_guard<std::mutex> locked(Host::traceLock);
  const auto found = Host::valueTraces.find(&consumer);
  if (found == Host::valueTraces.end()) return {};
  std::vector<std::uint64_t> trace(found->second.begin(), found->second.end());
  Host::valueTraces.erase(found);
  return trace;
}

// Survives resetHostCalls, unlike the counts by tag: 3 buffers out before a reset are still 3
// here, and 0 under every tag.
std::int64_t blockBuffersOut() {
  return __atomic_load_n(&callCounters.blockBuffersOut, __ATOMIC_RELAXED);
}

}  // namespace Corvel::CheckControl
