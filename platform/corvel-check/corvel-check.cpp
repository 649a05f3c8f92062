// corvel-check: runs a pipeline of any plugin's node types under every
// single host-call and allocation failure and every small schedule of its
// consumers, each run in a child process, and reports what went wrong.
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "AllocationCounting.hpp"
#include "Builtins.hpp"
#include "Engine.hpp"
#include "FaultHandler.hpp"
#include "HostProgram.hpp"
#include "Pipeline.hpp"
#include "ProgramMain.hpp"
#include "Quote.hpp"
#include "StandardOutput.hpp"

namespace {

using namespace Corvel::Host;
using namespace Corvel::Check;

constexpr std::string_view kProgram = "corvel-check";

// The defaults and limits in this text are written by hand: 1024 runs is kMostJobs and the year is
// the one in parseTimeLimit, so a change there needs one here.
constexpr std::string_view kUsage = R"(usage: corvel-check [OPTIONS] PIPELINE...

Runs PIPELINE as corvel-run runs it, again and again, each run in a process
of its own: once clean; then, if a stream has several consumers, in every
schedule of them within a bound; then once for each of the first three host
calls and allocations the clean run made from each call site in each node,
and for those there at 4, 8, 16, ... and the last, with that one failing. Reports each run that did not end cleanly: a crash, a hang, a
failure reported without a node or with a code the node changed, a failure
absorbed with values lost, a consumer that read other values than the clean
run, anything left behind.

Options:
  --plugin PATH     load the plugin at PATH; may be repeated. Plugins are
                    also found as corvel-run finds them: in the folders of
                    CORVEL_PLUGIN_PATH, then in ../lib/corvel/plugins
  --window SIZE     as corvel-run's --window (default 1M, or 2K a consumer
                    past 512)
  --switches N      walk the schedules that switch from a consumer that
                    could go on to another at most N times (default 2);
                    "all" walks every schedule
  --schedules-under-failures
                    walk those schedules under each failure point too
  --no-schedules    walk no schedules
  --no-failures     inject no failures
  --every-call      fail every call of every host function and every
                    allocation in turn, not only the first three made from
                    each call site in each node and those at 4, 8, 16, ...
                    and the last
  --persistent      a failing host function fails from its nth call on, as
                    a broken host resource would, not that call alone; a
                    failing allocation fails from the nth on, as when
                    memory has run out (replayed as --fail-allocation N+)
  --code N          what a failing C host function returns; by default, 2
                    (CVP_ERROR_INVALID_STATE), 6 (CVP_ERROR_OUT_OF_MEMORY)
                    and 1 (CVP_ERROR_INVALID_ARGUMENT) in turn, from one
                    failure point to the next
  --compare WHAT    "output" (the default): standard output and every
                    consumer's values are compared with the clean run's;
                    "values": the values only, for plugins whose output
                    holds times or addresses
  --time-limit SECONDS
                    how long one run may take (default 10); "none", or more
                    than a year, sets no limit
  --jobs N          runs at a time (default: the cores this process may
                    use; at most 1024)
  --threads N       run the streams of each run under a failure on up to N
                    worker threads at once, as corvel-run --threads N does
                    (default 1); the clean run and the schedules run one
                    stream at a time
  --json            write the report as JSON
  --all             list every case found, not one line for the findings of
                    one node, kind and failing function, and after them
                    every difference from the clean run that a rule allows,
                    with its rule
  --replay          run one case alone, as the check runs it: the clean
                    run, then the case named by the options below (none:
                    the clean run) in a process of its own under the time
                    limit; its output on standard output, its findings on
                    standard error, exit status 1 with findings, 0 without
  --in-process      with --replay: run the case in this process instead,
                    so that a debugger can follow it; implies --replay
  --fail FUNCTION:N[+]
                    the case in which the Nth call of host function
                    FUNCTION fails ("+": and every later one); implies
                    --replay
  --fail-allocation N[+]
                    the case in which the Nth allocation fails ("+": and
                    every later one); implies --replay
  --in-stream S     the call or allocation of --fail or --fail-allocation
                    is the Nth of stream S alone (from 1, in pipeline
                    order), whatever other streams do
  --schedule A,B,...
                    the case that takes option A at the first step of the
                    walk, B at the second, then option 0; implies --replay
  --trace FILE      with a replay: write every callback and host call of
                    the replayed case, per stream and consumer, with their
                    times, codes and the injected failure, to FILE in the
                    Chrome trace event format (Perfetto, chrome://tracing)
  --version         print the version of corvel-check
  --help            print this help

Each finding is followed by the command that replays its case.

Exit status: 0 when no run went wrong; 1 with findings, or when a plugin
fails to load; 2 for a command line or pipeline that is wrong.
)";

struct CommandLine {
  std::vector<std::string> plugins;
  Options options;
  bool json = false;
  bool all = false;
  bool replay = false;
  bool inProcess = false;      // with replay
  Case replayed;               // with replay
  std::uint32_t inStream = 0;  // --in-stream, for the replayed failure
  std::vector<std::string> words;
};

// Reads an unsigned decimal number that must fill the whole text. A sign, a space, an empty text,
// a number past 64 bits or one below `least` ends in a UsageError naming the option.
std::uint64_t parseCount(const char* option, std::string_view text, std::uint64_t least) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // std::from_chars stops without an error at the first character that is no digit, so the end has
  // to be compared too: "3k" reads as 3 with `end` at the k, and is refused.
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || number < least) {
    throw UsageError(std::string(option) + " takes a whole number of at least " +
                     std::to_string(least) + ", not " + quote(text));
  }
  return number;
}

// The most runs at a time: more would only share the same cores.
constexpr unsigned kMostJobs = 1024;
// The most worker threads of one run.
constexpr unsigned kMostThreads = 1024;

// The cores this process may run on.
unsigned usableCores() {
  // The affinity mask, unlike the number of cores in the machine, respects a limit set on this
  // process, as by taskset. If it cannot be read, one run at a time is the fallback.
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&cores)));
}

// Seconds, at least 1; "none", or more than a year, is no limit.
std::chrono::milliseconds parseTimeLimit(std::string_view text) {
  // 31536000 seconds. Exactly that many is still a limit; one more is none, which also keeps the
  // conversion to milliseconds far from overflow.
  constexpr std::uint64_t kYear = 365ULL * 24 * 60 * 60;
  // Zero stands for no limit throughout this program: run tests for it before passing the limit to
  // plugin loading, and replayCommand writes it back as "none".
  if (text == "none") return std::chrono::milliseconds::zero();
  const std::uint64_t seconds = parseCount("--time-limit", text, 1);
  if (seconds > kYear) return std::chrono::milliseconds::zero();
  return std::chrono::seconds(seconds);
}

// A case option's value read by `parse`, whose std::invalid_argument
// becomes a UsageError naming the option.
template <class Parse>
auto caseOption(const char* option, std::string_view text, Parse parse) {
  // Any other exception passes through unchanged. The result has the type `parse` returns, so one
  // helper serves failures and schedules.
  try {
    return parse(text);
  } catch (const std::invalid_argument& error) {
    throw UsageError(std::string(option) + ": " + error.what());
  }
}

constexpr ProgramInfo kInfo{kProgram, CORVEL_CHECK_VERSION, kUsage};

enum Option : int {
  kPlugin,
  kWindow,
  kSwitches,
  kUnderFailures,
  kNoSchedules,
  kNoFailures,
  kPersistent,
  kEveryCall,
  kCode,
  kCompare,
  kTimeLimit,
  kJobs,
  kThreads,
  kJson,
  kAll,
  kReplay,
  kInProcess,
  kFail,
  kFailAllocation,
  kInStream,
  kSchedule,
  kTrace
};
constexpr OptionSpec kOptions[] = {{"plugin", true, kPlugin},
                                   {"window", true, kWindow},
                                   {"switches", true, kSwitches},
                                   {"schedules-under-failures", false, kUnderFailures},
                                   {"no-schedules", false, kNoSchedules},
                                   {"no-failures", false, kNoFailures},
                                   {"persistent", false, kPersistent},
                                   {"every-call", false, kEveryCall},
                                   {"code", true, kCode},
                                   {"compare", true, kCompare},
                                   {"time-limit", true, kTimeLimit},
                                   {"jobs", true, kJobs},
                                   {"threads", true, kThreads},
                                   {"json", false, kJson},
                                   {"all", false, kAll},
                                   {"replay", false, kReplay},
                                   {"in-process", false, kInProcess},
                                   {"fail", true, kFail},
                                   {"fail-allocation", true, kFailAllocation},
                                   {"in-stream", true, kInStream},
                                   {"schedule", true, kSchedule},
                                   {"trace", true, kTrace}};

// --code N: a non-zero 32-bit code.
CVPError parseCode(std::string_view text) {
  int code = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || code == 0) {
    throw UsageError("--code takes a non-zero 32-bit code, not " + quote(text));
  }
  return static_cast<CVPError>(code);
}

// --compare output (true) or values (false).
bool comparesOutput(std::string_view what) {
  if (what != "output" && what != "values") {
    throw UsageError(R"(--compare takes "output" or "values", not )" + quote(what));
  }
  return what == "output";
}

// Takes one option into `line`; `value` is null for an option without one.
void takeOption(CommandLine& line, int option, const char* value) {
  switch (option) {
    case kPlugin:
      line.plugins.push_back(pluginOption(value));
      break;
    case kWindow:
      line.options.window = parseSize("--window", value);
      break;
    case kSwitches:
      line.options.switches =
          std::string_view(value) == "all" ? kEverySchedule : parseCount("--switches", value, 0);
      break;
    case kUnderFailures:
      line.options.schedulesUnderFailures = true;
      break;
    case kNoSchedules:
      line.options.schedules = false;
      break;
    case kNoFailures:
      line.options.hostCallFailures = false;
      line.options.allocationsInARow.clear();
      break;
    case kPersistent:
      line.options.persistent = true;
      break;
    case kEveryCall:
      line.options.everyCall = true;
      break;
    case kCode:
      line.options.code = parseCode(value);
      break;
    case kCompare:
      line.options.compareOutput = comparesOutput(value);
      break;
    case kTimeLimit:
      line.options.timeLimit = parseTimeLimit(value);
      break;
    case kJobs:
      line.options.jobs = static_cast<unsigned>(parseCount("--jobs", value, 1));
      if (line.options.jobs > kMostJobs) {
        throw UsageError("--jobs takes at most " + std::to_string(kMostJobs) +
                         " runs at a time, not " + quote(value));
      }
      break;
    case kThreads: {
      const std::uint64_t threads = parseCount("--threads", value, 1);
      if (threads > kMostThreads) {
        throw UsageError("--threads takes at most " + std::to_string(kMostThreads) +
                         " threads, not " + quote(value));
      }
      line.options.threads = static_cast<unsigned>(threads);
      break;
    }
    case kJson:
      line.json = true;
      break;
    case kAll:
      line.all = true;
      break;
    case kReplay:
      line.replay = true;
      break;
    case kInProcess:
      line.replay = true;
      line.inProcess = true;
      break;
    case kFail:
      line.replay = true;
      line.replayed.failure = caseOption("--fail", value, &parseHostCallFailure);
      break;
    case kFailAllocation:
      line.replay = true;
      line.replayed.failure = caseOption("--fail-allocation", value, &parseAllocationFailure);
      break;
    case kInStream: {
      const std::uint64_t stream = parseCount("--in-stream", value, 1);
      if (stream > std::numeric_limits<std::uint32_t>::max()) {
        throw UsageError("--in-stream takes a stream's number, not " + quote(value));
      }
      line.inStream = static_cast<std::uint32_t>(stream);
      break;
    }
    case kSchedule:
      line.replay = true;
      line.replayed.scheduled = true;
      line.replayed.choices = caseOption("--schedule", value, &parseSchedule);
      break;
    case kTrace:
      if (*value == '\0') throw UsageError("--trace takes a file name, not \"\"");
      line.options.trace = value;
      break;
    default:
      break;
  }
}

// Null after --help or --version.
std::optional<CommandLine> parseCommandLine(int argc, char** argv) {
  CommandLine line;
  line.options.jobs = usableCores();
  std::optional<std::vector<std::string>> words =
      readCommandLine(kInfo, argc, argv, kOptions,
                      [&line](int option, const char* value) { takeOption(line, option, value); });
  if (!words) return std::nullopt;
  // A replayed host-call failure returns the chosen code, or the first of
  // those the check varies.
  if (line.replayed.failure && !line.replayed.failure->allocation()) {
    line.replayed.failure->code = line.options.code.value_or(kVariedCodes[0]);
  }
  if (line.inStream != 0) {
    if (!line.replayed.failure) {
      throw UsageError("--in-stream names the stream of a --fail or --fail-allocation case");
    }
    line.replayed.failure->stream = line.inStream;
  }
  if (!line.options.trace.empty() && !line.replay) {
    throw UsageError(
        "--trace writes the trace of a replay: give it with --replay (or --fail, "
        "--fail-allocation, --schedule)");
  }
  line.words = *std::move(words);
  if (line.words.empty()) throw UsageError("no pipeline given (see --help)");
  return line;
}

// The length of the UTF-8 sequence that starts `text`, if it is one of a
// printable character: not a control (C0, DEL, C1) nor a bidirectional
// control, which would reorder the rest of a terminal's line; 0 otherwise.
std::size_t printableSequence(std::string_view text) {
  const auto [length, point] = utf8At(text);
  const bool control = point < 0x20 || (point >= 0x7f && point < 0xa0) ||
                       (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
  return control ? 0 : length;
}

// `word` as a shell reads it back: bare when it is plain, in single quotes
// when it is printable (or not `forTerminal`: the JSON report escapes what
// it holds its own way), else in the $'...' quotes of bash and POSIX.1-2024
// sh, with every byte that is not part of a printable character as \xHH,
// so that no raw control byte reaches a terminal.
std::string shellWord(std::string_view word, bool forTerminal = true) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./=:,+@%") == std::string_view::npos;
  if (plain) return std::string(word);
  bool printable = true;
  for (std::size_t at = 0; forTerminal && at < word.size() && printable;) {
    const std::size_t length = printableSequence(word.substr(at));
    printable = length != 0;
    at += length;
  }
  if (printable) {
    std::string quoted = "'";
    for (const char ch : word) {
      if (ch == '\'') {
        quoted += "'\\''";
      } else {
        quoted += ch;
      }
    }
    return quoted + "'";
  }
  std::string quoted = "$'";
  for (std::size_t at = 0; at < word.size();) {
    const std::size_t length = printableSequence(word.substr(at));
    if (length == 0) {
      constexpr char kDigits[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(word[at]);
      quoted += "\\x";
      quoted += kDigits[byte >> 4U];
      quoted += kDigits[byte & 0x0fU];
      ++at;
      continue;
    }
    if (word[at] == '\'' || word[at] == '\\') quoted += '\\';
    quoted.append(word.substr(at, length));
    at += length;
  }
  return quoted + "'";
}

// The command that replays case `c`: the options that shape the cases, as
// given, and the case's own, after CORVEL_PLUGIN_PATH when it is set; its
// words quoted for a terminal, or for the JSON report (shellWord).
std::string replayCommand(const CommandLine& line, const Case& c, bool forTerminal) {
  const auto quoted = [&](std::string_view word) { return shellWord(word, forTerminal); };
  const Options& options = line.options;
  const Options defaults;
  std::string command;
  if (const char* path = std::getenv("CORVEL_PLUGIN_PATH")) {
    command = "CORVEL_PLUGIN_PATH=" + quoted(path) + " ";
  }
  command += "corvel-check --replay";
  for (const std::string& word : c.options()) command += " " + quoted(word);
  for (const std::string& plugin : line.plugins) command += " --plugin " + quoted(plugin);
  if (options.window != defaults.window) command += " --window " + std::to_string(*options.window);
  if (options.switches != defaults.switches) {
    command +=
        " --switches " + (options.switches == kEverySchedule ? std::string("all")
                                                             : std::to_string(options.switches));
  }
  if (options.persistent) command += " --persistent";
  if (options.threads != defaults.threads)
    command += " --threads " + std::to_string(options.threads);
  if (!options.compareOutput) command += " --compare values";
  if (options.timeLimit != defaults.timeLimit) {
    command +=
        " --time-limit " +
        (options.timeLimit <= std::chrono::milliseconds::zero()
             ? std::string("none")
             : std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(options.timeLimit).count()));
  }
  return command + " " + quoted(joinedWords(line.words));
}

// Walks of more schedules than this are announced with their estimate.
constexpr double kLargeWalk = 100'000;

// "about 3 h", "about 12 years": a time of `seconds`, rounded.
std::string roughly(double seconds) {
  constexpr double kMinute = 60;
  constexpr double kHour = 60 * kMinute;
  constexpr double kDay = 24 * kHour;
  constexpr double kYear = 365 * kDay;
  const auto in = [&](double unit, const char* name) {
    char text[64];
    std::snprintf(text, sizeof text, "about %.3g %s", seconds / unit, name);
    return std::string(text);
  };
  if (seconds < kMinute) return in(1, "s");
  if (seconds < kHour) return in(kMinute, "min");
  if (seconds < kDay) return in(kHour, "h");
  if (seconds < kYear) return in(kDay, "days");
  return in(kYear, "years");
}

// The note before a large walk: its estimated schedules and time.
std::string walkEstimate(const Progress& progress, unsigned jobs) {
  char count[64];
  std::snprintf(count, sizeof count, "%.3g", progress.estimatedSchedules);
  return "the schedule walk has about " + std::string(count) +
         " schedules (an estimate from the first one's steps), " +
         roughly(progress.estimatedSeconds) + " at " + std::to_string(jobs) +
         (jobs == 1 ? " run" : " runs") +
         " at a time; --switches sets a smaller bound, SIGINT (Ctrl-C) stops the check with what "
         "it found";
}

// A line on the terminal of standard error, redrawn at most ten times a
// second, with how far the check is.
class ProgressBar {
 public:
  // `shown` is decided by the caller; when false, show does nothing and no control characters
  // reach a standard error that is a file or a pipe.
  explicit ProgressBar(bool shown) : shown_(shown) {}
  ~ProgressBar() {
    // Returns to the start of the line and erases to its end, so that whatever is printed next
    // starts on an empty line. Nothing is written if the bar was never drawn.
    if (drawn_) std::cerr << "\r\033[K" << std::flush;
  }
  // A copy would erase the line a second time when it is destroyed, perhaps over other text.
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // A line of its own, above the progress line.
  void note(const std::string& text) {
    if (drawn_) std::cerr << "\r\033[K" << std::flush;
    drawn_ = false;
    report(kProgram, text, "note: ");
  }

  void show(const Progress& progress) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    // The first call draws at once; later ones within 100 milliseconds of the last drawing are
    // dropped, not delayed, so the line may lag behind the true count.
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    std::string line = "\r\033[K";
    // While the total is still 0 there is no share to work out, and dividing by it would fail, so
    // only the count is shown.
    if (progress.total != 0) {
      constexpr std::uint64_t kWidth = 30;
      // With 45 of 200 runs, 45 * 30 / 200 rounds down to 6, giving 6 marks and 24 dots. The
      // minimum matters when runs exceed the total: kWidth - filled is unsigned and would wrap
      // round to a huge length.
      const std::uint64_t filled = std::min(kWidth, progress.runs * kWidth / progress.total);
      line += '[';
      line.append(filled, '#').append(kWidth - filled, '.');
      line += "] " + std::to_string(progress.runs) + "/" + std::to_string(progress.total) + " runs";
    } else {
      line += std::to_string(progress.runs) + " runs";
    }
    line += " (" + std::string(progress.phase) + "), " + std::to_string(progress.findings) +
            (progress.findings == 1 ? " finding" : " findings");
    std::cerr << line << std::flush;
  }

 private:
  bool shown_;
  bool drawn_ = false;
  // Means something only once drawn_ is true, which is why show tests drawn_ first.
  std::chrono::steady_clock::time_point last_{};
};

// The end of a check that `signal` stopped: a note of it, and exit status
// 128 + its number, as a shell gives a program it ended.
int stoppedBy(int signal) {
  const char* name = sigabbrev_np(signal);
  report(kProgram,
         "stopped by SIG" + std::string(name != nullptr ? name : "?") +
             ": the runs going were killed; the report has what was found before",
         "note: ");
  return 128 + signal;
}

int run(int argc, char** argv) {
  std::optional<CommandLine> parsed = parseCommandLine(argc, argv);
  if (!parsed) return 0;
  CommandLine& line = *parsed;
  PipelineSpec pipeline = parsePipeline(joinedWords(line.words));
  // Lives as long as the plugins registered in it (below).
  static Registry& registry = *new Registry;
  registerBuiltins(registry);
  std::vector<std::string> searched;
  // The plugins stay loaded to the end of the process, never unloaded
  // here: every run loads and unloads them itself, so an unload callback
  // that fails or crashes is a run's finding and cannot end the check.
  static const std::vector<LoadedPlugin>* kept = nullptr;
  // A plugin found by search that hangs while it loads is skipped within
  // the check's time limit.
  // Only the plugins of the pipeline's node types are loaded, as
  // corvel-run loads them.
  const LoadOptions loadOptions{
      .nodeTypes = nodeTypesOf(pipeline),
      .scanLimit = line.options.timeLimit > std::chrono::milliseconds::zero()
                       ? line.options.timeLimit
                       : kScanLimit};
  Plugins plugins =
      loadPlugins(loadingProgram(kProgram), registry,
                  pluginCandidates(loadingProgram(kProgram), line.plugins, searched), loadOptions);
  kept = new std::vector<LoadedPlugin>(std::move(plugins.loaded));
  const std::vector<LoadedPlugin>& loaded = *kept;
  if (!Corvel::CheckControl::allocationsCounted()) {
    report(kProgram,
           "this build counts no allocations (ThreadSanitizer's runtime owns operator new): no "
           "allocation is made to fail and none is looked for after a run",
           "note: ");
  } else if (!Corvel::CheckControl::mallocCounted()) {
    report(kProgram,
           "this build counts operator new alone (AddressSanitizer's runtime owns malloc and "
           "free): no malloc is made to fail, and the sanitizer's leak check after each run finds "
           "what malloc leaks, without the node",
           "note: ");
  }
  if (plugins.usable == 0) pipeline.hints.push_back(noPluginHint(searched));
  for (const LoadedPlugin& plugin : loaded) line.options.plugins.push_back(plugin.library->path());
  Checker checker(registry, pipeline, line.options);
  // A stop kills the runs going and reports what was found; a replay in
  // this process is a debugger's, and stops as a program does.
  if (!line.inProcess) ChildPool::stopOnSignals();

  if (line.replay) {
    const std::vector<Finding> findings =
        line.inProcess ? checker.replayInProcess(line.replayed) : checker.replay(line.replayed);
    std::cout.flush();
    if (const int signal = ChildPool::stopSignal()) return stoppedBy(signal);
    for (const Finding& f : findings) report(kProgram, findingLine(f));
    if (findings.empty()) report(kProgram, line.replayed.describe() + ": no finding");
    return findings.empty() ? 0 : 1;
  }

  Summary summary;
  {
    ProgressBar bar(isatty(STDERR_FILENO) == 1);
    bool estimated = false;
    summary = checker.run([&](const Progress& progress) {
      if (!estimated && progress.estimatedSchedules > kLargeWalk) {
        estimated = true;
        bar.note(walkEstimate(progress, line.options.jobs));
      }
      bar.show(progress);
    });
  }
  const ReplayCommand replay = [&](const Case& c) { return replayCommand(line, c, !line.json); };
  std::cout << (line.json ? jsonReport(summary, replay, line.all)
                          : textReport(summary, replay, line.all));
  std::cout.flush();
  if (const int signal = ChildPool::stopSignal()) return stoppedBy(signal);
  return summary.findings.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Corvel::Host::installFaultHandler();
  // File descriptors 0 to 2 get placeholders if closed (programMain), so
  // that no file the check opens takes their place (the runs' children
  // redirect them), and a report to a closed standard output fails the
  // check. Everything written to std::cout, by corvel-check and by plugins
  // in a replay, goes out whole.
  return programMain(kProgram, argc, argv,
                     [&](StandardOutput& /*output*/) { return run(argc, argv); });
}
