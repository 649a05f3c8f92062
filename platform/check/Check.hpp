// corvel-check's engine: runs one pipeline of loaded plugins again and again,
// each run in a child process forked from this one, and checks what each
// run left.
//
// The cases, numbered in this order (the number replays a case alone):
//   0        the pipeline once, clean, in the host's own schedule. It gives
//            the output, every consumer's values, and the host calls and
//            allocations the run makes (loading the plugins, with
//            Options::plugins), from when it is armed: the failure points.
//   1..S     if a stream has several consumers, every schedule of them
//            within the bound on switches (ScheduleWalk.hpp), clean, in the
//            walk's order.
//   then     each failure point in turn: one host call (a function and its
//            nth call) or one allocation fails. A C host function returns
//            Options::code and does nothing else; a C++ host method throws
//            (std::bad_alloc for ByteBlock, std::runtime_error for the
//            others); an allocation throws std::bad_alloc. With
//            Options::persistent, every later call of the function fails
//            too, as a host resource that broke would. In the host's
//            schedule, or, with Options::schedulesUnderFailures, in every
//            schedule of the walk (the points are then those that some
//            clean schedule reaches).
//
// Every run must end: within a bound of host calls (ten times the clean
// run's, and at least 10,000), within Options::timeLimit, without a crash.
// Then the checks (each failed one is a Finding):
//   - A failure is reported by the run protocol (corvel-run's exit 1), its
//     first line naming a node (or, while loading, the plugin); one of a C
//     host function gives the injected code unchanged. Or it is absorbed: the run succeeds and its
//     output and every consumer's values are the clean run's, whole.
//   - A consumer the report names read a beginning of the clean run's
//     values, in order; every other one that ran read all of them. Outside
//     the host's schedule, output is compared as lines in any order.
//   - Nothing outlives the run: no allocation made during it (operator new,
//     in the whole process: the host's nodes and iterators, the plugins'
//     states), no byte-block buffer, no file descriptor. A run whose report
//     says a destroy callback failed may leave what that callback was to
//     free: the host does not call it again.
//   - No plugin callback wrote an out-parameter while failing, and no byte
//     block was moved onto itself.
// A failing call whose result the interface lets a plugin ignore (the
// byte-block management and error-text functions) is asked only to end
// clean. CVPdestroyByteBlock never fails: a block whose destroy fails cannot
// be freed by anyone.
//
// Runs are made in children forked from this process, which has loaded the
// plugins, so that a crash is a finding, not the end of the check. A child
// first runs the pipeline once to warm up (first-use allocations of the C++
// runtime and the plugins), then its case, and reports through a pipe; a
// child of a clean schedule goes on with the schedules below it, up to
// kRunsPerChild runs, and leaves the rest to other children. A run under a
// failure has a child of its own, so that it starts where its replay does.
// Standard input is /dev/null; standard output and error are kept per run.
//
// Threads: one Checker runs on one thread; the runs are processes.
#ifndef CORVEL_CHECK_HPP
#define CORVEL_CHECK_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvelPluginInterface.h"
#include "Graph.hpp"
#include "ScheduleWalk.hpp"

namespace Corvel::Check {

inline constexpr std::size_t kAllocation = std::numeric_limits<std::size_t>::max();

// Whether the interface lets a plugin ignore the result of host function
// `function` (the byte-block management and error-text functions): its
// failure goes unnoticed by design, so a run in which it fails is asked only
// to end clean.
bool resultMayBeIgnored(std::string_view function);

// One injected failure.
struct FailurePoint {
  std::size_t function = kAllocation;  // into Testing::hostFunctionNames(), or kAllocation
  std::uint64_t nth = 0;               // 1-based, counted from the graph's making
  std::uint64_t inARow = 1;            // allocations: how many fail, from the nth on
  bool withMessage = false;            // host calls: a message is left pending too
  bool persistent = false;             // host calls: every later call fails too

  bool allocation() const { return function == kAllocation; }
  std::string_view functionName() const;
  // "CVPgetIteratorValue call 3", "allocation 17", "allocations 17 to 18".
  std::string describe() const;
};

struct Options {
  std::uint64_t window = Host::kDefaultWindow;  // in bytes, as corvel-run's --window
  bool hostCallFailures = true;                 // fail each host call in turn
  bool schedules = true;                        // walk the schedules
  std::uint64_t switches = 2;                   // the walk's bound; kEverySchedule
  bool schedulesUnderFailures = false;
  CVPError code = CVP_ERROR_INVALID_STATE;  // what a failing C host function returns
  // Fail each allocation in turn, and that many in a row from it; none
  // when empty.
  std::vector<std::uint64_t> allocationsInARow{1};
  // Plugins loaded anew in every run, after it is armed, so that their
  // registration is checked too; when empty, runs use the checker's
  // registry as it is.
  std::vector<std::string> plugins;
  bool messages = false;    // each host call also fails with a message (pending, or thrown)
  bool persistent = false;  // a failing host function fails from its nth call on
  std::chrono::milliseconds timeLimit{10'000};  // per run
  unsigned jobs = 1;                            // runs at a time
};

// One case: a failure point or none, in the host's schedule or one of the
// walk's.
struct Case {
  std::uint64_t number = 0;
  std::optional<FailurePoint> failure;
  bool scheduled = false;              // through the walk's chooser
  std::uint64_t schedule = 0;          // its number within its walk
  std::size_t point = 0;               // the failure point's index, while they run
  std::vector<std::uint32_t> choices;  // the walk's options for the first steps
  std::string describe() const;        // "case 17: CVPgetIteratorValue call 3 failing"
};

// What one consumer read.
struct SinkRecord {
  std::string node;
  std::uint64_t values = 0;
  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> trace;  // per value read through the interface (Testing::traceValues)
};

// What one run left, as its process reports it.
struct RunRecord {
  enum class End {
    Finished,   // the run returned
    CallLimit,  // it made more host calls than the bound
    Stuck,      // the scheduler found no consumer that may run
    TimeLimit,  // it ran past Options::timeLimit and was killed
    Signalled,  // a signal ended it (a crash, an abort)
    Exited,     // it ended the process itself
  };
  End end = End::Exited;
  int status = 0;                        // the signal, or the exit status
  std::string limitFunction;             // CallLimit: the call that went past it
  std::string runningNode;               // the sink running when it ended early, if known
  std::string report;                    // the run's failure, empty when it succeeded
  bool reportedByProtocol = true;        // the report is a RunError's, not another exception's
  std::string output;                    // standard output
  std::string errors;                    // standard error (the last 4 KiB)
  std::vector<SinkRecord> sinks;         // in the order their streams finished
  bool consumersTogether = false;        // a stream had several consumers
  std::vector<std::uint64_t> calls;      // per host function
  std::vector<std::uint16_t> callOrder;  // the clean run: every host call, in order
  std::uint64_t allocations = 0;         // counted from the graph's making
  bool reached = false;                  // the injected failure happened
  std::int64_t allocationsLeft = 0;
  std::int64_t blockBuffersLeft = 0;
  std::int64_t filesLeft = 0;
  std::uint64_t outParameterViolations = 0;
  std::uint64_t selfMoves = 0;
  std::vector<std::uint32_t> taken;   // the schedule's options, per step
  std::vector<std::uint32_t> widths;  // how many options each step had
  std::string hookFinding;            // Hooks::afterRun's
};

struct Finding {
  std::uint64_t number = 0;  // the case, for --replay
  std::string node;          // the node at fault, if one is known
  std::string where;         // the failure point, or the schedule
  std::string what;
};

struct Summary {
  std::uint64_t hostCallPoints = 0;
  std::uint64_t allocationPoints = 0;
  std::uint64_t schedules = 0;  // walked clean
  std::uint64_t runs = 0;       // every case run
  // Runs whose failure was reached and reported, or absorbed (those of
  // functions whose result may be ignored left out).
  std::uint64_t reported = 0;
  std::uint64_t absorbed = 0;
  std::vector<Finding> findings;
  std::chrono::duration<double> time{};
};

// For harnesses that check more than the engine does. Both run in the
// run's process.
struct Hooks {
  // Registers node types of the harness's in each run's own registry (with
  // Options::plugins), before the run is armed.
  std::function<void(Host::Registry&)> registerTypes;
  // Before the run is armed (after the warm-up); what it allocates is not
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

  // Runs case `number` alone in this process, its output on standard
  // output, after the runs in children that lead to it (the clean run, and
  // the schedules before it in its walk). Its findings; std::out_of_range
  // when there is no such case.
  std::vector<Finding> replay(std::uint64_t number);

 private:
  struct Slot;
  struct Numbered {
    Case c;
    RunRecord record;
  };

  // Runs `cases` in children, Options::jobs at a time, and every schedule
  // below each scheduled one; tells `done` of each as it ends.
  void runAll(std::vector<Case> cases, const std::function<void(const Case&, RunRecord&&)>& done);
  // After the clean run: every other case, numbered, from 1. `ranOne` is
  // told after each run, with the phase and the runs due in all (0 while
  // not known).
  using RanOne = std::function<void(const char* phase, std::uint64_t total)>;
  std::vector<Numbered> enumerate(const RanOne& ranOne, std::uint64_t& schedules,
                                  std::vector<FailurePoint>& points);
  // Runs a clean schedule's child may make, walking the schedules below it.
  static constexpr std::size_t kRunsPerChild = 256;
  void startChild(Slot& slot, std::size_t budget);
  [[noreturn]] void childMain(Slot& slot, int messages, std::size_t budget);
  bool readMessages(Slot& slot, const std::function<void(const Case&, RunRecord&&)>& done) const;
  void reap(Slot& slot, bool timedOut, const std::function<void(const Case&, RunRecord&&)>& done);
  void warmUp();
  RunRecord runHere(const Case& c);
  RunRecord runCase(const Case& c);
  // From the clean run, and the clean schedules' counts with
  // schedulesUnderFailures.
  std::vector<FailurePoint> failurePoints(
      const std::vector<std::vector<std::uint64_t>>& callsOfSchedules,
      const std::vector<std::uint64_t>& allocationsOfSchedules) const;
  std::vector<Finding> checkRun(const Case& c, const RunRecord& run) const;
  std::uint64_t callLimit() const;

  Host::Registry& registry_;
  Host::PipelineSpec pipeline_;
  Options options_;
  Hooks hooks_;
  std::optional<RunRecord> clean_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

// "case N: node "X": WHERE: WHAT".
std::string findingLine(const Finding& finding);
// The findings and the summary, for people: one line a finding, each
// followed by the command that replays it (`replayCommand` with the case
// number put for "{}"), then the summary.
std::string textReport(const Summary& summary, const std::string& replayCommand);
// The same, as one JSON object.
std::string jsonReport(const Summary& summary, const std::string& replayCommand);

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_HPP
