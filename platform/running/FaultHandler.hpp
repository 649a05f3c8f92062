// The report of a crash in a plugin callback: which node's callback was
// running and what happened, on standard error, in the words of the program
// the host runs in (corvel-run, corvel-check). Then the process ends by the
// signal, with its default action, so that a core dump stays possible.
//
// A SIGSEGV or SIGBUS whose address lies in the guard below the running
// stack (a fiber's, or the thread's own up to RLIMIT_STACK) is a stack
// overflow, reported with the stack's size and where it came from;
// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT otherwise are crashes, named
// by the signal. The handler runs on an alternate signal stack, so that it
// runs after an overflow too, and makes only async-signal-safe calls: every
// text it writes was built before.
//
// Threads: the activity is the calling thread's; the handler is the
// process's, and the alternate stack is the installing thread's.
#ifndef CORVEL_FAULT_HANDLER_HPP
#define CORVEL_FAULT_HANDLER_HPP

#include <string>
#include <string_view>

struct CVPNode_;

namespace Corvel::Host {

struct Consumer;

// What the calling thread runs, for the report of a crash in it; the first
// field set says who is named.
struct Activity {
  // A sink's run and the release of its inputs: the producer whose callback
  // runs for it (Consumer::callingProducer), or else the sink.
  const Consumer* consumer = nullptr;
  // A callback of this node, described as `step` ("create", "run").
  const CVPNode_* node = nullptr;
  const char* step = "";
  // Loading a plugin: "loading \"PATH\"".
  const std::string* loading = nullptr;
};

// std::terminate ends the process the same way: its handler names the
// running node and gives the exception's text, escaped, then aborts.
//
// Installs the handlers and, for the calling thread, the alternate signal
// stack, once in the life of the process; later calls do nothing. The
// reports give RLIMIT_STACK as it was then.
void installFaultHandler();

// Asked, for a SIGSEGV or SIGBUS that is not a stack overflow, what the
// faulting address was: text the report adds after the signal's, or null.
// Async-signal-safe; its text is static.
using FaultExplainer = const char* (*)(const void* address);
// Null, the default, explains nothing.
void explainFaults(FaultExplainer explainer) noexcept;

// Replaces the calling thread's activity (null: none); returns the one it
// replaces. `activity` outlives its time as the thread's.
const Activity* exchangeActivity(const Activity* activity) noexcept;

// While it lives, `activity` is the calling thread's.
class Doing {
 public:
  explicit Doing(const Activity& activity) : previous_(exchangeActivity(&activity)) {}
  ~Doing() { exchangeActivity(previous_); }
  Doing(const Doing&) = delete;
  Doing& operator=(const Doing&) = delete;

 private:
  const Activity* previous_;
};

// From now on a crash is reported by whoever already said why the process
// ends (the terminate handler); the fault handler only ends it.
void crashAlreadyReported() noexcept;

// Also hands each report the handlers write to `keeper`, from the handler,
// so that it must be async-signal-safe: the report's text after the
// program's name, without its newline (its first 4 KiB). The scanner's
// child keeps it as its record (PluginScanner.hpp). Null, the default,
// hands nothing on.
using ReportKeeper = void (*)(std::string_view report) noexcept;
void keepReports(ReportKeeper keeper) noexcept;

// A stack's size and where it came from, as the overflow report gives it:
// "8192 KiB, from ulimit -s", "16 KiB from ulimit -s, raised to 64 KiB",
// "1048576 KiB, as ulimit -s is unlimited".
std::string describeStackSize(std::size_t bytes);

}  // namespace Corvel::Host

#endif  // CORVEL_FAULT_HANDLER_HPP
