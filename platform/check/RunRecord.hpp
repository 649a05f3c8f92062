// What one run left, as its process reports it to the checker, and the wire
// format that carries it: every field is listed once (forEachField), and
// writing and reading both walk that list.
#ifndef CORVEL_CHECK_RUN_RECORD_HPP
#define CORVEL_CHECK_RUN_RECORD_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Cases.hpp"
#include "CorvelPluginInterface.h"
#include "GlobalData.hpp"
#include "StepFailure.hpp"

namespace Corvel::Check {

// What one consumer read.
struct SinkRecord {
  std::string node;
  std::uint64_t values = 0;
  std::uint64_t bytes = 0;
  // Per value read through the interface, CheckControl::kTracedPerValue numbers
  // (CheckControl::traceValues).
  std::vector<std::uint64_t> trace;
  std::vector<std::string> producers;  // the node feeding each of its inputs
  bool hostSink = false;               // one of the host's own node types
  bool failed = false;  // its run failed, even when the host had no memory to say how
  // Set by the run's own process, which compared `trace` with the clean
  // run's and then left it out (TraceComparison, Verdicts.hpp).
  bool traceCompared = false;
  bool traceSame = false;
  bool traceBeginning = false;
  std::string traceProducer{};
};

// A run's output against the clean run's, as the run's own process compares
// it (the clean run's output is in it from before the fork), so that the
// output itself never travels.
struct OutputComparison {
  std::uint64_t bytes = 0;   // its size
  bool same = false;         // byte for byte
  bool beginning = false;    // a beginning of the clean run's
  bool sameLines = false;    // the same lines, in any order
  bool linesWithin = false;  // lines that are all among the clean run's
  // The node whose callback was running when the first byte the clean run
  // does not have was written (at the first byte that differs, or past the
  // clean run's end), and the same for the first line the clean run does
  // not have, in any order; "" when no node's callback was, or when there
  // is no such byte or line.
  std::string firstOtherByteBy;
  std::string firstOtherLineBy;
  // Where the bytes first differ (the shorter one's size when one is a
  // beginning of the other), and what each holds from there on, at most
  // kExcerpt bytes: the clean run's and this run's.
  std::uint64_t firstDifference = 0;
  std::string cleanExcerpt;
  std::string excerpt;
  static constexpr std::size_t kExcerpt = 32;
};

// Allocations one node's callbacks made that outlived the run.
struct NodeCount {
  std::string node;
  std::int64_t count = 0;
};

// What the host saw a plugin do against the protocol (CheckControl::
// listenForBreaches), once per node, host function and deed in a run.
struct ProtocolBreach {
  std::string node;      // at fault: the one named, or whose callback was running; "" if none
  std::string function;  // the host function it happened in
  std::string what;      // "read a value where its producer reported the end"
  std::uint64_t times = 0;
  friend bool operator==(const ProtocolBreach&, const ProtocolBreach&) = default;
};

// What a run changed in its process that outlasts it (ProcessState.hpp),
// put down to the node whose callback made the change ("" if none).
struct SideEffect {
  std::string node;
  std::string what;  // "lowered the soft limit RLIMIT_NOFILE from 1024 to 8"
};

struct RunRecord {
  enum class End : std::uint8_t {
    Finished,   // the run returned
    CallLimit,  // it made more host calls than the bound
    Stuck,      // the scheduler found no consumer that may run
    TimeLimit,  // it ran past Options::timeLimit and was killed
    Signalled,  // a signal ended it (a crash, an abort)
    Exited,     // it ended the process itself
  };
  // How the run's failure reached the checker.
  enum class Report : std::uint8_t {
    None,       // the run succeeded
    Protocol,   // a RunError: failed steps, each one in `failures`
    Load,       // a LoadError: a plugin did not load
    Exception,  // another exception came out of the run
  };
  End end = End::Exited;
  int status = 0;             // the signal, or the exit status
  std::string limitFunction;  // CallLimit: the call that went past it
  std::string runningNode;    // the node whose callback ran when it ended early, if known
  // Then, the consumer whose read led to that callback, when it is not that
  // node's own: a producer's callback under its consumer's read.
  std::string readFor;
  std::string unloadingPlugin;  // the plugin whose unload callback ran then, quoted, if one
  Report reportKind = Report::None;
  std::vector<Host::StepFailure> failures;       // Protocol: every failed step, in order
  std::optional<CVPError> loadCode;              // Load: the code the plugin returned, if it did
  bool exceptionOutOfMemory = false;             // Exception: it was std::bad_alloc
  std::string report;                            // the run's failure as the host reports it, or ""
  std::string output;                            // standard output: the clean run's only
  OutputComparison outputAgainstClean;           // the others'
  std::string errors;                            // standard error: its head and its tail
  std::vector<SinkRecord> sinks;                 // in the order their streams finished
  std::vector<SinkRecord> transforms;            // what each transform read on its inputs
  bool consumersTogether = false;                // a stream had several consumers
  std::vector<std::uint64_t> calls;              // per host function
  std::vector<std::uint16_t> callOrder;          // the clean run: every host call, in order
  std::vector<std::uint64_t> callSites;          // the clean run: where each was made from
  std::vector<std::uint64_t> allocationSites;    // the clean run: where each allocation was
  std::vector<std::uint32_t> callStreams;        // the clean run: each call's stream (0: none)
  std::vector<std::uint32_t> allocationStreams;  // the clean run: each allocation's stream
  // The clean run: the failure points of its own calls and allocations,
  // made in its process, where callOrder and the sites are left out.
  std::vector<FailurePoint> cleanFailurePoints;
  std::uint32_t streams = 0;      // streams that started
  bool threaded = false;          // its streams ran on worker threads
  std::uint64_t allocations = 0;  // counted from the graph's making
  bool reached = false;           // the injected failure happened
  // The node whose callback made the call (or the allocation) that failed;
  // "" when none was running or none failed.
  std::string failedCallBy;
  std::int64_t allocationsLeft = 0;
  std::vector<NodeCount> allocationsLeftByNode;  // those made in a node's callback, by node
  std::int64_t blockBuffersLeft = 0;
  std::vector<NodeCount> blockBuffersLeftByNode;  // those taken in a node's callback, by node
  std::int64_t filesLeft = 0;
  std::int64_t threadsLeft = 0;          // threads still running after it, the plugins unloaded
  std::vector<ProtocolBreach> breaches;  // in the order first seen
  // A read through a consumer's copy of a value after its next call on the
  // iterator ended the run (CheckControl::enforceProtocol).
  bool staleValueRead = false;
  // Writes to a plugin's own global data while it ran, by node
  // (GlobalData.hpp), in the order first seen.
  std::vector<GlobalWrite> globalWrites;
  std::vector<std::uint32_t> taken;   // the schedule's options, per step
  std::vector<std::uint32_t> widths;  // how many options each step had
  std::string hookFinding;            // Hooks::afterRun's
  bool sanitizerLeaks = false;        // a sanitizer build's leak check found some after it
  // Exited: the sanitizer ended the process for a fault it found, with the
  // summary of its report (SharedPage).
  bool sanitizerEnded = false;
  std::string sanitizerSummary;
  // What the warm-up changed in its process (told by the warm-up's record):
  // a run after it in a process starts in the changed one.
  std::vector<SideEffect> warmUpEffects;
  bool processesOutlived = false;  // a process it started was still there after it
  // Signalled: the signal ended the process the run's process was forked
  // under, which the run then killed (its parent).
  bool parentKilled = false;
  std::string forkedUnder;  // the node running when it forked, if known

  bool failed() const { return reportKind != Report::None; }
};

// The record's bytes, and back; deserialize throws std::runtime_error for
// bytes cut short.
std::string serialize(const RunRecord& record);
RunRecord deserialize(std::string_view bytes);

// The same for lists of numbers, as cases travel (Cases.hpp).
class Writer {
 public:
  void number(std::uint64_t value);
  void text(std::string_view value);
  template <class T>
  void numbers(const std::vector<T>& values) {
    number(values.size());
    for (const T value : values) number(static_cast<std::uint64_t>(value));
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t number();
  std::string text();
  template <class T>
  std::vector<T> numbers() {
    const std::uint64_t count = number();
    if (count > bytes_.size() / 8) cutShort();
    std::vector<T> values(count);
    for (T& value : values) value = static_cast<T>(number());
    return values;
  }

 private:
  [[noreturn]] static void cutShort();
  std::string_view bytes_;
};

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_RUN_RECORD_HPP
