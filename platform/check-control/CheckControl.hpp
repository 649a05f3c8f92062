// The check control: what corvel-check and the tests hold the stand-in
// host library to. It counts every call of each host function, makes a
// chosen call fail, records and bounds the calls, traces the values the
// consumers read and holds them to the protocol. Exported by the interface
// library's testing variant alone; not part of the plugin interface, and
// plugins never include it. The check arms it once per run (the check's
// RunContext.hpp).
//
// Host functions are named as plugins call them: the C functions by their
// own names ("CVPgetNodeState"), the C++ class methods as "Class::method"
// ("ByteBlock::ByteBlock", "Schema::addInt"). An injected failure makes a C
// function return the chosen code without doing anything else (and leave the
// chosen message pending, if one is given); a C++ method throws instead:
// std::bad_alloc for ByteBlock, std::runtime_error with the message (or the
// code's description) for the others.
//
// Threads: arming, resetting and reading the records are for one thread,
// between runs; what a run does through the host (calls counted and failed,
// values traced, consumers' copies) is safe from the worker threads of a
// run whose streams run at once, each stream's counts its own thread's.
#ifndef CORVEL_CHECK_CONTROL_HPP
#define CORVEL_CHECK_CONTROL_HPP

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CorvelPluginInterface.h"

struct CVPIterator_;

namespace Corvel::Host {
struct ConsumerRecord;
}

namespace Corvel::CheckControl {

// Every host function that can be counted and made to fail.
CVP_EXPORT std::span<const std::string_view> hostFunctionNames();

// Streams. Each host call is counted for the whole run and for the stream
// that the calling thread runs (setStream), so that "the nth call of F in
// stream s" is the same call whatever the order in which streams that run
// at the same time, on threads of their own, make their calls. Streams are
// numbered from 1; 0 is none (loading, the host's work between streams).
// The calling thread's stream from now on; allocates the stream's counts
// the first time. Thread-safe.
CVP_EXPORT void setStream(std::uint32_t stream);
// The calling thread's stream.
CVP_EXPORT std::uint32_t stream();

// Makes the `nth` call (1-based, counted from the last reset) of `function`
// fail with `code`, and, if `persistent`, every later call too; counted in
// stream `stream` alone when it is not 0. Replaces an earlier injection for
// the same function. Throws std::invalid_argument for an unknown name or
// nth = 0.
CVP_EXPORT void failCall(std::string_view function, std::uint64_t nth, CVPError code,
                         std::optional<std::string> message = std::nullopt, bool persistent = false,
                         std::uint32_t stream = 0);

// Calls of `function` since the last reset, in the whole run, and in
// stream `stream` (0 for one that made none). Throws for an unknown name.
CVP_EXPORT std::uint64_t callCount(std::string_view function);
CVP_EXPORT std::uint64_t callCount(std::string_view function, std::uint32_t stream);

// While on, every host call is appended to a record, in order.
CVP_EXPORT void recordCalls(bool on);
// A copy of the record; the record itself is kept in storage that a harness
// replacing operator new does not count.
CVP_EXPORT std::vector<std::string_view> recordedCalls();
// Where each recorded call was made from, in the same order: its call path
// (CallPath.hpp) from the plugin's call site up.
CVP_EXPORT std::vector<std::uint64_t> recordedCallSites();
// The stream each recorded call was made in (setStream), in the same order.
CVP_EXPORT std::vector<std::uint32_t> recordedCallStreams();

// Clears counts, injections, the record, the out-parameter violations, the
// self-moves, the call limit, the value traces, the protocol's enforcement
// (with the consumers' copies), the breach listener and the call tracer;
// the count of block buffers out stays.
CVP_EXPORT void resetHostCalls();

// Host calls of every function since the last reset.
CVP_EXPORT std::uint64_t allCallCount();

// The host call that makes `limit` calls since the last reset (0: none)
// calls `reached` with the function's name first. For a harness that bounds
// a run: `reached` does not return (it ends the process, say).
using CallLimitHandler = void (*)(std::string_view function);
CVP_EXPORT void limitCalls(std::uint64_t limit, CallLimitHandler reached);

// While on, each value a plugin's sink reads through CVPgetIteratorValue is
// noted for the consumer it reads for, as three numbers: the consumer's
// position (its steps advanced, over all its inputs), the nameDigest of
// the node that produced it, and a digest of its bytes (ByteBlock and
// CppString values; 0 for other types). The first end each of its
// iterators reports (with the protocol enforced) is noted the same way,
// with kTracedEnd for the digest. The host's own sinks tell theirs through
// traceHostSinkRead.
CVP_EXPORT void traceValues(bool on);
inline constexpr std::size_t kTracedPerValue = 3;
// The digest of a traced end, which no value's bytes are taken to have.
inline constexpr std::uint64_t kTracedEnd = 0xe5d0e5d0e5d0e5d0ULL;
// While tracing: a sink of the host's own read `value` through `iterator`,
// or (null) its input reported the end (Host::Registry::hostSinkReads).
CVP_EXPORT void traceHostSinkRead(const CVPIterator_& iterator, const void* value);
// The digest of a node's name, as a value trace notes its producer.
CVP_EXPORT std::uint64_t nameDigest(std::string_view name);
// The digests noted for `consumer`, in order, which are then forgotten (a
// later stream's consumer may have the same address).
CVP_EXPORT std::vector<std::uint64_t> takeValueTrace(const Host::ConsumerRecord& consumer);

// While on, the host holds each plugin's consumer to the protocol as far as
// it can see it, in every walking call (CVPisIteratorEnd,
// CVPgetIteratorValue, CVPadvanceIterator) on a consumer's iterator:
//   - The address rule: a value of the host's own types (ByteBlock,
//     CppString, a block read as a string included) is handed out as the
//     consumer's own copy, valid until its next walking call on that
//     iterator. Then it is scribbled over and made unreadable, so that a
//     consumer that reads it later faults at once (isRetiredValueCopy), in
//     any build. A CppString's characters past the string's own object are
//     scribbled over, not made unreadable.
//   - A producer that reported the end is asked once more, and noted if it
//     then reports a value; one that succeeds without writing the end flag
//     is noted.
//   - A consumer that reads a value, or advances, where its producer
//     reported the end is noted.
// Each is told to the breach listener. Off by default; resetHostCalls turns
// it off and drops every copy (a CppString copy's characters are counted
// allocations of the consumer's run).
CVP_EXPORT void enforceProtocol(bool on);

// Told of every host call as it starts, for a trace of the run: the
// function, its number among the run's calls of it (from 1), and the code
// it was made to fail with (CVP_SUCCESS: none). On the calling thread.
using HostCallTracer = void (*)(std::string_view function, std::uint64_t nth, CVPError injected);
// Told when the host fails the C host function that runs on the calling
// thread (the latest one it started in the callback that runs there), for
// a reason of its own: the code it returns and the message it leaves.
using HostFailureTracer = void (*)(CVPError code, std::string_view message);
// Null, the default, tells no one; resetHostCalls sets both back to null.
CVP_EXPORT void traceHostCalls(HostCallTracer calls, HostFailureTracer failures);

// What the host saw a plugin do against the protocol, whether enforced or
// not (a callback that wrote an out-parameter while failing, a byte block
// moved onto itself and a call on a released iterator are always seen):
// the node at fault, or null for the node whose callback was running; the
// host function it happened in; and what it did, in static text ("read a
// value at the end"). Told on the thread that runs the stream, as it
// happens.
using BreachListener = void (*)(const CVPNode_* node, std::string_view function, const char* what);
// Null, the default, tells no one; resetHostCalls sets it back to null.
CVP_EXPORT void listenForBreaches(BreachListener listener);

// Told, on the calling thread, as an injected failure of a host call
// happens (failCall), before the call returns or throws. Null, the
// default, tells no one; resetHostCalls sets it back to null.
using InjectionListener = void (*)();
CVP_EXPORT void listenForInjections(InjectionListener listener);

// Whether `address` lies in a consumer's copy of a value that was made
// unreadable (enforceProtocol). Async-signal-safe, for a fault handler.
CVP_EXPORT bool isRetiredValueCopy(const void* address);

// Byte-block buffers taken from the host's storage and not given back (a
// buffer the host keeps for reuse counts as given back), over the
// process's life.
CVP_EXPORT std::int64_t blockBuffersOut();

// While on, each byte-block buffer taken is put down to the tag set last
// with setBlockTag (0 to kBlockTags - 1; a node's, as the allocation tags
// of AllocationCounting.hpp), and taken off that tag when it is given
// back, whoever gives it; blockBuffersOut(tag) counts those out.
// resetHostCalls forgets every owner and count (a buffer taken before is
// no tag's).
inline constexpr std::uint16_t kBlockTags = 256;
CVP_EXPORT void traceBlockOwners(bool on);
CVP_EXPORT void setBlockTag(std::uint16_t tag);
CVP_EXPORT std::int64_t blockBuffersOut(std::uint16_t tag);

// Frees the byte-block storage the calling thread's pool holds, so that
// tests can count live allocations.
CVP_EXPORT void releasePooledBlockStorage();

}  // namespace Corvel::CheckControl

#endif  // CORVEL_CHECK_CONTROL_HPP
