// corvel-check's engine: runs one pipeline of loaded plugins again and again,
// each run in a child process (ChildPool.hpp), and checks what each run left
// as it arrives (Verdicts.hpp). The parent keeps the clean run's record and
// the findings, never every run's.
//
// The cases (Cases.hpp):
//   - the pipeline once, clean, in the host's own schedule. It gives the
//     output, every consumer's values, and the host calls and allocations
//     the run makes (loading the plugins, with Options::plugins), from when
//     it is armed: the failure points.
//   - if a stream has several consumers, every schedule of them within the
//     bound on switches (ScheduleWalk.hpp), clean.
//   - each failure point in turn: one host call (a function and its nth
//     call) or one allocation fails. A C host function returns
//     Options::code and does nothing else; a C++ host method throws
//     (std::bad_alloc for ByteBlock, std::runtime_error for the others); an
//     allocation throws std::bad_alloc (operator new) or returns null
//     (malloc and the other C functions). With Options::persistent, every
//     later call of the function fails too, as a host resource that broke
//     would, and every later allocation, as memory that ran out would. In
//     the host's schedule, or, with Options::schedulesUnderFailures, in
//     every schedule of the walk (the points are then those that some clean
//     schedule reaches).
// Every run must end within a bound of host calls (ten times the clean
// run's, and at least 10,000) and within Options::timeLimit. The host
// functions that cannot fail on valid arguments (resultMayBeIgnored: a
// byte block's construct, move and destroy, the error-text functions) are
// never failed.
//
// Before the clean run, the pipeline runs twice to warm up, in a process of
// its own: what the first run leaves beyond the second is what the C++
// runtime and the plugins keep for a process's life, which a process's
// first run may leave. Each child then runs its case as the process's
// first use; a child of a clean schedule goes on with the schedules below
// it. A thread still running after a run (the plugins unloaded) is its
// finding, whenever it was started. A run under a failure has a
// child of its own, so that it starts where its replay does. Standard input
// is /dev/null; standard output and error are kept per run.
//
// Threads: one Checker runs on one thread; the runs are processes, and a
// run under a failure may run its streams on Options::threads workers.
#ifndef CORVEL_CHECK_ENGINE_HPP
#define CORVEL_CHECK_ENGINE_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Cases.hpp"
#include "ChildPool.hpp"
#include "CorvelPluginInterface.h"
#include "Graph.hpp"
#include "Reports.hpp"
#include "RunRecord.hpp"
#include "ScheduleWalk.hpp"
#include "Verdicts.hpp"

namespace Corvel::Check {

struct RunContext;

// How many calls at one call site fail first, one in each run, when not
// every call does: the first, which meets the state before the loop it may
// be in, and the two after it, which meet the state the loop leaves. Then
// the calls there at each power of two (4, 8, 16, ...) and the last in the
// clean run, so that a fault reached only later in a loop is reached, at a
// cost that grows as the logarithm of the calls.
inline constexpr std::uint64_t kCallsPerSite = 3;

struct Options {
  // In bytes, as corvel-run's --window; none: corvel-run's default.
  std::optional<std::uint64_t> window;
  bool hostCallFailures = true;  // fail each host call in turn
  bool schedules = true;         // walk the schedules
  std::uint64_t switches = 2;    // the walk's bound; kEverySchedule
  bool schedulesUnderFailures = false;
  // What a failing C host function returns; without one, kVariedCodes in
  // turn at each call site, from a start of the site's own, two of them at
  // least for each site (a site of one call is tried with two).
  std::optional<CVPError> code;
  // Fail each allocation in turn, and that many in a row from it
  // (kEveryLaterAllocation: every one from it on); none when empty.
  std::vector<std::uint64_t> allocationsInARow{1};
  // Plugins loaded anew in every run, after it is armed, so that their
  // registration is checked too; when empty, runs use the checker's
  // registry as it is.
  std::vector<std::string> plugins;
  bool messages = false;  // each host call also fails with a message (pending, or thrown)
  // A failing host function fails from its nth call on, and a failing
  // allocation from the nth on (whatever allocationsInARow says, once it is
  // not empty).
  bool persistent = false;
  // Per run; zero or less means no limit.
  std::chrono::milliseconds timeLimit{10'000};
  // Every call of every host function and every allocation fails in turn;
  // without, at each call site (the call path in the caller, in the node
  // whose callback runs) of each host function, and of the allocation
  // functions, the first kCallsPerSite calls, those at each power of two
  // and the last.
  bool everyCall = false;
  unsigned jobs = 1;  // runs at a time
  // The worker threads that run the streams of a run under a failure (as
  // corvel-run --threads); the clean run and the schedules run one stream
  // at a time, so that the clean run's record and every schedule are one.
  unsigned threads = 1;
  // A sanitizer build's child runs the leak check after each run (its cost
  // grows with the heap, run after run).
  bool leakCheckEachRun = true;
  // Whether standard output is compared with the clean run's; without, only
  // the consumers' values are (for plugins that write times or addresses).
  bool compareOutput = true;
  // A replay's run is traced into this file (Trace.hpp); none when empty.
  std::string trace;
};

// For harnesses that check more than the engine does. All run in the run's
// process.
struct Hooks {
  // Registers node types of the harness's in each run's own registry (with
  // Options::plugins), before the run is armed.
  std::function<void(Host::Registry&)> registerTypes;
  // Before the run is armed; what it allocates is not
  // counted.
  std::function<void()> beforeRun;
  // At every step the walk's chooser is asked for, with the running graph.
  std::function<void(Host::Graph&)> atStep;
  // Once the graph is gone: the text of a failed check, or "".
  std::function<std::string(const Case&, const RunRecord&)> afterRun;
};

struct Progress {
  std::uint64_t runs = 0;
  std::uint64_t total = 0;  // 0 while not known
  std::uint64_t findings = 0;
  const char* phase = "";
  // Once the first schedule has run: the estimate of the walk's schedules
  // (estimateSchedules) and of the time they take at Options::jobs runs at
  // a time, from the clean run's; 0 before.
  double estimatedSchedules = 0;
  double estimatedSeconds = 0;
};

class Checker {
 public:
  // `registry` has the plugins loaded and outlives the checker; the
  // pipeline is checked against it (UsageError) before anything runs.
  Checker(Host::Registry& registry, Host::PipelineSpec pipeline, Options options, Hooks hooks = {});
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Runs every case; `progress`, if set, is told after each run.
  Summary run(const std::function<void(const Progress&)>& progress = {});

  // Runs case `target` alone, as the check runs it: the clean run in a
  // child, then the case in a child of its own under the time limit, so
  // that whatever the case does (a crash, an exit, a stop, a hang) it gives
  // the check's verdict. The case's standard output is then written to
  // standard output, what it wrote on standard error (its head and its
  // tail) to standard error. Its findings, which are those the check finds
  // for it; the clean run's, when the clean run has findings (the check
  // then runs nothing else).
  std::vector<Finding> replay(const Case& target);
  // The same, with the case run in this process (so that a debugger can
  // follow it), its standard output captured as a child's is and then
  // written to standard output; a run that ends the process ends it.
  std::vector<Finding> replayInProcess(const Case& target);

 private:
  void processStarts();
  void warmUpRun(SharedPage& shared, RunRecord& left, unsigned threads) const;
  RunRecord warmUps(SharedPage& shared) const;
  void measureFirstUse();
  void allowFirstUse(RunRecord& record) const;
  void runCase(const Case& c, RunContext& context);
  RunRecord runInChild(const Case& c, int output, SharedPage& shared);
  void compareWithClean(RunRecord& record, std::string written, const RunContext& context) const;
  void checkLeaksAfter(RunRecord& record) const;
  std::vector<Case> casesBelow(const Case& c, const RunRecord& record) const;
  // The failure points of the clean run's calls and allocations, in the
  // clean run's process (which alone has them all, in order, with their
  // call sites); and, with schedulesUnderFailures, those of the calls and
  // allocations past the clean run's that the clean schedules made.
  std::vector<FailurePoint> cleanFailurePoints(const RunRecord& clean) const;
  void addScheduleFailurePoints(std::vector<FailurePoint>& points,
                                const std::vector<std::vector<std::uint64_t>>& callsOfSchedules,
                                std::uint64_t allocationsOfSchedules) const;
  // In a run's process: the clean run whole, from cleanData_, once.
  void loadCleanRun();
  // In a run's process, before its record goes to the checker: what only
  // this process can compare (each consumer's values against the clean
  // run's), compared, and what grows with the input left out, so that the
  // checker's memory does not; the clean run's own, whole, into cleanData_.
  void shrinkForChecker(RunRecord& record);
  std::uint64_t callLimit() const;
  unsigned threadsFor(const Case& c) const;
  CheckContext checkContext() const;
  bool cleanRunFailed() const;

  Host::Registry& registry_;
  Host::PipelineSpec pipeline_;
  Options options_;
  Hooks hooks_;
  std::optional<RunRecord> clean_;
  std::unique_ptr<ChildPool> pool_;
  // A replayed case's child goes on with no case below it; its run is the
  // one Options::trace traces.
  bool replaying_ = false;
  // What a process's first run may leave (the counts of what was left):
  // the warm-up's measure; empty when the warm-up did not end.
  std::optional<RunRecord> firstUse_;
  bool firstRunHere_ = false;       // in a run's process, before its first run
  std::int64_t threadsBefore_ = 0;  // the threads of a run's process before its run
  // What the warm-up changed in its process (descriptors, limits, signals'
  // dispositions), by the node that changed it: from the warm-up's record.
  std::vector<SideEffect> warmUpEffects_;
  // The clean run's record whole, serialized, in a memory file that the
  // checker never maps: its own clean_ leaves out what grows with the
  // input, which a run's process takes from here (cleanWhole_).
  int cleanData_ = -1;
  bool cleanWhole_ = false;
};

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_ENGINE_HPP
