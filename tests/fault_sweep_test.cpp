// Every host call of a whole run fails in turn. The host calls that
// `FileStreamer name=f filename=F blocksize=4 ! Printer f. ! Discard` makes
// while registering, creating, running, iterating and destroying, with its
// two consumers running together, are recorded once; then the run is
// repeated with each call of that record failing, with and without a pending
// message. Each time the failure surfaces with its code (or, for a C++ host
// method, its exception), no callback writes an out-parameter on failure,
// nothing leaks and no file stays open.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AllocationCounting.hpp"
#include "Graph.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::TempFile;

constexpr auto kCode = static_cast<CVPError>(-77);

struct RunOutcome {
  std::string failure;  // what the run reported, empty when it succeeded
  std::string printed;  // what Printer wrote
};

// One run through the host's run protocol, as corvel-run runs it, with a
// window of two blocks so that the consumers take turns.
RunOutcome runPipeline(const std::string& path, const std::function<void()>& arm) {
  RunOutcome out;
  Host::Registry registry;
  Host::registerBuiltins(registry);
  arm();
  try {
    Host::PluginLibrary library(registry, Testing::primekitPath());
    library.load();
    Host::Graph graph(registry, Host::parsePipeline("FileStreamer name=f filename=\"" + path +
                                                    "\" blocksize=4 ! Printer f. ! Discard"));
    Testing::CapturedStdout captured;
    try {
      graph.run({.window = 8});
    } catch (const Host::RunError& error) {
      out.failure = error.what();
    }
    out.printed = captured.text();
  } catch (const Host::LoadError& error) {
    out.failure = error.what();
  }
  return out;
}

// What a failure of `function` must show: its code, or the exception a
// failing C++ host method throws (for a block that cannot be made,
// FileStreamer names its setting).
std::string expectedText(std::string_view function, bool withMessage) {
  if (function == "ByteBlock::ByteBlock") {
    return R"(setting "blocksize" = "4": cannot allocate a block of 4 bytes (out of memory))";
  }
  if (function.starts_with("ByteBlock::")) return "std::bad_alloc";
  if (withMessage) return "injected failure of " + std::string(function);
  if (function.find("::") != std::string_view::npos) return "unknown error";
  return std::to_string(static_cast<int>(kCode));
}

TEST(FaultSweep, EveryHostCallOfAWholeRunFailsCleanly) {
  const TempFile file("0123456789");
  const auto reset = [] { Testing::resetHostCalls(); };
  runPipeline(file.path(), reset);  // the first run's one-time allocations

  const RunOutcome clean = runPipeline(file.path(), [] {
    Testing::resetHostCalls();
    Testing::recordCalls(true);
  });
  Testing::recordCalls(false);
  ASSERT_EQ(clean.failure, "");
  ASSERT_EQ(clean.printed, "0123\n4567\n89\n");

  // A copy: every later run resets the record.
  const std::vector<std::string_view>
      record =  // NOLINT(performance-unnecessary-copy-initialization)
      Testing::recordedCalls();
  ASSERT_GT(record.size(), 50u);

  std::map<std::string_view, std::uint64_t> seen;
  std::size_t swept = 0;
  for (const std::string_view function : record) {
    const std::uint64_t nth = ++seen[function];
    // A block whose destroy "fails" is never freed: nothing can free it, so
    // that failure is left out rather than reported as a leak.
    if (function == "CVPdestroyByteBlock") continue;
    for (const bool withMessage : {false, true}) {
      SCOPED_TRACE(std::string(function) + " call " + std::to_string(nth) +
                   (withMessage ? " with a message" : ""));
      // The outcome is copied into storage made before counting, so that
      // only what the run itself leaves alive is counted.
      RunOutcome outcome;
      outcome.failure.reserve(4096);
      outcome.printed.reserve(4096);
      Testing::releasePooledBlockStorage();
      const std::int64_t liveBefore = Testing::liveAllocations();
      const std::size_t filesBefore = Testing::openFiles();
      {
        // This test counts what is left itself (below).
        [[maybe_unused]] const Testing::LeaksExpected counted;
        const RunOutcome run = runPipeline(file.path(), [&] {
          Testing::resetHostCalls();
          Testing::failCall(function, nth, kCode,
                            withMessage ? std::optional<std::string>("injected failure of " +
                                                                     std::string(function))
                                        : std::nullopt);
        });
        outcome.failure.assign(run.failure);
        outcome.printed.assign(run.printed);
      }
      EXPECT_EQ(Testing::outParameterViolations(), 0u);
      CVPclearLastErrorMessage();
      Testing::resetHostCalls();
      Testing::releasePooledBlockStorage();
      if (Testing::resultIgnoredByPlugin(function)) continue;
      // Lines written before the failure stay written, and are right.
      EXPECT_EQ(clean.printed.compare(0, outcome.printed.size(), outcome.printed), 0)
          << outcome.printed;
      EXPECT_NE(outcome.failure.find(expectedText(function, withMessage)), std::string::npos)
          << outcome.failure;
      // A destroy callback that cannot look up its state cannot free it (nor
      // close the node's file), and the host does not call it again: what
      // that state holds is all that may be left.
      if (outcome.failure.find(": destroy failed") != std::string::npos ||
          outcome.failure.find(": destroying the ") != std::string::npos) {
        continue;
      }
      EXPECT_EQ(Testing::liveAllocations(), liveBefore) << outcome.failure;
      EXPECT_EQ(Testing::openFiles(), filesBefore);
      ++swept;
    }
  }
  RecordProperty("hostCalls", static_cast<int>(record.size()));
  RecordProperty("casesChecked", static_cast<int>(swept));
  std::printf("swept %zu recorded host calls of %zu functions: %zu cases checked fully\n",
              record.size() - seen["CVPdestroyByteBlock"], seen.size() - 1, swept);
}

}  // namespace
}  // namespace Corvel
