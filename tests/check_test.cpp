// corvel-check end to end: the planted-fault plugin's faults are each found
// at their failure point, with a command that replays them; node types that
// hold up (the plugin's own, and Primekit's) come out clean.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "SanitizerDetection.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::runCorvelCheck;

struct PlantedFault {
  const char* name;
  std::vector<std::string> options;
  std::string pipeline;
  std::string finding;  // the finding's line after "case N: "
  std::string what;     // what it says went wrong
};

// The finding's line and the command after it that replays it.
struct Found {
  std::string line;
  std::string replay;
};

Found firstFinding(const std::string& report, const std::string& start) {
  const std::size_t after = report.find(": " + start);
  if (after == std::string::npos) return {};
  const std::size_t at = report.rfind('\n', after) + 1;  // npos + 1 is 0
  const std::size_t end = report.find('\n', at);
  const std::string line = report.substr(at, end - at);
  const std::string marker = "\n  replay: ";
  if (report.compare(end, marker.size(), marker) != 0) return {line, ""};
  const std::size_t replayEnd = report.find('\n', end + marker.size());
  return {line, report.substr(end + marker.size(), replayEnd - end - marker.size())};
}

class PlantedFaults : public testing::TestWithParam<PlantedFault> {};

TEST_P(PlantedFaults, AreFoundAtTheirFailurePointAndReplayAlone) {
  const PlantedFault& fault = GetParam();
#ifdef CORVEL_TSAN
  if (fault.what.find("allocations") != std::string::npos) {
    GTEST_SKIP() << "a ThreadSanitizer build counts no allocations";
  }
#endif
  std::vector<std::string> arguments{"--plugin", Testing::plantedFaultPluginPath(), "--time-limit",
                                     "5"};
  arguments.insert(arguments.end(), fault.options.begin(), fault.options.end());
  arguments.push_back(fault.pipeline);
  const Testing::ProcessResult result = runCorvelCheck(arguments);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.err.find('\r'), std::string::npos);  // no progress line off a terminal
  const Found found = firstFinding(result.out, fault.finding);
  ASSERT_NE(found.line, "") << result.out;
  EXPECT_NE(found.line.find(fault.what), std::string::npos) << found.line;

  // The replay command names the case and repeats what shapes the check.
  const std::string prefix = "corvel-check --replay ";
  ASSERT_EQ(found.replay.rfind(prefix, 0), 0u) << found.replay;
  const std::string number =
      found.replay.substr(prefix.size(), found.replay.find(' ', prefix.size()) - prefix.size());
  EXPECT_EQ(found.line.rfind("case " + number + ": ", 0), 0u) << found.line;
  for (const std::string& option : fault.options) {
    EXPECT_NE(found.replay.find(" " + option), std::string::npos) << found.replay;
  }
  if (fault.what.find("crashed") != std::string::npos) return;  // a replay would crash the test
  std::vector<std::string> replay{"--replay", number, "--plugin",
                                  Testing::plantedFaultPluginPath()};
  replay.insert(replay.end(), fault.options.begin(), fault.options.end());
  replay.push_back(fault.pipeline);
  const Testing::ProcessResult replayed = runCorvelCheck(replay);
  EXPECT_EQ(replayed.exitCode, 1) << replayed.err;
  EXPECT_NE(replayed.err.find(fault.what), std::string::npos) << replayed.err;
}

INSTANTIATE_TEST_SUITE_P(
    Check, PlantedFaults,
    testing::Values(PlantedFault{"SuccessAfterAFailedCall",
                                 {},
                                 "Counter count=3 ! Absorber",
                                 "node \"Absorber0\": CVPgetConsumerIterator call 1 failing: ",
                                 "absorbed the failure: the run succeeded, but it read 0 values"},
                    PlantedFault{"AChangedCode",
                                 {},
                                 "Counter count=3 ! CodeChanger",
                                 "node \"CodeChanger0\": CVPgetConsumerIterator call 1 failing: ",
                                 "returned code 7 for the injected code 2"},
                    PlantedFault{
                        "ARetryForEver",
                        {"--persistent"},
                        "Counter count=3 ! Retrier",
                        "node \"Retrier0\": CVPgetConsumerIterator call 1 and later failing: ",
                        "did not end within 10000 host calls"},
                    PlantedFault{"ANullValueRead",
                                 {},
                                 "Counter count=3 ! NullReader",
                                 "node \"NullReader0\": CVPgetIteratorValue call 1 failing: ",
                                 "crashed"},
                    PlantedFault{"LeakedIteratorStates",
                                 {},
                                 "LeakyCounter count=3 ! Careful",
                                 "the clean run: ",
                                 "allocations made during the run outlived it"}),
    [](const testing::TestParamInfo<PlantedFault>& param) {
      return std::string(param.param.name);
    });

TEST(Check, NodeTypesThatHoldUpComeOutClean) {
  const Testing::TempFile file("abcdefghijklmnopq");  // 17 bytes: four blocks of 4 and one of 1
  struct Clean {
    std::string plugin;
    std::string pipeline;
  };
  for (const Clean& clean : {
           Clean{Testing::plantedFaultPluginPath(),
                 "Counter name=c count=3 ! Careful c. ! Careful"},
           Clean{Testing::primekitPath(), "FileStreamer name=f filename=\"" + file.path() +
                                              "\" blocksize=4 ! Printer f. ! Discard"},
       }) {
    SCOPED_TRACE(clean.pipeline);
    const Testing::ProcessResult result =
        runCorvelCheck({"--plugin", clean.plugin, "--json", clean.pipeline});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"findings\": []"), std::string::npos) << result.out;
    // Failure points of both kinds, and schedules, were covered.
    EXPECT_EQ(result.out.find("\"hostCalls\": 0,"), std::string::npos) << result.out;
#ifndef CORVEL_TSAN  // which counts no allocations
    EXPECT_EQ(result.out.find("\"allocations\": 0}"), std::string::npos) << result.out;
#endif
    EXPECT_EQ(result.out.find("\"schedules\": 0,"), std::string::npos) << result.out;
  }
}

TEST(Check, AProgressLineIsKeptOnATerminalAndClearedAtTheEnd) {
  const Testing::Terminal terminal;
  const int side = open(terminal.side().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(side, 0);
  const Testing::TempFile report("");
  const int out = open(report.path().c_str(), O_WRONLY);
  const Testing::TempFile file("abcdefghijklmnopq");
  Testing::Child child(
      {Testing::corvelCheckPath(), "--plugin", Testing::primekitPath(),
       "FileStreamer name=f filename=\"" + file.path() + "\" blocksize=1 ! Printer f. ! Discard"},
      -1, out, side);
  close(out);
  close(side);
  std::string seen;
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(status = child.wait(std::chrono::milliseconds(0))) &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd ready{terminal.fd(), POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(terminal.fd(), buffer, sizeof buffer);
    if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
  }
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_NE(seen.find(" runs ("), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\033[K")) << seen;
}

// A child that dies before it starts its case (here in the warm-up, each
// time) fails that case; it is not handed out again.
TEST(Check, APipelineThatCrashesInEveryRunIsOneFinding) {
  const Testing::ProcessResult result = runCorvelCheck(
      {"--plugin", Testing::plantedFaultPluginPath(), "--plugin", Testing::misbehavingPluginPath(),
       "Counter name=c count=3 ! BigFrame c. ! Careful"});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.out.rfind("case 0: the clean run: crashed", 0), 0u) << result.out;
  EXPECT_NE(result.out.find(": 1 finding in "), std::string::npos) << result.out;
}

TEST(Check, AWrongCommandLineExitsWith2) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {},
           {"--switches", "many", "Counter count=1 ! Careful"},
           {"--plugin", Testing::plantedFaultPluginPath(), "Counter count=x ! Careful"},
           {"--plugin", Testing::plantedFaultPluginPath(), "--replay", "99999",
            "Counter count=1 ! Careful"},
       }) {
    const Testing::ProcessResult result = runCorvelCheck(arguments);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_EQ(result.err.rfind("corvel-check: ", 0), 0u) << result.err;
  }
}

}  // namespace
}  // namespace Corvel
