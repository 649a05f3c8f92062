// Transforms (node types with inputs and outputs) through the real
// corvel-run, as a plugin author and a user meet them: chains of one to
// three, fan-outs before and after, a forward reference, early ends that
// leave the input unread, failures and crashes at each link named with the
// chain, the plan's refusals, --stats, and memory bounded through them.
// The transforms are TransformPlugin's (tests/support/TransformPlugin.cpp),
// the string source TestPlugin's TextSource.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::ProcessResult;
using Testing::runCorvel;

#ifdef CORVEL_ASAN
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

ProcessResult runWithTransforms(const std::vector<std::string>& options,
                                const std::string& pipeline) {
  std::vector<std::string> arguments{"--plugin", Testing::transformPluginPath(), "--plugin",
                                     Testing::testPluginPath()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  if (!pipeline.empty()) arguments.push_back(pipeline);
  return runCorvel(arguments);
}

TEST(Transforms, ListShowsTheirInputsAndOutputs) {
  const ProcessResult result = runWithTransforms({"--list", "Upper", "Identity"}, "");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("Upper, registered by plugin \"TransformPlugin\""), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("  input 0: CppString\n  output 0: CppString\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("  input 0: ByteBlock\n  output 0: ByteBlock\n"), std::string::npos)
      << result.out;
}

struct ChainCase {
  const char* name;
  std::vector<std::string> options;
  std::string pipeline;
  std::string out;
};

class Chains : public testing::TestWithParam<ChainCase> {};

// Each chain's output, whole and in order: a consumer of a transform reads
// every value it gives, and a stream that fits in one window prints the
// first Printer's lines before the second's.
TEST_P(Chains, GiveEveryValueInOrder) {
  const ChainCase& c = GetParam();
  const Testing::TempFile file("ab\ncd\n");
  std::string pipeline = c.pipeline;
  for (std::size_t at; (at = pipeline.find("FILE")) != std::string::npos;) {
    pipeline.replace(at, 4, "\"" + file.path() + "\"");
  }
  const ProcessResult result = runWithTransforms(c.options, pipeline);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, c.out) << pipeline << "\n" << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Transforms, Chains,
    testing::Values(
        ChainCase{
            "OneTransform", {}, "TextSource text=a|b|c repeat=1 ! Upper ! Printer", "A\nB\nC\n"},
        ChainCase{"TwoTransforms",
                  {},
                  "TextSource text=a|b|c repeat=2 ! Upper ! Head n=4 ! Printer",
                  "A\nB\nC\nA\n"},
        ChainCase{"ThreeTransformsWithAConversion",
                  {},
                  "FileStreamer filename=FILE blocksize=2 ! Identity ! Upper ! Head n=2 ! Printer",
                  "AB\n\nC\n"},
        ChainCase{"FanOutAfter",
                  {},
                  "TextSource text=a|b repeat=1 ! Upper name=u ! Printer u. ! Printer",
                  "A\nB\nA\nB\n"},
        ChainCase{"FanOutBefore",
                  {},
                  "TextSource name=s text=a|b repeat=1 ! Upper ! Printer s. ! Printer",
                  "A\nB\na\nb\n"},
        ChainCase{"FanOutsBeforeAndAfterInTurnsOfOneValue",
                  {"--window", "1"},
                  "TextSource name=s text=a|b repeat=1 ! Upper name=u ! Printer u. ! Printer s. ! "
                  "Printer",
                  "A\nA\na\nb\nB\nB\n"},
        ChainCase{"SequentialRunsEachSinkToItsEnd",
                  {"--sequential", "--window", "1"},
                  "TextSource name=s text=a|b repeat=1 ! Upper name=u ! Printer u. ! Printer",
                  "A\nB\nA\nB\n"},
        ChainCase{"AForwardReference",
                  {},
                  "Upper name=u ! Printer TextSource text=a|b repeat=1 ! u.",
                  "A\nB\n"},
        ChainCase{"AHeadOfNoValue", {}, "TextSource text=a|b repeat=1 ! Head n=0 ! Printer", ""},
        ChainCase{"AHeadBesideAWholeReader",
                  {"--window", "1"},
                  "TextSource name=s text=a|b|c repeat=1 ! Head n=1 ! Printer s. ! Printer",
                  "a\na\nb\nc\n"},
        ChainCase{"AJoinOfATransformAndItsInput",
                  {"--window", "1"},
                  "TextSource name=s text=a|b repeat=1 ! Upper name=u ! Zip name=z s. ! z. u. ! "
                  "Discard",
                  "A|a\nB|b\n"}),
    [](const testing::TestParamInfo<ChainCase>& tested) { return std::string(tested.param.name); });

struct RefusalCase {
  const char* name;
  std::string pipeline;
  std::string err;
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

// Refused before anything runs, with exit 2, naming both types, the input
// or the cycle.
TEST_P(Refusals, ExitWithTwoNamingWhy) {
  const RefusalCase& c = GetParam();
  const ProcessResult result = runWithTransforms({}, c.pipeline);
  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Transforms, Refusals,
    testing::Values(
        RefusalCase{"AMismatchIntoATransform", "TextSource text=a repeat=1 ! Identity ! Discard",
                    "node \"Identity0\" (Identity): input 0 takes \"ByteBlock\", but output 0 of "
                    "node \"TextSource0\" (TextSource) gives \"CppString\""},
        RefusalCase{"AMismatchOutOfATransform",
                    "TextSource text=a repeat=1 ! Upper ! Identity ! Discard",
                    "node \"Identity0\" (Identity): input 0 takes \"ByteBlock\", but output 0 of "
                    "node \"Upper0\" (Upper) gives \"CppString\""},
        RefusalCase{"AnUnconnectedInput", "Upper ! Printer",
                    "node \"Upper0\" (Upper): input 0 (\"CppString\") is not connected"},
        RefusalCase{
            "ACycle",
            "TextSource text=a repeat=1 ! Zip name=z Upper name=u ! Upper name=v ! u. v. ! z.",
            "node \"u\" (Upper), node \"v\" (Upper): these nodes feed each other in a "
            "cycle"}),
    [](const testing::TestParamInfo<RefusalCase>& tested) {
      return std::string(tested.param.name);
    });

struct FaultCase {
  const char* name;
  std::string pipeline;
  int exitCode;
  std::string err;
  std::string out;  // what the Printer wrote before
};

class Faults : public testing::TestWithParam<FaultCase> {};

// A transform that fails, throws, gives a null value or crashes at any link
// of a chain is named, with the node it produced for and the sink whose
// read led there; a transform that returns its input's failure unchanged
// leaves the failure its upstream's. What was read before is written out.
TEST_P(Faults, NameTheTransformAndTheRead) {
  const FaultCase& c = GetParam();
  const ProcessResult result = runWithTransforms({}, c.pipeline);
  EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
  EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  EXPECT_EQ(result.out, c.out);
}

const std::string kThree = "TextSource text=a|b|c repeat=1 ! ";

INSTANTIATE_TEST_SUITE_P(
    Transforms, Faults,
    testing::Values(
        FaultCase{"FailsAtTheFirstOfThree",
                  kThree + "Faulty name=x at=2 how=fail ! Upper ! Upper ! Printer", 1,
                  "corvel-run: node \"x\" (Faulty): reading its output for node \"Upper0\" "
                  "(Upper) on a read of node \"Printer0\" (Printer) failed with code 7",
                  "A\n"},
        FaultCase{"FailsInTheMiddle",
                  kThree + "Upper ! Faulty name=x at=2 how=fail ! Upper ! Printer", 1,
                  "corvel-run: node \"x\" (Faulty): reading its output for node \"Upper1\" "
                  "(Upper) on a read of node \"Printer0\" (Printer) failed with code 7",
                  "A\n"},
        FaultCase{"FailsAtTheLast", kThree + "Upper ! Faulty name=x at=2 how=fail ! Printer", 1,
                  "corvel-run: node \"x\" (Faulty): reading its output for node \"Printer0\" "
                  "(Printer) failed with code 7",
                  "A\n"},
        FaultCase{"Throws", kThree + "Faulty name=x at=1 how=throw ! Upper ! Printer", 1,
                  "corvel-run: node \"x\" (Faulty): reading its output for node \"Upper0\" "
                  "(Upper) on a read of node \"Printer0\" (Printer) threw: the planted fault of a "
                  "transform",
                  ""},
        FaultCase{"GivesANullValue", kThree + "Faulty name=x at=3 how=null ! Upper ! Printer", 1,
                  "corvel-run: node \"x\" (Faulty): reading its output for node \"Upper0\" "
                  "(Upper) on a read of node \"Printer0\" (Printer) failed with code 7 (operation "
                  "failed): node \"x\" gave a null value",
                  "A\nB\n"},
        FaultCase{"FailsUnderOneOfTwoReaders",
                  kThree + "Faulty name=x at=2 how=fail ! Upper name=u ! Printer u. ! Discard", 1,
                  "corvel-run: node \"x\" (Faulty): reading its output for node \"u\" (Upper) on a "
                  "read of node \"Printer0\" (Printer) failed with code 7",
                  "A\n"},
        FaultCase{"CrashesAtTheFirstOfThree",
                  kThree + "Faulty name=x at=2 how=crash ! Upper ! Upper ! Printer", 128 + SIGSEGV,
                  "corvel-run: node \"x\" (Faulty): reading its output for node \"Upper0\" "
                  "(Upper) on a read of node \"Printer0\" (Printer) crashed: SIGSEGV",
                  "A\n"},
        FaultCase{"CrashesInTheMiddle",
                  kThree + "Upper ! Faulty name=x at=2 how=crash ! Upper ! Printer", 128 + SIGSEGV,
                  "corvel-run: node \"x\" (Faulty): reading its output for node \"Upper1\" "
                  "(Upper) on a read of node \"Printer0\" (Printer) crashed: SIGSEGV",
                  "A\n"},
        FaultCase{"CrashesAtTheLast", kThree + "Upper ! Faulty name=x at=2 how=crash ! Printer",
                  128 + SIGSEGV,
                  "corvel-run: node \"x\" (Faulty): reading its output for node \"Printer0\" "
                  "(Printer) crashed: SIGSEGV",
                  "A\n"},
        FaultCase{"CrashesUnderTheSecondReader",
                  "TextSource text=a|b|c repeat=1 ! Faulty name=x at=3 how=crash ! Upper name=u ! "
                  "Discard u. ! Printer name=p",
                  128 + SIGSEGV,
                  "corvel-run: node \"x\" (Faulty): reading its output for node \"u\" (Upper) on a "
                  "read of node \"Discard0\" (Discard) crashed: SIGSEGV",
                  ""}),
    [](const testing::TestParamInfo<FaultCase>& tested) { return std::string(tested.param.name); });

// Nothing is read before it is pulled: a Head that has given its values
// ends its consumer's stream without asking its input for another, so a
// FIFO that is still open and has nothing more to give does not hold the
// run. Were a value read ahead, at either the transform or the source,
// the read would wait for the FIFO's writer.
TEST(Transforms, AnEarlyEndLeavesTheRestOfTheInputUnread) {
  const Testing::Fifo fifo;
  const Testing::TempFile out("");
  const int null = open("/dev/null", O_RDWR);
  const int outFd = open(out.path().c_str(), O_WRONLY | O_TRUNC);
  Testing::Child child({Testing::corvelRunPath(), "--plugin", Testing::transformPluginPath(),
                        "FileStreamer name=f filename=\"" + fifo.path() +
                            "\" blocksize=1 ! Head n=3 ! Upper ! Printer"},
                       null, outFd, null);
  close(null);
  close(outFd);
  // Read-write, so that the open does not wait for a reader: a run that
  // ends before it opens the FIFO fails the test rather than hang it.
  const int writer = open(fifo.path().c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "abc", 3), 3);
  const std::optional<int> status = child.wait(std::chrono::seconds(20));
  close(writer);
  ASSERT_TRUE(status) << "the run waited for a value that no consumer asked for";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(Testing::readFile(out.path()), "A\nB\nC\n");
}

// --stats gives each transform the values it took in (stepped past, and
// read: a Head steps past its last value only when it needs another) and
// gave out, with their bytes, and its own time; a cycle of waits that the window had to
// grow for says so.
TEST(Transforms, StatsGiveEachTransformItsValuesAndTheWindowsGrowth) {
  const ProcessResult result = runWithTransforms(
      {"--stats", "--window", "1"},
      "TextSource name=s text=ab|cd|ef repeat=1 ! Head name=h n=2 ! Upper name=u ! Zip name=z s. "
      "! z. u. ! Discard");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "AB|ab\nCD|cd\n");
  EXPECT_NE(result.err.find("corvel-run: h: 1 value in (2 read, 4 bytes), 2 out, in "),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("corvel-run: u: 2 values in (2 read, 4 bytes), 2 out, in "),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(" s of its own (its upstream's callbacks: "), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("corvel-run: stream s, h, u: the window grew by "), std::string::npos)
      << result.err;
}

// The window holds on every output: a fan-out before and after a transform
// that copies what a slower consumer still needs stays within a few
// windows of an empty file's run, whatever the file's size.
TEST(Transforms, MemoryStaysBoundedThroughFanOutsBeforeAndAfter) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
  const Testing::TempFile empty("");
  const Testing::TempFile big("");
  ASSERT_EQ(truncate(big.path().c_str(), off_t{256} << 20), 0);
  const auto peak = [](const std::string& path, const std::string& rest) {
    const ProcessResult result =
        runCorvel({"--plugin", Testing::transformPluginPath(),
                   "FileStreamer name=f filename=\"" + path + "\" blocksize=65536 ! " + rest});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.maxResidentKiB;
  };
  // Identity copies what its slower consumer still needs; Last reads its
  // whole input for its first value, which its consumer's first read asks
  // for: held at the window of its input, it waits there, inside the call,
  // for the other consumer of the file.
  for (const std::string rest :
       {"Identity name=i ! Discard i. ! Discard f. ! Discard", "Last ! Discard f. ! Discard"}) {
    const long base = peak(empty.path(), rest);
    const long streamed = peak(big.path(), rest);
    EXPECT_LT(streamed - base, 16 * 1024) << "KiB above an empty file's run, for " << rest;
  }
}

// --dot FILE: the pipeline as a dot graph, each node with its type and
// settings, each link with its value type and conversion and what crossed
// it; written also when the run failed; a file that cannot be opened is
// refused before anything runs.
TEST(Transforms, DotWritesThePipelineWithWhatCrossedEachLink) {
  const Testing::TempFile dot("");
  const ProcessResult result = runWithTransforms(
      {"--dot", dot.path()},
      "TextSource name=s text=ab|cd repeat=1 ! Head n=1 ! Upper name=u ! Printer u. ! Discard");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string graph = Testing::readFile(dot.path());
  EXPECT_TRUE(graph.starts_with("digraph pipeline {\n")) << graph;
  EXPECT_NE(graph.find("n0 [label=\"s\\n(TextSource)\\nrepeat=1\\ntext=ab|cd\""), std::string::npos)
      << graph;
  EXPECT_NE(graph.find("n0 -> n1 [label=\"CppString\\n1 value, 2 bytes\"]"), std::string::npos)
      << graph;
  EXPECT_NE(graph.find("n2 -> n3 [label=\"CppString\\n1 value, 2 bytes\"]"), std::string::npos)
      << graph;
  EXPECT_NE(graph.find("n2 -> n4 [label=\"CppString\\n1 value, 2 bytes\"]"), std::string::npos)
      << graph;

  const ProcessResult failed = runWithTransforms(
      {"--dot", dot.path()}, "TextSource text=a|b repeat=1 ! Faulty at=2 how=fail ! Discard");
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  EXPECT_NE(Testing::readFile(dot.path()).find("n0 -> n1 [label=\"CppString\\n"),
            std::string::npos);

  const ProcessResult refused = runWithTransforms({"--dot", "/nonexistent/folder/run.dot"},
                                                  "TextSource text=a repeat=1 ! Upper ! Discard");
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("--dot \"/nonexistent/folder/run.dot\": cannot open it: "),
            std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace Corvel
