// corvel-check: runs a pipeline of any plugin's node types under every
// single host-call and allocation failure and every small schedule of its
// consumers, each run in a child process, and reports what went wrong.
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  --json            write the report as JSON
  --all             list every case found, not one line for the findings of
                    one node, kind and failing function, and after them
                    every difference from the clean run that a rule allows,
                    with its rule
  --replay          run one case alone: the clean run, then the case named
                    by the options below (none: the clean run) in this
                    process, so that a debugger can follow it; its output
                    on standard output, its findings on standard error
  --fail FUNCTION:N[+]
                    the case in which the Nth call of host function
                    FUNCTION fails ("+": and every later one); implies
                    --replay
  --fail-allocation N[+]
                    the case in which the Nth allocation fails ("+": and
                    every later one); implies --replay
  --schedule A,B,...
                    the case that takes option A at the first step of the
                    walk, B at the second, then option 0; implies --replay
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
  Case replayed;  // with replay
  std::vector<std::string> words;
};

std::uint64_t parseCount(const char* option, std::string_view text, std::uint64_t least) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || number < least) {
    throw UsageError(std::string(option) + " takes a whole number of at least " +
                     std::to_string(least) + ", not " + quote(text));
  }
  return number;
}

// The most runs at a time: more would only share the same cores.
constexpr unsigned kMostJobs = 1024;

// The cores this process may run on.
unsigned usableCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&cores)));
}

// Seconds, at least 1; "none", or more than a year, is no limit.
std::chrono::milliseconds parseTimeLimit(std::string_view text) {
  constexpr std::uint64_t kYear = 365ULL * 24 * 60 * 60;
  if (text == "none") return std::chrono::milliseconds::zero();
  const std::uint64_t seconds = parseCount("--time-limit", text, 1);
  if (seconds > kYear) return std::chrono::milliseconds::zero();
  return std::chrono::seconds(seconds);
}

// A case option's value read by `parse`, whose std::invalid_argument
// becomes a UsageError naming the option.
template <class Parse>
auto caseOption(const char* option, std::string_view text, Parse parse) {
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
  kJson,
  kAll,
  kReplay,
  kFail,
  kFailAllocation,
  kSchedule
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
                                   {"json", false, kJson},
                                   {"all", false, kAll},
                                   {"replay", false, kReplay},
                                   {"fail", true, kFail},
                                   {"fail-allocation", true, kFailAllocation},
                                   {"schedule", true, kSchedule}};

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
    case kJson:
      line.json = true;
      break;
    case kAll:
      line.all = true;
      break;
    case kReplay:
      line.replay = true;
      break;
    case kFail:
      line.replay = true;
      line.replayed.failure = caseOption("--fail", value, &parseHostCallFailure);
      break;
    case kFailAllocation:
      line.replay = true;
      line.replayed.failure = caseOption("--fail-allocation", value, &parseAllocationFailure);
      break;
    case kSchedule:
      line.replay = true;
      line.replayed.scheduled = true;
      line.replayed.choices = caseOption("--schedule", value, &parseSchedule);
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
  line.words = *std::move(words);
  if (line.words.empty()) throw UsageError("no pipeline given (see --help)");
  return line;
}

// `word` as a shell reads it back: bare when it is plain, else in single
// quotes.
std::string shellWord(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./=:,+@%") == std::string_view::npos;
  if (plain) return std::string(word);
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

// The command that replays case `c`: the options that shape the cases, as
// given, and the case's own, after CORVEL_PLUGIN_PATH when it is set.
std::string replayCommand(const CommandLine& line, const Case& c) {
  const Options& options = line.options;
  const Options defaults;
  std::string command;
  if (const char* path = std::getenv("CORVEL_PLUGIN_PATH")) {
    command = "CORVEL_PLUGIN_PATH=" + shellWord(path) + " ";
  }
  command += "corvel-check --replay";
  for (const std::string& word : c.options()) command += " " + shellWord(word);
  for (const std::string& plugin : line.plugins) command += " --plugin " + shellWord(plugin);
  if (options.window != defaults.window) command += " --window " + std::to_string(*options.window);
  if (options.switches != defaults.switches) {
    command +=
        " --switches " + (options.switches == kEverySchedule ? std::string("all")
                                                             : std::to_string(options.switches));
  }
  if (options.persistent) command += " --persistent";
  if (!options.compareOutput) command += " --compare values";
  if (options.timeLimit != defaults.timeLimit) {
    command +=
        " --time-limit " +
        (options.timeLimit <= std::chrono::milliseconds::zero()
             ? std::string("none")
             : std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(options.timeLimit).count()));
  }
  return command + " " + shellWord(joinedWords(line.words));
}

// A line on the terminal of standard error, redrawn at most ten times a
// second, with how far the check is.
class ProgressBar {
 public:
  explicit ProgressBar(bool shown) : shown_(shown) {}
  ~ProgressBar() {
    if (drawn_) std::cerr << "\r\033[K" << std::flush;
  }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void show(const Progress& progress) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    std::string line = "\r\033[K";
    if (progress.total != 0) {
      constexpr std::uint64_t kWidth = 30;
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
  std::chrono::steady_clock::time_point last_{};
};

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

  if (line.replay) {
    const std::vector<Finding> findings = checker.replay(line.replayed);
    std::cout.flush();
    for (const Finding& f : findings) report(kProgram, findingLine(f));
    if (findings.empty()) report(kProgram, line.replayed.describe() + ": no finding");
    return findings.empty() ? 0 : 1;
  }

  Summary summary;
  {
    ProgressBar bar(isatty(STDERR_FILENO) == 1);
    summary = checker.run([&](const Progress& progress) { bar.show(progress); });
  }
  const ReplayCommand replay = [&](const Case& c) { return replayCommand(line, c); };
  std::cout << (line.json ? jsonReport(summary, replay, line.all)
                          : textReport(summary, replay, line.all));
  std::cout.flush();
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
