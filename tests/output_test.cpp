// What corvel-run does when its standard output cannot take what it writes:
// it says so and fails; nothing is lost in silence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::ProcessResult;
using Testing::runCorvel;
using Testing::Stdout;

struct OutputCase {
  const char* name;
  std::vector<std::string> arguments;
  Stdout to;
  int exitCode;
  std::string err;  // all of standard error
};

class LostOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(LostOutput, FailsTheRunWithTheReason) {
  const OutputCase& c = GetParam();
  const Testing::TempFile file(std::string(1000, 'x'));
  std::vector<std::string> arguments = c.arguments;
  for (std::string& argument : arguments) {
    if (const auto at = argument.find("FILE"); at != std::string::npos) {
      argument.replace(at, 4, file.path());
    }
  }
  const ProcessResult result = runCorvel(arguments, c.to);
  EXPECT_EQ(result.exitCode, c.exitCode);
  EXPECT_EQ(result.err, c.err);
}

// FILE stands for a file of 1000 bytes.
const std::string kPrinting = "FileStreamer filename=FILE blocksize=64 ! Printer";
const std::string kFull = "No space left on device";
const std::string kClosed = "Bad file descriptor";

INSTANTIATE_TEST_SUITE_P(
    Cases, LostOutput,
    ::testing::Values(
        OutputCase{"PrinterIntoAFullDevice",
                   {kPrinting},
                   Stdout::Full,
                   1,
                   "corvel-run: node \"Printer0\" (Printer): run threw: cannot write to standard "
                   "output: " +
                       kFull + "\n"},
        OutputCase{"PrinterIntoAClosedOutput",
                   {kPrinting},
                   Stdout::Closed,
                   1,
                   "corvel-run: node \"Printer0\" (Printer): run threw: cannot write to standard "
                   "output: " +
                       kClosed + "\n"},
        OutputCase{"ListIntoAFullDevice",
                   {"--list"},
                   Stdout::Full,
                   1,
                   "corvel-run: cannot write to standard output: " + kFull + "\n"},
        OutputCase{"HelpIntoAFullDevice",
                   {"--help"},
                   Stdout::Full,
                   1,
                   "corvel-run: cannot write to standard output: " + kFull + "\n"},
        OutputCase{"VersionIntoAClosedOutput",
                   {"--version"},
                   Stdout::Closed,
                   1,
                   "corvel-run: cannot write to standard output: " + kClosed + "\n"},
        OutputCase{"NothingWrittenNothingLost",
                   {"FileStreamer filename=FILE blocksize=64 ! Discard"},
                   Stdout::Closed,
                   0,
                   ""}),
    [](const auto& test) { return test.param.name; });

TEST(Output, ANonBlockingPipeWithASlowReaderGetsEveryByte) {
  // 1000 lines of 2001 bytes: far more than a pipe holds.
  std::string content;
  for (int line = 0; line < 1000; ++line)
    content += std::string(2000, static_cast<char>('a' + line % 26));
  const Testing::TempFile file(content);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(fcntl(pipeEnds[1], F_SETFL, fcntl(pipeEnds[1], F_GETFL) | O_NONBLOCK), 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  std::string program = Testing::corvelRunPath();
  std::string pipeline = "FileStreamer filename=\"" + file.path() + "\" blocksize=2000 ! Printer";
  char* argv[] = {program.data(), pipeline.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);

  std::string received;
  char buffer[4096];
  for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(got));
    if (received.size() < 200000) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string expected;
  for (std::size_t at = 0; at <= content.size(); at += 2000)
    expected += content.substr(at, 2000) + "\n";
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace Corvel
