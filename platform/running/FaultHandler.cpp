#include "FaultHandler.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <string_view>

#include "Consumer.hpp"
#include "Fiber.hpp"
#include "HostObjects.hpp"
#include "Quote.hpp"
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
  const char* text;
};
constexpr CrashSignal kCrashSignals[] = {
    {SIGSEGV, "SIGSEGV (invalid memory access)"},
    {SIGBUS, "SIGBUS (bus error)"},
    {SIGILL, "SIGILL (illegal instruction)"},
    {SIGFPE, "SIGFPE (arithmetic error)"},
    {SIGABRT, "SIGABRT (aborted)"},
};

// Built at installation, read by the handler.
struct Installed {
  std::string program;  // "corvel-run"
  // The installing thread's own stack: its lowest byte as RLIMIT_STACK
  // allows it, and the report of an overflow of it. Null when unlimited.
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
KeptReport kept;

// Writes all of `text` to standard error, as far as it goes, and keeps it
// for the keeper.
void say(std::string_view text) {
  if (kept.on) {
    const std::size_t size = std::min(text.size(), sizeof kept.text - kept.size);
    std::memcpy(kept.text + kept.size, text.data(), size);
    kept.size += size;
  }
  while (!text.empty()) {
    const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// What is said from here to endKept() is the report the keeper gets.
void beginKept() {
  kept.size = 0;
  kept.on = reportKeeper.load() != nullptr;
}

void endKept() {
  const ReportKeeper keeper = reportKeeper.load();
  if (!kept.on || keeper == nullptr) return;
  kept.on = false;
  std::string_view report(kept.text, kept.size);
  while (report.ends_with('\n')) report.remove_suffix(1);
  keeper(report);
}

void sayNode(const CVPNode_* node) {
  say(node != nullptr && !node->described.empty() ? std::string_view(node->described)
                                                  : std::string_view("a node"));
}

// "WHO: " for the thread's activity; false when nothing names anyone.
bool sayWho(const Activity* activity, const char*& step) {
  step = "";
  if (activity == nullptr) return false;
  if (const Consumer* consumer = activity->consumer) {
    if (consumer->callingProducer != nullptr) {
      sayNode(consumer->callingProducer);
      say(": reading its output for ");
      sayNode(consumer->sink);
    } else {
      sayNode(consumer->sink);
      step = "run";
    }
    return true;
  }
  if (activity->node != nullptr) {
    sayNode(activity->node);
    step = activity->step;
    return true;
  }
  if (activity->loading != nullptr) {
    say(*activity->loading);
    return true;
  }
  return false;
}

// Whether `address` lies in the guard of the running stack; `size` is then
// the report of its size.
bool isOverflow(const void* address, const std::string*& size) {
  const auto* at = static_cast<const char*>(address);
  if (const Fiber* fiber = Fiber::running()) {
    size = &installed->fiberStackSize;
    return fiber->stack().guardHolds(address);
  }
  const char* lowest = installed->threadStackLowest;
  size = &installed->threadStackSize;
  return lowest != nullptr && at < lowest + kLeastStackBytes / 4 && at >= lowest - kStackGuardBytes;
}

void onCrash(int signal, siginfo_t* info, void* /*context*/) {
  StandardOutput::writeOutOnCrash();  // what was collected comes before the report
  if (reportedElsewhere == 0 && installed != nullptr) {
    const int saved = errno;
    say(installed->program);
    say(": ");
    beginKept();
    const char* step = "";
    const bool named = sayWho(currentActivity, step);
    const std::string* size = nullptr;
    if ((signal == SIGSEGV || signal == SIGBUS) && isOverflow(info->si_addr, size)) {
      say(named ? (*step != '\0' ? ": its stack overflowed (" : " overflowed the stack (")
                : "the stack overflowed (");
      say(*size);
      say(")\n");
    } else {
      if (named) say(*step != '\0' ? ": " : " ");
      say(step);
      say(*step != '\0' ? " crashed: " : "crashed: ");
      for (const CrashSignal& known : kCrashSignals) {
        if (known.number == signal) say(known.text);
      }
      const FaultExplainer explainer = faultExplainer.load();
      if ((signal == SIGSEGV || signal == SIGBUS) && explainer != nullptr) {
        if (const char* explained = explainer(info->si_addr)) say(explained);
      }
      say("\n");
    }
    endKept();
    errno = saved;
  }
  // The default action ends the process: at once for a signal sent (abort's
  // included), and for a fault when the access is made again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (info->si_code <= 0) raise(signal);  // pending until this returns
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
    say(installed->program);
    say(": ");
    beginKept();
    const char* step = "";
    if (sayWho(currentActivity, step)) {
      say(*step != '\0' ? ": " : " ");
      say(step);
      say(*step != '\0' ? " ended the program: std::terminate was called, "
                        : "ended the program: std::terminate was called, ");
    } else {
      say("std::terminate was called, ");
    }
    say(text);
    say("\n");
    endKept();
  }
  crashAlreadyReported();
  std::abort();
}

// The lowest byte RLIMIT_STACK lets the calling thread's stack reach, or
// null when unlimited or unknown.
const char* threadStackLowest() {
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return nullptr;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return nullptr;
  void* lowest = nullptr;
  std::size_t bytes = 0;
  const bool known = pthread_attr_getstack(&attributes, &lowest, &bytes) == 0;
  pthread_attr_destroy(&attributes);
  return known ? static_cast<const char*>(lowest) : nullptr;
}

}  // namespace

std::string describeStackSize(std::size_t bytes) {
  std::string size = std::to_string(bytes >> 10) + " KiB";
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return size;
  if (limit.rlim_cur == RLIM_INFINITY) return size + ", as ulimit -s is unlimited";
  const auto asked = static_cast<std::size_t>(limit.rlim_cur);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (asked + page <= bytes) {
    return std::to_string(asked >> 10) + " KiB from ulimit -s, raised to " + size;
  }
  if (asked > bytes) {
    return size + ", the most a stack gets; ulimit -s asks for " + std::to_string(asked >> 10) +
           " KiB";
  }
  return size + ", from ulimit -s";
}

void installFaultHandler() {
  static const bool done = [] {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
      static constexpr std::size_t kAlternateStackBytes = std::size_t{64} << 10;
      void* alternate = mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (alternate != MAP_FAILED) {
        stack_t stack{};
        stack.ss_sp = alternate;
        stack.ss_size = kAlternateStackBytes;
        sigaltstack(&stack, nullptr);  // kept for the life of the process
      }
    }
    auto* texts = new Installed;  // never freed: a handler may run at exit
    texts->program = program_invocation_short_name;
    texts->threadStackLowest = threadStackLowest();
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      texts->threadStackSize = describeStackSize(static_cast<std::size_t>(limit.rlim_cur));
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

void crashAlreadyReported() noexcept {
  reportedElsewhere = 1;
}

void keepReports(ReportKeeper keeper) noexcept {
  reportKeeper.store(keeper);
}

}  // namespace Corvel::Host
