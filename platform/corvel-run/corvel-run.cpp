// corvel-run: loads Corvel plugins and runs a pipeline of their node types.
#include <sched.h>
#include <sys/stat.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AllocatorTuning.hpp"
#include "Builtins.hpp"
#include "FaultHandler.hpp"
#include "Graph.hpp"
#include "HostProgram.hpp"
#include "MessageText.hpp"
#include "Pipeline.hpp"
#include "PipelineDot.hpp"
#include "PluginLibrary.hpp"
#include "PluginSearch.hpp"
#include "ProcessStart.hpp"
#include "ProgramMain.hpp"
#include "Progress.hpp"
#include "Quote.hpp"
#include "ScopeExit.hpp"
#include "StandardOutput.hpp"
#include "StepFailure.hpp"
#include "Suggestions.hpp"

namespace {

using namespace Corvel::Host;

constexpr std::string_view kProgram = "corvel-run";

constexpr std::string_view kUsage = R"(usage: corvel-run [OPTIONS] PIPELINE...
       corvel-run [OPTIONS] --list [NODE-TYPE...]

Loads Corvel plugins and runs a pipeline of their node types. The words of
PIPELINE are joined with spaces, so it may be given as one quoted argument or
as several.

Options:
  --plugin PATH  load the plugin at PATH; may be repeated. Plugins are
                 also found in the folders of CORVEL_PLUGIN_PATH, then in the
                 plugin folder beside corvel-run's (../lib/corvel/plugins);
                 of two plugins with one name, the first found is loaded.
  --list         print each plugin's name, versions and where it was found
                 and, per node type, its settings, inputs and outputs; with
                 node type names, show those node types alone
  --stats        after the run, print per sink the elements it advanced
                 past (read or not), the bytes of the values it read, its
                 own time (its turns, less the producers' callbacks it
                 called) and the bytes it read per second of it, and per
                 stream its reading (those callbacks) and the time its
                 sinks took together, on standard error
  --window SIZE  how far, in bytes of values, a consumer may run ahead
                 of the slowest consumer of the same stream before it waits
                 (K, M and G multiply by 1024, 1024^2, 1024^3; default 1M,
                 or 2K per consumer of a stream of more than 512)
  --dot FILE     after the run, write the pipeline to FILE as a graph in
                 Graphviz's dot language: each node with its type and
                 settings, each link with its value type and the values
                 and bytes that crossed it (dot -Tsvg FILE draws it)
  --sequential   run the sinks of a stream one after another instead of
                 together (the stream stays cached until the last is done)
  --progress     on a terminal, keep a line on standard error with how far
                 each stream has been read and how fast, unless a sink
                 may write to the same terminal (any sink but Discard)
  --output-buffer SIZE
                 collect standard output and write it in pieces of SIZE
                 bytes (K, M and G as for --window), at the end, before
                 a stop's or a crash's report and before what plugins wrote
                 with C's stdio, instead of every line as a Printer flushes
                 it: much faster into a file, but a line may wait for the
                 next piece or the end
  --threads N    run up to N streams at once, each on a worker thread of
                 its own from its start to its finish, claimed in pipeline
                 order (N from 1 to 1024; 1: one at a time). Default: the
                 usable cores when at most one stream has a sink that may
                 write to standard output (any sink but Discard), else 1
  --version      print the version of corvel-run
  --help         print this help

Pipeline syntax:
  TYPE KEY=VALUE ... ! TYPE KEY=VALUE ...
    Nodes are joined by "!": the left node's output feeds the right node's
    input. Settings are KEY=VALUE; a value in double quotes may hold spaces
    (\" and \\ inside quotes stand for " and \).
  name=N names a node; a later "N." starts a new chain from N's output, so
    one output can feed several consumers ("N.K" takes output K).
  Every setting is checked against the node type before anything runs.

Running:
  Streams run one at a time, in pipeline order, unless --threads (or the
  default above) runs several at once: then each stream's lines stay whole
  and in their order, but the lines of streams that run at once interleave.
  The consumers of one stream run together: each reads at its own pace, but
  none gets more than the window ahead of the slowest, so memory stays
  bounded. They take turns at whole values: two Printers interleave whole
  lines, and a stream that fits in one window is printed by the first
  Printer, then by the second.

Built-in node types:
  Discard        a sink that takes values of any type and drops them

Examples:
  corvel-run 'FileStreamer filename=README.md blocksize=64 ! Printer'
  corvel-run 'FileStreamer name=f filename="my file.bin" blocksize=4096 ! Printer f. ! Discard'
  corvel-run --stats FileStreamer filename=big.bin blocksize=65536 ! Discard

Environment:
  CORVEL_PLUGIN_PATH  a colon-separated list of folders whose *.so files are
                      loaded as plugins, after those given with --plugin;
                      each is loaded in a process of its own first, and
                      only when a pipeline uses its node types in corvel-run
  XDG_CACHE_HOME      where what those loads found is kept
                      ($XDG_CACHE_HOME/corvel/corvel-run-plugins, else
                      ~/.cache/corvel/corvel-run-plugins; remove it to clear)

Interrupting: SIGINT (Ctrl-C), SIGTERM or SIGHUP (the terminal closed) stops
the run between values, so no line is left cut; the graph is torn down as
usual, --stats still printed, and corvel-run exits with 130 (SIGINT), 143
(SIGTERM) or 129 (SIGHUP). A call in a plugin that the signal interrupted,
thrown as std::system_error of EINTR, is part of the stop, not a failure. A
write to standard output that is blocked gives up, dropping what it could
not write. A second signal of either kind ends corvel-run at once, by that
signal; it is the way out of a read that blocks inside a plugin, and the
first Ctrl-C while a node's callback does not return says so. Copies of one
signal that one process sends together (as timeout(1) does) count as one. A
signal inherited as ignored stays ignored (nohup; a shell's background job).

Exit status: 0 on success; 1 when a plugin fails to load, a node fails
while running or plugin code calls exit() during the run; 2 for a command
line or pipeline that is wrong (unknown node type or setting, a missing
setting, a value that is not an integer, out of 32-bit range or below its
minimum, value types that do not fit); 128 + the signal after a crash,
which is reported for the node whose callback (or whose thread) crashed.
)";

// Per sink, the elements it advanced past (read or not), the bytes of the
// values it read, and its own time: while it held its stream's turn, less
// the time in the producers' callbacks it called. Per
// stream, that time of all its sinks together, its reading, whoever pulled
// first; for several sinks, also the time from the first one's start to the
// last one's end.
// Per transform, the values it took in (stepped past; those it read, and
// their bytes) and gave out, and
// its own time: in its callbacks, less the time in its upstream's callbacks
// that it called. A stream whose window was exceeded to break a cycle of
// waits says by how many steps.
void printStats(const std::vector<SinkStats>& sinks, const std::vector<StreamStats>& streams) {
  std::size_t next = 0;  // the first sink of the stream being printed
  for (const StreamStats& stream : streams) {
    for (const TransformStats& transform : stream.transforms) {
      std::cerr << "corvel-run: " << transform.node << ": " << counted(transform.valuesIn, "value")
                << " in (" << transform.valuesRead << " read, "
                << counted(transform.bytesIn, "byte") << "), " << transform.valuesOut << " out, in "
                << std::fixed << std::setprecision(6)
                << std::chrono::duration<double>(transform.time).count()
                << " s of its own (its upstream's callbacks: "
                << std::chrono::duration<double>(transform.reading).count() << " s)\n";
    }
    for (std::size_t k = next; k < next + stream.sinks; ++k) {
      const SinkStats& sink = sinks[k];
      const double seconds = std::chrono::duration<double>(sink.time).count();
      std::cerr << "corvel-run: " << sink.node << ": " << counted(sink.elements, "element") << ", "
                << counted(sink.bytes, "byte") << " in " << std::fixed << std::setprecision(6)
                << seconds << " s of its own";
      if (seconds > 0) {
        std::cerr << " (" << sizeText(static_cast<double>(sink.bytes) / seconds) << "/s)";
      }
      std::cerr << "\n";
    }
    next += stream.sinks;
    std::cerr << "corvel-run: stream " << stream.name << ": " << std::fixed << std::setprecision(6);
    if (stream.sinks > 1) {
      std::cerr << stream.sinks << " consumers together in "
                << std::chrono::duration<double>(stream.wallTime).count() << " s, ";
    }
    std::cerr << "read in " << std::chrono::duration<double>(stream.reading).count()
              << " s (its producers' callbacks)\n";
    if (stream.stepsPastWindow != 0) {
      std::cerr << "corvel-run: stream " << stream.name << ": the window grew by "
                << counted(stream.stepsPastWindow, "step")
                << " to break a cycle of waits: a consumer inside a transform waited for a "
                   "slower consumer of the transform's input, which waited to call into it\n";
    }
  }
}

// --dot FILE: opened (created or emptied) before the run, so that a file
// that cannot be written is a usage error before anything runs; written
// once the run is over, whether it failed or not. A failed write is
// reported, and fails the run.
class DotFile {
 public:
  DotFile(const std::string& path, const Plan& plan) : path_(path), graph_(plan) {
    file_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file_) {
      throw UsageError("--dot " + quote(path) + ": cannot open it: " + std::strerror(errno));
    }
  }
  void write(const std::vector<SinkStats>& sinks, const std::vector<StreamStats>& streams) {
    file_ << graph_.text(sinks, streams);
    file_.close();
    if (!file_) throw std::runtime_error("--dot " + quote(path_) + ": cannot write it");
  }

 private:
  std::string path_;
  PipelineDot graph_;
  std::ofstream file_;
};

// SIGINT, SIGTERM and SIGHUP stop the run between values (RunOptions::stop),
// and a write to standard output that is blocked or retrying gives up
// (StandardOutput::giveUpOnceStopped). A second signal of any of them ends
// corvel-run at once, by that signal. Copies of the first signal that one
// process sends together count as one: timeout(1) signals its child and then
// its own process group, which holds the child too. One that corvel-run
// inherited as ignored (nohup, a background job of a shell without job
// control) stays ignored (handleStopSignal).
std::atomic<bool> stopRequested{false};
std::atomic<int> stopSignal{0};  // lock-free: set in the handler, read by workers too
volatile pid_t firstSender = 0;  // the process that sent it, or 0 (the kernel)
timespec firstArrived{};

constexpr long kRepeatNanoseconds = 100'000'000;

// The first SIGINT (Ctrl-C) while a node's callback does not return says
// so, once, on standard error: the stop is seen only between values, out of
// reach of a callback that waits in the kernel (a read of a silent FIFO) or
// runs on without calling the host, and a second Ctrl-C is the way out. It
// is said at once when the signal interrupted, on the thread that runs the
// graph, a system call that waited inside a node's callback; else by a
// timer if a node's callback still runs kWaitNoticeSeconds later. The
// timer's signal (waitSignal) goes to that thread alone, and restarts the
// calls it interrupts. Everything here runs in signal handlers:
// async-signal-safe calls only, and texts built before.
constexpr std::string_view kWaitingText = " to return; press Ctrl-C again to end at once\n";
constexpr time_t kWaitNoticeSeconds = 1;
int waitSignal() {
  return SIGRTMIN + 4;
}
pid_t graphThread = 0;  // the thread that runs the graph
std::optional<timer_t> waitTimer;
std::atomic<bool> waitSaid{false};
// The progress line stands on standard error, unfinished: cleared first.
volatile std::sig_atomic_t clearsProgressLine = 0;

// Gathers a message and writes it to standard error, in one write while
// it fits.
class SignalSafeMessage {
 public:
  SignalSafeMessage() = default;
  SignalSafeMessage(const SignalSafeMessage&) = delete;
  SignalSafeMessage& operator=(const SignalSafeMessage&) = delete;
  ~SignalSafeMessage() { flush(); }

  void add(std::string_view text) noexcept {
    while (!text.empty()) {
      if (size_ == buffer_.size()) flush();
      const std::size_t taken = std::min(text.size(), buffer_.size() - size_);
      std::memcpy(buffer_.data() + size_, text.data(), taken);
      size_ += taken;
      text.remove_prefix(taken);
    }
  }

 private:
  void flush() noexcept {
    for (std::size_t done = 0; done < size_;) {
      const ssize_t written = write(STDERR_FILENO, buffer_.data() + done, size_ - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      done += static_cast<std::size_t>(written);
    }
    size_ = 0;
  }

  std::array<char, 512> buffer_{};
  std::size_t size_ = 0;
};

// Says what the stop waits for, once, when a node's callback runs on the
// calling thread; returns whether it was said (now or before).
bool sayWaiting() noexcept {
  if (waitSaid.load()) return true;
  const CVPNode_* node = activeNode();
  if (node == nullptr) return false;
  if (waitSaid.exchange(true)) return true;  // another worker's, just now
  const int saved = errno;
  {
    SignalSafeMessage message;
    if (clearsProgressLine != 0) message.add("\r\033[K");
    message.add(kProgram);
    message.add(": stopping: waiting for ");
    const std::string_view named = describedByName(*node);
    message.add(named.empty() ? std::string_view("a node") : named);
    message.add(kWaitingText);
  }
  errno = saved;
  return true;
}

// Whether the signal whose handler was given `context` interrupted a system
// call that was waiting, which returns EINTR once the handler returns: the
// kernel put -EINTR in the call's result register, and the instruction
// before the one the thread goes on with is a system call. Only that
// instruction's page is read. A write to standard output is no such wait
// where the call's descriptor can be told (x86-64): the stop gives it up.
bool interruptedAWait(const void* context) noexcept {
  const auto& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
  constexpr std::uintptr_t kPageMask = 4095;  // pages are at least 4 KiB
#if defined(__x86_64__)
  // The first argument's register outlives the call.
  if (machine.gregs[REG_RAX] != -EINTR || machine.gregs[REG_RDI] == STDOUT_FILENO) return false;
  const auto next = static_cast<std::uintptr_t>(machine.gregs[REG_RIP]);
  if ((next & kPageMask) < 2) return false;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the code the thread ran
  const auto* code = reinterpret_cast<const unsigned char*>(next - 2);
  return code[0] == 0x0f && code[1] == 0x05;  // syscall
#elif defined(__aarch64__)
  if (static_cast<long long>(machine.regs[0]) != -EINTR) return false;
  const auto next = static_cast<std::uintptr_t>(machine.pc);
  if ((next & kPageMask) < 4) return false;
  std::uint32_t instruction = 0;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the code the thread ran
  std::memcpy(&instruction, reinterpret_cast<const void*>(next - 4), sizeof instruction);
  return instruction == 0xd4000001;  // svc #0
#else
  static_cast<void>(machine);
  static_cast<void>(kPageMask);
  return false;  // the timer tells
#endif
}

// At the first SIGINT.
void noticeWaiting(const void* context) noexcept {
  if (gettid() == graphThread && interruptedAWait(context) && sayWaiting()) return;
  if (!waitTimer) return;
  itimerspec once{};
  once.it_value.tv_sec = kWaitNoticeSeconds;
  timer_settime(*waitTimer, 0, &once, nullptr);
}

// The timer went off with no node's callback on the graph's thread: the
// workers' callbacks, if any run, are told of as the workers are woken.
std::atomic<bool> waitTimerFired{false};

extern "C" void onWaitTimer(int /*signal*/, siginfo_t* /*info*/, void* /*context*/) {
  if (!sayWaiting()) waitTimerFired.store(true);
}

// On a worker thread, woken once the run stops (RunOptions::woken): after a
// SIGINT, says what the stop waits for when the worker waited in the
// kernel inside a node's callback, or once the timer went off, when a
// node's callback still runs there.
void noticeWaitingOnWorker(const void* context) noexcept {
  if (stopSignal.load() != SIGINT) return;
  if (waitTimerFired.load() || interruptedAWait(context)) sayWaiting();
}

// The timer of the notice, and its signal's handler, for the calling thread.
void makeWaitTimer() {
  graphThread = gettid();
  struct sigaction action {};
  action.sa_sigaction = onWaitTimer;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(waitSignal(), &action, nullptr) != 0) return;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = waitSignal();
  event._sigev_un._tid = graphThread;
  timer_t timer{};
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) waitTimer = timer;
}

// Once the graph's run is over, no callback is left to wait for.
void cancelWaitNotice() {
  if (!waitTimer) return;
  const itimerspec never{};
  timer_settime(*waitTimer, 0, &never, nullptr);
}

bool isRepeat(int signal, const siginfo_t& info) {
  if (signal != stopSignal || info.si_code != SI_USER || firstSender == 0 ||
      info.si_pid != firstSender) {
    return false;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long since =
      (now.tv_sec - firstArrived.tv_sec) * 1'000'000'000LL + (now.tv_nsec - firstArrived.tv_nsec);
  return since < kRepeatNanoseconds;
}

extern "C" void onStopSignal(int signal, siginfo_t* info, void* context) {
  if (stopSignal.load() == 0) {
    stopSignal.store(signal);
    firstSender = info->si_code == SI_USER ? info->si_pid : 0;
    clock_gettime(CLOCK_MONOTONIC, &firstArrived);
    stopRequested.store(true, std::memory_order_relaxed);
    if (signal == SIGINT) noticeWaiting(context);
    return;
  }
  if (isRepeat(signal, *info)) return;
  // Blocked while this handler runs, the signal ends the process as soon as
  // the handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

// From the thread that runs the graph.
void stopOnSignals() {
  makeWaitTimer();
  struct sigaction action {};
  action.sa_sigaction = onStopSignal;
  // No SA_RESTART: a write to standard output blocked at the signal returns
  // and gives up. A read blocked inside a plugin is retried there; only a
  // second signal ends that run.
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  sigaddset(&action.sa_mask, waitSignal());
  handleStopSignal(SIGINT, action);
  handleStopSignal(SIGTERM, action);
  handleStopSignal(SIGHUP, action);  // the terminal closed
}

std::string kindText(const SettingDeclaration& setting) {
  if (setting.kind == SettingKind::String) return "string";
  std::string text = "int";
  if (setting.minimum) text += ", minimum " + std::to_string(*setting.minimum);
  return text;
}

// A node type's settings, inputs and outputs, each line after `indent`;
// `required` marks every setting as required (the host knows no defaults).
void listPorts(const CVPNodeType_& type, const char* indent, bool required) {
  for (const auto& setting : type.schema.settings) {
    std::cout << indent << "setting " << printable(setting.name) << ": " << kindText(setting)
              << (required ? ", required" : "") << "\n";
  }
  for (std::size_t i = 0; i < type.consumers.size(); ++i) {
    std::cout << indent << "input " << i << ": " << printable(type.consumers[i]->valueType) << "\n";
  }
  for (std::size_t i = 0; i < type.producers.size(); ++i) {
    std::cout << indent << "output " << i << ": " << printable(type.producers[i]->valueType)
              << "\n";
  }
}

void listNodeTypes(const CVPContext_& context) {
  for (const auto& type : context.nodeTypes) {
    if (type->shadowed) continue;
    std::cout << "  " << printable(type->name) << (type->sink ? " (sink)" : "") << "\n";
    listPorts(*type, "    ", false);
  }
}

// --list NAME: one node type, who registered it, its settings, inputs and
// outputs. An unknown name is a UsageError naming the node types close to it.
void showNodeType(const Registry& registry, std::string_view name,
                  const std::map<const CVPContext_*, std::string>& registeredBy) {
  const CVPNodeType_* type = registry.find(name);
  if (type == nullptr) {
    std::vector<std::string_view> known;
    for (const auto& context : registry.contexts()) {
      for (const auto& candidate : context->nodeTypes) known.push_back(candidate->name);
    }
    const std::string close = closeTo(name, known);
    throw UsageError("unknown node type " + quote(name) +
                     (close.empty() ? " (see --list)" : "; close to it: " + close));
  }
  std::cout << printable(type->name) << (type->sink ? " (sink)" : "") << ", registered by "
            << registeredBy.at(type->context) << "\n";
  if (type->schema.settings.empty()) std::cout << "  no settings\n";
  listPorts(*type, "  ", true);
}

void list(const std::vector<LoadedPlugin>& loaded, const std::vector<SkippedPlugin>& skipped,
          const CVPContext_& builtins, const Registry& registry,
          const std::vector<std::string>& shown) {
  if (!shown.empty()) {
    std::map<const CVPContext_*, std::string> registeredBy{{&builtins, "the host (built-in)"}};
    for (const LoadedPlugin& plugin : loaded) {
      registeredBy[&plugin.library->context()] = "plugin " + quote(plugin.library->info().name) +
                                                 " (" + printable(plugin.library->path()) + ")";
    }
    for (const std::string& name : shown) showNodeType(registry, name, registeredBy);
    return;
  }
  for (const LoadedPlugin& plugin : loaded) {
    const PluginInfo& info = plugin.library->info();
    std::cout << "plugin " << printable(info.name) << ", version " << versionText(info.first)
              << ", for plugin interface " << versionText(info.second) << " ("
              << printable(plugin.library->path()) << ", from " << plugin.origin << ")\n";
    listNodeTypes(plugin.library->context());
  }
  std::cout << "built-in\n";
  listNodeTypes(builtins);
  for (const SkippedPlugin& plugin : skipped) {
    std::cout << "skipped " << printable(plugin.path) << ": " << plugin.failure << "\n";
  }
}

struct CommandLine {
  std::vector<std::string> plugins;
  bool list = false;
  bool stats = false;
  bool progress = false;
  std::uint64_t outputBuffer = 0;   // the piece size in bytes; 0: every flush writes
  std::optional<unsigned> threads;  // --threads; none: the default (defaultThreads)
  std::optional<std::string> dot;   // --dot's file
  RunOptions runOptions;
  std::vector<std::string> words;  // the pipeline's, or --list's node types
};

constexpr ProgramInfo kInfo{kProgram, CORVEL_RUN_VERSION, kUsage};

enum Option : int {
  kPlugin,
  kList,
  kStats,
  kWindow,
  kSequential,
  kProgress,
  kOutputBuffer,
  kThreads,
  kDot
};
constexpr unsigned kMostThreads = 1024;
constexpr OptionSpec kOptions[] = {{"list", false, kList},
                                   {"stats", false, kStats},
                                   {"plugin", true, kPlugin},
                                   {"window", true, kWindow},
                                   {"sequential", false, kSequential},
                                   {"progress", false, kProgress},
                                   {"output-buffer", true, kOutputBuffer},
                                   {"threads", true, kThreads},
                                   {"dot", true, kDot}};

// --threads N: from 1 to kMostThreads.
unsigned parseThreads(std::string_view text) {
  unsigned number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number < 1 ||
      number > kMostThreads) {
    throw UsageError("--threads takes a whole number from 1 to " + std::to_string(kMostThreads) +
                     ", not " + quote(text));
  }
  return number;
}

// Takes one option into `line`; `value` is null for an option without one.
void takeOption(CommandLine& line, int option, const char* value) {
  switch (option) {
    case kList:
      line.list = true;
      break;
    case kStats:
      line.stats = true;
      break;
    case kPlugin:
      line.plugins.push_back(pluginOption(value));
      break;
    case kWindow:
      line.runOptions.window = parseSize("--window", value);
      break;
    case kSequential:
      line.runOptions.sequential = true;
      break;
    case kProgress:
      line.progress = true;
      break;
    case kOutputBuffer:
      line.outputBuffer = parseSize("--output-buffer", value);
      break;
    case kThreads:
      line.threads = parseThreads(value);
      break;
    case kDot:
      line.dot = value;
      break;
    default:
      break;
  }
}

// Null after --help or --version.
std::optional<CommandLine> parseCommandLine(int argc, char** argv) {
  CommandLine line;
  std::optional<std::vector<std::string>> words =
      readCommandLine(kInfo, argc, argv, kOptions,
                      [&line](int option, const char* value) { takeOption(line, option, value); });
  if (!words) return std::nullopt;
  line.words = *std::move(words);
  if (!line.list && line.words.empty()) throw UsageError("no pipeline given (see --help)");
  return line;
}

// Whether file descriptors 1 and 2 are one terminal, so that a progress line
// on one would cut into the lines written to the other.
bool outputSharesTheTerminal() {
  struct stat out {};
  struct stat err {};
  return isatty(STDOUT_FILENO) == 1 && fstat(STDOUT_FILENO, &out) == 0 &&
         fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

// --output-buffer SIZE: standard output is collected in pieces of SIZE.
void collectOutput(StandardOutput& output, std::uint64_t pieceBytes) {
  try {
    output.collect(pieceBytes);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("--output-buffer " + std::to_string(pieceBytes) +
                             ": cannot allocate a buffer of that many bytes");
  }
  // A crash's report writes out what was collected first (FaultHandler.hpp).
}

// A stream that no sink reads still runs its nodes, for nothing the user
// sees: it is worth a warning before the run, with the hint of a "!" that
// seems missing after one of its nodes.
void warnOfStreamsWithoutSink(const Plan& plan) {
  for (const PlannedStream& stream : plan.streams) {
    std::vector<std::string> names;
    std::string hint;
    for (const std::size_t node : stream.nodes) {
      if (plan.nodes[node].type->sink) {
        names.clear();
        break;
      }
      names.push_back(quote(plan.nodes[node].name));
      if (hint.empty()) hint = missingLinkHint(plan, node + 1);
    }
    if (names.empty()) continue;
    warn(kProgram, "nothing reads the output of node" + std::string(names.size() > 1 ? "s " : " ") +
                       joined(names, ", ") +
                       ": the pipeline has no sink there (end the chain with one, such as "
                       "\"! Discard\" or \"! Printer\")" +
                       (hint.empty() ? "" : "\n" + hint));
  }
}

// Whether a sink of the plan may write to standard output: any sink but the
// host's own (Discard), which write nothing.
bool aSinkMayWrite(const Plan& plan, const CVPContext_& builtins) {
  return std::any_of(plan.nodes.begin(), plan.nodes.end(), [&](const PlannedNode& node) {
    return node.type->sink && node.type->context != &builtins;
  });
}

// Without --threads, streams run at once, on up to the usable cores, only
// where no one can see the difference: when at most one stream has a sink
// that may write to standard output.
unsigned defaultThreads(const Plan& plan, const CVPContext_& builtins) {
  std::size_t writing = 0;
  for (const PlannedStream& stream : plan.streams) {
    writing += std::any_of(stream.nodes.begin(), stream.nodes.end(), [&](std::size_t node) {
      return plan.nodes[node].type->sink && plan.nodes[node].type->context != &builtins;
    });
  }
  if (writing > 1) return 1;
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) != 0) return 1;
  return static_cast<unsigned>(std::clamp(CPU_COUNT(&usable), 1, static_cast<int>(kMostThreads)));
}

const char* stopSignalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
}

// Runs the pipeline; returns the exit status. --stats is printed for what
// ran, also when a node failed, after what was written to standard output.
// The plan takes over the parsed pipeline as it checks it: the plan holds
// what the run needs, and the run's own memory takes its place.
int runPipeline(Registry& registry, const CVPContext_& builtins, PipelineSpec pipeline,
                CommandLine& line, StandardOutput& output) {
  Graph graph(registry, std::move(pipeline));
  warnOfStreamsWithoutSink(graph.plan());
  std::optional<DotFile> dot;
  if (line.dot) dot.emplace(*line.dot, graph.plan());
  const auto writeDot = [&] {
    if (dot) dot->write(graph.stats(), graph.streamStats());
  };
  if (line.outputBuffer != 0) collectOutput(output, line.outputBuffer);
  output.nameWritersBy([&graph] {
    const CVPNode_* sink = graph.runningSink();
    return sink != nullptr ? describeNode(*sink) : std::string();
  });
  const Corvel::Util::ScopeExit unnamed([&output] {
    output.finish();  // the end of the run: what is collected goes out
    output.nameWritersBy(nullptr);
  });
  RunOptions& options = line.runOptions;
  std::optional<ProgressLine> progressLine;
  // The line would cut into the lines of a sink writing to the same
  // terminal.
  if (line.progress && isatty(STDERR_FILENO) == 1 &&
      !(outputSharesTheTerminal() && aSinkMayWrite(graph.plan(), builtins))) {
    options.observer = &progressLine.emplace(STDERR_FILENO);
    clearsProgressLine = 1;
  }
  options.stop = &stopRequested;
  options.timeProducers = line.stats;
  options.threads = line.threads.value_or(defaultThreads(graph.plan(), builtins));
  options.woken = &noticeWaitingOnWorker;
  output.giveUpOnceStopped(&stopRequested);
  const auto start = std::chrono::steady_clock::now();
  stopOnSignals();
  failExitsFromPlugins();  // ahead of the loaded plugins' static destructors
  try {
    const Corvel::Util::ScopeExit ran(cancelWaitNotice);
    graph.run(options);
  } catch (const RunError& error) {
    // A failure of calls that the stop's signal interrupted, as a plugin's
    // blocking open or read reports it (std::system_error of EINTR), is the
    // stop's doing.
    if (stopSignal.load() == 0 || !error.interrupted()) {
      progressLine.reset();
      output.finish();
      if (line.stats) printStats(graph.stats(), graph.streamStats());
      writeDot();
      throw;
    }
  }
  progressLine.reset();
  output.finish();
  if (line.stats) printStats(graph.stats(), graph.streamStats());
  writeDot();
  if (const int signal = stopSignal.load(); signal != 0) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    output.finish();  // within StandardOutput::kStoppedWait, or dropped
    std::cerr << "corvel-run: stopped by " << stopSignalName(signal) << " after " << std::fixed
              << std::setprecision(3) << seconds << " s"
              << (output.dropped() ? "; output that standard output did not take was dropped" : "")
              << "\n";
    return 128 + signal;
  }
  return 0;
}

int run(int argc, char** argv, StandardOutput& output) {
  std::optional<CommandLine> parsed = parseCommandLine(argc, argv);
  if (!parsed) return 0;
  CommandLine& line = *parsed;
  // The pipeline is parsed before anything is loaded, so that a wrong line
  // fails fast.
  std::optional<PipelineSpec> pipeline;
  if (!line.list) {
    const std::string text = joinedWords(line.words);
    std::vector<std::string>().swap(line.words);  // many chains hold their words once
    pipeline = parsePipeline(text);
  }
  Registry registry;
  const CVPContext_& builtins = registerBuiltins(registry);
  std::vector<std::string> searched;
  // A pipeline needs the plugins of its node types alone; --list shows
  // them all.
  LoadOptions loadOptions;
  if (pipeline) loadOptions.nodeTypes = nodeTypesOf(*pipeline);
  const Plugins plugins =
      loadPlugins(loadingProgram(kProgram), registry,
                  pluginCandidates(loadingProgram(kProgram), line.plugins, searched), loadOptions);
  if (line.list) {
    list(plugins.loaded, plugins.skipped, builtins, registry, line.words);
    return 0;
  }
  if (plugins.usable == 0) pipeline->hints.push_back(noPluginHint(searched));
  return runPipeline(registry, builtins, *std::move(pipeline), line, output);
}

// Every failure of a step is kept for the report of a crash or of a
// plugin's exit() that ends the process before the run reports it.
void keepForCrash(const StepFailure& failure) {
  try {
    keepFailureForCrash(failure.text);
  } catch (const std::bad_alloc&) {  // the run still reports it, unless a crash comes first
  }
}

}  // namespace

int main(int argc, char** argv) {
  installFaultHandler();
  failExitsFromPlugins();
  setFailureListener(&keepForCrash);
  tuneAllocatorForStreaming();
  // Everything written to std::cout, by corvel-run and by plugins, goes out
  // whole or the run fails.
  return programMain(kProgram, argc, argv, [&](StandardOutput& output) {
    // Once run() is left, with the plugins unloaded, its failures are the
    // program's to report.
    const Corvel::Util::ScopeExit reported([] { forgetKeptFailures(); });
    return run(argc, argv, output);
  });
}
