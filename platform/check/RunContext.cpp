/*
 * Arms one run of a case in this process and puts what happens in it down to the node whose
 * callback runs. ArmedRun points `thisRun` at the caller's RunContext and sets up the failures,
 * limits and listeners; the host then calls observeCallback and the Recorder, which keep
 * RunningNodes current, and tellWhoRuns passes the result on to the allocation tags and the shared
 * page. Changes of node must be handled in one order: first what the last node did is noted, then
 * the node changes, then the new one is told. disarm() reads the counts before it lets go of the
 * run.
 */
#include "RunContext.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>

#include "AllocationCounting.hpp"
#include "CheckControl.hpp"
#include "FaultHandler.hpp"
#include "HostObjects.hpp"
#include "StepFailure.hpp"
#include "Trace.hpp"

namespace Corvel::Check {
namespace {

using CheckControl::UncountedAllocations;

// The armed run's state: the one pointer the hooks reach it through.
RunContext* thisRun = nullptr;
// Held by every hook while it reaches the run's state.
std::mutex hooksLock;

// The record's own growth must not count as, or fail as, an allocation of the run, hence `ours`
// ahead of anything that allocates.
void noteFailure(const Host::StepFailure& failure) {
  const UncountedAllocations ours;
  const std::lock_guard<std::mutex> locked(hooksLock);
  if (thisRun != nullptr) thisRun->record.failures.push_back(failure);
}

// The allocation tag, and the shared page's node, for whoever runs now.
void tellWhoRuns(RunContext& run) {
  RunningNodes& nodes = run.nodes;
  const std::uint16_t tag = nodes.now();
  CheckControl::setAllocationTag(tag);
  CheckControl::setBlockTag(tag);
  auto& fromCall = nodes.tagFromCall;
  // An entry is added only when the tag changes. If no host call was made since the last entry,
  // that entry covers none and is replaced: with (0, 1) and (5, 2) noted, a change to tag 3 still
  // at call 5 leaves (0, 1) and (5, 3).
  if (nodes.notingCalls && (fromCall.empty() || fromCall.back().second != tag)) {
    const std::uint64_t call = CheckControl::allCallCount();
    if (!fromCall.empty() && fromCall.back().first == call) fromCall.pop_back();
    fromCall.emplace_back(call, tag);
  }
  // Tag 0 means that no callback runs or that the tags ran out; the sink of the current stack is
  // named then. Without one either, the page keeps the last name.
  if (tag != 0) {
    copyName(run.shared.runningNode, nodes.named[tag - 1].second);
  } else if (const CVPNode_* stack = nodes.stack(); stack != nullptr) {
    copyName(run.shared.runningNode, stack->name);
  }
  const CVPNode_* reader = nodes.readFor();
  copyName(run.shared.readFor, reader != nullptr ? std::string_view(reader->name) : "");
}

// The first injected failure of a host call, put down to the node whose
// callback made it.
void noteInjection() {
  const UncountedAllocations ours;
  const std::lock_guard<std::mutex> locked(hooksLock);
  // A persistent failure is injected again and again; the test against 0 keeps the first tag
  // noted.
  if (thisRun != nullptr && thisRun->failedCallTag == 0) {
    thisRun->failedCallTag = thisRun->nodes.now();
  }
}

// A breach the host saw, put down to its node: the one it names, or the one
// whose callback runs.
void recordBreach(const CVPNode_* node, std::string_view function, const char* what) {
  const UncountedAllocations ours;
  const std::lock_guard<std::mutex> locked(hooksLock);
  if (thisRun == nullptr) return;
  if (node == nullptr) node = thisRun->nodes.node();
  const std::string name = node != nullptr ? node->name : std::string();
  std::vector<ProtocolBreach>& breaches = thisRun->record.breaches;
  // A breach repeated in a loop raises the count of its entry instead of adding one each time.
  for (ProtocolBreach& seen : breaches) {
    if (seen.node == name && seen.function == function && seen.what == what) {
      ++seen.times;
      return;
    }
  }
  breaches.push_back({name, std::string(function), what, 1});
}

// The fault handler's explanation of a fault in a consumer's retired copy
// of a value, which the shared page tells the checker too.
const char* explainFault(const void* address) {
  // Takes no lock: a fault in a thread that already holds hooksLock would otherwise wait for
  // itself.
  if (!CheckControl::isRetiredValueCopy(address)) return nullptr;
  if (thisRun != nullptr) thisRun->shared.staleValueRead = 1;
  return "; the address read was a value's, after the consumer's next call on its iterator";
}

// A run past its bound of host calls loops: it is put down to the innermost
// callback that has run through the last half of them, not to whichever
// callback the loop called into made the last call.
void onCallLimit(std::string_view function) {
  copyName(thisRun->shared.limitFunction, function);
  const std::uint64_t calls = CheckControl::allCallCount();
  // At 1000 calls this asks for the innermost callback that had started by call 500, so a producer
  // started at call 999 by a retrying consumer is passed over. If no callback is that old, the
  // page keeps the name it has.
  if (const CVPNode_* looping = thisRun->nodes.runningSince(calls - calls / 2)) {
    copyName(thisRun->shared.runningNode, looping->name);
    const CVPNode_* reader = thisRun->nodes.readFor();
    // When the looping node is the consumer itself, it must not also be named as the one read for.
    if (reader == looping) copyName(thisRun->shared.readFor, "");
  }
  endEarly(RunRecord::End::CallLimit);
}

// Runs in the forking process just before the fork. It takes the name from the shared page, not
// from the running callbacks, so a fork between two callbacks is put down to the node last named
// there.
void noteFork() {
  if (thisRun != nullptr) copyName(thisRun->forkedUnder, thisRun->shared.runningNode);
}

}  // namespace

// tagOf stops short of kTags entries, so `named` never outgrows this; the other lists may still
// grow past their sizes.
void RunningNodes::reserve() {
  running.reserve(64);
  named.reserve(CheckControl::kTags);
  tagFromCall.reserve(1024);
  stacks.reserve(64);
  alones.reserve(64);
}

// A stream that has set no stack yet reads as null, the same as the host's own stack.
const CVPNode_* RunningNodes::stack() const {
  const std::uint32_t stream = CheckControl::stream();
  return stream < stacks.size() ? stacks[stream] : nullptr;
}

void RunningNodes::setStack(const CVPNode_* sink) {
  const std::uint32_t stream = CheckControl::stream();
  // Streams skipped over get null: if stream 3 is the first to set its stack, entries 0 to 2 are
  // null.
  if (stream >= stacks.size()) stacks.resize(stream + 1, nullptr);
  stacks[stream] = sink;
}

const CVPNode_* RunningNodes::alone() const {
  const std::uint32_t stream = CheckControl::stream();
  return stream < alones.size() ? alones[stream] : nullptr;
}

void RunningNodes::setAlone(const CVPNode_* sink) {
  const std::uint32_t stream = CheckControl::stream();
  if (stream >= alones.size()) alones.resize(stream + 1, nullptr);
  alones[stream] = sink;
}

std::uint16_t RunningNodes::tagOf(const CVPNode_* node) {
  if (node == nullptr) return 0;
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (named[i].first == node) return static_cast<std::uint16_t>(i + 1);
  }
  // Tag 0 is kept for no node, so kTags allows kTags - 1 names; with 8, the seventh node gets tag
  // 7 and the eighth gets 0.
  if (named.size() + 1 >= CheckControl::kTags) return 0;
  // The name is copied so that a tag can still be turned into a name without reaching for the
  // node.
  named.emplace_back(node, node->name);
  return static_cast<std::uint16_t>(named.size());
}

// The last callback started is not always the one that runs, as consumers take turns. With A on
// stack A, then B and its producer P on stack B, a turn back to A must give A, though P started
// last.
const CVPNode_* RunningNodes::node() const {
  const CVPNode_* now = stack();
  const std::uint32_t stream = CheckControl::stream();
  const auto at = std::find_if(running.rbegin(), running.rend(), [&](const Started& s) {
    return s.stack == now && s.stream == stream;
  });
  return at == running.rend() ? nullptr : at->node;
}

const CVPNode_* RunningNodes::runningSince(std::uint64_t call) const {
  const CVPNode_* now = stack();
  const std::uint32_t stream = CheckControl::stream();
  const auto at = std::find_if(running.rbegin(), running.rend(), [&](const Started& s) {
    // `running` is in starting order, so searching from the back gives the innermost match: with A
    // started at call 10 and P inside it at call 900, call 500 gives A.
    return s.stack == now && s.stream == stream && s.sinceCall <= call;
  });
  return at == running.rend() ? nullptr : at->node;
}

const CVPNode_* RunningNodes::readFor() const {
  const CVPNode_* sink = stack();
  // A consumer that runs alone may have no stack of its own, and is then known from streamStarted.
  const CVPNode_* consumer = sink != nullptr ? sink : alone();
  const CVPNode_* runs = node();
  return runs != nullptr && runs != consumer ? consumer : nullptr;
}

std::string RunningNodes::nameOf(std::uint16_t tag) const {
  return tag != 0 && tag <= named.size() ? named[tag - 1].second : std::string();
}

// Needs the entries in order of their calls, which tellWhoRuns keeps by appending as the count
// goes up. With (0, 1) and (5, 2), call 4 gives tag 1 and call 5 gives tag 2; a call before the
// first entry gives 0.
std::uint16_t RunningNodes::tagOfCall(std::uint64_t call) const {
  const auto after =
      std::upper_bound(tagFromCall.begin(), tagFromCall.end(), call,
                       [](std::uint64_t c, const std::pair<std::uint64_t, std::uint16_t>& from) {
                         return c < from.first;
                       });
  return after == tagFromCall.begin() ? 0 : std::prev(after)->second;
}

// `tag` is that of the node that ran until now, so this must come before the change of node.
// std::cout is flushed first because its output may pass through the buffer of stdout.
void OutputWriters::mark(std::uint16_t tag) {
  std::cout.flush();
  std::fflush(stdout);
  const off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  // The offset is negative where standard output cannot seek, as on a pipe; nothing is noted then,
  // nor when nothing was written since the last mark.
  if (at < 0 || static_cast<std::uint64_t>(at) <= marked) return;
  marked = static_cast<std::uint64_t>(at);
  if (!spans.empty() && spans.back().tag == tag) {
    spans.back().end = marked;
  } else {
    spans.push_back({marked, tag});
  }
}

std::string OutputWriters::writerAt(std::size_t offset, const RunningNodes& nodes) const {
  // The ends only rise, so the first span ending past `offset` holds it: with ends 10 and 25, byte
  // 9 is the first span's and byte 10 the second's. A byte past the last mark has no writer.
  for (const Span& span : spans) {
    if (offset >= span.end) continue;
    return span.tag != 0 ? nodes.named[span.tag - 1].second : std::string();
  }
  return {};
}

RunArming RunArming::forCase(const Case& c, bool clean, std::uint64_t callLimit) {
  RunArming arming;
  arming.recordCallsAndSites = clean;
  arming.traceValues = true;
  arming.callLimit = callLimit;
  const std::optional<FailurePoint>& failure = c.failure;
  // The clean run and the schedules inject nothing: they keep only the trace, the call limit and,
  // for the clean run, the records.
  if (!failure) return arming;
  if (failure->allocation()) {
    arming.failAllocation = failure->nth;
  } else {
    const std::string_view function = hostFunctions()[failure->function];
    arming.failCall =
        FailedCall{function,
                   failure->nth,
                   failure->code,
                   failure->withMessage
                       ? std::optional<std::string>("injected failure of " + std::string(function))
                       : std::nullopt,
                   failure->persistent,
                   failure->stream};
  }
  arming.allocationsInARow = failure->inARow;
  if (failure->allocation()) arming.allocationStream = failure->stream;
  return arming;
}

ArmedRun::ArmedRun(RunContext& context, const RunArming& arming) : context_(context) {
  // Set before the listeners, so that the first hook called finds its run.
  thisRun = &context;
  Host::setFailureListener(&noteFailure);
  CheckControl::resetHostCalls();
  CheckControl::traceValues(arming.traceValues);
  CheckControl::enforceProtocol(true);
  CheckControl::listenForBreaches(&recordBreach);
  CheckControl::listenForInjections(&noteInjection);
  CheckControl::traceBlockOwners(true);
  if (arming.recordCallsAndSites) CheckControl::recordCalls(true);
  if (arming.callLimit != 0) CheckControl::limitCalls(arming.callLimit, &onCallLimit);
  if (const std::optional<FailedCall>& call = arming.failCall) {
    CheckControl::failCall(call->function, call->nth, call->code, call->message, call->persistent,
                           call->stream);
    // Kept for disarm(), which counts each function's calls in this stream too; 0 leaves that list
    // empty.
    failingStream_ = call->stream;
  }
  // Last: the allocations it counts and fails are the run's from here on.
  CheckControl::failAllocation(arming.failAllocation, arming.allocationsInARow,
                               arming.allocationStream);
  // Turned on only now, so that what the arming itself allocated above leaves no site.
  if (arming.recordCallsAndSites) CheckControl::recordAllocationSites(true);
}

ArmedRun::~ArmedRun() {
  // After disarm() there is nothing left to do; this is the way out when something threw before
  // it.
  if (!armed_) return;
  release();
  CheckControl::resetHostCalls();
}

void ArmedRun::release() {
  // Failing stops first, so that nothing the rest of the release does can be hit by the injected
  // failure.
  CheckControl::failAllocation(0);
  CheckControl::recordAllocationSites(false);
  const UncountedAllocations ours;
  Host::setFailureListener(nullptr);
  // From here on noteInjection and recordBreach return at once, should they still be called.
  thisRun = nullptr;
  CheckControl::setAllocationTag(0);
  CheckControl::limitCalls(0, nullptr);
  CheckControl::traceValues(false);
  CheckControl::recordCalls(false);
  armed_ = false;
}

RunCounts ArmedRun::disarm() {
  RunCounts counts;
  // Read before release(), which calls failAllocation again, and before the lists below allocate.
  counts.allocations = CheckControl::allocationsSinceArmed();
  counts.allocationFailed = CheckControl::allocationFailed();
  // An injected host call failure names its node first; only without one is the failed
  // allocation's tag taken.
  counts.failedCallTag =
      context_.failedCallTag != 0 ? context_.failedCallTag : CheckControl::allocationFailedTag();
  release();
  const UncountedAllocations ours;
  // Tags start at 1, so entry 0 of the list belongs to tag 1.
  for (std::size_t tag = 1; tag <= context_.nodes.named.size(); ++tag) {
    counts.blockBuffersByTag.push_back(
        CheckControl::blockBuffersOut(static_cast<std::uint16_t>(tag)));
  }
  std::cout.flush();
  std::fflush(stdout);
  for (const std::string_view function : hostFunctions()) {
    counts.calls.push_back(CheckControl::callCount(function));
    if (failingStream_ != 0) {
      counts.callsInFailingStream.push_back(CheckControl::callCount(function, failingStream_));
    }
  }
  if (context_.nodes.notingCalls) {
    for (const std::string_view function : CheckControl::recordedCalls()) {
      counts.callOrder.push_back(static_cast<std::uint16_t>(hostFunctionIndex(function)));
    }
    // A call site is its call path in the node that made the call.
    counts.callSites = CheckControl::recordedCallSites();
    // Index i is the call's number, as tagOfCall counts. The same path in nodes 1 and 2 gives
    // different values, since the XOR differs and multiplying by an odd number modulo 2^64 keeps
    // different values apart.
    for (std::size_t i = 0; i < counts.callSites.size(); ++i) {
      counts.callSites[i] = (counts.callSites[i] ^ context_.nodes.tagOfCall(i)) * 0x100000001b3ULL;
    }
    counts.allocationSites = CheckControl::recordedAllocationSites();
    counts.callStreams = CheckControl::recordedCallStreams();
    counts.allocationStreams = CheckControl::recordedAllocationStreams();
  }
  CheckControl::resetHostCalls();  // and the consumers' copies go
  CVPclearLastErrorMessage();
  return counts;
}

void Recorder::streamStarted(const Host::Stream& stream) {
  const UncountedAllocations ours;
  const std::lock_guard<std::mutex> locked(hooksLock);
  if (follower_ != nullptr) follower_->streamStarted();
  const auto consumers = stream.consumers();
  if (consumers.size() > 1) context_.record.consumersTogether = true;
  // With several, the host tells whose turn it is (turnTaken).
  if (consumers.size() == 1) {
    // A lone consumer is named before its first callback starts, and setAlone lets readFor find it
    // while a producer runs under its read.
    copyName(context_.shared.runningNode, consumers.front().sink->name);
    context_.nodes.setAlone(consumers.front().sink);
  }
}

namespace {

// What `record` (a sink's or a transform's, of node `node`) read on its
// inputs.
SinkRecord readsOf(const Host::ConsumerRecord& record, const CVPNode_& node, bool failed) {
  std::vector<std::string> producers;
  for (const std::unique_ptr<CVPIterator_>& input : node.inputs) {
    // An input that is not connected gets an empty name, so that each producer keeps its input's
    // position.
    producers.push_back(input != nullptr ? input->node->name : std::string());
  }
  return {node.name,
          record.valuesRead,
          record.bytesRead.get(),
          CheckControl::takeValueTrace(record),
          std::move(producers),
          node.type->context->origin == Host::kBuiltInOrigin,
          failed};
}

}  // namespace

void Recorder::streamFinished(const Host::Stream& stream) {
  const UncountedAllocations ours;
  const std::lock_guard<std::mutex> locked(hooksLock);
  for (const Host::Consumer& consumer : stream.consumers()) {
    // A consumer that did not finish leaves no record, while each transform leaves one, never
    // marked as failed.
    if (consumer.finished) {
      context_.record.sinks.push_back(readsOf(consumer, *consumer.sink, consumer.failed));
    }
  }
  for (const Host::TransformConsumer& transform : stream.transforms()) {
    context_.record.transforms.push_back(readsOf(transform, *transform.node, false));
  }
  // Both names are cleared so that a crash after the stream is not put down to one of its nodes.
  context_.shared.runningNode[0] = '\0';
  context_.shared.readFor[0] = '\0';
  context_.nodes.setAlone(nullptr);
}

// Takes no lock itself: turnTaken and observeCallback call it with hooksLock held, which the
// writes to the record need.
void lookAtGlobalData(RunContext& context) {
  if (!context.globals.on()) return;
  const CVPNode_* node = context.nodes.node();
  context.globals.look(node != nullptr ? std::string_view(node->name) : std::string_view(),
                       context.record.globalWrites);
}

void Recorder::workingOn(std::optional<std::size_t> stream) {
  // Index 2 becomes stream 3, and no stream becomes 0, so the highest number seen is also how many
  // streams there are.
  const auto number = static_cast<std::uint32_t>(stream ? *stream + 1 : 0);
  const std::lock_guard<std::mutex> locked(hooksLock);
  context_.record.streams = std::max(context_.record.streams, number);
  CheckControl::setStream(number);
  CheckControl::setAllocationStream(number);
}

void Recorder::turnTaken(const CVPNode_* sink) {
  const UncountedAllocations ours;
  const std::lock_guard<std::mutex> locked(hooksLock);
  // The global data and the output are looked at while the old stack is still set, so both go to
  // the node that ran up to this turn; only then does the stack change and the new node get told.
  lookAtGlobalData(context_);
  if (context_.writers.on) context_.writers.mark(context_.nodes.now());
  context_.nodes.setStack(sink);
  tellWhoRuns(context_);
  traceTurnTaken(sink);
}

void observeCallback(const CVPNode_* node, bool starts) {
  const UncountedAllocations ours;
  const std::lock_guard<std::mutex> locked(hooksLock);
  if (thisRun == nullptr) return;
  RunningNodes& nodes = thisRun->nodes;
  // As in turnTaken, what happened up to now belongs to the node that ran before this start or
  // end, so it is noted before `running` changes.
  lookAtGlobalData(*thisRun);
  if (thisRun->writers.on) thisRun->writers.mark(nodes.now());
  std::vector<RunningNodes::Started>& running = nodes.running;
  const CVPNode_* stack = nodes.stack();
  const std::uint32_t stream = CheckControl::stream();
  if (starts) {
    running.push_back({stack, node, stream, CheckControl::allCallCount()});
    // The callback that ends need not be the last in the list, since others may have started on
    // other stacks or streams; the latest start of the same node, stack and stream is the one
    // meant. An end without a start changes nothing.
    nodes.tagOf(node);  // only a node that starts may be read: it is named now
  } else if (const auto at = std::find_if(running.rbegin(), running.rend(),
                                          [&](const RunningNodes::Started& s) {
                                            return s.node == node && s.stack == stack &&
                                                   s.stream == stream;
                                          });
             at != running.rend()) {
    // A reverse iterator's base() is one element further on, so next() comes first: in [A, P] with
    // `at` on P, next(at).base() is P itself.
    running.erase(std::next(at).base());
  }
  tellWhoRuns(*thisRun);
}

void endEarly(RunRecord::End end) {
  // Goes to the shared page first, so that the checker can read it whatever the flush or the
  // report does. A run must be armed.
  thisRun->shared.end = static_cast<int>(end);
  std::cout.flush();
  if (thisRun->endedEarly) {
    thisRun->endedEarly(end);
    _exit(1);
  }
  // _exit runs no destructors or exit handlers and does not flush stdio, so what must get out has
  // to be written before it.
  _exit(70);
}

const CVPNode_* nodeRunningNow() {
  return thisRun != nullptr ? thisRun->nodes.node() : nullptr;
}

void installRunHooks() {
  // The static makes the registration happen once however often this is called, as a second one
  // would run noteFork twice per fork. If it fails, forkedUnder just stays empty.
  static const bool forksNoted = pthread_atfork(&noteFork, nullptr, nullptr) == 0;
  static_cast<void>(forksNoted);
  Host::explainFaults(&explainFault);
}

}  // namespace Corvel::Check
