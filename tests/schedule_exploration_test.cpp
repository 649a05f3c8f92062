// Every schedule of small runs of consumers that take turns on one stream,
// first as they are, then under one injected failure, through corvel-check's
// engine: its chooser takes the choice of who runs next at every step of
// every consumer, and its walk runs each schedule once, numbered in the
// walk's order, so that a failing one can be replayed by its number.
//
// Cases: 1, 2 and 3 consumers (Printer, Discard and a Stepper, a sink that
// advances one to three steps between reads), streams of 1, 2, 3 and 6
// elements (files of 0, 1, 2 and 5 one-byte blocks and the empty final
// block) and windows of 1, 2 and 3 bytes; and a Discard beside a Skipper, a
// sink that steps past every value without reading one, over five blocks of
// two bytes and the empty final one, at windows of 2, 4 and 5. Beyond the
// engine's checks (every run ends, with every consumer's values whole, or a
// failure reported with a node and a beginning of them for the consumers it
// names; nothing outlives it), at no step did the cache hold more than the
// run model's lead (the window over the largest value read, in steps), the
// value the slowest consumer read last and the values it stepped past
// since. Were steps that read nothing weighed less, the Skipper would run
// past that bound.
//
// Without a failure: 36 cases, all but three consumers of six elements,
// every schedule of each. Under one failure: 16 cases (those of up to three
// elements and windows of 1 and 2, without three consumers of three
// elements, or of two at a window of 2, plus two consumers of six elements
// at a window of 1); each host call and each allocation that some schedule
// of the case reaches fails in turn, in every schedule. A failure is then
// reported first with the node whose call failed, with its code. Each test
// prints what it covered, and holds it to the walk: every schedule of each
// case with consumers that run together (more than the host's own), and
// under a failure every schedule of each failing run; and to the README's
// figures, so that they cannot drift from what the walk does: the number of
// schedules in every build, the failure points and the runs under them in
// the build the README gives them for (PRIMEKIT_README_BUILD), since the
// call sites and what counts as an allocation depend on the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "Builtins.hpp"
#include "CorvelBoundary.hpp"
#include "Engine.hpp"
#include "FileStreamerNode.hpp"
#include "Graph.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

constexpr auto kInjectedCode = static_cast<CVPError>(-77);

// The indices and bytes of the values one Stepper node read.
struct Stepped {
  std::vector<std::uint64_t> indices;
  std::string bytes;
  bool sawInjectedCode = false;  // a host call of its returned kInjectedCode
};
Stepped stepped;

CVPError stepperFailed(CVPError code) {
  if (code == kInjectedCode) stepped.sawInjectedCode = true;
  return code;
}

// "Stepper": reads a value, then advances one, two or three steps (in turn)
// without reading, to the end.
CVPError stepperRun(CVPNode node) {
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &input)) {
    return stepperFailed(code);
  }
  std::uint64_t index = 0;
  for (std::uint64_t turn = 0;; ++turn) {
    CVPFlag end = 0;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return stepperFailed(code);
    if (end != 0) return CVP_SUCCESS;
    const void* value = nullptr;
    if (CVPError code = CVPgetIteratorValue(input, &value)) return stepperFailed(code);
    const auto* block = static_cast<const CVPByteBlock*>(value);
    stepped.indices.push_back(index);
    stepped.bytes.append(reinterpret_cast<const char*>(block->bytes), block->length);
    for (std::uint64_t step = 0; step <= turn % 3; ++step, ++index) {
      if (CVPError code = CVPadvanceIterator(input)) return stepperFailed(code);
    }
  }
}

// "Skipper": steps past every value to the end without reading one.
CVPError skipperRun(CVPNode node) {
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &input)) return code;
  for (;;) {
    CVPFlag end = 0;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
    if (end != 0) return CVP_SUCCESS;
    if (CVPError code = CVPadvanceIterator(input)) return code;
  }
}

struct Case {
  std::size_t consumers;  // the first 1, 2 or 3 of Printer, Discard, Stepper
  std::size_t elements;   // 1, 2, 3 or 6
  std::uint64_t window;   // in bytes
  // With a Skipper: Discard and a Skipper, over blocks of two bytes.
  bool skipper = false;

  std::uint64_t blocksize() const { return skipper ? 2 : 1; }
  // The stream's bytes: `blocksize` per block, then the empty final block.
  std::string content() const {
    return std::string("abcdefghij").substr(0, (elements - 1) * blocksize());
  }
  // Printer's lines for a whole stream.
  std::string lines() const {
    std::string text;
    for (const char byte : content()) text += std::string(1, byte) + "\n";
    text += "\n";
    return text;
  }
  // What the Stepper reads of a whole stream: indices and bytes.
  Stepped steps() const {
    Stepped expected;
    const std::string bytes = content();
    std::uint64_t index = 0;
    for (std::uint64_t turn = 0; index < elements; ++turn) {
      expected.indices.push_back(index);
      if (index < bytes.size()) expected.bytes += bytes[index];
      index += 1 + turn % 3;
    }
    return expected;
  }
  // The window bounds how far apart the consumers' steps are, at the
  // weight of the largest value read (a step weighs the whole window until
  // one is read, and every block but the last has the same size): that many
  // steps. A consumer still holds the value it read last while it steps past
  // values without reading them (one step for Printer and Discard, up to
  // three for the Stepper): the lead's values, that one and those. Were a
  // step that reads nothing weighed less than one that reads, the Skipper
  // would run further ahead than this.
  std::uint64_t mostHeld() const {
    const std::uint64_t lead = std::max<std::uint64_t>(1, window / blocksize());
    return lead + (consumers >= 3 ? 3 : 1);
  }
  std::string describe() const {
    return std::to_string(consumers) + " consumers" + (skipper ? " (one skipping)" : "") + " of " +
           std::to_string(elements) + " elements with a window of " + std::to_string(window);
  }
};

// Every case with `elements` among `sizes` and `window` among `windows`.
std::vector<Case> casesOf(std::initializer_list<std::size_t> sizes,
                          std::initializer_list<std::uint64_t> windows) {
  std::vector<Case> cases;
  for (std::size_t consumers = 1; consumers <= 3; ++consumers) {
    for (const std::size_t elements : sizes) {
      for (const std::uint64_t window : windows) {
        // Three consumers of six elements have 279,936 schedules at a window
        // of 1 alone, millions at 2 and 3: too many to run in CI.
        if (consumers == 3 && elements == 6) continue;
        cases.push_back({consumers, elements, window});
      }
    }
  }
  return cases;
}

// The most elements the FileStreamer's cache held at a step of the run.
std::uint64_t mostHeldInRun = 0;

// How many elements the FileStreamer's cache holds now (0 before it has a
// ring).
std::uint64_t cacheHeld(Host::Graph& graph) {
  const CVPNode_* streamer = graph.node("f");
  if (streamer == nullptr || streamer->state == nullptr) return 0;
  const auto& state = *static_cast<const FileStreamerState*>(streamer->state);
  if (state.node == nullptr) return 0;
  const auto& cache = state.node->streamCache();
  return cache.hasSlots() ? cache.lastIndex() - cache.oldestIndex() + 1 : 0;
}

// The host calls a consumer makes on its own input; every other host call of
// these runs is made by the FileStreamer's callbacks.
bool consumerCall(std::string_view function) {
  return function == "CVPgetConsumerIterator" || function == "CVPisIteratorEnd" ||
         function == "CVPgetIteratorValue" || function == "CVPadvanceIterator";
}

// The checks of case `c` that the engine does not make, in the run's
// process: the text of the first that fails, or "".
std::string caseFindings(const Case& c, const Check::Case& run, const Check::RunRecord& record) {
  if (mostHeldInRun > c.mostHeld()) {
    return "the cache held " + std::to_string(mostHeldInRun) + " elements";
  }
  // A run in which a call whose result Primekit ignores by design failed is
  // asked only to end clean.
  if (run.failure && record.reached && !run.failure->allocation() &&
      Check::resultMayBeIgnored(run.failure->functionName())) {
    return "";
  }
  const std::string& report = record.report;
  const auto named = [&](std::string_view node) {
    return report.find("node \"" + std::string(node) + "\"") != std::string::npos;
  };
  for (const Check::SinkRecord& sink : record.sinks) {
    if (sink.node == "k" && sink.values != 0) return "the Skipper read a value";
    if (sink.node != "s") continue;
    const Stepped expected = c.steps();
    const bool whole = stepped.indices == expected.indices && stepped.bytes == expected.bytes;
    const bool beginning =
        stepped.indices.size() <= expected.indices.size() &&
        std::equal(stepped.indices.begin(), stepped.indices.end(), expected.indices.begin()) &&
        expected.bytes.compare(0, stepped.bytes.size(), stepped.bytes) == 0;
    if (!whole && !(named("s") && beginning)) {
      return "the Stepper read \"" + stepped.bytes + "\"; the run reported \"" + report + "\"";
    }
  }
  if (!run.failure || !record.reached || report.empty()) return "";
  const Check::FailurePoint& point = *run.failure;
  if (point.allocation()) {
    // A failed operator new, or a C library call whose malloc failed
    // (opening the file).
    if (report.find("bad_alloc") != std::string::npos ||
        report.find("out of memory") != std::string::npos ||
        report.find(std::strerror(ENOMEM)) != std::string::npos) {
      return "";
    }
    return "the report does not give the failure: " + report;
  }
  const std::string_view node = !consumerCall(point.functionName()) ? "f"
                                : stepped.sawInjectedCode           ? "s"
                                                                    : "Printer0";
  if (!report.starts_with("node \"" + std::string(node) + "\"")) {
    return "the report does not start with node \"" + std::string(node) + "\": " + report;
  }
  if (report.find(std::to_string(static_cast<int>(kInjectedCode))) == std::string::npos &&
      report.find("threw") == std::string::npos) {
    return "the report does not give the failure: " + report;
  }
  return "";
}

// Checks the cases with the plugin loaded once.
class Explorer {
 public:
  Explorer() {
    Host::registerBuiltins(registry_);
    Testing::addSinkNodeType(registry_, "schedule exploration", "Stepper",
                             Boundary::callback<&stepperRun>);
    Testing::addSinkNodeType(registry_, "schedule exploration: skipping", "Skipper",
                             Boundary::callback<&skipperRun>);
    library_.load();
  }

  std::string pipelineOf(const Case& c) const {
    if (c.skipper) {
      return "FileStreamer name=f filename=\"" + skipped_.path() +
             "\" blocksize=2 ! Discard f. ! Skipper name=k";
    }
    const std::string path = files_[c.elements == 6 ? 3 : c.elements - 1].path();
    std::string pipeline = "FileStreamer name=f filename=\"" + path + "\" blocksize=1 ! Printer";
    if (c.consumers >= 2) pipeline += " f. ! Discard";
    if (c.consumers >= 3) pipeline += " f. ! Stepper name=s";
    return pipeline;
  }

  // Every schedule of case `c`, and with `underFailure` every schedule under
  // each failure point, each run in a process of its own.
  Check::Summary check(const Case& c, bool underFailure) {
    Check::Options options;
    options.everyCall = true;
    // Tens of thousands of runs: the sanitizer's leak check after each would
    // cost more than the runs; the engine's own count of live allocations
    // stays.
    options.leakCheckEachRun = false;
    options.window = c.window;
    options.switches = Check::kEverySchedule;
    options.code = kInjectedCode;
    options.jobs = 4;
    if (underFailure) {
      options.schedulesUnderFailures = true;
    } else {
      options.hostCallFailures = false;
      options.allocationsInARow.clear();
    }
    Check::Hooks hooks;
    hooks.beforeRun = [] {
      stepped = {};
      stepped.indices.reserve(8);
      stepped.bytes.reserve(8);
      mostHeldInRun = 0;
    };
    hooks.atStep = [](Host::Graph& graph) {
      mostHeldInRun = std::max(mostHeldInRun, cacheHeld(graph));
    };
    hooks.afterRun = [&c](const Check::Case& run, const Check::RunRecord& record) {
      return caseFindings(c, run, record);
    };
    Check::Checker checker(registry_, Host::parsePipeline(pipelineOf(c)), options, hooks);
    return checker.run();
  }

 private:
  Host::Registry registry_;
  Host::PluginLibrary library_{registry_, Testing::primekitPath()};
  const Testing::TempFile files_[4] = {Testing::TempFile(""), Testing::TempFile("a"),
                                       Testing::TempFile("ab"), Testing::TempFile("abcde")};
  const Testing::TempFile skipped_{"abcdefghij"};  // six blocks of two bytes, the last empty
};

// The first findings of a case, a line each, with the case.
std::string findingsOf(const Case& c, const std::string& pipeline, const Check::Summary& summary) {
  std::string text;
  for (std::size_t i = 0; i < std::min<std::size_t>(summary.findings.size(), 5); ++i) {
    text += c.describe() + " (" + pipeline + "): " + Check::findingLine(summary.findings[i]) + "\n";
  }
  return text;
}

// A figure of the README's paragraph on this exploration ("Every small
// schedule, checked."): the number, with its thousands separated by commas,
// right before `words`; 0, and a failure, when there is none.
std::uint64_t readmeFigure(const std::string& words) {
  std::ifstream file(PRIMEKIT_README);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t start = text.find("**Every small schedule, checked.**");
  if (start == std::string::npos) {
    ADD_FAILURE() << PRIMEKIT_README << " has no paragraph \"Every small schedule, checked.\"";
    return 0;
  }
  std::string paragraph = text.substr(start, text.find("\n\n", start) - start);
  std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
  std::smatch found;
  if (!std::regex_search(paragraph, found, std::regex("([0-9][0-9,]*) " + words))) {
    ADD_FAILURE() << R"(the README's "Every small schedule, checked." gives no "N )" << words
                  << '"';
    return 0;
  }
  std::string digits = found[1];
  std::erase(digits, ',');
  return std::stoull(digits);
}

// What a mismatch with the README's figure says.
std::string readmeSays(const char* what, std::uint64_t walked) {
  return std::string("README.md's \"Every small schedule, checked.\" gives another number of ") +
         what + " than the walk's " + std::to_string(walked) + ": correct it";
}

TEST(ScheduleExploration, EverySmallScheduleDeliversEveryBlockInBoundedMemory) {
  Explorer explorer;
  std::vector<Case> cases = casesOf({1, 2, 3, 6}, {1, 2, 3});
  for (const std::uint64_t window : {2u, 4u, 5u}) cases.push_back({2, 6, window, true});
  std::uint64_t schedules = 0;
  std::uint64_t runs = 0;
  for (const Case& c : cases) {
    const Check::Summary summary = explorer.check(c, false);
    schedules += summary.schedules;
    runs += summary.runs;
    ASSERT_EQ(findingsOf(c, explorer.pipelineOf(c), summary), "");
    // The clean run, then each schedule once; consumers that run together
    // have more schedules than the host's own.
    EXPECT_EQ(summary.runs, summary.schedules + 1) << c.describe();
    if (c.consumers >= 2) {
      EXPECT_GE(summary.schedules, 2u) << c.describe();
    } else {
      EXPECT_EQ(summary.schedules, 0u) << c.describe();
    }
  }
  EXPECT_EQ(schedules, readmeFigure("schedules in about")) << readmeSays("schedules", schedules);
  RecordProperty("schedules", static_cast<int>(schedules));
  std::printf("ran %llu schedules (%llu runs) over %zu cases\n",
              static_cast<unsigned long long>(schedules), static_cast<unsigned long long>(runs),
              cases.size());
}

TEST(ScheduleExploration, EverySmallScheduleUnderOneFailureEndsReportedAndClean) {
  Explorer explorer;
  // The cases that fit in CI: three consumers of two elements have 2,508
  // schedules at a window of 2, of three 18,684 at 2 and 1,296 at 1, each
  // under some 170 failure points.
  std::vector<Case> cases = casesOf({1, 2, 3}, {1, 2});
  std::erase_if(cases, [](const Case& c) {
    return c.consumers == 3 && (c.elements == 3 || (c.elements == 2 && c.window == 2));
  });
  cases.push_back({2, 6, 1});  // a longer stream, with failures late in it
  std::uint64_t points = 0;
  std::uint64_t runs = 0;
  std::uint64_t reported = 0;
  for (const Case& c : cases) {
    const Check::Summary summary = explorer.check(c, true);
    const std::uint64_t casePoints = summary.hostCallPoints + summary.allocationPoints;
    points += casePoints;
    runs += summary.runs;
    reported += summary.reported;
    ASSERT_EQ(findingsOf(c, explorer.pipelineOf(c), summary), "");
    // Host calls and allocations fail, each in a run of its own at least;
    // with consumers that run together, the clean schedules and every
    // schedule of each failing run, more than one for some.
    EXPECT_GT(summary.hostCallPoints, 0u) << c.describe();
    EXPECT_GT(summary.allocationPoints, 0u) << c.describe();
    if (c.consumers >= 2) {
      EXPECT_GE(summary.schedules, 2u) << c.describe();
      EXPECT_GT(summary.runs, 1 + summary.schedules + casePoints) << c.describe();
    } else {
      EXPECT_EQ(summary.runs, 1 + casePoints) << c.describe();
    }
  }
  if (PRIMEKIT_README_BUILD != 0) {
    EXPECT_EQ(points, readmeFigure("failure points")) << readmeSays("failure points", points);
    EXPECT_EQ(runs, readmeFigure("runs in about")) << readmeSays("runs", runs);
  } else {
    std::printf("the README's failure points are the debug preset's: not compared here\n");
  }
  RecordProperty("failurePoints", static_cast<int>(points));
  RecordProperty("runs", static_cast<int>(runs));
  std::printf("ran %llu runs under %llu failure points over %zu cases: %llu reported the failure\n",
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(points),
              cases.size(), static_cast<unsigned long long>(reported));
}

// Small pipelines of transforms, with fan-outs before and after them and a
// sink that joins a transform's output with its input (whose waits form a
// cycle that the window's growth breaks): every schedule of each, at
// windows of 1 and 2 bytes, ends with every consumer's values whole and
// nothing left behind; and so under each single failure for the smaller
// ones. A deadlock would be a run that never ends (a hang) or the
// scheduler's assertion that some consumer may go on; a value lost or
// repeated would differ from the clean run's.
TEST(ScheduleExploration, SmallTransformPipelinesNeverDeadlockAndLoseNothing) {
  Host::Registry registry;
  Host::registerBuiltins(registry);
  Host::PluginLibrary primekit{registry, Testing::primekitPath()};
  Host::PluginLibrary transforms{registry, Testing::transformPluginPath()};
  primekit.load();
  transforms.load();
  const Testing::TempFile file("ab");
  const std::string source = "FileStreamer name=f filename=\"" + file.path() + "\" blocksize=1";
  // Every schedule of two consumers; of three, those of at most two
  // switches (every one is 272,592 runs at a window of 1, those of four
  // switches 83,943).
  struct TransformCase {
    std::string pipeline;
    bool underFailure;
    std::uint64_t switches = Check::kEverySchedule;
  };
  const std::vector<TransformCase> cases = {
      {source + " ! Identity name=i ! Printer i. ! Discard", true},
      {source + " ! Identity ! Discard f. ! Printer", false},
      {source + " ! Identity name=i ! Upper ! Printer i. ! Discard f. ! Discard", false, 2},
      {source + " ! Upper name=u ! Head n=2 ! Printer u. ! Discard", false},
      {source + " ! Upper name=u ! Zip name=z f. ! z. u. ! Discard", true},
  };
  std::uint64_t schedules = 0;
  std::uint64_t runs = 0;
  for (const TransformCase& c : cases) {
    for (const std::uint64_t window : {1u, 2u}) {
      Check::Options options;
      options.everyCall = true;
      options.leakCheckEachRun = false;
      options.window = window;
      options.switches = c.switches;
      options.code = kInjectedCode;
      options.jobs = 4;
      if (c.underFailure && window == 1) {
        options.schedulesUnderFailures = true;
      } else {
        options.hostCallFailures = false;
        options.allocationsInARow.clear();
      }
      Check::Checker checker(registry, Host::parsePipeline(c.pipeline), options, Check::Hooks{});
      const Check::Summary summary = checker.run();
      schedules += summary.schedules;
      runs += summary.runs;
      std::string findings;
      for (std::size_t i = 0; i < std::min<std::size_t>(summary.findings.size(), 5); ++i) {
        findings += Check::findingLine(summary.findings[i]) + "\n";
      }
      EXPECT_EQ(findings, "") << c.pipeline << " at a window of " << window;
      EXPECT_GE(summary.schedules, 2u) << c.pipeline << " at a window of " << window;
    }
  }
  std::printf("ran %llu schedules (%llu runs) of pipelines of transforms\n",
              static_cast<unsigned long long>(schedules), static_cast<unsigned long long>(runs));
}

}  // namespace
}  // namespace Corvel
