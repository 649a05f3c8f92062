#include "FaultHandler.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <string_view>

#include "Consumer.hpp"
#include "Fiber.hpp"
#include "HostObjects.hpp"
#include "Quote.hpp"
#include "ScopeExit.hpp"
#include "StandardOutput.hpp"

namespace Corvel::Host {
namespace {

thread_local const Activity* currentActivity = nullptr;

// Set by crashAlreadyReported.
volatile std::sig_atomic_t reportedElsewhere = 0;

std::atomic<FaultExplainer> faultExplainer = nullptr;

// The signals handled, with what each means to a user.
struct CrashSignal {
  int number;
  const char* name;
  const char* meaning;  // for the kernel's signal, or abort()'s
};
constexpr CrashSignal kCrashSignals[] = {
    {SIGSEGV, "SIGSEGV", " (invalid memory access)"},
    {SIGBUS, "SIGBUS", " (bus error)"},
    {SIGILL, "SIGILL", " (illegal instruction)"},
    {SIGFPE, "SIGFPE", " (arithmetic error)"},
    {SIGABRT, "SIGABRT", " (aborted)"},
};

// The alternate signal stack of each thread the handler runs on.
constexpr std::size_t kAlternateStackBytes = std::size_t{64} << 10;

// Built at installation, read by the handler.
struct Installed {
  std::string program;  // "corvel-run"
  // The installing thread's own stack: its lowest byte as RLIMIT_STACK
  // allows it (or as the guard below an unlimited one does), and the report
  // of an overflow of it. Null when unknown.
  const char* threadStackLowest = nullptr;
  std::string threadStackSize;
  std::string fiberStackSize;
};
const Installed* installed = nullptr;

std::atomic<ReportKeeper> reportKeeper = nullptr;

// The report being written, for the keeper: from beginKept() to endKept().
struct KeptReport {
  char text[4096];
  std::size_t size = 0;
  bool on = false;
};
KeptReport keptReport;

// Writes all of `text` to standard error, as far as it goes, and keeps it
// for the keeper.
void say(std::string_view text) {
  if (keptReport.on) {
    const std::size_t size = std::min(text.size(), sizeof keptReport.text - keptReport.size);
    std::memcpy(keptReport.text + keptReport.size, text.data(), size);
    keptReport.size += size;
  }
  while (!text.empty()) {
    const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// What is said from here to endKept() is the report the keeper gets.
void beginKept() {
  keptReport.size = 0;
  keptReport.on = reportKeeper.load() != nullptr;
}

void endKept() {
  const ReportKeeper keeper = reportKeeper.load();
  if (!keptReport.on || keeper == nullptr) return;
  keptReport.on = false;
  std::string_view report(keptReport.text, keptReport.size);
  while (report.ends_with('\n')) report.remove_suffix(1);
  keeper(report);
}

// `number` in decimal, through say().
void sayNumber(long long number) {
  char digits[24];
  char* at = std::end(digits);
  const bool negative = number < 0;
  unsigned long long rest = negative ? 0ULL - static_cast<unsigned long long>(number)
                                     : static_cast<unsigned long long>(number);
  do {
    *--at = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (negative) *--at = '-';
  say(std::string_view(at, static_cast<std::size_t>(std::end(digits) - at)));
}

template <class Say>
void sayNode(const CVPNode_* node, Say& say) {
  say(node != nullptr && !node->described.empty() ? std::string_view(node->described)
                                                  : std::string_view("a node"));
}

// "WHO" for the thread's activity, through `say`, with the step it is in
// ("" for none, or when WHO says it); false when nothing names anyone.
template <class Say>
bool sayWho(const Activity* activity, const char*& step, Say& say) {
  step = "";
  if (activity == nullptr) return false;
  if (const Consumer* consumer = activity->consumer) {
    if (const CVPNode_* producer = consumer->callingProducer) {
      // The node whose read called it: for a transform, the one it runs
      // for; else the innermost transform that runs, or the sink.
      const CVPNode_* caller = producer->reads != nullptr              ? producer->reads->calledFor
                               : consumer->callingTransform != nullptr ? consumer->callingTransform
                                                                       : consumer->sink;
      if (caller == nullptr) caller = consumer->sink;
      sayNode(producer, say);
      say(": reading its output for ");
      sayNode(caller, say);
      if (caller != consumer->sink) {
        say(" on a read of ");
        sayNode(consumer->sink, say);
      }
    } else {
      sayNode(consumer->sink, say);
      step = "run";
    }
    return true;
  }
  if (activity->node != nullptr) {
    sayNode(activity->node, say);
    step = activity->step;
    return true;
  }
  if (activity->loading != nullptr) {
    say(*activity->loading);
    return true;
  }
  if (activity->thread != nullptr) {
    say(*activity->thread);
    return true;
  }
  return false;
}

// "PROGRAM: " and who the calling thread's activity names, on standard
// error; returns the step that activity is in ("" for none), or null when
// it names nobody. What is said after "PROGRAM: " is kept for the keeper,
// until endKept().
const char* sayProgramAndWho() {
  say(installed->program);
  say(": ");
  beginKept();
  const char* step = "";
  return sayWho(currentActivity, step, say) ? step : nullptr;
}

// After sayProgramAndWho(): ": STEP " or " ", what a report of how the
// step ended goes on from ("crashed: ...", "ended the program: ...").
void sayStep(const char* step) {
  if (step == nullptr) return;
  if (*step != '\0') {
    say(": ");
    say(step);
  }
  say(" ");
}

// A thread that plugin code started (startThread): who started it, its
// alternate signal stack and its stack, while it runs.
struct StartedThread {
  void* (*start)(void*) = nullptr;
  void* argument = nullptr;
  std::string who;  // Activity::thread
  Activity activity{};
  // Set on the thread itself, as it starts.
  void* alternate = nullptr;
  const char* lowest = nullptr;  // its stack's lowest usable byte; null when unknown
  std::size_t guard = 0;         // the guard below it, at least a page
  std::string size;              // its size, for the report of an overflow
};

thread_local const StartedThread* runningThread = nullptr;

// Whether `address` lies in the guard of the running stack; `size` is then
// the report of its size.
bool isOverflow(const void* address, const std::string*& size) {
  const auto* at = static_cast<const char*>(address);
  if (const Fiber* fiber = Fiber::running()) {
    size = &installed->fiberStackSize;
    return fiber->stack().guardHolds(address);
  }
  if (const StartedThread* thread = runningThread) {
    size = &thread->size;
    return thread->lowest != nullptr && at < thread->lowest && at >= thread->lowest - thread->guard;
  }
  const char* lowest = installed->threadStackLowest;
  size = &installed->threadStackSize;
  return lowest != nullptr && at < lowest + kLeastStackBytes / 4 && at >= lowest - kStackGuardBytes;
}

// The failures kept for a crash's report (keepFailureForCrash): a list that
// one thread appends to and that the handler walks, each entry published
// whole before it is linked.
struct KeptFailure {
  std::string lines;  // "PROGRAM: LINE\n" for each of its lines
  std::atomic<KeptFailure*> next{nullptr};
};
std::atomic<KeptFailure*> keptFailures{nullptr};
KeptFailure* lastKept = nullptr;  // the keeping thread's

void sayKeptFailures() {
  for (const KeptFailure* kept = keptFailures.load(std::memory_order_acquire); kept != nullptr;
       kept = kept->next.load(std::memory_order_acquire)) {
    say(kept->lines);
  }
}

// What a signal that was sent rather than caused says after its name.
void saySender(const siginfo_t& info) {
  if (info.si_pid == getpid()) {
    say(", raised by the program itself, not a fault");
    return;
  }
  say(", sent by process ");
  sayNumber(info.si_pid);
  say(", not a fault");
}

void onCrash(int signal, siginfo_t* info, void* /*context*/) {
  StandardOutput::writeOutOnCrash();  // what was written comes before the report
  if (reportedElsewhere == 0 && installed != nullptr) {
    const int saved = errno;
    sayKeptFailures();  // the run's, not the report's: never the keeper's
    // Sent by kill(), raise() or sigqueue(), not by the kernel for a fault.
    const bool sent = info->si_code <= 0;
    const std::string* size = nullptr;
    if ((signal == SIGSEGV || signal == SIGBUS) && !sent && isOverflow(info->si_addr, size)) {
      const char* step = sayProgramAndWho();
      say(step == nullptr ? "the stack overflowed ("
          : *step != '\0' ? ": its stack overflowed ("
                          : " overflowed the stack (");
      say(*size);
      say(")\n");
    } else {
      sayStep(sayProgramAndWho());
      say("crashed: ");
      for (const CrashSignal& known : kCrashSignals) {
        if (known.number != signal) continue;
        say(known.name);
        if (sent && signal != SIGABRT) {  // abort() raises its signal: that is its meaning
          saySender(*info);
        } else {
          say(known.meaning);
        }
      }
      const FaultExplainer explainer = faultExplainer.load();
      if ((signal == SIGSEGV || signal == SIGBUS) && !sent && explainer != nullptr) {
        if (const char* explained = explainer(info->si_addr)) say(explained);
      }
      say("\n");
    }
    endKept();
    errno = saved;
  }
  // The default action ends the process: at once for a signal sent (abort's
  // included), and for a fault when the access is made again. A signal sent
  // is sent again, to the thread, and stays pending, as the handler blocks
  // it, until this returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (info->si_code <= 0) raise(signal);
}

// std::terminate's handler: says why the process ends, for the running
// node, with the exception's text escaped, then aborts (the fault handler
// says no more).
[[noreturn]] void onTerminate() noexcept {
  StandardOutput::writeOutOnCrash();
  std::string text;
  try {
    if (const std::exception_ptr pending = std::current_exception()) {
      try {
        std::rethrow_exception(pending);
      } catch (const std::exception& error) {
        text = "with the exception: " + printable(error.what());
      } catch (...) {
        text = "with an exception that is not a std::exception";
      }
    } else {
      text = "with no exception";
    }
  } catch (...) {  // out of memory for the text
    text = "with an exception";
  }
  if (installed != nullptr) {
    sayKeptFailures();
    const char* step = sayProgramAndWho();
    sayStep(step);
    if (step != nullptr) say("ended the program: ");
    say("std::terminate was called, ");
    say(text);
    say("\n");
    endKept();
  }
  crashAlreadyReported();
  std::abort();
}

// The calling thread's stack: its lowest usable byte and its size; false
// when unknown.
bool ownStack(const char*& lowest, std::size_t& bytes) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return false;
  void* start = nullptr;
  const bool known = pthread_attr_getstack(&attributes, &start, &bytes) == 0;
  pthread_attr_destroy(&attributes);
  lowest = static_cast<const char*>(start);
  return known;
}

// With RLIMIT_STACK unlimited, the main thread's stack could grow until
// memory runs out, and the kernel's out-of-memory killer would end the
// process with no report. An unmapped guard of kStackGuardBytes whose top
// lies kMostStackBytes below the stack's top bounds it as a fiber's stack
// is bounded: the stack does not grow into another mapping, and an access
// to the guard faults. Returns the guard's top (the stack's lowest usable
// byte), or null when it could not be placed (something is mapped there).
const char* guardUnlimitedStack(const char* top) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(top);
  if (at < kMostStackBytes + kStackGuardBytes + page) return nullptr;
  const std::uintptr_t guardTop = (at - kMostStackBytes) & ~(page - 1);
  // An address that no object holds yet: the mapping makes it one.
  void* wanted = reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      guardTop - kStackGuardBytes);
  void* placed = mmap(wanted, kStackGuardBytes, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (placed == MAP_FAILED) return nullptr;
  if (placed != wanted) {  // a kernel that takes the address as a hint only
    munmap(placed, kStackGuardBytes);
    return nullptr;
  }
  return static_cast<const char*>(placed) + kStackGuardBytes;  // kept for the life of the process
}

// The lowest byte the calling thread's stack may reach: as RLIMIT_STACK
// allows it, or the top of the guard that bounds the main thread's stack
// when RLIMIT_STACK is unlimited; null when unknown.
const char* threadStackLowest(bool unlimited) {
  const char* lowest = nullptr;
  std::size_t bytes = 0;
  if (!ownStack(lowest, bytes)) return nullptr;
  if (!unlimited) return lowest;
  // Only the main thread's stack grows as it is touched.
  if (getpid() != static_cast<pid_t>(syscall(SYS_gettid))) return nullptr;
  return guardUnlimitedStack(lowest + bytes);
}

// Maps an alternate signal stack of kAlternateStackBytes and makes it the
// calling thread's; the mapping, or null (nothing left mapped) when either
// step failed. Async-signal-safe.
void* installAlternateStack() noexcept {
  void* alternate = mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (alternate == MAP_FAILED) return nullptr;
  stack_t stack{};
  stack.ss_sp = alternate;
  stack.ss_size = kAlternateStackBytes;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(alternate, kAlternateStackBytes);
    return nullptr;
  }
  return alternate;
}

// Once a thread that plugin code started runs: its alternate signal stack,
// its stack as the overflow report sees it, and its activity.
void adopt(StartedThread& thread) noexcept {
  thread.alternate = installAlternateStack();
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* lowest = nullptr;
    std::size_t bytes = 0;
    std::size_t guard = 0;
    if (pthread_attr_getstack(&attributes, &lowest, &bytes) == 0 &&
        pthread_attr_getguardsize(&attributes, &guard) == 0) {
      try {
        thread.size = std::to_string(bytes >> 10) + " KiB, the size it was started with";
        thread.lowest = static_cast<const char*>(lowest);
        thread.guard = std::max(guard, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
      } catch (...) {  // out of memory for the text: no overflow is recognised
      }
    }
    pthread_attr_destroy(&attributes);
  }
  runningThread = &thread;
  currentActivity = &thread.activity;
}

// As the thread ends, by returning, pthread_exit() or a cancellation.
void leave(StartedThread& thread) noexcept {
  currentActivity = nullptr;
  runningThread = nullptr;
  if (thread.alternate == nullptr) return;
  stack_t current{};
  // Plugin code may have given the thread an alternate stack of its own.
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == thread.alternate) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  munmap(thread.alternate, kAlternateStackBytes);
}

void* runStartedThread(void* data) {
  const std::unique_ptr<StartedThread> thread(static_cast<StartedThread*>(data));
  adopt(*thread);
  const Util::ScopeExit left([&thread] { leave(*thread); });
  return thread->start(thread->argument);
}

// Who started a thread from `creator`'s activity, in words that a report
// goes on from: "node \"T\" (T): run started a thread that".
std::string starterOf(const Activity& creator) {
  if (creator.thread != nullptr) return *creator.thread;  // a thread started by one
  std::string who;
  const auto append = [&who](std::string_view text) { who += text; };
  const char* step = "";
  sayWho(&creator, step, append);
  if (*step != '\0') {
    who += ": ";
    who += step;
  }
  who += " started a thread that";
  return who;
}

// exit()'s handler (failExitsFromPlugins).
void onExit(int status, void* /*unused*/) {
  if (currentActivity == nullptr || installed == nullptr) return;  // the host's own end
  // The scanner's child (its reports are kept): the exit status it ends
  // with tells the scanner how its plugin's load ended.
  if (reportKeeper.load() != nullptr) return;
  StandardOutput::writeOutOnCrash();
  std::fflush(stdout);  // a plugin's C stdio
  sayKeptFailures();
  sayStep(sayProgramAndWho());
  say("ended the program: it called exit(");
  sayNumber(status);
  say(")\n");
  _exit(1);
}

}  // namespace

std::string describeStackSize(std::size_t bytes) {
  std::string size = std::to_string(bytes >> 10) + " KiB";
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return size;
  if (limit.rlim_cur == RLIM_INFINITY) return size + ", as ulimit -s is unlimited";
  const auto asked = static_cast<std::size_t>(limit.rlim_cur);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // The host itself needs that much of the main thread's stack.
  const std::string floor = ", the least the host runs with: raise ulimit -s to at least " +
                            std::to_string(kLeastStackBytes >> 10) + " KiB";
  if (asked + page <= bytes) {
    return std::to_string(asked >> 10) + " KiB from ulimit -s, raised to " + size +
           (asked < kLeastStackBytes ? floor : "");
  }
  if (asked > bytes) {
    return size + ", the most a stack gets; ulimit -s asks for " + std::to_string(asked >> 10) +
           " KiB";
  }
  if (asked < kLeastStackBytes) {
    return size + ", from ulimit -s, below " + std::to_string(kLeastStackBytes >> 10) + " KiB" +
           floor;
  }
  return size + ", from ulimit -s";
}

void installFaultHandler() {
  static const bool done = [] {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
      installAlternateStack();  // kept for the life of the process
    }
    auto* texts = new Installed;  // never freed: a handler may run at exit
    texts->program = program_invocation_short_name;
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) == 0) {
      const bool unlimited = limit.rlim_cur == RLIM_INFINITY;
      texts->threadStackLowest = threadStackLowest(unlimited);
      texts->threadStackSize =
          describeStackSize(unlimited ? kMostStackBytes : static_cast<std::size_t>(limit.rlim_cur));
    }
    texts->fiberStackSize = describeStackSize(fiberStackBytes());
    installed = texts;
    struct sigaction action {};
    action.sa_sigaction = onCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const CrashSignal& known : kCrashSignals) sigaction(known.number, &action, nullptr);
    std::set_terminate(&onTerminate);
    return true;
  }();
  static_cast<void>(done);
}

void explainFaults(FaultExplainer explainer) noexcept {
  faultExplainer.store(explainer);
}

const Activity* exchangeActivity(const Activity* activity) noexcept {
  const Activity* previous = currentActivity;
  currentActivity = activity;
  return previous;
}

const CVPNode_* activeNode() noexcept {
  const Activity* activity = currentActivity;
  if (activity == nullptr) return nullptr;
  if (const Consumer* consumer = activity->consumer) {
    return consumer->callingProducer != nullptr ? consumer->callingProducer : consumer->sink;
  }
  return activity->node;
}

void crashAlreadyReported() noexcept {
  reportedElsewhere = 1;
}

void keepReports(ReportKeeper keeper) noexcept {
  reportKeeper.store(keeper);
}

void failExitsFromPlugins() {
  // Exit handlers run in the reverse order of their registration: this one
  // runs before those registered so far (the host's static destructors,
  // and those of the plugins loaded by now), which must not run in the
  // middle of a run. An earlier registration of it does nothing then.
  static_cast<void>(on_exit(&onExit, nullptr));
}

void keepFailureForCrash(std::string_view text) {
  const std::string_view program =
      installed != nullptr ? std::string_view(installed->program) : program_invocation_short_name;
  auto kept = std::make_unique<KeptFailure>();
  std::size_t start = 0;
  do {  // each line as report() writes it
    const std::size_t end = std::min(text.find('\n', start), text.size());
    kept->lines.append(program).append(": ").append(printable(text.substr(start, end - start)));
    kept->lines += '\n';
    start = end + 1;
  } while (start <= text.size());
  KeptFailure* added = kept.release();
  if (lastKept == nullptr) {
    keptFailures.store(added, std::memory_order_release);
  } else {
    lastKept->next.store(added, std::memory_order_release);
  }
  lastKept = added;
}

void forgetKeptFailures() noexcept {
  KeptFailure* kept = keptFailures.exchange(nullptr, std::memory_order_acq_rel);
  lastKept = nullptr;
  while (kept != nullptr) {
    const std::unique_ptr<KeptFailure> forgotten(kept);
    kept = kept->next.load(std::memory_order_relaxed);
  }
}

// The signals whose disposition the host sets or relies on: the crash
// signals, the stop signals, SIGQUIT (left as inherited), SIGPIPE (its
// default ends a run whose reader went away) and SIGCHLD (the scanner
// waits for its children).
constexpr int kKeptSignals[] = {SIGSEGV, SIGBUS, SIGILL,  SIGFPE,  SIGABRT, SIGINT,
                                SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD};

struct SignalStateKept::Saved {
  struct sigaction actions[std::size(kKeptSignals)]{};
  bool known[std::size(kKeptSignals)]{};
  sigset_t mask{};
  bool maskKnown = false;
  stack_t alternate{};
  bool alternateKnown = false;
};

SignalStateKept::SignalStateKept() : saved_(new Saved) {
  for (std::size_t i = 0; i < std::size(kKeptSignals); ++i) {
    saved_->known[i] = sigaction(kKeptSignals[i], nullptr, &saved_->actions[i]) == 0;
  }
  saved_->maskKnown = pthread_sigmask(SIG_SETMASK, nullptr, &saved_->mask) == 0;
  saved_->alternateKnown = sigaltstack(nullptr, &saved_->alternate) == 0;
}

SignalStateKept::~SignalStateKept() {
  const std::unique_ptr<Saved> saved(saved_);
  if (saved->alternateKnown) {
    stack_t alternate = saved->alternate;
    if ((alternate.ss_flags & SS_DISABLE) != 0) {
      alternate = stack_t{};
      alternate.ss_flags = SS_DISABLE;
    } else {
      alternate.ss_flags = 0;
    }
    sigaltstack(&alternate, nullptr);
  }
  for (std::size_t i = 0; i < std::size(kKeptSignals); ++i) {
    if (saved->known[i]) sigaction(kKeptSignals[i], &saved->actions[i], nullptr);
  }
  // Last: a signal that plugin code blocked and that came meanwhile is
  // handled now, by the host's handler.
  if (saved->maskKnown) pthread_sigmask(SIG_SETMASK, &saved->mask, nullptr);
}

int startThread(ThreadCreate create, pthread_t* thread, const pthread_attr_t* attributes,
                void* (*start)(void*), void* argument) {
  const Activity* creator = currentActivity;
  if (creator == nullptr) return create(thread, attributes, start, argument);
  std::unique_ptr<StartedThread> started;
  try {
    started = std::make_unique<StartedThread>();
    started->who = starterOf(*creator);
  } catch (...) {  // out of memory: the thread may still be made, unnamed
    return create(thread, attributes, start, argument);
  }
  started->start = start;
  started->argument = argument;
  started->activity.thread = &started->who;
  const int made = create(thread, attributes, &runStartedThread, started.get());
  if (made == 0) static_cast<void>(started.release());  // the thread's now
  return made;
}

}  // namespace Corvel::Host
