// Every schedule of small runs of consumers that take turns on one stream.
// The run model's scheduler takes its choice of who runs next from a test's
// chooser (StreamSchedule::Chooser) at every step of every consumer; a
// depth-first walk over those choices runs each schedule once, numbered in
// the order walked, so a failing one can be replayed by its number.
//
// Cases: 1, 2 and 3 consumers (Printer, Discard and a Stepper, a sink that
// advances one to three steps between reads), streams of 0, 1, 2, 3 and 6
// elements (a missing file, then files of 0, 1, 2 and 5 one-byte blocks and
// the empty final block) and windows of 1, 2 and 3 bytes (a one-byte block,
// and the empty final one, weigh 1): 42 cases, 63,529 schedules, all but
// three consumers of six elements. After each schedule: every consumer saw
// every block, in order, once (the Stepper those it read); the run ended
// within a bound of steps; no allocation and no open file outlived it; and
// at no step did the cache hold more than the window, the value the slowest
// consumer read last and the values it stepped past since. The test prints
// how many schedules it ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "AllocationFailure.hpp"
#include "Graph.hpp"
#include "StreamNodeCallbacks.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

using Iterator = FileStreamerNode::Iterator;

// The indices and bytes of the values one Stepper node read.
struct Stepped {
  std::vector<std::uint64_t> indices;
  std::string bytes;
};
Stepped stepped;

// "Stepper": reads a value, then advances one, two or three steps (in turn)
// without reading, to the end.
CVPError stepperRun(void* node, void*, void*) {
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(static_cast<CVPNode>(node), 0, &input)) return code;
  std::uint64_t index = 0;
  for (std::uint64_t turn = 0;; ++turn) {
    CVPFlag end = 0;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
    if (end != 0) return CVP_SUCCESS;
    const void* value = nullptr;
    if (CVPError code = CVPgetIteratorValue(input, &value)) return code;
    const auto* block = static_cast<const CVPByteBlock*>(value);
    stepped.indices.push_back(index);
    stepped.bytes.append(reinterpret_cast<const char*>(block->bytes), block->length);
    for (std::uint64_t step = 0; step <= turn % 3; ++step, ++index) {
      if (CVPError code = CVPadvanceIterator(input)) return code;
    }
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
  std::size_t elements;   // 0, 1, 2, 3 or 6
  std::uint64_t window;   // in bytes
};

TEST(ScheduleExploration, EverySmallScheduleDeliversEveryBlockInBoundedMemory) {
  Host::Registry registry;
  Host::registerBuiltins(registry);
  Testing::addSinkNodeType(registry, "schedule exploration", "Stepper", stepperRun);
  Host::PluginLibrary library(registry, Testing::primekitPath());
  library.load();
  const Testing::TempFile files[] = {Testing::TempFile(""), Testing::TempFile("a"),
                                     Testing::TempFile("ab"), Testing::TempFile("abcde")};
  // Printer's lines go to a file; so would a failure's message, so the first
  // failure is kept and reported once the capture has ended.
  std::string failure;
  auto captured = std::make_unique<Testing::CapturedStdout>();
  std::size_t printed = 0;
  // The message is built only for the first failure: `parts` are joined.
  const auto check = [&](bool holds, std::initializer_list<std::string_view> parts) {
    if (holds || !failure.empty()) return;
    for (const std::string_view part : parts) failure.append(part);
  };

  std::vector<Case> cases;
  for (std::size_t consumers = 1; consumers <= 3; ++consumers) {
    for (const std::size_t elements : std::array<std::size_t, 5>{0, 1, 2, 3, 6}) {
      for (const std::uint64_t window : std::array<std::uint64_t, 3>{1, 2, 3}) {
        // Three consumers of six elements have 279,936 schedules at a window
        // of 1 alone, millions at 2 and 3: too many to run in CI.
        if (consumers == 3 && elements == 6) continue;
        cases.push_back({consumers, elements, window});
      }
    }
  }
  {  // the first run's one-time allocations
    Host::Graph warmUp(registry,
                       Host::parsePipeline("FileStreamer name=f filename=\"" + files[3].path() +
                                           "\" blocksize=1 ! Printer f. ! Discard f. ! Stepper"));
    warmUp.run();
  }
  printed = captured->text().size();
  std::uint64_t schedules = 0;
  for (const Case& c : cases) {
    const std::string content =
        c.elements == 0 ? "" : std::string("abcde").substr(0, c.elements - 1);
    const std::string path = c.elements == 0 ? "/nonexistent/stream"
                                             : files[c.elements == 6 ? 3 : c.elements - 1].path();
    std::string pipeline = "FileStreamer name=f filename=\"" + path + "\" blocksize=1 ! Printer";
    if (c.consumers >= 2) pipeline += " f. ! Discard";
    if (c.consumers >= 3) pipeline += " f. ! Stepper name=s";
    const Host::PipelineSpec parsed = Host::parsePipeline(pipeline);
    std::string lines;
    for (const char byte : content) lines += std::string(1, byte) + "\n";
    if (c.elements != 0) lines += "\n";

    Walk walk;
    std::uint64_t caseSchedules = 0;
    do {
      const std::uint64_t number = schedules++;
      ++caseSchedules;
      const std::string where = "schedule " + std::to_string(number) + " of " + pipeline +
                                " with a window of " + std::to_string(c.window);
      stepped.indices.clear();
      stepped.bytes.clear();
      stepped.indices.reserve(8);
      stepped.bytes.reserve(8);
      Testing::releasePooledBlockStorage();
      const std::int64_t liveBefore = Testing::liveAllocations();
      const std::size_t filesBefore = Testing::openFiles();
      std::uint64_t mostHeld = 0;
      {
        Host::Graph graph(registry, parsed);
        const Host::StreamSchedule::Chooser chooser =
            [&](const std::vector<std::size_t>& runnable) {
              if (walk.steps() > Walk::kMostSteps) {
                std::fprintf(stderr, "%s did not end within %zu steps\n", where.c_str(),
                             Walk::kMostSteps);
                std::abort();
              }
              // The cache, seen through Printer's iterator (none while it has
              // none yet).
              if (const CVPNode_* printer = graph.node("Printer0")) {
                const CVPIterator_* input = printer->inputs[0].get();
                if (input != nullptr && input->state != nullptr) {
                  const auto& cache = *static_cast<const Iterator*>(input->state)->owner();
                  if (cache.hasSlots()) {
                    mostHeld = std::max(mostHeld, cache.lastIndex() - cache.oldestIndex() + 1);
                  }
                }
              }
              return walk.choose(runnable);
            };
        try {
          graph.run({.window = c.window, .choose = &chooser});
        } catch (const std::exception& error) {
          check(false, {where, ": ", error.what()});
        }
        std::size_t sink = 0;
        for (const Host::SinkStats& stats : graph.stats()) {
          if (stats.node == "s") continue;
          check(stats.elements == c.elements && stats.bytes == content.size(),
                {where, ": ", stats.node, " read ", std::to_string(stats.elements), " elements, ",
                 std::to_string(stats.bytes), " bytes"});
          ++sink;
        }
        check(sink == std::min<std::size_t>(c.consumers, 2), {where, ": sinks missing"});
      }
      const std::string out = captured->text(printed);
      printed += out.size();
      check(out == lines, {where, ": Printer printed \"", out, "\""});
      if (c.consumers >= 3) {
        std::uint64_t index = 0;
        std::string expected;
        std::vector<std::uint64_t> indices;
        for (std::uint64_t turn = 0; index < c.elements; ++turn) {
          indices.push_back(index);
          if (index < content.size()) expected += content[index];
          index += 1 + turn % 3;
        }
        check(stepped.indices == indices && stepped.bytes == expected,
              {where, ": the Stepper read \"", stepped.bytes, "\""});
      }
      // The window bounds how far apart the consumers' steps are; a consumer
      // still holds the value it read last while it steps past values
      // without reading them (one step for Printer and Discard, up to three
      // for the Stepper): the window's values, that one and those.
      const std::uint64_t stepsBetweenReads = c.consumers >= 3 ? 3 : 1;
      check(mostHeld <= c.window + stepsBetweenReads,
            {where, ": the cache held ", std::to_string(mostHeld), " elements"});
      Testing::releasePooledBlockStorage();
      const std::int64_t liveAfter = Testing::liveAllocations();
      const std::size_t filesAfter = Testing::openFiles();
      check(liveAfter == liveBefore,
            {where, ": ", std::to_string(liveAfter - liveBefore), " allocations outlived the run"});
      check(filesAfter == filesBefore, {where, ": a file stayed open"});
    } while (failure.empty() && walk.next());
    check(caseSchedules >= 1, {"no schedule ran"});
    if (!failure.empty()) break;  // the first failing schedule is the one to replay
  }
  captured.reset();
  ASSERT_EQ(failure, "");
  std::printf("ran %llu schedules over %zu cases\n", static_cast<unsigned long long>(schedules),
              cases.size());
}

}  // namespace
}  // namespace Corvel
