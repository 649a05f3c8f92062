// Streams on worker threads (--threads), through the real corvel-run: every
// line whole and each stream's lines in their order, a failed write
// reported for its node alone, stops, crashes and the figures of --stats
// on any thread, and the default that threads only where no one can tell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::ProcessResult;

// corvel-run with the test plugins: TextSource's, and the misbehaving sinks.
ProcessResult runWithPlugins(std::vector<std::string> arguments,
                             Testing::Stdout to = Testing::Stdout::Captured) {
  arguments.insert(arguments.begin(), {"--plugin", Testing::testPluginPath(), "--plugin",
                                       Testing::misbehavingPluginPath()});
  return Testing::runCorvel(arguments, to);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Stream `s` of a pipeline: lines "sS:PART" for parts 0 to 4, `repeat`
// times, from a source named "tS", into `sinks` (where "@" stands for the
// source's name).
std::string textStream(int s, int repeat, const std::string& sinks) {
  std::string text;
  for (int part = 0; part < 5; ++part) {
    text += (part == 0 ? "" : "|") + std::string("s") + std::to_string(s) + ":" +
            std::to_string(part) + std::string(static_cast<std::size_t>(part * 7), 'x');
  }
  const std::string name = "t" + std::to_string(s);
  std::string into = sinks;
  for (std::size_t at; (at = into.find('@')) != std::string::npos;) into.replace(at, 1, name);
  return "TextSource name=" + name + " text=\"" + text + "\" repeat=" + std::to_string(repeat) +
         " ! " + into;
}

// Each stream's lines, by the stream they name, in the order written.
std::map<std::string, std::vector<std::string>> byStream(const std::string& out) {
  std::map<std::string, std::vector<std::string>> streams;
  for (const std::string& line : linesOf(out)) {
    streams[line.substr(0, line.find(':'))].push_back(line);
  }
  return streams;
}

struct ThreadedCase {
  const char* name;
  std::vector<std::string> options;
  std::string sinks;  // of each stream
  int streams = 4;
};

class ThreadedOutput : public ::testing::TestWithParam<ThreadedCase> {};

// The differential test: the threaded output, grouped by stream, is the
// sequential output, grouped the same way; so every line is whole (none
// split, merged or duplicated) and each stream's lines keep their order.
TEST_P(ThreadedOutput, GroupedByStreamIsTheSequentialOutput) {
  const ThreadedCase& c = GetParam();
  std::string pipeline;
  for (int s = 0; s < c.streams; ++s)
    pipeline += (s == 0 ? "" : " ") + textStream(s, 4000, c.sinks);
  std::vector<std::string> sequential{"--threads", "1", pipeline};
  const ProcessResult expected = runWithPlugins(sequential);
  ASSERT_EQ(expected.exitCode, 0) << expected.err;
  std::vector<std::string> threaded{"--threads", std::to_string(c.streams)};
  threaded.insert(threaded.end(), c.options.begin(), c.options.end());
  threaded.push_back(pipeline);
  const ProcessResult result = runWithPlugins(threaded);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.size(), expected.out.size());
  const auto want = byStream(expected.out);
  const auto got = byStream(result.out);
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [stream, lines] : want) {
    const auto at = got.find(stream);
    ASSERT_NE(at, got.end()) << "no line of stream " << stream;
    EXPECT_TRUE(at->second == lines) << "stream " << stream << ": " << at->second.size()
                                     << " lines, of " << lines.size() << " written alone";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ThreadedOutput,
    ::testing::Values(ThreadedCase{"Printers", {}, "Printer"},
                      ThreadedCase{"TwoPrintersAStream", {}, "Printer @. ! Printer", 3},
                      // Lines longer than a piece, and pieces that end
                      // inside a line.
                      ThreadedCase{"CollectedInSmallPieces", {"--output-buffer", "10"}, "Printer"},
                      ThreadedCase{"CollectedInLargePieces", {"--output-buffer", "1M"}, "Printer"},
                      // Never flushed: what is left goes out as its stream
                      // ends.
                      ThreadedCase{"UnflushedLines", {}, "Unflushed"},
                      ThreadedCase{"EightStreamsOnTwoThreads", {"--threads", "2"}, "Printer", 8}),
    [](const auto& test) { return test.param.name; });

// Every write fails: each Printer that wrote reports its own ENOSPC, never
// another's failure in other words ("Input/output error"), and once; with
// collected output, a piece is laid to the Printer whose lines it holds.
class FullDisk : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(FullDisk, FourPrintersEachReportTheirOwnFailure) {
  std::string pipeline;
  for (int s = 0; s < 4; ++s) pipeline += (s == 0 ? "" : " ") + textStream(s, 1000, "Printer");
  std::vector<std::string> arguments{"--threads", "4"};
  arguments.insert(arguments.end(), GetParam().begin(), GetParam().end());
  arguments.push_back(pipeline);
  const ProcessResult result = runWithPlugins(arguments, Testing::Stdout::Full);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  const std::vector<std::string> lines = linesOf(result.err);
  ASSERT_FALSE(lines.empty());
  std::map<std::string, int> reported;
  for (const std::string& line : lines) {
    const std::string prefix = "corvel-run: node \"Printer";
    ASSERT_TRUE(line.starts_with(prefix)) << result.err;
    EXPECT_TRUE(
        line.ends_with("(Printer): run failed: cannot write to standard output: No space "
                       "left on device"))
        << result.err;
    ++reported[line.substr(0, line.find(' ', prefix.size()))];
  }
  for (const auto& [node, times] : reported) EXPECT_EQ(times, 1) << node << "\n" << result.err;
}

INSTANTIATE_TEST_SUITE_P(Writes, FullDisk,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--output-buffer", "1K"},
                                           std::vector<std::string>{"--output-buffer", "1M"}));

struct DefaultCase {
  const char* name;
  std::vector<std::string> options;
  std::string pipeline;
  std::string out;  // what the ThreadTellers say, in order
};

class DefaultThreads : public ::testing::TestWithParam<DefaultCase> {};

// Without --threads, streams run on workers only when at most one of them
// has a sink that may write to standard output (any sink but Discard).
TEST_P(DefaultThreads, RunOnWorkersOnlyWhereNoOneCanTell) {
  const DefaultCase& c = GetParam();
  std::vector<std::string> arguments{};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  arguments.push_back(c.pipeline);
  const ProcessResult result = runWithPlugins(arguments);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, c.out);
}

const std::string kTeller = "TextSource text=a repeat=1 ! ThreadTeller";
const std::string kDiscarded = "TextSource text=a repeat=1 ! Discard";

INSTANTIATE_TEST_SUITE_P(
    Pipelines, DefaultThreads,
    ::testing::Values(
        DefaultCase{"OneWriterAmongDiscards",
                    {},
                    kDiscarded + " " + kTeller + " " + kDiscarded,
                    "worker\n"},
        DefaultCase{"TwoWriters", {}, kTeller + " " + kDiscarded + " " + kTeller, "main\nmain\n"},
        DefaultCase{
            "TwoWritersOnOneStream",
            {},
            "TextSource name=t text=a repeat=1 ! ThreadTeller t. ! ThreadTeller " + kDiscarded,
            "worker\nworker\n"},
        DefaultCase{"OneStreamOnly", {}, kTeller, "main\n"},
        DefaultCase{"OneThreadAsked", {"--threads", "1"}, kTeller + " " + kDiscarded, "main\n"},
        DefaultCase{"ThreadsAskedForTwoWriters",
                    {"--threads", "2"},
                    kTeller + " " + kTeller,
                    "worker\nworker\n"}),
    [](const auto& test) { return test.param.name; });

TEST(Threads, TheCountIsChecked) {
  for (const char* count : {"0", "1025", "two", "-1", "4x"}) {
    const ProcessResult result = runWithPlugins({"--threads", count, kDiscarded});
    EXPECT_EQ(result.exitCode, 2) << count;
    EXPECT_EQ(result.err, std::string("corvel-run: --threads takes a whole number from 1 to 1024, "
                                      "not \"") +
                              count + "\"\n");
  }
}

// The figures come in stream order, whichever stream ended first.
TEST(Threads, StatsComeInStreamOrder) {
  std::string pipeline;
  for (int s = 0; s < 6; ++s) {
    pipeline += (s == 0 ? "" : " ") + textStream(s, s % 2 == 0 ? 20000 : 1, "Discard");
  }
  const ProcessResult result = runWithPlugins({"--threads", "3", "--stats", pipeline});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::vector<std::string> lines = linesOf(result.err);
  ASSERT_EQ(lines.size(), 12U) << result.err;
  for (std::size_t s = 0; s < 6; ++s) {
    EXPECT_TRUE(lines[2 * s].starts_with("corvel-run: Discard" + std::to_string(s) + ": "))
        << result.err;
    EXPECT_TRUE(lines[2 * s + 1].starts_with("corvel-run: stream t" + std::to_string(s) + ": "))
        << result.err;
  }
}

// A failure stops the streams that run beside it at their next step: one
// of an endless file ends, and the run fails for the failing node alone.
TEST(Threads, AFailureStopsTheStreamsBesideIt) {
  const ProcessResult result =
      runWithPlugins({"--threads", "2",
                      "FileStreamer filename=/dev/zero blocksize=64 ! Discard "
                      "TextSource text=a repeat=1 ! FailingSink"});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.err,
            "corvel-run: node \"FailingSink0\" (FailingSink): run failed with code 7 (operation "
            "failed)\n");
}

// Two streams crash at once: the first is reported, the other waits.
TEST(Threads, OneCrashIsReportedWhileAnotherWaits) {
  const ProcessResult result =
      runWithPlugins({"--threads", "2",
                      "TextSource text=a repeat=1 ! Crasher TextSource text=a repeat=1 ! Crasher"});
  EXPECT_EQ(result.exitCode, 128 + SIGSEGV) << result.err;
  const std::vector<std::string> lines = linesOf(result.err);
  ASSERT_EQ(lines.size(), 1U) << result.err;
  EXPECT_TRUE(lines[0].starts_with("corvel-run: node \"Crasher")) << result.err;
  EXPECT_TRUE(lines[0].ends_with("(Crasher): run crashed: SIGSEGV (invalid memory access)"))
      << result.err;
}

constexpr std::chrono::seconds kEndsSoon{20};

// Standard output is a pipe nobody reads: once it is full, the workers'
// writes block. SIGINT, which the main thread takes, must still stop the
// run as a stop, dropping what could not be written.
TEST(Threads, SigintStopsARunWhoseWritesAreBlocked) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const Testing::TempFile errors("");
  const int err = open(errors.path().c_str(), O_WRONLY | O_CLOEXEC);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string pipeline;
  for (int s = 0; s < 4; ++s) {
    pipeline += (s == 0 ? "" : " ") + std::string(
                                          "FileStreamer filename=/dev/zero blocksize=100 "
                                          "! Printer");
  }
  Testing::Child child(
      {Testing::corvelRunPath(), "--plugin", Testing::testPluginPath(), "--threads", "4", pipeline},
      in, pipeEnds[1], err);
  close(in);
  close(err);
  close(pipeEnds[1]);
  // A worker blocks in its write once the pipe is full.
  ASSERT_TRUE(child.waitUntilAThreadBlocked(kEndsSoon, SYS_write)) << "no write ever blocked";
  const int capacity = fcntl(pipeEnds[0], F_GETPIPE_SZ);
  int queued = 0;
  ASSERT_EQ(ioctl(pipeEnds[0], FIONREAD, &queued), 0);
  ASSERT_GE(queued, capacity - 4096) << "standard output never filled";
  ASSERT_EQ(kill(child.pid(), SIGINT), 0);
  const std::optional<int> status = child.wait(kEndsSoon);
  close(pipeEnds[0]);
  ASSERT_TRUE(status) << "still blocked " << kEndsSoon.count() << " s after SIGINT";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 130) << *status;
  const std::string said = Testing::readFile(errors.path());
  EXPECT_NE(said.find("corvel-run: stopped by SIGINT after "), std::string::npos) << said;
  EXPECT_NE(said.find("; output that standard output did not take was dropped\n"),
            std::string::npos)
      << said;
}

// Each worker holds its stream's window and its pool of freed blocks: 8
// chains at 1 MiB blocks on 8 threads stay under 96 MiB resident.
TEST(Threads, EightChainsOfLargeBlocksRunInBoundedMemory) {
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
  GTEST_SKIP() << "a sanitizer's runtime keeps memory of its own";
#endif
  const Testing::TempFile file("");
  ASSERT_EQ(truncate(file.path().c_str(), off_t{64} << 20), 0);  // a hole: zeros, no disk
  std::string pipeline;
  for (int c = 0; c < 8; ++c) {
    pipeline += "FileStreamer filename=\"" + file.path() + "\" blocksize=1048576 ! Discard ";
  }
  const ProcessResult result = runWithPlugins({"--threads", "8", "--stats", pipeline});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(linesOf(result.err).size(), 16U) << result.err;  // every chain read
  EXPECT_LT(result.maxResidentKiB, 96 * 1024);
}

// Two streams of silent FIFOs run at once: the progress line shows both.
TEST(Threads, TheProgressLineShowsEveryRunningStream) {
  const Testing::Terminal terminal;
  const Testing::Fifo first;
  const Testing::Fifo second;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int side = open(terminal.side().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  Testing::Child child({Testing::corvelRunPath(), "--progress", "--threads", "2",
                        "FileStreamer name=a filename=\"" + first.path() +
                            "\" blocksize=4096 ! Discard FileStreamer name=b filename=\"" +
                            second.path() + "\" blocksize=4096 ! Discard"},
                       null, null, side);
  close(null);
  close(side);
  const std::string block(4096, 'x');
  std::vector<int> writers;
  for (const Testing::Fifo* fifo : {&first, &second}) {
    writers.push_back(open(fifo->path().c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(writers.back(), 0);
    ASSERT_EQ(write(writers.back(), block.data(), block.size()), 4096);
  }
  // The last drawing names both, in the order they happened to start.
  const auto both = [](const std::string& text) {
    const std::size_t at = text.rfind("\rcorvel-run: ");
    if (at == std::string::npos) return false;
    const std::string line = text.substr(at + 1);
    return (line.starts_with("corvel-run: a: ") && line.find("; b: ") != std::string::npos) ||
           (line.starts_with("corvel-run: b: ") && line.find("; a: ") != std::string::npos);
  };
  const std::string drawn = Testing::readUntil(terminal.fd(), both);
  for (const int writer : writers) close(writer);
  EXPECT_TRUE(both(drawn)) << drawn;
  const std::optional<int> status = child.wait(kEndsSoon);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace Corvel
