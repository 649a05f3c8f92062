// What corvel-run does when its standard output cannot take what it writes:
// it says so and fails; nothing is lost in silence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::ProcessResult;
using Testing::runCorvel;
using Testing::Stdout;
using Testing::TempFile;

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
        // The piece is written at the end of the run, when no node runs: the
        // report still names the node whose lines it began with.
        OutputCase{"CollectedLinesIntoAFullDevice",
                   {"--output-buffer", "1M", kPrinting},
                   Stdout::Full,
                   1,
                   "corvel-run: node \"Printer0\" (Printer): cannot write to standard output: " +
                       kFull + "\n"},
        OutputCase{"APieceFilledByALineIntoAFullDevice",
                   {"--output-buffer", "100", kPrinting},
                   Stdout::Full,
                   1,
                   "corvel-run: node \"Printer0\" (Printer): run threw: cannot write to standard "
                   "output: " +
                       kFull + "\n"},
        // A plugin's C stdio has a buffer of its own in front of the same
        // file descriptor.
        OutputCase{"CStdioIntoAFullDevice",
                   {"--plugin", Testing::misbehavingPluginPath(),
                    "FileStreamer filename=FILE blocksize=64 ! Printfer"},
                   Stdout::Full,
                   1,
                   "corvel-run: cannot write to standard output: " + kFull + "\n"},
        // A failure is not hidden by a crash or an exit() that ends the
        // process before the run could report it: both are reported, in
        // order.
        OutputCase{"AFailureBeforeACrash",
                   {"--plugin", Testing::misbehavingPluginPath(),
                    "FileStreamer name=f filename=FILE blocksize=64 ! Printer f. ! Crasher"},
                   Stdout::Full,
                   128 + SIGSEGV,
                   "corvel-run: node \"Printer0\" (Printer): run threw: cannot write to standard "
                   "output: " +
                       kFull +
                       "\ncorvel-run: node \"Crasher0\" (Crasher): run crashed: SIGSEGV (invalid "
                       "memory access)\n"},
        OutputCase{"AFailureBeforeAnExit",
                   {"--plugin", Testing::misbehavingPluginPath(),
                    "FileStreamer name=f filename=FILE blocksize=64 ! Printer f. ! Exiter after=1 "
                    "status=0"},
                   Stdout::Full,
                   1,
                   "corvel-run: node \"Printer0\" (Printer): run threw: cannot write to standard "
                   "output: " +
                       kFull +
                       "\ncorvel-run: node \"Exiter0\" (Exiter): run ended the program: it called "
                       "exit(0)\n"},
        OutputCase{"NothingWrittenNothingLost",
                   {"FileStreamer filename=FILE blocksize=64 ! Discard"},
                   Stdout::Closed,
                   0,
                   ""}),
    [](const auto& test) { return test.param.name; });

// A plugin that leaves std::cout, which every plugin shares, in another
// state than its plain one meets the Printer of a later chain as the
// stream's own `<<` and std::endl treat it: a field width pads the line, a
// failed stream writes nothing and fails the Printer.
struct StreamStateCase {
  const char* state;
  int exitCode;
  std::string out;
  std::string err;
};

class StreamState : public ::testing::TestWithParam<StreamStateCase> {};

TEST_P(StreamState, ThePrinterTakesTheStreamAsItIs) {
  const StreamStateCase& c = GetParam();
  const TempFile file("ab");
  const std::string source = "FileStreamer filename=\"" + file.path() + "\" blocksize=64";
  for (const char* buffered : {"", "64K"}) {
    SCOPED_TRACE(*buffered == 0 ? "line by line" : "collected");
    std::vector<std::string> arguments = {"--plugin", Testing::misbehavingPluginPath()};
    if (*buffered != 0) arguments.insert(arguments.end(), {"--output-buffer", buffered});
    std::string pipeline = source;
    pipeline.append(" ! CoutState state=").append(c.state).append(" ").append(source);
    arguments.push_back(pipeline.append(" ! Printer"));
    const ProcessResult result = runCorvel(arguments);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamState,
    ::testing::Values(StreamStateCase{"width", 0, "    ab\n", ""},
                      StreamStateCase{"failed", 1, "",
                                      "corvel-run: node \"Printer0\" (Printer): run threw: cannot "
                                      "write to standard output: Input/output error\n"}),
    [](const auto& test) { return std::string(test.param.state); });

class CollectedOutput : public ::testing::TestWithParam<const char*> {};

// Whatever the piece size, collected output is byte for byte what the
// Printers write line by line: two Printers of one stream, taking turns at
// every line, and a chain after them.
TEST_P(CollectedOutput, IsWhatEveryLineByItselfWrites) {
  std::string content;
  for (int line = 0; line < 300; ++line) content += "line " + std::to_string(line) + " of text;";
  const TempFile file(content);
  const std::string pipeline = "FileStreamer name=f filename=\"" + file.path() +
                               "\" blocksize=7 ! Printer f. ! Printer FileStreamer filename=\"" +
                               file.path() + "\" blocksize=4096 ! Printer";
  const ProcessResult lineByLine = runCorvel({"--window", "1", pipeline});
  ASSERT_EQ(lineByLine.exitCode, 0) << lineByLine.err;
  const ProcessResult collected =
      runCorvel({"--window", "1", "--output-buffer", GetParam(), pipeline});
  EXPECT_EQ(collected.exitCode, 0) << collected.err;
  EXPECT_EQ(collected.err, "");
  EXPECT_EQ(collected.out.size(), lineByLine.out.size());
  EXPECT_TRUE(collected.out == lineByLine.out);
}

INSTANTIATE_TEST_SUITE_P(PieceSizes, CollectedOutput,
                         ::testing::Values("1", "5", "8", "4096", "64K", "1M"));

// The end of the run comes before its report: with standard output and
// standard error one file, what the Printer wrote stands before the failure
// of the sink beside it, as it does line by line.
TEST(Output, CollectedLinesAreWrittenBeforeTheReportOfAFailure) {
  const TempFile file("0123456789");
  const TempFile both("");
  const int fd = open(both.path().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const int null = open("/dev/null", O_RDONLY);
  Testing::Child child({Testing::corvelRunPath(), "--output-buffer", "1M", "--plugin",
                        Testing::misbehavingPluginPath(),
                        "FileStreamer name=f filename=\"" + file.path() +
                            "\" blocksize=4 ! Printer f. ! Rethrower label=late steps=1"},
                       null, fd, fd);
  close(fd);
  close(null);
  const std::optional<int> status = child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_EQ(Testing::readFile(both.path()),
            "0123\n4567\n89\ncorvel-run: node \"Rethrower0\" (Rethrower): run threw: thrown by "
            "late\n");
}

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

// A program started with one of its standard descriptors closed: the file
// that a plugin opens in create would take that descriptor, and what the
// program writes there would land in the plugin's file. Each case closes
// `closed`; FILE stands for a file of 1000 bytes, OPENED for the file the
// Opener sink opens (and writes "opened\n" to).
struct ClosedCase {
  const char* name;
  std::string program;
  int closed;
  std::string pipeline;
  int status;       // the exit code, or 128 + the signal that ended it
  std::string err;  // all of standard error, when it is open
};

class ClosedDescriptor : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedDescriptor, TakesNoPluginsFileAndFailsWrites) {
  const ClosedCase& c = GetParam();
  const TempFile file(std::string(1000, 'x'));
  const TempFile opened("");
  std::string pipeline = c.pipeline;
  for (const auto& [word, path] : {std::pair{"FILE", file.path()}, {"OPENED", opened.path()}}) {
    if (const auto at = pipeline.find(word); at != std::string::npos) {
      pipeline.replace(at, std::string_view(word).size(), path);
    }
  }
  const TempFile out("");
  const TempFile err("");
  const int fds[3] = {open("/dev/null", O_RDONLY), open(out.path().c_str(), O_WRONLY),
                      open(err.path().c_str(), O_WRONLY)};
  const std::string program =
      c.program == "corvel-run" ? Testing::corvelRunPath() : Testing::corvelCheckPath();
  Testing::Child child({program, "--plugin", Testing::misbehavingPluginPath(), pipeline},
                       c.closed == 0 ? -1 : fds[0], c.closed == 1 ? -1 : fds[1],
                       c.closed == 2 ? -1 : fds[2]);
  for (const int fd : fds) close(fd);
  const std::optional<int> status = child.wait(std::chrono::minutes(1));
  ASSERT_TRUE(status);
  EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status), c.status);
  // Nothing of the program's in the plugin's file: only what the plugin
  // wrote itself, once a run.
  const std::string held = Testing::readFile(opened.path());
  EXPECT_EQ(held.find_first_not_of("opened\n"), std::string::npos) << held;
  if (c.closed != 2) {
    // Less the note of a sanitizer build, which counts no allocations.
    std::string said = Testing::readFile(err.path());
    if (said.starts_with(c.program + ": note: ")) said.erase(0, said.find('\n') + 1);
    EXPECT_EQ(said, c.err);
  }
}

const std::string kClosedOutput = ": cannot write to standard output: Bad file descriptor\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedDescriptor,
    ::testing::Values(
        ClosedCase{"PrinterIntoAClosedOutput", "corvel-run", 1,
                   "FileStreamer name=f filename=FILE blocksize=4 ! Printer f. ! Opener "
                   "path=OPENED",
                   1, "corvel-run: node \"Printer0\" (Printer): run threw" + kClosedOutput},
        // More lines than C's buffer holds: some are written while the
        // Opener's file is open.
        ClosedCase{"CStdioIntoAClosedOutput", "corvel-run", 1,
                   "FileStreamer name=f filename=FILE blocksize=1 ! Printfer f. ! Opener "
                   "path=OPENED",
                   1, "corvel-run" + kClosedOutput},
        ClosedCase{"ACrashWithStandardErrorClosed", "corvel-run", 2,
                   "FileStreamer name=f filename=FILE blocksize=4 ! Opener path=OPENED f. ! "
                   "Crasher",
                   128 + SIGSEGV, ""},
        // The check's report goes to standard output as well.
        ClosedCase{"TheChecksReportIntoAClosedOutput", "corvel-check", 1,
                   "FileStreamer filename=FILE blocksize=4 ! Discard", 1,
                   "corvel-check" + kClosedOutput}),
    [](const auto& test) { return test.param.name; });

// The output of separate chains keeps their order, whether a chain's
// plugin wrote through std::cout (Printer) or with C's stdio (Printfer),
// line by line or collected in pieces.
class ChainOrder : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ChainOrder, HoldsForCStdioToo) {
  const TempFile file("0123456789");
  const std::string chain = "FileStreamer filename=\"" + file.path() + "\" blocksize=4 ! ";
  std::vector<std::string> arguments = GetParam();
  arguments.insert(arguments.end(), {"--plugin", Testing::misbehavingPluginPath(),
                                     chain + "Printer " + chain + "Printfer " + chain + "Printer"});
  const ProcessResult result = runCorvel(arguments);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string printed = "0123\n4567\n89\n";
  EXPECT_EQ(result.out, printed + "a value\na value\na value\n" + printed);
}

INSTANTIATE_TEST_SUITE_P(Writes, ChainOrder,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--output-buffer", "1M"},
                                           std::vector<std::string>{"--output-buffer", "5"}));

}  // namespace
}  // namespace Corvel
