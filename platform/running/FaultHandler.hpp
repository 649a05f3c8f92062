// The report of a crash in a plugin callback: which node's callback was
// running and what happened, on standard error, in the words of the program
// the host runs in (corvel-run, corvel-check). Then the process ends by the
// signal, with its default action, so that a core dump stays possible.
//
// A SIGSEGV or SIGBUS whose address lies in the guard below the running
// stack (a fiber's, a started thread's, or the main thread's own up to
// RLIMIT_STACK) is a stack overflow, reported with the stack's size and
// where it came from; SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT otherwise
// are crashes, named by the signal (one that was sent, as by raise(), says
// so, and ends the process all the same). The handler runs on an alternate
// signal stack, so that it runs after an overflow too, and makes only
// async-signal-safe calls: every text it writes was built before. Before
// its report it writes out what standard output holds (StandardOutput.hpp)
// and the failures kept for it (keepFailureForCrash), so that an earlier
// failure is not hidden by the crash.
//
// When RLIMIT_STACK is unlimited, the main thread's stack is bounded as a
// fiber's is (kMostStackBytes, with a guard of kStackGuardBytes below it),
// so that a runaway recursion there is reported rather than left to grow
// until the kernel's out-of-memory killer ends the process.
//
// Threads: the activity is the calling thread's; the handler is the
// process's, and the alternate stack is the installing thread's, that of
// each worker (WorkerThread) and that of each thread started by plugin code
// through startThread(). The first thread that crashes reports; one that
// crashes meanwhile waits in its handler for the process to end.
#ifndef CORVEL_FAULT_HANDLER_HPP
#define CORVEL_FAULT_HANDLER_HPP

#include <pthread.h>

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
  // A thread that plugin code started: who started it, in words that a
  // report goes on from ("node \"T\" (T): run started a thread that").
  const std::string* thread = nullptr;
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

// The node the calling thread's activity names, as a crash's report names
// it: the producer whose callback runs for a consumer, else that
// consumer's sink, or the node whose callback runs; null for none (no
// activity, or a plugin's load). Async-signal-safe.
const CVPNode_* activeNode() noexcept;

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

// From now on a call of exit() made while the calling thread's activity
// names someone (plugin code runs: a callback, a load, a thread that plugin
// code started) ends the run as a failure: what standard output holds and
// the kept failures are written out, the report names who called it
// ("node \"E\" (Exiter): run ended the program: it called exit(0)"), and
// the process ends with status 1, before the exit handlers registered
// before this call run (static destructors among them: call it again once
// the plugins are loaded, so that theirs do not run in the middle of a
// run either). _exit(), _Exit() and quick_exit() end the process unseen.
// Call after installFaultHandler().
void failExitsFromPlugins();

// Keeps `text` (lines of a failure that the run will report once it ends)
// for a crash or an exit that ends the process first: their reports give
// every kept failure, in order, each line as HostProgram's report() gives
// it, before their own. Not async-signal-safe; one thread at a time.
// Throws std::bad_alloc.
void keepFailureForCrash(std::string_view text);
// The kept failures were reported, or are of no more use: forgets them.
void forgetKeptFailures() noexcept;

// While it lives, the signal state that plugin code may change and that
// the host relies on is kept: when it ends, the dispositions of the
// signals the host handles or leaves to their default (the crash signals,
// SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD), the calling thread's
// signal mask and its alternate signal stack are put back as they were
// when it began. For loading a plugin in process.
class SignalStateKept {
 public:
  SignalStateKept();
  ~SignalStateKept();
  SignalStateKept(const SignalStateKept&) = delete;
  SignalStateKept& operator=(const SignalStateKept&) = delete;

 private:
  struct Saved;
  Saved* saved_;
};

// pthread_create, as the program's interposed definition forwards it: a
// thread that plugin code starts (the calling thread's activity names
// someone) runs `start` with an alternate signal stack of its own and an
// activity that names who started it, so that a crash or a stack overflow
// in it is reported; `create` (the real pthread_create) makes the thread.
// Any other thread is made by `create` as asked.
using ThreadCreate = int (*)(pthread_t* thread, const pthread_attr_t* attributes,
                             void* (*start)(void*), void* argument);
int startThread(ThreadCreate create, pthread_t* thread, const pthread_attr_t* attributes,
                void* (*start)(void*), void* argument);

// While it lives, the calling thread, one the host started to run streams
// on (Graph.hpp), has an alternate signal stack of its own and its stack's
// bounds known, so that a crash or a stack overflow on it is reported as on
// the main thread: "its stack overflowed (8192 KiB, from ulimit -s)" for a
// thread whose stack has fiberStackBytes().
class WorkerThread {
 public:
  WorkerThread() noexcept;
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

 private:
  void* state_ = nullptr;
};

// Also hands each report the handlers write to `keeper`, from the handler,
// so that it must be async-signal-safe: the report's text after the
// program's name, without its newline (its first 4 KiB). The scanner's
// child keeps it as its record (PluginScanner.hpp); in such a process,
// exit() ends it as it asks (failExitsFromPlugins's handler leaves it
// alone), for its exit status to tell. Null, the default, hands nothing
// on.
using ReportKeeper = void (*)(std::string_view report) noexcept;
void keepReports(ReportKeeper keeper) noexcept;

// A stack's size and where it came from, as the overflow report gives it:
// "8192 KiB, from ulimit -s", "16 KiB from ulimit -s, raised to 64 KiB, the
// least the host runs with: raise ulimit -s to at least 64 KiB",
// "1048576 KiB, as ulimit -s is unlimited".
std::string describeStackSize(std::size_t bytes);

}  // namespace Corvel::Host

#endif  // CORVEL_FAULT_HANDLER_HPP
