// Every host call of a whole run fails in turn, through corvel-check's
// engine. The host calls that `FileStreamer name=f filename=F blocksize=4 !
// Printer f. ! Discard` makes while loading Primekit, creating, running,
// iterating and destroying, with its two consumers running together, fail
// one at a time, with and without a pending message. Beyond the engine's
// checks (the run ends, the failure is reported with a node and its code,
// lines written stay right, no out-parameter is written on failure, nothing
// leaks, no file stays open), Primekit absorbs no failure: each one shows in
// the report with its code, or, for a C++ host method, its exception.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Builtins.hpp"
#include "Engine.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

constexpr auto kCode = static_cast<CVPError>(-77);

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

std::string joined(const std::vector<Check::Finding>& findings) {
  std::string text;
  for (const Check::Finding& f : findings) text += Check::findingLine(f) + "\n";
  return text;
}

TEST(FaultSweep, EveryHostCallOfAWholeRunFailsCleanly) {
  const Testing::TempFile file("0123456789");
  Host::Registry registry;
  Host::registerBuiltins(registry);
  Host::PluginLibrary library(registry, Testing::primekitPath());
  library.load();
  Check::Options options;
  options.everyCall = true;
  options.window = 8;  // two blocks: the consumers take turns
  options.schedules = false;
  options.allocationsInARow.clear();
  options.messages = true;
  options.code = kCode;
  options.plugins = {Testing::primekitPath()};
  Check::Hooks hooks;
  hooks.afterRun = [](const Check::Case& c, const Check::RunRecord& run) -> std::string {
    if (!c.failure || !run.reached) return "";
    const std::string_view function = c.failure->functionName();
    if (Check::resultMayBeIgnored(function)) return "";
    const std::string expected = expectedText(function, c.failure->withMessage);
    if (run.report.find(expected) != std::string::npos) return "";
    return "the report does not give \"" + expected + "\": \"" + run.report + "\"";
  };
  Check::Checker checker(registry,
                         Host::parsePipeline("FileStreamer name=f filename=\"" + file.path() +
                                             "\" blocksize=4 ! Printer f. ! Discard"),
                         options, hooks);
  const Check::Summary summary = checker.run();
  EXPECT_EQ(joined(summary.findings), "");
  EXPECT_GT(summary.hostCallPoints, 100u);  // with and without a message
  EXPECT_GT(summary.reported, 100u);
  EXPECT_EQ(summary.allocationPoints, 0u);
  RecordProperty("failurePoints", static_cast<int>(summary.hostCallPoints));
  std::printf("%s", Check::textReport(summary).c_str());
}

}  // namespace
}  // namespace Corvel
