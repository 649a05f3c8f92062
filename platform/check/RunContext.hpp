// One run of a case in this process, as the check keeps it: its per-run
// state (RunContext), what it arms (RunArming) and the arming itself
// (ArmedRun), and the observer that fills its record from the host's run
// (Recorder).
//
// The hooks the host and the test control call are plain functions; they
// reach the run's state through the one pointer an ArmedRun sets while it
// lives. No other state of a run outlives it.
//
// Threads: one run is armed at a time in a process. Its hooks may be called
// from the worker threads of a run whose streams run at once; they take one
// lock, and what they note of the nodes that run is kept per stream.
#ifndef CORVEL_CHECK_RUN_CONTEXT_HPP
#define CORVEL_CHECK_RUN_CONTEXT_HPP

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Cases.hpp"
#include "ChildPool.hpp"
#include "CorvelPluginInterface.h"
#include "GlobalData.hpp"
#include "RunRecord.hpp"
#include "ScheduleWalk.hpp"
#include "Stream.hpp"

struct CVPNode_;

namespace Corvel::Check {

// The node whose callback runs. Consumers that run together each run on a
// stack of their own, and the host says whose turn it is (turnTaken): the
// node is the last one started, of those whose callbacks are not over, on
// the stack that runs now (a producer's, under a consumer's read, inside
// the consumer's run). Each node of the run has a tag (its index in
// `named`, from 1), which its callbacks' allocations take; the shared page
// names that node, for a crash (the last one that ran, once none runs).
// In the clean run, where each host call was made in which node is noted
// too, so that a call site in two nodes is two failure points.
struct RunningNodes {
  struct Started {
    const CVPNode_* stack;  // the sink whose stack it runs on; null: the host's own
    const CVPNode_* node;
    std::uint32_t stream;         // CheckControl::stream(): streams on workers run at once
    std::uint64_t sinceCall = 0;  // the run's host calls when it started
  };
  std::vector<Started> running;  // in the order they started
  // By stream: the sink of a stream that has one consumer, while it runs,
  // whose read a producer's callback then runs under (with several, `stack`).
  std::vector<const CVPNode_*> alones;
  std::vector<std::pair<const CVPNode_*, std::string>> named;  // reserved: no growth in a run
  std::vector<const CVPNode_*> stacks;  // by stream: the one that runs now in it

  // The stack that runs now in the calling thread's stream, and its change.
  const CVPNode_* stack() const;
  void setStack(const CVPNode_* sink);
  // The calling thread's stream's sink alone, and its change.
  const CVPNode_* alone() const;
  void setAlone(const CVPNode_* sink);
  // The clean run: from which host call on (counted from 0) each tag ran.
  std::vector<std::pair<std::uint64_t, std::uint16_t>> tagFromCall;
  bool notingCalls = false;

  void reserve();
  // The tag of `node`, named now if it has none yet; 0 for null, or when
  // every tag is taken.
  std::uint16_t tagOf(const CVPNode_* node);
  // The node whose callback runs now, or null.
  const CVPNode_* node() const;
  // Of the callbacks running on the stack that runs now, the innermost that
  // started at or before host call `call`, or null: a loop that made the
  // calls since (a retry that calls into a producer each time) is its.
  const CVPNode_* runningSince(std::uint64_t call) const;
  // Its tag.
  std::uint16_t now() { return tagOf(node()); }
  // The consumer whose read led to the callback that runs now, when that
  // callback is another node's (a producer's); else null.
  const CVPNode_* readFor() const;
  // The name of the node of `tag`, or "".
  std::string nameOf(std::uint16_t tag) const;
  // The tag of the nth host call of the clean run (from 0).
  std::uint16_t tagOfCall(std::uint64_t call) const;
};

// Who wrote the run's standard output: whenever the node whose callback
// runs changes, what was written since the last change is put down to the
// one that ran (its tag; 0 for none), buffered output flushed first so that
// a node's writes are its own.
struct OutputWriters {
  struct Span {
    std::uint64_t end;  // from the previous span's end
    std::uint16_t tag;
  };
  std::vector<Span> spans;
  std::uint64_t marked = 0;
  bool on = false;

  void mark(std::uint16_t tag);
  // The node that wrote the byte at `offset`, or "", by the names of `nodes`.
  std::string writerAt(std::size_t offset, const RunningNodes& nodes) const;
};

// The state of one run in this process, for the hooks, and what its
// caller reads of it once the run is over.
struct RunContext {
  explicit RunContext(SharedPage& page) : shared(page) {}
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  RunRecord record;    // filled in as the run goes
  SharedPage& shared;  // what the checker reads when the run's process ends early
  RunningNodes nodes;
  OutputWriters writers;
  // The plugins' global data, once the run's plugins are loaded; what
  // changes goes to record.globalWrites, put down to the node that ran.
  GlobalDataWatch globals;
  // The node running when the run last forked (pthread_atfork), so that a
  // process left behind is blamed on it.
  char forkedUnder[256] = "";
  // The tag of the node whose callback made the first injected host call
  // failure (0: none).
  std::uint16_t failedCallTag = 0;
  // A replay's report of a run that ends early, before its process ends;
  // none: the process ends with the shared page alone.
  std::function<void(RunRecord::End)> endedEarly;
};

// The failing host call of a failure point, for RunArming.
struct FailedCall {
  std::string_view function;
  std::uint64_t nth = 0;
  CVPError code = CVP_ERROR_FAILED;
  std::optional<std::string> message;
  bool persistent = false;
  std::uint32_t stream = 0;  // whose calls nth counts; 0: the run's
};

// What one run fails, traces, counts and limits: everything an ArmedRun
// arms, in one value.
struct RunArming {
  std::optional<FailedCall> failCall;
  // The allocation to fail (1-based, counted from the arming; 0: none) and
  // how many in a row from it.
  std::uint64_t failAllocation = 0;
  std::uint64_t allocationsInARow = 1;
  std::uint32_t allocationStream = 0;  // whose allocations failAllocation counts; 0: all
  // What the run records: every host call in order, with its call site, and
  // every allocation's call site (the clean run's failure points).
  bool recordCallsAndSites = false;
  bool traceValues = false;  // each value a plugin's sink reads
  // Host calls past which the run ends (0: none), as RunRecord::End::CallLimit.
  std::uint64_t callLimit = 0;

  // What case `c` arms: its failure, the clean run's records when it is
  // the clean run (`clean`), the values' trace, the call limit.
  static RunArming forCase(const Case& c, bool clean, std::uint64_t callLimit);
};

// What an armed run counted and recorded, handed back when it is disarmed.
struct RunCounts {
  std::vector<std::uint64_t> calls;  // per host function (hostFunctions())
  std::vector<std::uint16_t> callOrder;
  std::vector<std::uint64_t> callSites;  // each mixed with the node that made the call
  std::vector<std::uint64_t> allocationSites;
  std::vector<std::uint32_t> callStreams;        // beside callOrder: the stream of each
  std::vector<std::uint32_t> allocationStreams;  // beside allocationSites
  std::uint64_t allocations = 0;                 // counted since the arming
  bool allocationFailed = false;
  // The calls of each host function in the failing call's stream, when it
  // counts in one.
  std::vector<std::uint64_t> callsInFailingStream;
  std::uint16_t failedCallTag = 0;  // the tag of the node whose call or allocation failed first
  // Byte-block buffers out, by tag (the run's named nodes', from 1).
  std::vector<std::int64_t> blockBuffersByTag;
};

// A run armed: from its construction `context` is the run's for the hooks,
// failed steps and protocol breaches go to its record, the consumers are
// held to the protocol, and what `arming` says is failed, traced, recorded
// and limited; every count starts at 0. disarm() ends all of it and hands
// back what was counted; the destructor disarms what is still armed,
// whatever threw. Requires: no other run armed in the process.
class ArmedRun {
 public:
  ArmedRun(RunContext& context, const RunArming& arming);
  ~ArmedRun();
  ArmedRun(const ArmedRun&) = delete;
  ArmedRun& operator=(const ArmedRun&) = delete;

  // Ends the arming; the consumers' copies of values and the counts go
  // too, once they are handed back. Once only.
  RunCounts disarm();

 private:
  void release();

  RunContext& context_;
  std::uint32_t failingStream_ = 0;
  bool armed_ = true;
};

// What changed in the plugins' global data since the last look, put down
// to the node whose callback ran (before the node that runs changes).
void lookAtGlobalData(RunContext& context);

// Tells the run's record of each stream's consumers, and who runs; and the
// test control and the allocation counting which stream the thread works
// on (numbered from 1, in pipeline order), from its nodes' creation to
// their destruction.
class Recorder final : public Host::RunObserver {
 public:
  Recorder(RunContext& context, ScheduleFollower* follower)
      : context_(context), follower_(follower) {}

  void streamStarted(const Host::Stream& stream) override;
  void streamFinished(const Host::Stream& stream) override;
  bool followsTurns() const override { return true; }
  void turnTaken(const CVPNode_* sink) override;
  void workingOn(std::optional<std::size_t> stream) override;

 private:
  RunContext& context_;
  ScheduleFollower* follower_;
};

// The hook the registry calls as a node's callback starts and ends
// (Registry::callbackObserver), for the armed run.
void observeCallback(const CVPNode_* node, bool starts);

// Ends the armed run's process early, as `end`, after its replay's report
// if it has one.
[[noreturn]] void endEarly(RunRecord::End end);

// The node whose callback runs now in the armed run, or null (no run is
// armed, or no node's callback runs). Allocates nothing.
const CVPNode_* nodeRunningNow();

// Installs, once per process, the hooks that reach the armed run from a
// fault (the fault handler's explanation of a read of a retired copy) and
// from a fork (who forked).
void installRunHooks();

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_RUN_CONTEXT_HPP
