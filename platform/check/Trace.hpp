// A trace of one run (corvel-check --trace FILE, on a replay): every plugin
// callback and every host call of the run, as the Chrome trace event
// format's JSON that Perfetto and chrome://tracing open.
//
// One process per stream ("stream N"; 0 for the host's work between
// streams), one track per consumer in it (the sink whose turn it is; the
// host's track for what runs outside every consumer's turn). A callback is
// a slice ("B" and "E"), named by the callback ("run", "isEnd", ...), with
// its node, consumer and, at its end, its code; a host call is an instant
// event named by the function, with the node whose callback made it; an
// injected failure is an instant event named "injected failure"; a host
// call the host failed for a reason of its own is followed by one named
// "FUNCTION failed", with the code and the message.
//
// The file is mapped and kept valid JSON after every event, so that it
// holds what the run did up to its end however the process ends: a crash,
// exit, _exit, a kill at the time limit (the file may then end in blanks).
// After kMostTraceEvents events the trace notes that it stopped.
//
// Threads: the hooks may be called from the worker threads of a run whose
// streams run at once; they take one lock. Starting and finishing are for
// the thread that runs the run, outside it.
#ifndef CORVEL_CHECK_TRACE_HPP
#define CORVEL_CHECK_TRACE_HPP

#include <cstdint>
#include <string>
#include <string_view>

#include "CorvelPluginInterface.h"

struct CVPNode_;

namespace Corvel::Check {

inline constexpr std::uint64_t kMostTraceEvents = 3'000'000;

// Creates (or empties) the trace file at `path` as a trace of no event, to
// find out before any run that it can be written. Throws std::system_error
// naming the file.
void checkTraceFile(const std::string& path);

// Cuts the blanks off the end of the trace file at `path`, that a process
// which ended during its traced run left; nothing when there is none.
void trimTraceFile(const std::string& path);

// While it lives, the run of this process is traced into `path`; the hooks
// below write to it. Throws std::system_error naming the file when it
// cannot be written. One at a time.
class TracedRun {
 public:
  explicit TracedRun(const std::string& path);
  ~TracedRun();
  TracedRun(const TracedRun&) = delete;
  TracedRun& operator=(const TracedRun&) = delete;
};

// The hooks: Registry::callbackTracer, CheckControl::traceHostCalls, and
// the run observer's hand-over of the turn between consumers. Each does
// nothing while no run is traced.
void traceCallback(const CVPNode_* node, const char* callback, bool starts, const CVPError* result);
void traceHostCall(std::string_view function, std::uint64_t nth, CVPError injected);
void traceHostFailure(CVPError code, std::string_view message);
void traceTurnTaken(const CVPNode_* sink);

// Whether a run is traced now.
bool tracing();

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_TRACE_HPP
