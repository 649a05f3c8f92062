// Every host call of a whole run fails in turn. The host calls that
// `FileStreamer filename=F blocksize=4 ! Printer` makes while registering,
// creating, running, iterating and destroying are recorded once; then the
// run is repeated with each call of that record failing, with and without a
// pending message. Each time the failure surfaces with its code (or, for a
// C++ host method, its exception), no callback writes an out-parameter on
// failure, nothing leaks and no file stays open.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AllocationFailure.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::TempFile;

constexpr auto kCode = static_cast<CVPError>(-77);

struct RunOutcome {
  std::string failure;  // the first failure, empty when none
  std::string printed;  // what Printer wrote
};

// One run driven the way corvel-run drives it, step by step; a failed step
// ends the run but the tear-down still runs, and a destroy callback that
// fails is called once more, as a host may, so that its state is freed.
RunOutcome runPipeline(const std::string& path, const std::function<void()>& arm) {
  RunOutcome out;
  auto fail = [&](const std::string& what) {
    if (out.failure.empty()) out.failure = what;
  };
  auto attempt = [&](const std::string& step, const std::function<CVPError()>& call) {
    try {
      if (CVPError code = call()) {
        fail(step + ": " + Host::describeFailure(code));
        return false;
      }
      return true;
    } catch (const std::exception& error) {
      fail(step + " threw: " + error.what());
      return false;
    }
  };
  auto destroyIterator = [&](std::unique_ptr<CVPIterator_>& iterator) {
    if (!iterator) return;
    const CVPCallback destroy = iterator->producer->callbacks[Host::ProducerDestroy];
    if (!attempt("destroy iterator", [&] { return destroy(iterator.get(), nullptr, nullptr); })) {
      EXPECT_EQ(destroy(iterator.get(), nullptr, nullptr), CVP_SUCCESS) << "destroying again";
    }
    iterator.reset();
  };
  auto destroyNode = [&](CVPNode_& node) {
    const CVPCallback destroy = node.type->callbacks[Host::NodeDestroy];
    if (!attempt("destroy " + node.name, [&] { return destroy(&node, nullptr, nullptr); })) {
      EXPECT_EQ(destroy(&node, nullptr, nullptr), CVP_SUCCESS) << "destroying again";
    }
  };

  Host::Registry registry;
  Host::registerBuiltins(registry);
  arm();
  std::unique_ptr<Host::PluginLibrary> library;
  try {
    library = std::make_unique<Host::PluginLibrary>(registry, Testing::primekitPath());
    library->load();
  } catch (const std::exception& error) {
    fail(error.what());
    return out;
  }

  auto streamer = Host::newNode(*registry.find("FileStreamer"), "f",
                                Testing::settings({{"filename", path}, {"blocksize", 4}}));
  auto printer = Host::newNode(*registry.find("Printer"), "p", {});
  bool ok = attempt("create f", [&] { return Host::createNode(*streamer); });
  const bool printerCreated = ok && attempt("create p", [&] { return Host::createNode(*printer); });
  ok = ok && printerCreated && attempt("run f", [&] { return Host::runNode(*streamer); });
  if (ok && streamer->beginIterators[0] == nullptr) {
    fail("run f set up no begin iterator");
    ok = false;
  }
  ok = ok && attempt("copy", [&] {
         return Host::copyIterator(*streamer->beginIterators[0], Host::ValueView::ByteBlockAsString,
                                   printer->inputs[0]);
       });
  destroyIterator(streamer->beginIterators[0]);
  if (ok) {
    Testing::CapturedStdout captured;
    attempt("run p", [&] { return Host::runNode(*printer); });
    out.printed = captured.text();
  }
  destroyIterator(printer->inputs[0]);
  if (printerCreated) destroyNode(*printer);
  destroyNode(*streamer);
  return out;
}

std::size_t openFiles() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// The host calls whose results the plugin ignores by design (byte-block
// management, error texts): their failures go undetected, so only a run
// without a crash is asked of them.
bool resultIgnored(std::string_view function) {
  return function == "CVPconstructByteBlock" || function == "CVPmoveByteBlock" ||
         function == "CVPcopyByteBlock" || function == "CVPdestroyByteBlock" ||
         function == "CVPgetLastErrorMessage" || function == "CVPclearLastErrorMessage" ||
         function == "CVPgetErrorCodeDescription";
}

// What a failure of `function` must show: its code, or the exception a
// failing C++ host method throws.
std::string expectedText(std::string_view function, bool withMessage) {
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
      const std::size_t filesBefore = openFiles();
      {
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
      if (resultIgnored(function)) continue;
      // Lines written before the failure stay written, and are right.
      EXPECT_EQ(clean.printed.compare(0, outcome.printed.size(), outcome.printed), 0)
          << outcome.printed;
      ++swept;
      EXPECT_NE(outcome.failure.find(expectedText(function, withMessage)), std::string::npos)
          << outcome.failure;
      EXPECT_EQ(Testing::liveAllocations(), liveBefore) << outcome.failure;
      EXPECT_EQ(openFiles(), filesBefore);
    }
  }
  RecordProperty("hostCalls", static_cast<int>(record.size()));
  RecordProperty("casesChecked", static_cast<int>(swept));
  std::printf("swept %zu recorded host calls of %zu functions: %zu cases checked fully\n",
              record.size() - seen["CVPdestroyByteBlock"], seen.size() - 1, swept);
}

}  // namespace
}  // namespace Corvel
