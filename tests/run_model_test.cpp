// The run model end to end, as a user meets it: consumers of one stream run
// together in bounded memory, and streams run one at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <string>
#include <vector>

#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::ProcessResult;
using Testing::runCorvel;
using Testing::TempFile;

#ifdef CORVEL_ASAN
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// A file of `size` bytes that takes no disk: a hole that reads as zeros.
class SparseFile {
 public:
  explicit SparseFile(off_t size) : file_("") {
    EXPECT_EQ(truncate(file_.path().c_str(), size), 0);
  }
  const std::string& path() const { return file_.path(); }

 private:
  TempFile file_;
};

// The peak resident set of a run of `consumers` Discards on one stream.
long peakOf(const std::string& path, int consumers) {
  std::string pipeline = "FileStreamer name=f filename=\"" + path + "\" blocksize=65536 ! Discard";
  for (int i = 1; i < consumers; ++i) pipeline += " f. ! Discard";
  const ProcessResult result = runCorvel({pipeline});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.maxResidentKiB;
}

TEST(RunModel, ConsumersOfOneStreamRunInBoundedMemory) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
  // Were the stream cached whole (a consumer run to its end before the next
  // starts, or a begin iterator left alive), 256 MiB would stay resident.
  const SparseFile big(off_t{256} << 20);
  const TempFile empty("");
  for (const int consumers : {2, 4}) {
    SCOPED_TRACE(std::to_string(consumers) + " consumers");
    EXPECT_LT(peakOf(big.path(), consumers) - peakOf(empty.path(), consumers), 16 * 1024);
  }
}

// A Printer that fails at its first line (standard output is full) stops
// there; its iterator must not keep the stream cached from there on while
// Discard reads the rest.
TEST(RunModel, AConsumerThatFailedHoldsNothingWhileTheOthersGoOn) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
  const SparseFile big(off_t{256} << 20);
  const TempFile empty("");
  const auto peakOf = [](const std::string& path) {
    const ProcessResult result = runCorvel(
        {"FileStreamer name=f filename=\"" + path + "\" blocksize=65536 ! Printer f. ! Discard",
         "--window=64K"},
        Testing::Stdout::Full);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("node \"Printer0\" (Printer): run threw: cannot write to "
                              "standard output: No space left on device"),
              std::string::npos)
        << result.err;
    return result.maxResidentKiB;
  };
  EXPECT_LT(peakOf(big.path()) - peakOf(empty.path()), 16 * 1024);
}

TEST(RunModel, ManyChainsHoldOneFileOpenAtATime) {
  // 300 chains under a limit of 64 open files: each stream's file is opened
  // when its consumer starts and closed when it is done, in pipeline order.
  const TempFile files[] = {TempFile("first"), TempFile("second"), TempFile("third")};
  std::string pipeline;
  std::string expected;
  for (int chain = 0; chain < 100; ++chain) {
    for (const TempFile& file : files) {
      pipeline += "FileStreamer filename=\"" + file.path() + "\" blocksize=64 ! Printer ";
    }
    expected += "first\nsecond\nthird\n";
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
  const ProcessResult result = runCorvel({pipeline});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, expected);
}

TEST(RunModel, TwoPrintersInterleaveWholeLinesWithinTheWindow) {
  // 40 blocks of 100 bytes, each naming its number, then the empty one.
  std::string content;
  for (int block = 0; block < 40; ++block) {
    std::string line = "block " + std::to_string(block) + " ";
    content += line + std::string(100 - line.size(), '.');
  }
  const TempFile file(content);
  const ProcessResult result = runCorvel({"--window", "1K",
                                          "FileStreamer name=f filename=\"" + file.path() +
                                              "\" blocksize=100 ! Printer f. ! Printer"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Each line is a whole block, the next one of either Printer; neither
  // gets more than the window (ten blocks and the one it stands on) ahead.
  std::size_t next[2] = {0, 0};
  std::size_t widestLag = 0;
  for (std::size_t at = 0; at < result.out.size();) {
    const std::size_t end = result.out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = result.out.substr(at, end - at);
    at = end + 1;
    const auto blockAt = [&](std::size_t n) {
      return n < 40 ? content.substr(n * 100, 100) : n == 40 ? "" : "(past the end)";
    };
    if (line == blockAt(next[0])) {
      ++next[0];
    } else {
      ASSERT_EQ(line, blockAt(next[1])) << "after blocks " << next[0] << " and " << next[1];
      ++next[1];
    }
    widestLag = std::max(widestLag, next[0] > next[1] ? next[0] - next[1] : next[1] - next[0]);
  }
  EXPECT_EQ(next[0], 41u);
  EXPECT_EQ(next[1], 41u);
  EXPECT_LE(widestLag, 11u);
  EXPECT_GE(widestLag, 10u);
}

// The default window grows with the number of consumers (2 KiB each past
// 512), so that thousands of consumers hand over less often; a window the
// user chose stays as it is. Seen from outside: two Printers, the first and
// the last of the stream's consumers, print the whole stream one after the
// other when it fits in one window, and take turns when it does not.
struct WindowCase {
  int consumers;
  const char* window;  // --window, or null for the default
  bool fitsInOneWindow;
};

class DefaultWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(DefaultWindow, GrowsWithTheConsumersUnlessChosen) {
  const WindowCase& c = GetParam();
  // 400 blocks of 4 KiB (1.6 MB, more than 1 MiB), each naming its number,
  // then the empty one: 401 steps, within the 500 of 1000 consumers' 2 MB.
  std::string content;
  std::string lines;
  for (int block = 0; block < 400; ++block) {
    const std::string head = "block " + std::to_string(block) + " ";
    content += head + std::string(4096 - head.size(), '.');
    lines += content.substr(content.size() - 4096) + "\n";
  }
  lines += "\n";
  const TempFile file(content);
  std::string pipeline =
      "FileStreamer name=f filename=\"" + file.path() + "\" blocksize=4096 ! Printer";
  for (int i = 2; i < c.consumers; ++i) pipeline += " f. ! Discard";
  pipeline += " f. ! Printer";
  std::vector<std::string> words;
  if (c.window != nullptr) words = {"--window", c.window};
  words.push_back(pipeline);
  const ProcessResult result = runCorvel(words);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_EQ(result.out.size(), 2 * lines.size());
  EXPECT_EQ(result.out == lines + lines, c.fitsInOneWindow)
      << "the first Printer's lines end at byte " << result.out.find(lines.substr(0, 4097), 1);
}

INSTANTIATE_TEST_SUITE_P(RunModel, DefaultWindow,
                         ::testing::Values(WindowCase{1000, nullptr, true},
                                           WindowCase{1000, "1M", false},
                                           WindowCase{2, nullptr, false}));

using Testing::Fifo;
using Testing::readUntil;

TEST(RunModel, ProgressIsALiveLineOnATerminal) {
  const Testing::Terminal terminal;
  const Fifo fifo;
  const int null = open("/dev/null", O_RDWR);
  const int side = open(terminal.side().c_str(), O_RDWR | O_NOCTTY);
  Testing::Child child({Testing::corvelRunPath(), "--progress",
                        "FileStreamer name=f filename=\"" + fifo.path() +
                            "\" blocksize=4096 ! Discard f. ! Discard"},
                       null, null, side);
  close(null);
  close(side);

  // One MiB goes in; the line shows it; then the stream ends.
  const int writer = open(fifo.path().c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string mebibyte(1 << 20, 'x');
  ASSERT_EQ(write(writer, mebibyte.data(), mebibyte.size()), static_cast<ssize_t>(mebibyte.size()));
  const std::string live = readUntil(terminal.fd(), [](const std::string& text) {
    return text.find("1.0 MiB read by each of 2 consumers, ") != std::string::npos;
  });
  close(writer);
  const std::string rest = readUntil(
      terminal.fd(), [](const std::string& text) { return text.find('\n') != text.npos; });
  const std::optional<int> status = child.wait(std::chrono::seconds(20));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_NE(live.find("\rcorvel-run: f: 1.0 MiB read by each of 2 consumers, "), std::string::npos)
      << live;
  // The finished stream's line stays, with its totals.
  EXPECT_NE(rest.find("corvel-run: f: 1.0 MiB read by each of 2 consumers, "), std::string::npos)
      << rest;
}

// The progress line is drawn from a thread of its own, and leaves the
// nodes' standard output to the thread that runs them: a line that a sink
// wrote and did not flush stays in the host's buffer however often the
// progress line is drawn, and the output is byte for byte what the sink
// wrote.
TEST(RunModel, ProgressLeavesStandardOutputToTheNodes) {
  const Testing::Terminal terminal;
  const Fifo fifo;
  const Testing::TempFile out("");
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int outFd = open(out.path().c_str(), O_WRONLY | O_CLOEXEC);
  const int side = open(terminal.side().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  Testing::Child child(
      {Testing::corvelRunPath(), "--plugin", Testing::misbehavingPluginPath(), "--progress",
       "FileStreamer filename=\"" + fifo.path() + "\" blocksize=4096 ! Unflushed"},
      null, outFd, side);
  close(null);
  close(outFd);
  close(side);
  const int writer = open(fifo.path().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The sink writes its line for the first block, then waits for the next:
  // with the block in the FIFO, its read blocks only once it has taken it.
  const std::string block(4096, 'x');
  ASSERT_EQ(write(writer, block.data(), block.size()), 4096);
  ASSERT_TRUE(child.waitUntilBlocked(std::chrono::seconds(20), SYS_read))
      << "it does not wait for its second block";
  const std::string drawn = readUntil(terminal.fd(), [](const std::string& text) {
    std::size_t lines = 0;
    for (std::size_t at = text.find("\rcorvel-run: "); at != std::string::npos;
         at = text.find("\rcorvel-run: ", at + 1)) {
      ++lines;
    }
    return lines >= 3;
  });
  EXPECT_EQ(Testing::readFile(out.path()), "") << "drawn while the sink waited:\n" << drawn;
  close(writer);
  const std::optional<int> status = child.wait(std::chrono::seconds(20));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The block, and the empty one that ends a file of whole blocks.
  EXPECT_EQ(Testing::readFile(out.path()), "a value\na value\n");
}

// While its stream runs for as long as it takes a progress line started
// after it to be drawn, nothing is drawn on a standard error that is no
// terminal.
TEST(RunModel, ProgressIsQuietWhenStandardErrorIsNoTerminal) {
  const Fifo fifo;
  const Testing::TempFile err("");
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int errFd = open(err.path().c_str(), O_WRONLY | O_CLOEXEC);
  Testing::Child child({Testing::corvelRunPath(), "--progress",
                        "FileStreamer filename=\"" + fifo.path() + "\" blocksize=4096 ! Discard"},
                       null, null, errFd);
  close(null);
  close(errFd);
  const int writer = open(fifo.path().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Its stream runs once it has taken the first block and waits for more.
  const std::string block(4096, 'x');
  ASSERT_EQ(write(writer, block.data(), block.size()), 4096);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int queued = 0;
  while (ioctl(writer, FIONREAD, &queued) == 0 && queued > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(1000);
  }
  ASSERT_EQ(queued, 0) << "it did not read its first block";
  ASSERT_TRUE(child.waitUntilBlocked(std::chrono::seconds(20)))
      << "it does not wait for its second block";
  {
    const Testing::ProgressWitness witness;
    EXPECT_TRUE(witness.drawn());
  }
  close(writer);
  const std::optional<int> status = child.wait(std::chrono::seconds(20));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(Testing::readFile(err.path()), "");
}

}  // namespace
}  // namespace Corvel
