// Every schedule of small runs of consumers that take turns on one stream,
// first as they are, then under one injected failure. The run model's
// scheduler takes its choice of who runs next from a test's chooser
// (StreamSchedule::Chooser) at every step of every consumer; a depth-first
// walk over those choices runs each schedule once, numbered in the order
// walked, so a failing one can be replayed by its number.
//
// Cases: 1, 2 and 3 consumers (Printer, Discard and a Stepper, a sink that
// advances one to three steps between reads), streams of 1, 2, 3 and 6
// elements (files of 0, 1, 2 and 5 one-byte blocks and the empty final
// block) and windows of 1, 2 and 3 bytes; and a Discard
// beside a Skipper, a sink that steps past every value without reading one,
// over five blocks of two bytes and the empty final one, at windows of 2, 4
// and 5. Every run is checked: it ended within a bound of steps; no
// allocation and no open file outlived it (unless a destroy callback could
// not look up the state it was to free); and at no step did the cache hold
// more than the run model's lead (the window over the largest value read,
// in steps), the value the slowest consumer read last and the values it
// stepped past since. Were steps that read nothing weighed less, the
// Skipper would run past that bound.
//
// Without a failure (36 cases, all but three consumers of six elements:
// 66,060 schedules), every consumer saw every block, in order, once (the
// Stepper those it read, the Skipper none).
//
// Under one failure (16 cases: those of up to three elements and windows of
// 1 and 2, without three consumers of three elements, or of two at a window
// of 2, plus two consumers of six elements at a window of 1), each host call
// and each allocation that some schedule of the case reaches fails in turn,
// and every schedule of the failing run is walked: 2,106 failure points,
// 25,391 runs. The run ends; a failure is reported, first, with the node
// whose call failed; a consumer the report does not name saw every block,
// and one it names a correct beginning of them. A run in which a call whose
// result the plugin ignores by design fails is asked only to end clean. Each
// test prints what it covered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "AllocationCounting.hpp"
#include "CorvelBoundary.hpp"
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

// The choices of one schedule, and the walk to the next one.
class Walk {
 public:
  static constexpr std::size_t kMostSteps = 200;  // a run with more has hung

  // The storage is made before any run, so that runs allocate nothing of it.
  Walk() {
    choices_.reserve(kMostSteps + 1);
    widths_.reserve(kMostSteps + 1);
  }

  // The chooser: follows the schedule's choices, taking the first consumer
  // past them, and notes how many could have run at each step.
  std::size_t choose(const std::vector<std::size_t>& runnable) {
    if (runnable.empty()) throw std::runtime_error("no consumer may run: each waits for another");
    if (step_ == choices_.size()) {
      choices_.push_back(0);
      widths_.push_back(runnable.size());
    }
    return runnable.at(choices_[step_++]);
  }

  std::size_t steps() const { return step_; }

  // To the next schedule; false once every one has run.
  bool next() {
    choices_.resize(step_);
    widths_.resize(step_);
    while (!choices_.empty() && choices_.back() + 1 >= widths_.back()) {
      choices_.pop_back();
      widths_.pop_back();
    }
    step_ = 0;
    if (choices_.empty()) return false;
    ++choices_.back();
    return true;
  }

 private:
  std::vector<std::size_t> choices_;  // index into the runnable consumers, per step
  std::vector<std::size_t> widths_;   // how many could run, per step
  std::size_t step_ = 0;
};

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

// What one run of one schedule left.
struct RunResult {
  std::string report;  // the run's failure, empty if it succeeded
  std::vector<Host::SinkStats> stats;
  std::string printed;         // Printer's lines
  std::uint64_t mostHeld = 0;  // the most elements the cache held at a step
  std::int64_t allocationsLeft = 0;
  std::vector<int> filesLeft;  // descriptors opened by the run and still open
};

// Runs the schedules of the cases with the plugin loaded once; keeps the
// first failed check, to be reported once standard output is no longer
// captured (Printer's lines go to a file).
class Explorer {
 public:
  Explorer() {
    Host::registerBuiltins(registry_);
    Testing::addSinkNodeType(registry_, "schedule exploration", "Stepper",
                             Boundary::callback<&stepperRun>);
    Testing::addSinkNodeType(registry_, "schedule exploration: skipping", "Skipper",
                             Boundary::callback<&skipperRun>);
    library_.load();
    // The first run's one-time allocations.
    Host::Graph warmUp(registry_, Host::parsePipeline(pipelineOf({3, 6, 1})));
    warmUp.run();
    printed_ = captured_->text().size();
  }

  // The message is built only for the first failed check: `parts` are joined.
  void check(bool holds, std::initializer_list<std::string_view> parts) {
    if (holds || !failure_.empty()) return;
    for (const std::string_view part : parts) failure_.append(part);
  }
  bool failed() const { return !failure_.empty(); }
  // Ends the capture; the first failed check, or "".
  std::string finish() {
    captured_.reset();
    return failure_;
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

  // Runs the schedule `walk` is at. `arm` runs just before the graph is
  // built and `disarm` just after it has run, so that only the run itself
  // is between them. A run past the step bound aborts with `where`.
  RunResult run(const Case& c, const Host::PipelineSpec& pipeline, Walk& walk,
                const std::string& where, const std::function<void()>& arm,
                const std::function<void()>& disarm) {
    // What the run leaves is kept in storage made before counting.
    RunResult result;
    result.report.reserve(4096);
    result.stats.reserve(3);  // the sinks' names fit in place
    result.printed.reserve(64);
    stepped.indices.clear();
    stepped.bytes.clear();
    stepped.indices.reserve(8);
    stepped.bytes.reserve(8);
    stepped.sawInjectedCode = false;
    const std::vector<int> filesBefore = Testing::openFileDescriptors();
    Testing::releasePooledBlockStorage();
    const std::int64_t liveBefore = Testing::liveAllocations();
    {
      std::optional<Host::Graph> graph;
      const Host::StreamSchedule::Chooser chooser = [&](const std::vector<std::size_t>& runnable) {
        if (walk.steps() > Walk::kMostSteps) {
          std::fprintf(stderr, "%s did not end within %zu steps\n", where.c_str(),
                       Walk::kMostSteps);
          std::abort();
        }
        result.mostHeld = std::max(result.mostHeld, cacheHeld(*graph));
        return walk.choose(runnable);
      };
      arm();
      try {
        graph.emplace(registry_, pipeline);
        graph->run({.window = c.window, .choose = &chooser});
      } catch (const std::exception& error) {
        result.report.assign(error.what());
      }
      disarm();
      if (graph) result.stats = graph->stats();
    }
    result.printed.assign(captured_->text(printed_));
    printed_ += result.printed.size();
    Testing::releasePooledBlockStorage();
    result.allocationsLeft = Testing::liveAllocations() - liveBefore;
    const std::vector<int> filesAfter = Testing::openFileDescriptors();
    std::set_difference(filesAfter.begin(), filesAfter.end(), filesBefore.begin(),
                        filesBefore.end(), std::back_inserter(result.filesLeft));
    return result;
  }

  // The checks of every run: within memory bounds and, unless `leaksAllowed`,
  // nothing left behind.
  void checkBounded(const Case& c, const RunResult& run, const std::string& where,
                    bool leaksAllowed) {
    check(run.mostHeld <= c.mostHeld(),
          {where, ": the cache held ", std::to_string(run.mostHeld), " elements"});
    if (leaksAllowed) return;
    check(run.allocationsLeft == 0,
          {where, ": ", std::to_string(run.allocationsLeft), " allocations outlived the run"});
    check(run.filesLeft.empty(), {where, ": a file stayed open"});
  }

  // Every consumer of the case ran and saw every block, in order, once.
  void checkDelivered(const Case& c, const RunResult& run, const std::string& where) {
    check(run.stats.size() == c.consumers, {where, ": ", std::to_string(run.stats.size()), " of ",
                                            std::to_string(c.consumers), " sinks ran"});
    checkDelivered(c, run, where, [](std::string_view) { return false; });
  }

  // Every consumer that ran saw every block, in order, once; or, if
  // `stoppedEarly` says so of it, a correct beginning of them. One that did
  // not run saw nothing.
  void checkDelivered(const Case& c, const RunResult& run, const std::string& where,
                      const std::function<bool(std::string_view node)>& stoppedEarly) {
    const std::string content = c.content();
    const auto ran = [&](std::string_view node) {
      return std::any_of(run.stats.begin(), run.stats.end(),
                         [&](const Host::SinkStats& stats) { return stats.node == node; });
    };
    for (const Host::SinkStats& stats : run.stats) {
      if (stats.node == "s") continue;  // checked below, with its indices
      if (stats.node == "k") {
        check(stats.elements == 0, {where, ": the Skipper read a value"});
        continue;
      }
      const bool whole = stats.elements == c.elements && stats.bytes == content.size();
      check(whole || (stoppedEarly(stats.node) && stats.elements <= c.elements &&
                      stats.bytes <= content.size()),
            {where, ": ", stats.node, " read ", std::to_string(stats.elements), " elements, ",
             std::to_string(stats.bytes), " bytes; the run reported \"", run.report, "\""});
    }
    const std::string lines = c.lines();
    const bool printerMayStop = !ran("Printer0") || stoppedEarly("Printer0");
    check(
        run.printed == lines ||
            (printerMayStop && lines.compare(0, run.printed.size(), run.printed) == 0),
        {where, ": Printer printed \"", run.printed, "\"; the run reported \"", run.report, "\""});
    if (c.consumers < 3) return;
    const Stepped expected = c.steps();
    const bool whole = stepped.indices == expected.indices && stepped.bytes == expected.bytes;
    const bool beginning =
        stepped.indices.size() <= expected.indices.size() &&
        std::equal(stepped.indices.begin(), stepped.indices.end(), expected.indices.begin()) &&
        expected.bytes.compare(0, stepped.bytes.size(), stepped.bytes) == 0;
    check(whole || ((!ran("s") || stoppedEarly("s")) && beginning),
          {where, ": the Stepper read \"", stepped.bytes, "\"; the run reported \"", run.report,
           "\""});
  }

 private:
  // How many elements the FileStreamer's cache holds now (0 before it has a
  // ring).
  static std::uint64_t cacheHeld(Host::Graph& graph) {
    const CVPNode_* streamer = graph.node("f");
    if (streamer == nullptr || streamer->state == nullptr) return 0;
    const auto& state = *static_cast<const FileStreamerState*>(streamer->state);
    if (state.node == nullptr) return 0;
    const auto& cache = state.node->streamCache();
    return cache.hasSlots() ? cache.lastIndex() - cache.oldestIndex() + 1 : 0;
  }

  Host::Registry registry_;
  Host::PluginLibrary library_{registry_, Testing::primekitPath()};
  const Testing::TempFile files_[4] = {Testing::TempFile(""), Testing::TempFile("a"),
                                       Testing::TempFile("ab"), Testing::TempFile("abcde")};
  const Testing::TempFile skipped_{"abcdefghij"};  // six blocks of two bytes, the last empty
  std::unique_ptr<Testing::CapturedStdout> captured_ = std::make_unique<Testing::CapturedStdout>();
  std::size_t printed_ = 0;  // bytes of captured output already read
  std::string failure_;      // the first failed check
};

TEST(ScheduleExploration, EverySmallScheduleDeliversEveryBlockInBoundedMemory) {
  Explorer explorer;
  std::vector<Case> cases = casesOf({1, 2, 3, 6}, {1, 2, 3});
  for (const std::uint64_t window : {2u, 4u, 5u}) cases.push_back({2, 6, window, true});
  std::uint64_t schedules = 0;
  for (const Case& c : cases) {
    const std::string pipeline = explorer.pipelineOf(c);
    const Host::PipelineSpec parsed = Host::parsePipeline(pipeline);
    Walk walk;
    do {
      const std::string where =
          "schedule " + std::to_string(schedules++) + " of " + c.describe() + " (" + pipeline + ")";
      const RunResult run = explorer.run(
          c, parsed, walk, where, [] {}, [] {});
      explorer.check(run.report.empty(), {where, ": ", run.report});
      explorer.checkDelivered(c, run, where);
      explorer.checkBounded(c, run, where, false);
    } while (!explorer.failed() && walk.next());
    if (explorer.failed()) break;  // the first failing schedule is the one to replay
  }
  ASSERT_EQ(explorer.finish(), "");
  std::printf("ran %llu schedules over %zu cases\n", static_cast<unsigned long long>(schedules),
              cases.size());
}

// One injected failure: the nth call of a host function, or the nth
// allocation counted from just before the graph is built.
struct FailurePoint {
  std::string_view function;  // empty for an allocation
  std::uint64_t nth;

  std::string describe() const {
    return function.empty() ? "allocation " + std::to_string(nth)
                            : std::string(function) + " call " + std::to_string(nth);
  }
};

// The host calls a consumer makes on its own input; every other host call of
// these runs is made by the FileStreamer's callbacks.
bool consumerCall(std::string_view function) {
  return function == "CVPgetConsumerIterator" || function == "CVPisIteratorEnd" ||
         function == "CVPgetIteratorValue" || function == "CVPadvanceIterator";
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
  const std::span<const std::string_view> functions = Testing::hostFunctionNames();
  std::uint64_t points = 0;
  std::uint64_t runs = 0;
  std::uint64_t reported = 0;
  std::uint64_t unchecked = 0;  // runs in which a call whose result is ignored failed
  for (const Case& c : cases) {
    const std::string pipeline = explorer.pipelineOf(c);
    const Host::PipelineSpec parsed = Host::parsePipeline(pipeline);

    // The failure points: each call of each host function, and each
    // allocation, that some schedule of the case reaches.
    std::vector<std::uint64_t> mostCalls(functions.size(), 0);
    std::uint64_t mostAllocations = 0;
    Walk clean;
    do {
      explorer.run(
          c, parsed, clean, "a clean run of " + c.describe(),
          [] {
            Testing::resetHostCalls();
            Testing::failAllocation(0);
          },
          [&] {
            mostAllocations = std::max(mostAllocations, Testing::allocationsSinceArmed());
            for (std::size_t f = 0; f < functions.size(); ++f) {
              mostCalls[f] = std::max(mostCalls[f], Testing::callCount(functions[f]));
            }
          });
    } while (clean.next());
    std::vector<FailurePoint> failures;
    for (std::size_t f = 0; f < functions.size(); ++f) {
      // A block whose destroy "fails" is never freed: nothing can free it.
      if (functions[f] == "CVPdestroyByteBlock") continue;
      for (std::uint64_t nth = 1; nth <= mostCalls[f]; ++nth) {
        failures.push_back({functions[f], nth});
      }
    }
    for (std::uint64_t nth = 1; nth <= mostAllocations; ++nth) failures.push_back({"", nth});
    points += failures.size();

    for (const FailurePoint& point : failures) {
      Walk walk;
      do {
        const std::string where = "schedule " + std::to_string(runs++) + " of " + c.describe() +
                                  " (" + pipeline + ") with " + point.describe() + " failing";
        bool reached = false;
        bool stepperFailed = false;
        const auto arm = [&] {
          Testing::resetHostCalls();
          if (point.function.empty()) {
            Testing::failAllocation(point.nth);
          } else {
            Testing::failCall(point.function, point.nth, kInjectedCode);
          }
        };
        const auto disarm = [&] {
          reached = point.function.empty() ? Testing::allocationFailed()
                                           : Testing::callCount(point.function) >= point.nth;
          stepperFailed = stepped.sawInjectedCode;
          Testing::failAllocation(0);
          Testing::resetHostCalls();
        };
        std::optional<RunResult> run;
        {
          // Left behind by design when a destroy callback cannot look up its
          // state; counted below.
          [[maybe_unused]] const Testing::LeaksExpected counted;
          run = explorer.run(c, parsed, walk, where, arm, disarm);
        }
        CVPclearLastErrorMessage();
        const std::string& report = run->report;
        const auto named = [&](std::string_view node) {
          return report.find("node \"" + std::string(node) + "\"") != std::string::npos;
        };
        if (reached && !point.function.empty() && Testing::resultIgnoredByPlugin(point.function)) {
          ++unchecked;  // the run ended; what it delivered is not asked
        } else if (!reached || report.empty()) {
          // Nothing failed, or the failure was absorbed: nothing may be lost.
          explorer.check(report.empty(), {where, ": ", report});
          explorer.checkDelivered(c, *run, where);
        } else {
          ++reported;
          if (!point.function.empty()) {
            const std::string_view node = !consumerCall(point.function) ? "f"
                                          : stepperFailed               ? "s"
                                                                        : "Printer0";
            explorer.check(
                report.starts_with("node \"" + std::string(node) + "\""),
                {where, ": the report does not start with node \"", node, "\": ", report});
            explorer.check(
                report.find(std::to_string(static_cast<int>(kInjectedCode))) != std::string::npos ||
                    report.find("threw") != std::string::npos,
                {where, ": the report does not give the failure: ", report});
          } else {
            explorer.check(report.find("bad_alloc") != std::string::npos ||
                               report.find("out of memory") != std::string::npos,
                           {where, ": the report does not give the failure: ", report});
          }
          explorer.checkDelivered(c, *run, where, named);
        }
        // A destroy callback that cannot look up its state cannot free it
        // (nor close the node's file), and the host does not call it again.
        // The file is closed here, so that such runs do not add up.
        const bool leaksAllowed = report.find(": destroy failed") != std::string::npos ||
                                  report.find(": destroying the ") != std::string::npos;
        explorer.checkBounded(c, *run, where, leaksAllowed);
        if (leaksAllowed) {
          for (const int fd : run->filesLeft) close(fd);
        }
      } while (!explorer.failed() && walk.next());
      if (explorer.failed()) break;
    }
    if (explorer.failed()) break;
  }
  ASSERT_EQ(explorer.finish(), "");
  RecordProperty("schedules", static_cast<int>(runs));
  RecordProperty("failurePoints", static_cast<int>(points));
  std::printf(
      "ran %llu schedules under %llu failure points over %zu cases: %llu reported the failure, "
      "%llu failed a call whose result is ignored, the rest delivered every block\n",
      static_cast<unsigned long long>(runs), static_cast<unsigned long long>(points), cases.size(),
      static_cast<unsigned long long>(reported), static_cast<unsigned long long>(unchecked));
}

}  // namespace
}  // namespace Corvel
