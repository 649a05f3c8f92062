// Interrupting corvel-run in the middle of a long stream: it stops between
// values, tears the graph down, prints --stats and exits with 128 + the
// signal's number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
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

// What a corvel-run started in the background said on standard error.
class Errors {
 public:
  Errors() : fd_(open(file_.path().c_str(), O_WRONLY | O_TRUNC)) {}
  ~Errors() { close(fd_); }
  Errors(const Errors&) = delete;
  Errors& operator=(const Errors&) = delete;
  int fd() const { return fd_; }
  std::string text() const { return contents(file_.path()); }

 private:
  Testing::TempFile file_{""};
  int fd_;
};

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
  const Errors err;
  const int null = open("/dev/null", O_RDONLY);
  const int outFd = open(out.path().c_str(), O_WRONLY | O_TRUNC);
  // An endless stream of 100-byte lines.
  Testing::Child child({Testing::corvelRunPath(), "--stats",
                        "FileStreamer filename=/dev/zero blocksize=100 ! Printer"},
                       null, outFd, err.fd());
  close(null);
  close(outFd);

  // Once lines flow, the signal comes in the middle of the stream.
  struct stat written {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((stat(out.path().c_str(), &written) != 0 || written.st_size < 100000) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(kill(child.pid(), c.signal), 0);
  const std::optional<int> ended = child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  const int status = *ended;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
  const std::string lines = contents(out.path());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.size() % 101, 0u) << "a line was left cut";
  EXPECT_EQ(lines.back(), '\n');
  const std::string said = err.text();
  const std::string count = std::to_string(lines.size() / 101);
  EXPECT_NE(said.find("corvel-run: Printer0: " + count + " elements, "), std::string::npos) << said;
  EXPECT_NE(said.find(std::string("corvel-run: stopped by ") + c.said + " after "),
            std::string::npos)
      << said;
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, 130, "SIGINT"},
                                           SignalCase{"Terminate", SIGTERM, 143, "SIGTERM"},
                                           SignalCase{"HangUp", SIGHUP, 129, "SIGHUP"}),
                         [](const auto& test) { return test.param.name; });

constexpr std::chrono::seconds kEndsSoon{10};

bool exitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Standard output is a pipe that nobody reads: once it is full, Printer's
// write blocks. The signal must still end the run, as a stop.
TEST(Interrupted, AWriteBlockedOnAPipeNobodyReadsGivesUp) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const Errors errors;
  const int in = open("/dev/null", O_RDONLY);
  Testing::Child child({Testing::corvelRunPath(), "--stats",
                        "FileStreamer filename=/dev/zero blocksize=100 ! Printer"},
                       in, pipeEnds[1], errors.fd());
  close(in);
  close(pipeEnds[1]);
  const int capacity = fcntl(pipeEnds[0], F_GETPIPE_SZ);
  int queued = 0;
  const auto deadline = std::chrono::steady_clock::now() + kEndsSoon;
  while (queued < capacity - 4096 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(ioctl(pipeEnds[0], FIONREAD, &queued), 0);
  }
  ASSERT_TRUE(child.waitUntilBlocked(kEndsSoon)) << "it never blocked in its write";
  ASSERT_EQ(kill(child.pid(), SIGINT), 0);
  const std::optional<int> status = child.wait(kEndsSoon);
  close(pipeEnds[0]);
  ASSERT_TRUE(status) << "still blocked " << kEndsSoon.count() << " s after SIGINT";
  EXPECT_TRUE(exitedWith(status, 130)) << *status;
  const std::string said = errors.text();
  EXPECT_NE(said.find("corvel-run: Printer0: "), std::string::npos) << said;
  EXPECT_NE(said.find("corvel-run: stopped by SIGINT after "), std::string::npos) << said;
  EXPECT_NE(said.find("; output that standard output did not take was dropped\n"),
            std::string::npos)
      << said;
}

// Whether `signal` is no longer pending for process `pid` (its handler has
// taken it), within kEndsSoon.
bool signalHandled(pid_t pid, int signal) {
  const auto deadline = std::chrono::steady_clock::now() + kEndsSoon;
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  const unsigned long long bit = 1ULL << (signal - 1);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream lines(status);
    bool pending = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
        pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
      }
    }
    if (!pending) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// corvel-run reading a FIFO whose writer writes nothing: blocked in a read
// inside FileStreamer, where a stop does not reach it.
class BlockedInARead : public ::testing::Test {
 protected:
  void SetUp() override {
    child_.emplace(std::vector<std::string>{Testing::corvelRunPath(),
                                            "FileStreamer filename=\"" + fifo_.path() +
                                                "\" blocksize=100 ! Printer"},
                   null_, null_, errors_.fd());
    writer_ = open(fifo_.path().c_str(), O_WRONLY | O_CLOEXEC);  // once corvel-run opened it
    ASSERT_GE(writer_, 0);
    ASSERT_TRUE(child_->waitUntilBlocked(kEndsSoon)) << "it never blocked in its read";
  }
  void TearDown() override {
    if (writer_ >= 0) close(writer_);
    close(null_);
  }
  // Expects corvel-run to end by `signal` within kEndsSoon.
  void expectEndedBy(int signal) {
    const std::optional<int> status = child_->wait(kEndsSoon);
    ASSERT_TRUE(status) << "still running " << kEndsSoon.count() << " s after the second signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;
  }

  const Testing::Fifo fifo_;
  const Errors errors_;
  const int null_ = open("/dev/null", O_RDWR);
  std::optional<Testing::Child> child_;
  int writer_ = -1;
};

// A read blocked inside the plugin (a FIFO that stays silent) is retried
// there, so the first signal cannot end it; a second one, of the other
// kind, ends corvel-run at once, by that signal.
TEST_F(BlockedInARead, ASecondSignalOfTheOtherKindEndsIt) {
  ASSERT_EQ(kill(child_->pid(), SIGTERM), 0);
  // Handled, and back in the read.
  EXPECT_TRUE(child_->waitUntilBlocked(kEndsSoon)) << "a blocked read gave up";
  EXPECT_FALSE(child_->wait(std::chrono::milliseconds(0))) << "a blocked read gave up";
  ASSERT_EQ(kill(child_->pid(), SIGINT), 0);
  expectEndedBy(SIGINT);
}

// Copies of one signal count as one only when one process sent them: the
// same signal from another process at once is a second signal, and ends a
// run blocked in a read.
TEST_F(BlockedInARead, TheSameSignalFromAnotherSenderEndsIt) {
  ASSERT_EQ(kill(child_->pid(), SIGINT), 0);
  // Two copies pending at once would be one to the kernel.
  ASSERT_TRUE(signalHandled(child_->pid(), SIGINT)) << "the first signal stayed pending";
  Testing::Child sender({"kill", "-INT", std::to_string(child_->pid())}, null_, null_, null_);
  EXPECT_TRUE(exitedWith(sender.wait(kEndsSoon), 0));
  expectEndedBy(SIGINT);
}

// FileStreamer waits in open() for a FIFO's writer: the signal interrupts
// it, and the failure it reports is the stop's.
TEST(Interrupted, AnOpenThatTheStopInterruptedIsTheStop) {
  const Testing::Fifo fifo;
  const Errors errors;
  const int null = open("/dev/null", O_RDWR);
  Testing::Child child({Testing::corvelRunPath(),
                        "FileStreamer filename=\"" + fifo.path() + "\" blocksize=100 ! Printer"},
                       null, null, errors.fd());
  close(null);
  ASSERT_TRUE(child.waitUntilBlocked(kEndsSoon, SYS_openat)) << "it never waited in its open()";
  ASSERT_EQ(kill(child.pid(), SIGINT), 0);
  const std::optional<int> status = child.wait(kEndsSoon);
  ASSERT_TRUE(status);
  EXPECT_TRUE(exitedWith(status, 130)) << *status << errors.text();
  const std::string said = errors.text();
  EXPECT_NE(said.find("corvel-run: stopped by SIGINT after "), std::string::npos) << said;
  EXPECT_EQ(said.find("Interrupted system call"), std::string::npos) << said;
}

// Only a call that reports its interruption as such (std::system_error of
// EINTR) is the stop's: a sink whose failure merely ends in the words of
// one fails the run, signal or not.
TEST(Interrupted, AFailureInTheWordsOfAnInterruptedCallIsTheNodes) {
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  const Errors errors;
  const int in = open("/dev/null", O_RDONLY);
  Testing::Child child({Testing::corvelRunPath(), "--plugin", Testing::misbehavingPluginPath(),
                        "RecursingSource count=2000000000 frames=0 ! SaysInterrupted"},
                       in, pipeEnds[1], errors.fd());
  close(in);
  close(pipeEnds[1]);
  const std::string out = Testing::readUntil(pipeEnds[0], [](const std::string& text) {
    return text.find("walking\n") != std::string::npos;
  });
  ASSERT_NE(out.find("walking\n"), std::string::npos) << "the sink never started" << errors.text();
  ASSERT_EQ(kill(child.pid(), SIGINT), 0);
  const std::optional<int> status = child.wait(kEndsSoon);
  close(pipeEnds[0]);
  ASSERT_TRUE(status);
  EXPECT_TRUE(exitedWith(status, 1)) << *status << errors.text();
  const std::string said = errors.text();
  EXPECT_NE(said.find("(SaysInterrupted): run threw: its input ended: " +
                      std::string(std::strerror(EINTR)) + "\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("stopped by"), std::string::npos) << said;
}

// timeout(1) sends its signal to corvel-run and then to its own process
// group, corvel-run included: the two copies are one stop.
TEST(Interrupted, CopiesOfOneSignalFromOneSenderAreOneStop) {
  const Errors errors;
  const int null = open("/dev/null", O_RDWR);
  Testing::Child child({"timeout", "--preserve-status", "-s", "INT", "1", Testing::corvelRunPath(),
                        "--stats", "FileStreamer filename=/dev/zero blocksize=100 ! Printer"},
                       null, null, errors.fd());
  close(null);
  const std::optional<int> status = child.wait(kEndsSoon);
  ASSERT_TRUE(status);
  EXPECT_TRUE(exitedWith(status, 130)) << *status;
  const std::string said = errors.text();
  EXPECT_NE(said.find("corvel-run: Printer0: "), std::string::npos) << said;
  EXPECT_NE(said.find("corvel-run: stopped by SIGINT after "), std::string::npos) << said;
}

}  // namespace
}  // namespace Corvel
