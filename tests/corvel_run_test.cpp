// corvel-run end to end: the real binary, the real plugins, exit codes and
// messages as a user sees them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <string>
#include <thread>
#include <vector>

#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::ProcessResult;
using Testing::runCorvel;

// Both plugins, then the pipeline words.
std::vector<std::string> withPlugins(std::vector<std::string> words) {
  // The result is the full argument list: two "--plugin" and path pairs, with the words after
  // them. Words may themselves begin with options such as "--list" or "--stats", so a caller can
  // pass either a pipeline or a whole command line's tail.
  std::vector<std::string> arguments{"--plugin", Testing::primekitPath(), "--plugin",
                                     Testing::testPluginPath()};
  arguments.insert(arguments.end(), words.begin(), words.end());
  return arguments;
}

TEST(CorvelRun, ListsPluginsAndNodeTypes) {
  const ProcessResult result = runCorvel({"--list"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The expected text stops at the opening parenthesis because the plugin's path follows, and that
  // depends on where the test runs.
  EXPECT_NE(result.out.find("plugin Primekit, version 1.0.0, for plugin interface 1.0.0 ("),
            std::string::npos)
      << result.out;
  // Matching across the line breaks pins the layout too: a setting line between the node type and
  // its input would make this fail.
  EXPECT_NE(result.out.find("  Printer (sink)\n    input 0: CppString\n"), std::string::npos);
  EXPECT_NE(result.out.find("  Discard (sink)\n    input 0: Any\n"), std::string::npos);
}

TEST(CorvelRun, ListShowsSettingsWithKindAndMinimum) {
  const ProcessResult result = runCorvel(withPlugins({"--list"}));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("plugin TestPlugin, version 0.1.2, for plugin interface 1.0.7"),
            std::string::npos)
      << result.out;
  // Settings come before the output, and the line break right after "minimum 1" pins that nothing
  // else is said about the setting.
  EXPECT_NE(result.out.find("  TextSource\n    setting text: string\n"
                            "    setting repeat: int, minimum 1\n    output 0: CppString\n"),
            std::string::npos)
      << result.out;
}

TEST(CorvelRun, ListShowsOneNodeTypeByName) {
  const ProcessResult result = runCorvel(withPlugins({"--list", "FileStreamer", "Discard"}));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Equality, not a search: the types must come in the order asked for, with no plugin line and no
  // other type. Discard has no plugin to name, so it is shown as the host's own.
  EXPECT_EQ(result.out, "FileStreamer, registered by plugin \"Primekit\" (" +
                            Testing::primekitPath() +
                            ")\n"
                            "  setting filename: string, required\n"
                            "  setting blocksize: int, minimum 1, required\n"
                            "  output 0: ByteBlock\n"
                            "Discard (sink), registered by the host (built-in)\n"
                            "  no settings\n"
                            "  input 0: Any\n");
}

TEST(CorvelRun, ListOfAnUnknownNodeTypeNamesTheCloseOnes) {
  // The first name differs from a real one by the case of a letter and the second by a missing
  // letter, so both get a suggestion. The third resembles no type, and its message points to
  // --list instead.
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"Filestreamer", R"(unknown node type "Filestreamer"; close to it: "FileStreamer")"},
           {"Printr", R"(unknown node type "Printr"; close to it: "Printer")"},
           {"Nothing", "unknown node type \"Nothing\" (see --list)"}}) {
    const ProcessResult result = runCorvel({"--list", name});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "corvel-run: " + message + "\n");
    EXPECT_EQ(result.out, "");
  }
}

// The long options a text names: "--name" words (in the manual page,
// written "\-\-name").
std::set<std::string> longOptions(std::string text) {
  // The manual page's escapes must go before the search below, which would not find "--" in
  // "\-\-window". Each replacement shortens the text by one character, so the loop ends.
  for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, "-");
  std::set<std::string> options;
  for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    // A name runs up to the first character that is not a lowercase letter, so "--time-limit" is
    // kept as "--time", and "--in-process" and "--in-stream" both become "--in". Options that
    // differ only after a hyphen are therefore not told apart. The cast in the loop keeps bytes
    // above 0x7f from reaching islower as negative values, which would be undefined.
    std::size_t end = at + 2;
    while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) != 0)) ++end;
    // Bare dashes with no letter after them are skipped. The set drops repeats, so a text may
    // mention an option as often as it likes.
    if (end > at + 2) options.insert(text.substr(at, end - at));
  }
  return options;
}

TEST(CorvelRun, HelpAndTheManualPageNameTheSameOptions) {
  struct Program {
    // A plain function pointer, which both a lambda without captures and the address of
    // runCorvelCheck can fill, so one loop serves both programs.
    ProcessResult (*run)(const std::vector<std::string>&);
    const char* manualPage;
  };
  for (const Program program :
       {Program{[](const std::vector<std::string>& a) { return runCorvel(a); }, CORVEL_MANUAL_PAGE},
        Program{&Testing::runCorvelCheck, CORVEL_CHECK_MANUAL_PAGE}}) {
    SCOPED_TRACE(program.manualPage);
    const ProcessResult help = program.run({"--help"});
    ASSERT_EQ(help.exitCode, 0);
    std::ifstream page(program.manualPage);
    // A page that cannot be read would otherwise show up as a puzzling difference between two sets
    // of options.
    ASSERT_TRUE(page.good());
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function named manual instead of reading the page.
    const std::string manual((std::istreambuf_iterator<char>(page)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(longOptions(help.out), longOptions(manual));
    // Two empty sets would be equal as well, so one option known to exist proves that the
    // extraction found something.
    EXPECT_TRUE(longOptions(help.out).contains("--window"));
  }
}

// Both programs give the project's version, from the build, and the
// version of the interface header they were built with.
TEST(CorvelRun, VersionIsTheProjectsAndTheInterfaceHeaders) {
  // Built from the header's macros, so a change of the interface version needs no edit here, but
  // the programs and this test must be built with the same header.
  const std::string interface = std::to_string(CVP_INTERFACE_VERSION_MAJOR) + "." +
                                std::to_string(CVP_INTERFACE_VERSION_MINOR) + "." +
                                std::to_string(CVP_INTERFACE_VERSION_PATCH);
  struct Program {
    const char* name;
    ProcessResult (*run)(const std::vector<std::string>&);
  };
  for (const Program program :
       {Program{"corvel-run", [](const std::vector<std::string>& a) { return runCorvel(a); }},
        Program{"corvel-check", &Testing::runCorvelCheck}}) {
    SCOPED_TRACE(program.name);
    const ProcessResult result = program.run({"--version"});
    EXPECT_EQ(result.exitCode, 0);
    // PRIMEKIT_VERSION has to be a string literal, since it is joined to its neighbours by literal
    // concatenation.
    EXPECT_EQ(result.out, std::string(program.name) + " " PRIMEKIT_VERSION ", plugin interface " +
                              interface + "\n");
    EXPECT_EQ(result.err, "");
  }
}

struct RunCase {
  // The generator at the end of the instantiation makes this part of the test's name, so
  // GoogleTest needs it to be unique there and free of blanks and punctuation.
  const char* name;
  // Each element reaches the program as one argument. A whole pipeline may stand in one element or
  // be spread over several, and the cases below use both forms.
  std::vector<std::string> words;
  std::string out;
};

class RunsPipeline : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunsPipeline, PrintsWhatFlowsThrough) {
  const ProcessResult result = runCorvel(withPlugins(GetParam().words));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, GetParam().out);
  // A run that succeeds without --stats must leave standard error empty, so a stray warning fails
  // the case.
  EXPECT_EQ(result.err, "");
}

// A bar in the text parts the elements: "a|b c" gives the lines "a" and "b c", and repeat=2 gives
// them twice. Inside a one-argument pipeline the blank needs quotes; as an argument of its own,
// "text=a|b c" does not. With two consumers the expected output is x, y, x, y: the first Printer's
// lines all come before the second's, not interleaved. In the last case a given name already uses
// Printer0, so the unnamed Printer must receive another.
INSTANTIATE_TEST_SUITE_P(
    Pipelines, RunsPipeline,
    ::testing::Values(
        RunCase{"OneWord", {"TextSource text=\"a|b c\" repeat=1 ! Printer"}, "a\nb c\n"},
        RunCase{"WordsJoinedWithSpaces",
                {"TextSource", "text=a|b c", "repeat=2", "!", "Printer"},
                "a\nb c\na\nb c\n"},
        RunCase{"TwoConsumersOfOneOutput",
                {"TextSource name=t text=x|y repeat=1 ! Printer t. ! Printer"},
                "x\ny\nx\ny\n"},
        RunCase{"DiscardTakesAnything", {"NumberSource ! Discard"}, ""},
        // Blocks read as strings, longer, shorter, empty and of the same
        // size as the one before.
        RunCase{"BlocksOfChangingSizesAsLines",
                {"BlockSource text=ab|cdef||g|hi|jk|lmn|x repeat=2 ! Printer"},
                "ab\ncdef\n\ng\nhi\njk\nlmn\nx\nab\ncdef\n\ng\nhi\njk\nlmn\nx\n"},
        RunCase{"EmptyStream", {"TextSource text=\"\" repeat=1 ! Printer"}, ""},
        RunCase{
            "QuotedValueHoldingEquals", {"TextSource text=\"a=b\" repeat=1 ! Printer"}, "a=b\n"},
        RunCase{"AutomaticNamesAvoidGivenOnes",
                {"TextSource text=a repeat=1 ! Printer name=Printer0 TextSource text=b "
                 "repeat=1 ! Printer"},
                "a\nb\n"}),
    [](const auto& test) { return test.param.name; });

TEST(CorvelRun, StatsReportEachSink) {
  const ProcessResult result = runCorvel(
      withPlugins({"--stats", "TextSource name=t text=ab|cd repeat=3 ! Discard t. ! Printer"}));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Two texts repeated three times make 6 elements, and at two bytes each, 12 bytes. The search
  // stops before the time, which differs from run to run.
  EXPECT_NE(result.err.find("corvel-run: Discard0: 6 elements, 12 bytes in "), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("corvel-run: Printer0: 6 elements, 12 bytes in "), std::string::npos);
}

// A sink's elements are the steps it advanced, whether it read the values or
// not: a Skipper beside a Discard shows the whole stream, and no bytes. A
// rate is given in the unit that keeps it below 1024 (up to TiB/s): a
// Discard of two blocks of 64 MiB, read in the producer's callbacks, has a
// few microseconds of its own, gigabytes or terabytes a second.
TEST(CorvelRun, StatsCountEveryAdvanceAndGiveRatesInTheirUnit) {
  // Ten bytes at blocksize 1 are counted as 11 elements: the stream has one more step, which
  // brings no bytes. Where the last block is short there is no such extra step, as with ten bytes
  // at blocksize 4, which count as 3.
  const Testing::TempFile small("0123456789");
  const ProcessResult skipped = runCorvel(
      {"--plugin", Testing::misbehavingPluginPath(), "--stats",
       "FileStreamer name=f filename=" + small.path() + " blocksize=1 ! Skipper f. ! Discard"});
  ASSERT_EQ(skipped.exitCode, 0) << skipped.err;
  EXPECT_NE(skipped.err.find("corvel-run: Skipper0: 11 elements, 0 bytes in "), std::string::npos)
      << skipped.err;
  EXPECT_NE(skipped.err.find("corvel-run: Discard0: 11 elements, 10 bytes in "), std::string::npos)
      << skipped.err;

  const Testing::TempFile big("");
  // 64 << 20 is 67108864, the blocksize given below, so the file fills exactly one block. The two
  // numbers have to change together.
  std::filesystem::resize_file(big.path(), std::uintmax_t{64} << 20);  // sparse: reads as zeros
  const ProcessResult fast = runCorvel(
      {"--stats", "FileStreamer filename=" + big.path() + " blocksize=67108864 ! Discard"});
  ASSERT_EQ(fast.exitCode, 0) << fast.err;
  // Group 1 holds the digits before the point, group 2 an optional single decimal and group 3 the
  // unit: "(3.5 GiB/s)" gives "3", ".5" and "GiB".
  const std::regex rate(R"(\(([0-9]+)(\.[0-9])? (B|KiB|MiB|GiB|TiB)/s\))");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(fast.err, found, rate)) << fast.err;
  // TiB is the largest unit, so a rate in it may reach 1024 or more; in the smaller units it may
  // not.
  EXPECT_TRUE(found[3] == "TiB" || std::stoull(found[1]) < 1024) << fast.err;
  EXPECT_TRUE(found[3] == "GiB" || found[3] == "TiB") << fast.err;
}

// Seconds in a statistics line: the number after `before`, or -1.
double secondsAfter(const std::string& text, const std::string& before) {
  const std::size_t at = text.find(before);
  // strtod stops at the first character that is not part of a number, so the unit after the figure
  // does no harm. If `before` is found but no number follows it, the result is 0, not -1.
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + before.size(), nullptr);
}

// The stream's reading is its own figure, not the time of whichever
// consumer pulled first: a source that keeps a read waiting 0.4 s (a FIFO
// whose writer pauses once corvel-run waits in its read of the second block)
// leaves both Discards with few microseconds of their own, and the stream's
// reading with the wait.
TEST(CorvelRun, StatsTellTheStreamsReadingApartFromEachConsumer) {
  const Testing::Fifo fifo;
  // Standard error goes to a file rather than a pipe, so the child can write its statistics
  // without anyone reading while the test is busy with the FIFO.
  const Testing::TempFile errors("");
  // Open for both reading and writing because the same descriptor is handed to the child twice,
  // for its input and its output.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int errorsFd = open(errors.path().c_str(), O_WRONLY | O_CLOEXEC);
  Testing::Child child(
      {Testing::corvelRunPath(), "--stats",
       "FileStreamer name=f filename=\"" + fifo.path() + "\" blocksize=4 ! Discard f. ! Discard"},
      null, null, errorsFd);
  close(null);
  close(errorsFd);
  // Opening a FIFO for writing blocks until some process has it open for reading, so the child has
  // to be started before this line.
  const int writer = open(fifo.path().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Exactly one block of 4 bytes: the child can complete its first read and then has to wait in
  // the next one.
  EXPECT_EQ(write(writer, "abcd", 4), 4);
  // The 20 seconds are a limit, not a pause. Naming SYS_read makes sure that the child is waiting
  // for data and not, say, still starting up; otherwise part of the pause below could pass before
  // the read began.
  ASSERT_TRUE(child.waitUntilBlocked(std::chrono::seconds(20), SYS_read))
      << "it never waited for its second block";
  // The slow source itself: a pause the statistics must measure, begun once
  // the read is seen waiting; it waits for nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(write(writer, "efgh", 4), 4);
  // Closing the only writer gives the child its end of file; left open, it would keep the child
  // waiting for more. The stream then counts 3 elements for 8 bytes, the last step bringing none.
  close(writer);
  const std::optional<int> status = child.wait(std::chrono::seconds(20));
  // The optional is tested before it is read, and WIFEXITED before WEXITSTATUS, which means
  // something only for a normal exit.
  ASSERT_TRUE(status && WIFEXITED(*status)) << "it did not end";
  const std::string said = Testing::readFile(errors.path());
  ASSERT_EQ(WEXITSTATUS(*status), 0) << said;
  const double first = secondsAfter(said, "Discard0: 3 elements, 8 bytes in ");
  const double second = secondsAfter(said, "Discard1: 3 elements, 8 bytes in ");
  const double reading = secondsAfter(said, " s, read in ");
  // The bound is lower than the 0.4 s pause to leave room for timing differences. A missing
  // figure, -1, fails here too.
  EXPECT_GE(reading, 0.3) << said;  // at least the pause, which began while the read waited
  // A figure that was not found is -1 and would pass the upper bounds below, so the lower bounds
  // have to be checked as well.
  EXPECT_GE(first, 0) << said;
  EXPECT_GE(second, 0) << said;
  // The bound is relative, so it grows with a slow machine's reading time: with 0.4 s of reading,
  // each Discard must stay below 0.1 s. If the wait were charged to the consumer that pulled
  // first, that one would exceed it.
  EXPECT_LT(first, reading / 4) << said;
  EXPECT_LT(second, reading / 4) << said;
  EXPECT_NE(said.find(" s of its own"), std::string::npos) << said;
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> arguments;  // after both plugins
  int exitCode;
  // Without the "corvel-run: " prefix, which the test body adds.
  std::string message;  // the whole first line of standard error
};

// Two instantiations share this body: the faults found while the pipeline is set up expect exit
// code 2, and those of a node's own callback expect 1.
class ReportsError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReportsError, WithExitCodeAndMessage) {
  const ErrorCase& c = GetParam();
  const ProcessResult result = runCorvel(withPlugins(c.arguments));
  EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
  // Lines after the first, such as a hint, are not compared. Without a line break, find gives npos
  // and substr keeps the whole text.
  EXPECT_EQ(result.err.substr(0, result.err.find('\n')), "corvel-run: " + c.message);
  EXPECT_EQ(result.out, "");
}

// The numbers sit at the edges. 2147483648 is 2^31, one above the largest 32-bit int, and the
// twenty-digit negative number does not fit 64 bits either, yet must be called out of range and
// not "not an integer". 18446744073709551616 is 2^64, one above the largest size. In
// "99999999999G" the digits alone would fit, but times 2^30 they come to about 1.07e20, past the
// limit of about 1.8e19. The escape byte in a value must come back as the visible text \x1b.
INSTANTIATE_TEST_SUITE_P(
    Configuration, ReportsError,
    ::testing::Values(
        ErrorCase{
            "UnknownNodeType", {"Nope ! Printer"}, 2, "node \"Nope0\": unknown node type \"Nope\""},
        ErrorCase{"MistypedNodeType",
                  {"Filestreamer filename=x blocksize=4 ! Printer"},
                  2,
                  "node \"Filestreamer0\": unknown node type \"Filestreamer\"; close to it: "
                  "\"FileStreamer\""},
        ErrorCase{"UnknownSetting",
                  {"TextSource text=a repeat=1 colour=red ! Printer"},
                  2,
                  "node \"TextSource0\" (TextSource): setting \"colour\" = \"red\" is unknown to "
                  "TextSource; its settings: \"text\", \"repeat\""},
        ErrorCase{"MistypedSetting",
                  {"FileStreamer filename=x blocksze=4 ! Printer"},
                  2,
                  "node \"FileStreamer0\" (FileStreamer): setting \"blocksze\" = \"4\" is unknown "
                  "to FileStreamer; close to it: \"blocksize\"; its settings: \"filename\", "
                  "\"blocksize\""},
        ErrorCase{"SettingTwice",
                  {"TextSource text=a text=b repeat=1 ! Printer"},
                  2,
                  "node \"TextSource0\" (TextSource): setting \"text\" = \"b\" is given twice"},
        ErrorCase{"MissingSetting",
                  {"TextSource name=src text=a ! Printer"},
                  2,
                  "node \"src\" (TextSource): setting \"repeat\" is missing"},
        ErrorCase{"NotAnInteger",
                  {"TextSource text=a repeat=3x ! Printer"},
                  2,
                  "node \"TextSource0\" (TextSource): setting \"repeat\" = \"3x\" is not an "
                  "integer"},
        ErrorCase{"EmptyInteger",
                  {"TextSource text=a repeat= ! Printer"},
                  2,
                  "node \"TextSource0\" (TextSource): setting \"repeat\" = \"\" is not an "
                  "integer"},
        ErrorCase{"Above32Bits",
                  {"TextSource text=a repeat=2147483648 ! Printer"},
                  2,
                  "node \"TextSource0\" (TextSource): setting \"repeat\" = \"2147483648\" is out "
                  "of 32-bit range"},
        ErrorCase{"Above64Bits",
                  {"TextSource text=a repeat=-99999999999999999999 ! Printer"},
                  2,
                  "node \"TextSource0\" (TextSource): setting \"repeat\" = "
                  "\"-99999999999999999999\" is out of 32-bit range"},
        ErrorCase{"BelowMinimum",
                  {"TextSource text=a repeat=0 ! Printer"},
                  2,
                  "node \"TextSource0\" (TextSource): setting \"repeat\" = \"0\" is below the "
                  "minimum 1"},
        ErrorCase{"ValueTypesDoNotFit",
                  {"NumberSource ! Printer"},
                  2,
                  "node \"Printer0\" (Printer): input 0 takes \"CppString\", but output 0 of node "
                  "\"NumberSource0\" (NumberSource) gives \"Number\""},
        ErrorCase{"InputNotConnected",
                  {"TextSource text=a repeat=1 Printer"},
                  2,
                  "node \"Printer0\" (Printer): input 0 (\"CppString\") is not connected"},
        ErrorCase{"SinkHasNoOutput",
                  {"TextSource text=a repeat=1 ! Printer ! Discard"},
                  2,
                  "node \"Printer0\" (Printer) has no output 0"},
        ErrorCase{"InputTaken",
                  {"TextSource name=t text=a repeat=1 ! Printer name=p t. ! p."},
                  2,
                  "node \"p\" (Printer) has no free input for node \"t\" (TextSource)"},
        ErrorCase{"SyntaxError",
                  {"TextSource text=a repeat=1 !"},
                  2,
                  "\"!\" at the end, with no node after it"},
        ErrorCase{"ControlCharactersInAValue",
                  {"TextSource text=a repeat=\"1\x1b[2J\" ! Printer"},
                  2,
                  "node \"TextSource0\" (TextSource): setting \"repeat\" = \"1\\x1b[2J\" is not an "
                  "integer"},
        ErrorCase{"WindowOfZero",
                  {"--window", "0", "Discard"},
                  2,
                  "--window takes a size of at least 1 byte, such as 4096, 64K or 1M, not \"0\""},
        ErrorCase{"WindowNotASize",
                  {"--window=12Q", "Discard"},
                  2,
                  "--window takes a size of at least 1 byte, such as 4096, 64K or 1M, not \"12Q\""},
        ErrorCase{"WindowTooLarge",
                  {"--window", "99999999999G", "Discard"},
                  2,
                  "--window \"99999999999G\" is too large: the largest size is "
                  "18446744073709551615 bytes (16 EiB less one byte)"},
        ErrorCase{"WindowTooLargeWithoutSuffix",
                  {"--window=18446744073709551616", "Discard"},
                  2,
                  "--window \"18446744073709551616\" is too large: the largest size is "
                  "18446744073709551615 bytes (16 EiB less one byte)"},
        ErrorCase{"OptionWithoutValue",
                  {"Discard", "--window"},
                  2,
                  "\"--window\" needs a value (see --help)"},
        ErrorCase{"NoPipeline", {}, 2, "no pipeline given (see --help)"},
        ErrorCase{
            "UnknownOption", {"--fast", "Discard"}, 2, "unknown option \"--fast\" (see --help)"}),
    [](const auto& test) { return test.param.name; });

// These pipelines are valid, so the failure comes from the sink's run callback: once as a returned
// code, which the message gives with its meaning, and once as an exception, whose text is passed
// on.
INSTANTIATE_TEST_SUITE_P(
    Running, ReportsError,
    ::testing::Values(
        ErrorCase{"CallbackReturnsCode",
                  {"TextSource text=a repeat=1 ! FailingSink"},
                  1,
                  "node \"FailingSink0\" (FailingSink): run failed with code 7 (operation "
                  "failed)"},
        ErrorCase{"CallbackThrows",
                  {"TextSource text=a repeat=1 ! ThrowingSink"},
                  1,
                  "node \"ThrowingSink0\" (ThrowingSink): run threw: deliberate failure"}),
    [](const auto& test) { return test.param.name; });

TEST(CorvelRunFileStreamer, PrintsAFileInLinesOfBlocksize) {
  std::string content;
  // 300 bytes at blocksize 64 make four full lines and one of 44. As 64 is not a multiple of 26,
  // each line starts 12 letters further on than the one before, so a lost, repeated or swapped
  // block changes the output.
  for (int i = 0; i < 300; ++i) content += static_cast<char>('a' + i % 26);
  const Testing::TempFile file(content);
  const ProcessResult result =
      runCorvel({"FileStreamer filename=" + file.path() + " blocksize=64 ! Printer"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, Testing::asLines(content, 64));
}

TEST(CorvelRunFileStreamer, TwoConsumersEachSeeTheWholeStream) {
  const Testing::TempFile file("0123456789");
  const ProcessResult result = runCorvel({"--stats", "FileStreamer name=f filename=" + file.path() +
                                                         " blocksize=4 ! Printer f. ! Discard"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Ten bytes at blocksize 4 give blocks of 4, 4 and 2. Discard prints nothing, so standard output
  // holds the Printer's lines alone, while the statistics show that both sinks took 3 elements and
  // 10 bytes.
  EXPECT_EQ(result.out, "0123\n4567\n89\n");
  EXPECT_NE(result.err.find("Printer0: 3 elements, 10 bytes"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Discard0: 3 elements, 10 bytes"), std::string::npos);
}

TEST(CorvelRunFileStreamer, BlocksizeBelowOneIsRefusedByTheHost) {
  for (const char* blocksize : {"0", "-1"}) {
    const ProcessResult result = runCorvel(
        {std::string("FileStreamer filename=README.md blocksize=") + blocksize + " ! Discard"});
    EXPECT_EQ(result.exitCode, 2);
    // Since all of standard error is compared, a second message, for instance about the file,
    // would fail the test: the bad setting must be the one thing reported.
    EXPECT_EQ(result.err, std::string("corvel-run: node \"FileStreamer0\" (FileStreamer): setting "
                                      "\"blocksize\" = \"") +
                              blocksize + "\" is below the minimum 1\n");
  }
}

struct PluginCase {
  const char* name;
  std::string path;
  int exitCode;
  std::string err;  // all of standard error
};

class RefusesPlugin : public ::testing::TestWithParam<PluginCase> {};

TEST_P(RefusesPlugin, WithAMessageNotACrash) {
  const PluginCase& c = GetParam();
  // The joined form "--plugin=path", where withPlugins gives the option and its path as two
  // arguments, so both spellings are exercised.
  const ProcessResult result = runCorvel({"--plugin=" + c.path, "--list"});
  EXPECT_EQ(result.exitCode, c.exitCode);
  EXPECT_EQ(result.err, c.err);
  // One plugin that cannot be loaded stops the listing entirely: nothing is printed for the node
  // types that could be loaded.
  EXPECT_EQ(result.out, "");
}

// The wording after the repeated path is the dynamic loader's own, so these texts depend on the
// system's C library. A path without a slash is expected back with "./" before it, because dlopen
// would otherwise search the library folders for such a name. Its control bytes, written here as
// \033 and \a, must appear as \x1b and \x07 in both places, the loader's part included, so that
// they do not act on a terminal.
INSTANTIATE_TEST_SUITE_P(
    Plugins, RefusesPlugin,
    ::testing::Values(
        PluginCase{"CannotBeOpened", "/nonexistent/Missing.so", 1,
                   "corvel-run: cannot open plugin \"/nonexistent/Missing.so\": "
                   "/nonexistent/Missing.so: cannot open shared object file: No such file or "
                   "directory\n"},
        PluginCase{
            "PathWithATerminalEscape", "x\033]0;T\a", 1,
            "corvel-run: cannot open plugin \"./x\\x1b]0;T\\x07\": ./x\\x1b]0;T\\x07: cannot "
            "open shared object file: No such file or directory\n"},
        PluginCase{"EmptyPath", "", 2,
                   "corvel-run: --plugin needs a path, and an empty one names no file\n"},
        PluginCase{"WithoutLoadEntryPoint", NO_ENTRY_PLUGIN_PATH, 1,
                   std::string("corvel-run: plugin \"") + NO_ENTRY_PLUGIN_PATH +
                       "\" does not export CorvelLoadPlugin\n"},
        PluginCase{"EntryPointsAreData", DATA_ENTRY_PLUGIN_PATH, 1,
                   std::string("corvel-run: plugin \"") + DATA_ENTRY_PLUGIN_PATH +
                       "\" exports, but not as a function, _CorvelPluginInfo\n"}),
    [](const auto& test) { return test.param.name; });

// A folder holding one link to the test plugin, removed with the object.
class PluginFolder {
 public:
  PluginFolder() {
    // An array and not a pointer to a literal, since mkdtemp overwrites the six X's in place. The
    // name is then copied into path_, which outlives it.
    char pattern[] = "/tmp/corvel-plugins-XXXXXX";
    path_ = mkdtemp(pattern);
    link_ = path_ + "/TestPlugin.so";
    // EXPECT and not ASSERT: GoogleTest's fatal assertions return from the function, which a
    // constructor does not allow.
    EXPECT_EQ(symlink(Testing::testPluginPath().c_str(), link_.c_str()), 0);
  }
  ~PluginFolder() {
    // The link goes first, because rmdir removes a folder only when it is empty. unlink removes
    // the link itself and leaves the plugin it points to.
    unlink(link_.c_str());
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // The link's path and not its target's, since the listing is expected to show a plugin under the
  // path where it was found.
  const std::string& plugin() const { return link_; }

 private:
  std::string path_;
  std::string link_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one character on, so overlapping matches count too: "aa" occurs twice in
  // "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(CorvelRun, FindsPluginsThroughCorvelPluginPath) {
  const PluginFolder folder;
  // An empty entry and a missing folder name nothing.
  ASSERT_EQ(setenv("CORVEL_PLUGIN_PATH", (":/nonexistent:" + folder.path()).c_str(), 1), 0);
  // The variable is set in this process and reaches the program by inheritance, so both runs have
  // to come before it is unset.
  const ProcessResult found = runCorvel({"--list"});
  // Given with --plugin too, it is loaded once, from where it was found first.
  const ProcessResult given = runCorvel({"--plugin", Testing::testPluginPath(), "--list"});
  // Unset before the first assertion on the results: a failing ASSERT leaves the test at once, and
  // the variable would then stay set for later tests in this process.
  unsetenv("CORVEL_PLUGIN_PATH");

  ASSERT_EQ(found.exitCode, 0) << found.err;
  EXPECT_NE(found.out.find("plugin TestPlugin, version 0.1.2, for plugin interface 1.0.7 (" +
                           folder.plugin() + ", from CORVEL_PLUGIN_PATH)\n"),
            std::string::npos)
      << found.out;
  // Setting the variable adds folders to the search; the installed folder is still looked through.
  EXPECT_NE(found.out.find(", from the installed plugin folder)\n"), std::string::npos);
  ASSERT_EQ(given.exitCode, 0) << given.err;
  // The two paths differ, one being a link to the other, so counting a single entry shows that the
  // same plugin is recognised by more than its path.
  EXPECT_EQ(occurrences(given.out, "plugin TestPlugin,"), 1u) << given.out;
  EXPECT_NE(given.out.find("plugin TestPlugin, version 0.1.2, for plugin interface 1.0.7 (" +
                           Testing::testPluginPath() + ", from --plugin)\n"),
            std::string::npos)
      << given.out;
}

TEST(CorvelRun, AValueCutByAnUnquotedBangGetsAHint) {
  // The unquoted "!" ends the first node at "filename=a", and "b blocksize=4" becomes the next
  // one. That is why the error is about a missing blocksize although the user typed one, and why
  // the hint has to name the real cause.
  const ProcessResult result = runCorvel({"FileStreamer filename=a!b blocksize=4 ! Printer"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err,
            "corvel-run: node \"FileStreamer0\" (FileStreamer): setting \"blocksize\" is missing\n"
            "corvel-run: (a \"!\" cut the value of setting \"filename\" in two; to keep it whole, "
            "quote it: "
            "filename=\"a!b\")\n");
}

TEST(CorvelRunFileStreamer, AQuotedValueMayHoldAnEqualsSign) {
  const Testing::TempFile file("bytes", "=x");
  // The second argument is meant to put "=x" into the file's name. Without an equals sign in the
  // path the run would pass and prove nothing, so this is checked first.
  ASSERT_NE(file.path().find('='), std::string::npos);
  const ProcessResult result =
      runCorvel({"FileStreamer filename=\"" + file.path() + "\" blocksize=64 ! Printer"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Five bytes fit in one block of 64, so they make a single line. Getting the file's contents
  // shows that the whole path was used, including what follows its equals sign.
  EXPECT_EQ(result.out, "bytes\n");
}

}  // namespace
}  // namespace Corvel
