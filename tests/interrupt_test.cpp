// Interrupting corvel-run in the middle of a long stream: it stops between
// values, tears the graph down, prints --stats and exits with 128 + the
// signal's number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "TestHost.hpp"

namespace Corvel {
namespace {

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct SignalCase {
  const char* name;
  int signal;
  int exitCode;
  const char* said;
};

class Interrupted : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Interrupted, StopsBetweenLinesAndTearsDown) {
  const SignalCase& c = GetParam();
  const Testing::TempFile out("");
  const Testing::TempFile err("");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.path().c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.path().c_str(), O_WRONLY | O_TRUNC, 0);
  std::string program = Testing::corvelRunPath();
  std::string stats = "--stats";
  // An endless stream of 100-byte lines.
  std::string pipeline = "FileStreamer filename=/dev/zero blocksize=100 ! Printer";
  char* argv[] = {program.data(), stats.data(), pipeline.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Once lines flow, the signal comes in the middle of the stream.
  struct stat written {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((stat(out.path().c_str(), &written) != 0 || written.st_size < 100000) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(kill(pid, c.signal), 0);
  int status = 0;
  waitpid(pid, &status, 0);

  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
  const std::string lines = contents(out.path());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.size() % 101, 0u) << "a line was left cut";
  EXPECT_EQ(lines.back(), '\n');
  const std::string said = contents(err.path());
  const std::string count = std::to_string(lines.size() / 101);
  EXPECT_NE(said.find("corvel-run: Printer0: " + count + " elements, "), std::string::npos) << said;
  EXPECT_NE(said.find(std::string("corvel-run: stopped by ") + c.said + " after "),
            std::string::npos)
      << said;
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, 130, "SIGINT"},
                                           SignalCase{"Terminate", SIGTERM, 143, "SIGTERM"}),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace Corvel
