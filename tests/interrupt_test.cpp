// Interrupting corvel-run in the middle of a long stream: it stops between
// values, tears the graph down, prints --stats and exits with 128 + the
// signal's number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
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
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ScopeExit.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until `done()` holds, up to `timeout`, checking it again at each
// write to the file at `path` (which exists), as inotify reports them.
// Returns whether it held.
bool awaitFile(const std::string& path, const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const Corvel::Util::ScopeExit closeWatch([&] {
    if (watch >= 0) close(watch);
  });
  if (watch >= 0) inotify_add_watch(watch, path.c_str(), IN_MODIFY);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Without a watch (no inotify), the bound is a check every 100 ms.
    pollfd written{watch, POLLIN, 0};
    poll(&written, 1,
         static_cast<int>(watch >= 0 ? left.count() : std::min<long>(left.count(), 100)));
    char events[4096];
    while (watch >= 0 && read(watch, events, sizeof events) > 0) {
    }
  }
  return true;
}

// Waits up to 20 s until the file at `path` holds `bytes` bytes or more.
void awaitSize(const std::string& path, off_t bytes) {
  awaitFile(
      path,
      [&] {
        struct stat written {};
        return stat(path.c_str(), &written) == 0 && written.st_size >= bytes;
      },
      std::chrono::seconds(20));
}

// What a corvel-run started in the background said on standard error.
class Errors {
 public:
  Errors() : fd_(open(file_.path().c_str(), O_WRONLY | O_TRUNC)) {}
  ~Errors() { close(fd_); }
  Errors(const Errors&) = delete;
  Errors& operator=(const Errors&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return file_.path(); }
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
  awaitSize(out.path(), 100000);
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

struct LoadCase {
  const char* name;
  const char* plugin;  // of LoadFaultPlugin.cpp, in tests/loadfault
  int signal;
  int exitCode;
};

class InterruptedAfterALoad : public ::testing::TestWithParam<LoadCase> {};

// A plugin whose load blocks every signal, or ignores the stop signals,
// leaves the signals as it found them: the run still stops.
TEST_P(InterruptedAfterALoad, StopsAsBefore) {
  const LoadCase& c = GetParam();
  const Testing::TempFile out("");
  const Errors err;
  const int null = open("/dev/null", O_RDONLY);
  const int outFd = open(out.path().c_str(), O_WRONLY | O_TRUNC);
  Testing::Child child({Testing::corvelRunPath(), "--plugin",
                        std::string(LOAD_FAULT_PLUGIN_DIR) + "/" + c.plugin + ".so",
                        "FileStreamer filename=/dev/zero blocksize=100 ! Printer"},
                       null, outFd, err.fd());
  close(null);
  close(outFd);
  // Once lines flow, the run is past the load.
  awaitSize(out.path(), 100000);
  ASSERT_EQ(kill(child.pid(), c.signal), 0);
  const std::optional<int> ended = child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(ended) << "still running 20 s after the signal";
  ASSERT_TRUE(WIFEXITED(*ended)) << "ended by signal " << WTERMSIG(*ended);
  EXPECT_EQ(WEXITSTATUS(*ended), c.exitCode);
  EXPECT_NE(err.text().find("corvel-run: stopped by "), std::string::npos) << err.text();
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, InterruptedAfterALoad,
    ::testing::Values(LoadCase{"EverySignalBlocked", "SignalBlockingLoad", SIGINT, 130},
                      LoadCase{"InterruptIgnored", "HandlerResettingLoad", SIGINT, 130},
                      LoadCase{"TerminateIgnored", "HandlerResettingLoad", SIGTERM, 143}),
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

// Waits up to kEndsSoon until `path` holds `text`; returns what it holds.
std::string waitForText(const std::string& path, const std::string& text) {
  std::string held;
  awaitFile(
      path,
      [&] {
        held = contents(path);
        return held.find(text) != std::string::npos;
      },
      kEndsSoon);
  return held;
}

// How a run is started, and one signal sent to it in the middle of a read
// of a FIFO: one that it inherited as ignored leaves the run going to its
// end; any other stops it as usual.
struct InheritedCase {
  const char* name;
  std::vector<std::string> before;  // the words before corvel-run's
  bool inBackgroundOfAShell;        // run as `sh -c 'corvel-run ... &'`
  int signal;
  int exitCode;  // 0: the run went on to its end
};

class Inherited : public ::testing::TestWithParam<InheritedCase> {};

TEST_P(Inherited, AnIgnoredSignalStaysIgnored) {
  const InheritedCase& c = GetParam();
  const Testing::Fifo fifo;
  const Testing::TempFile out("");
  const Testing::TempFile pidFile("");
  const Errors errors;
  const std::string pipeline =
      "FileStreamer filename=\"" + fifo.path() + "\" blocksize=5 ! Printer";
  std::vector<std::string> argv = c.before;
  if (c.inBackgroundOfAShell) {
    // A shell without job control ignores SIGINT and SIGQUIT in a job it
    // runs in the background; its status is the job's.
    argv = {
        "/bin/sh", "-c",          R"("$0" "$1" & echo $! >"$2"; wait $!)", Testing::corvelRunPath(),
        pipeline,  pidFile.path()};
  } else {
    argv.push_back(Testing::corvelRunPath());
    argv.push_back(pipeline);
  }
  const int null = open("/dev/null", O_RDONLY);
  const int outFd = open(out.path().c_str(), O_WRONLY | O_TRUNC);
  Testing::Child child(argv, null, outFd, errors.fd());
  close(null);
  close(outFd);
  int writer = open(fifo.path().c_str(), O_WRONLY | O_CLOEXEC);  // once it reads
  ASSERT_GE(writer, 0);
  const Corvel::Util::ScopeExit closeWriter([&] {
    if (writer >= 0) close(writer);
  });
  ASSERT_EQ(write(writer, "first", 5), 5);
  ASSERT_EQ(waitForText(out.path(), "first\n"), "first\n");
  const pid_t run =
      c.inBackgroundOfAShell ? std::stoi(waitForText(pidFile.path(), "\n")) : child.pid();
  ASSERT_EQ(kill(run, c.signal), 0);
  // Handled or ignored (never pending) before the run reads on.
  ASSERT_TRUE(signalHandled(run, c.signal)) << "the signal stayed pending";
  if (c.exitCode == 0) {
    ASSERT_EQ(write(writer, "secnd", 5), 5);
  } else {
    // A run that stops may have closed the FIFO already: the write then
    // fails with EPIPE, rather than end this process by SIGPIPE.
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    static_cast<void>(write(writer, "secnd", 5));
    sigaction(SIGPIPE, &before, nullptr);
  }
  close(writer);
  writer = -1;
  const std::optional<int> status = child.wait(kEndsSoon);
  ASSERT_TRUE(status) << "still running " << kEndsSoon.count() << " s after its input ended";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), c.exitCode) << errors.text();
  if (c.exitCode == 0) {
    EXPECT_EQ(contents(out.path()), "first\nsecnd\n\n");
    EXPECT_EQ(errors.text(), "");
  } else {
    EXPECT_NE(errors.text().find(std::string("corvel-run: stopped by SIG") +
                                 sigabbrev_np(c.signal) + " after "),
              std::string::npos)
        << errors.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Launchers, Inherited,
    ::testing::Values(InheritedCase{"NohupAndSIGHUP", {"nohup"}, false, SIGHUP, 0},
                      InheritedCase{"NohupAndSIGINT", {"nohup"}, false, SIGINT, 130},
                      InheritedCase{"ShellBackgroundAndSIGINT", {}, true, SIGINT, 0},
                      InheritedCase{"ShellBackgroundAndSIGQUIT", {}, true, SIGQUIT, 0},
                      InheritedCase{"ShellBackgroundAndSIGHUP", {}, true, SIGHUP, 129},
                      InheritedCase{"DirectAndSIGHUP", {}, false, SIGHUP, 129}),
    [](const auto& test) { return test.param.name; });

// The first Ctrl-C while a node's callback does not return says what the
// stop waits for, once; the second ends corvel-run at once, by SIGINT.
struct WaitCase {
  const char* name;
  std::string pipeline;                // FIFO stands for a FIFO that stays silent
  const char* ready;                   // what its standard output holds once it runs, if anything
  bool saidAtOnce;                     // by the time it is back in its read
  const char* node;                    // the node named
  std::vector<std::string> options{};  // the read is then a worker thread's
};

class CtrlC : public ::testing::TestWithParam<WaitCase> {};

TEST_P(CtrlC, SaysWhatTheStopWaitsFor) {
  const WaitCase& c = GetParam();
#ifdef CORVEL_TSAN
  if (!c.saidAtOnce) {
    GTEST_SKIP() << "ThreadSanitizer's runtime takes a signal only at a call it intercepts, which "
                    "a callback that runs on never makes";
  }
#endif
  const Testing::Fifo fifo;
  const Testing::TempFile out("");
  const Errors errors;
  std::string pipeline = c.pipeline;
  if (const auto at = pipeline.find("FIFO"); at != std::string::npos) {
    pipeline.replace(at, 4, fifo.path());
  }
  const int null = open("/dev/null", O_RDONLY);
  const int outFd = open(out.path().c_str(), O_WRONLY | O_TRUNC);
  std::vector<std::string> argv{Testing::corvelRunPath(), "--plugin",
                                Testing::misbehavingPluginPath()};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back(pipeline);
  Testing::Child child(argv, null, outFd, errors.fd());
  const auto blockedInARead = [&] {
    return c.options.empty() ? child.waitUntilBlocked(kEndsSoon, SYS_read)
                             : child.waitUntilAThreadBlocked(kEndsSoon, SYS_read);
  };
  close(null);
  close(outFd);
  int writer = -1;
  const Corvel::Util::ScopeExit closeWriter([&] {
    if (writer >= 0) close(writer);
  });
  if (c.saidAtOnce) {
    writer = open(fifo.path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(blockedInARead()) << "it never blocked in its read";
  } else {
    ASSERT_EQ(waitForText(out.path(), c.ready), c.ready);
  }
  ASSERT_EQ(kill(child.pid(), SIGINT), 0);
  const std::string said = std::string("corvel-run: stopping: waiting for node \"") + c.node +
                           "\" to return; press Ctrl-C again to end at once\n";
  if (c.saidAtOnce) {
    if (c.options.empty()) {
      ASSERT_TRUE(blockedInARead()) << "a blocked read gave up";
      EXPECT_EQ(errors.text(), said);
    } else {  // said once the main thread woke the worker
      EXPECT_EQ(waitForText(errors.path(), said), said);
      ASSERT_TRUE(blockedInARead()) << "a blocked read gave up";
    }
  } else {
    EXPECT_EQ(waitForText(errors.path(), said), said);
  }
  EXPECT_FALSE(child.wait(std::chrono::milliseconds(0))) << "the first Ctrl-C ended it";
  // From another process: this one's copies at once would count as one.
  Testing::Child second({"kill", "-INT", std::to_string(child.pid())}, -1, -1, -1);
  EXPECT_TRUE(exitedWith(second.wait(kEndsSoon), 0));
  const std::optional<int> status = child.wait(kEndsSoon);
  ASSERT_TRUE(status) << "still running " << kEndsSoon.count() << " s after the second Ctrl-C";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
  EXPECT_EQ(errors.text(), said) << "said more than once, or more";
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, CtrlC,
    ::testing::Values(
        // Waiting in the kernel, in a producer's callback under the sink.
        WaitCase{"AProducersReadThatBlocks",
                 "FileStreamer name=src filename=\"FIFO\" blocksize=100 ! Printer", "", true,
                 "src"},
        WaitCase{"AProducersReadThatBlocksOnAWorker",
                 "FileStreamer name=src filename=\"FIFO\" blocksize=100 ! Printer "
                 "FileStreamer filename=/dev/null blocksize=4 ! Discard",
                 "",
                 true,
                 "src",
                 {"--threads", "2"}},
        // Running on without a call into the host.
        WaitCase{"ASinkThatRunsOn", "FileStreamer filename=/dev/zero blocksize=1 ! Spinner",
                 "spinning\n", false, "Spinner0"},
        WaitCase{"ASinkThatRunsOnOnAWorker",
                 "FileStreamer filename=/dev/zero blocksize=1 ! Spinner "
                 "FileStreamer filename=/dev/null blocksize=4 ! Discard",
                 "spinning\n",
                 false,
                 "Spinner0",
                 {"--threads", "2"}}),
    [](const auto& test) { return test.param.name; });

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
