// "Printer" through the real Primekit.so, fed by the test plugin's source.
#include <gtest/gtest.h>

#include <string>

#include "TestHost.hpp"

namespace Corvel {
namespace {

using namespace std::string_literals;
using CheckControl::callCount;
using CheckControl::failCall;
using Testing::Chain;
using Testing::settings;

struct PrintCase {
  const char* name;
  std::string text;      // the TextSource's values, '|'-separated
  std::string expected;  // standard output
};

class PrinterOutput : public ::testing::TestWithParam<PrintCase> {
 protected:
  // Made anew for each case, and destroyed only after the chain, which is local to the test body.
  Testing::TestHost host;
};

TEST_P(PrinterOutput, WritesEachValueWholeAsAFlushedLine) {
  const PrintCase& c = GetParam();
  Chain chain(host, "TextSource", settings({{"text", c.text}}), "Printer");
  Testing::CapturedStdout out;
  ASSERT_EQ(chain.runSink(), CVP_SUCCESS);
  // Read without flushing here: every line must already have been flushed.
  EXPECT_EQ(out.text(), c.expected);
}

// The two separators in "a||b c" enclose an empty value, which still gets its newline: "a", "" and
// "b c" print as "a\n\nb c\n". The zero-byte case needs the s suffix on both literals, as a plain
// literal would be cut to "x" on conversion to std::string.
INSTANTIATE_TEST_SUITE_P(Inputs, PrinterOutput,
                         ::testing::Values(PrintCase{"ThreeValuesOneEmpty", "a||b c", "a\n\nb c\n"},
                                           PrintCase{"ZeroByteInside", "x\0y"s, "x\0y\n"s},
                                           PrintCase{"LineEndsInsideAValue", "one\r\ntwo",
                                                     "one\r\ntwo\n"}),
                         [](const auto& test) { return test.param.name; });

// An empty text gives no value at all, rather than one empty value, which would print a newline.
// The end must therefore be tested before a value is asked for.
TEST(PrinterRun, EmptyInputTestsTheEndOnceAndPrintsNothing) {
  Testing::TestHost host;
  Chain chain(host, "TextSource", settings({{"text", ""s}}), "Printer");
  Testing::CapturedStdout out;
  // Drops the counts from building the chain, so the exact counts below belong to the sink's run.
  CheckControl::resetHostCalls();
  ASSERT_EQ(chain.runSink(), CVP_SUCCESS);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(callCount("CVPisIteratorEnd"), 1u);
  EXPECT_EQ(callCount("CVPgetIteratorValue"), 0u);
}

// The call of `function` numbered `nth`, counted from 1, fails; `printedBefore` is the output
// written by then.
struct HostFailure {
  const char* function;
  std::uint64_t nth;
  std::string printedBefore;
};

class PrinterHostFailure : public ::testing::TestWithParam<HostFailure> {
 protected:
  Testing::TestHost host;
};

TEST_P(PrinterHostFailure, ReturnsTheCodeAtOnceKeepingWrittenLines) {
  const HostFailure& c = GetParam();
  const auto code = static_cast<CVPError>(-77);
  Chain chain(host, "TextSource", settings({{"text", "a||b c"s}}), "Printer");
  Testing::CapturedStdout out;
  failCall(c.function, c.nth, code);
  EXPECT_EQ(chain.runSink(), code);
  EXPECT_EQ(out.text(), c.printedBefore);
  EXPECT_EQ(callCount(c.function), c.nth);  // nothing more after the failure
}

// The input is "a", "", "b c". When the second value cannot be fetched, only "a\n" is out. A
// failure of the second advance comes after the empty line was written, hence "a\n\n", and the
// third end test follows that advance with nothing more printed.
INSTANTIATE_TEST_SUITE_P(Calls, PrinterHostFailure,
                         ::testing::Values(HostFailure{"CVPgetConsumerIterator", 1, ""},
                                           HostFailure{"CVPisIteratorEnd", 1, ""},
                                           HostFailure{"CVPgetIteratorValue", 2, "a\n"},
                                           HostFailure{"CVPadvanceIterator", 2, "a\n\n"},
                                           HostFailure{"CVPisIteratorEnd", 3, "a\n\n"}),
                         [](const auto& test) {
                           // The number is part of the name because CVPisIteratorEnd occurs twice,
                           // and test names within a suite must be unique.
                           return std::string(test.param.function) + "_" +
                                  std::to_string(test.param.nth);
                         });

}  // namespace
}  // namespace Corvel
