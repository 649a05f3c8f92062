/*
 * Checks the wire format of RunRecord from both sides. One test sends a filled record through
 * serialize and deserialize and compares what arrives, and the other cuts the same bytes at many
 * lengths and expects each cut to be refused. Both start from everyFieldSet, whose values are
 * picked to exercise the encoding and need not describe a run that could happen.
 */
#include "RunRecord.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace Corvel::Check {
namespace {

// A record with every field away from its default.
RunRecord everyFieldSet() {
  RunRecord r;
  r.end = RunRecord::End::CallLimit;
  // A negative status shows that the sign survives the trip through an unsigned 64-bit number.
  r.status = -3;
  r.limitFunction = "CVPadvanceIterator";
  r.runningNode = "p";
  r.readFor = "d";
  r.unloadingPlugin = "\"planted\"";
  r.reportKind = RunRecord::Report::Load;
  // One failure has a code and the other has none, so both forms of an optional travel inside a
  // nested struct.
  r.failures = {{"f", "FileStreamer", Host::Step::Reading, "p", CVP_ERROR_FAILED, false, "line"},
                {"p", "Printer", Host::Step::Destroy, "", std::nullopt, true, "other"}};
  r.loadCode = CVP_ERROR_OUT_OF_MEMORY;
  r.exceptionOutOfMemory = true;
  r.report = "report";
  // The explicit length keeps the zero byte and what follows it; built from the literal alone, the
  // string would end at "out".
  r.output = std::string("out\0put", 7);
  r.outputAgainstClean = {12, true, false, true, false, "p", "q", 5, "ab", std::string("c\0d", 3)};
  r.errors = "errors";
  // The first sink has a trace and the second an empty one, so a vector of no items is followed by
  // further fields that must still line up.
  r.sinks = {{"p", 3, 12, {1, 2, 3}, {"f"}, false}, {"d", 0, 0, {}, {"f", "g"}, true}};
  r.consumersTogether = true;
  r.calls = {1, 0, 7};
  // 65535 is the largest value a std::uint16_t holds, so it would show a loss in widening or
  // narrowing.
  r.callOrder = {2, 2, 0, 65535};
  r.cleanFailurePoints = {{3, 7, 1, true, true, CVP_ERROR_FAILED, 2}, {kAllocation, 4, 2}};
  r.streams = 2;
  r.allocations = 99;
  r.reached = true;
  r.failedCallBy = "f";
  r.allocationsLeft = -2;
  r.blockBuffersLeft = 3;
  r.filesLeft = -1;
  r.breaches = {{"p", "CVPgetIteratorValue", "read a value where its producer reported the end", 4},
                {"", "CVPmoveByteBlock", "moved a byte block onto itself", 1}};
  r.staleValueRead = true;
  r.globalWrites = {{"s", "Planted.so", ".bss", 0x4028, 3}, {"", "Planted.so", ".data", 0x4010, 1}};
  r.taken = {0, 1};
  r.widths = {2, 2};
  r.hookFinding = "hook";
  r.warmUpEffects = {{"s", "closed descriptor 0, which it had not opened"}};
  r.processesOutlived = true;
  r.forkedUnder = "p";
  return r;
}

TEST(RunRecord, TravelsWhole) {
  const RunRecord sent = everyFieldSet();
  // The temporary string lives until the end of this statement, long enough for the Reader that
  // views it; the record that comes back owns copies of its texts.
  const RunRecord got = deserialize(serialize(sent));
  EXPECT_EQ(got.end, sent.end);
  EXPECT_EQ(got.status, sent.status);
  EXPECT_EQ(got.limitFunction, sent.limitFunction);
  EXPECT_EQ(got.runningNode, sent.runningNode);
  EXPECT_EQ(got.readFor, sent.readFor);
  EXPECT_EQ(got.unloadingPlugin, sent.unloadingPlugin);
  EXPECT_EQ(got.reportKind, sent.reportKind);
  // An ASSERT, because the lines below index both items and must not run if fewer arrived.
  ASSERT_EQ(got.failures.size(), 2u);
  EXPECT_EQ(got.failures[0].node, "f");
  EXPECT_EQ(got.failures[0].type, "FileStreamer");
  EXPECT_EQ(got.failures[0].step, Host::Step::Reading);
  EXPECT_EQ(got.failures[0].reader, "p");
  EXPECT_EQ(got.failures[0].code, CVP_ERROR_FAILED);
  EXPECT_EQ(got.failures[1].code, std::nullopt);
  EXPECT_TRUE(got.failures[1].outOfMemory);
  EXPECT_EQ(got.failures[1].text, "other");
  EXPECT_EQ(got.loadCode, sent.loadCode);
  EXPECT_EQ(got.exceptionOutOfMemory, sent.exceptionOutOfMemory);
  EXPECT_EQ(got.report, sent.report);
  EXPECT_EQ(got.output, sent.output);
  EXPECT_EQ(got.outputAgainstClean.bytes, 12u);
  // The flags were set to true, false, true, false in field order, so this line and the next check
  // them against their neighbours.
  EXPECT_TRUE(got.outputAgainstClean.same && got.outputAgainstClean.sameLines);
  EXPECT_FALSE(got.outputAgainstClean.beginning || got.outputAgainstClean.linesWithin);
  EXPECT_EQ(got.outputAgainstClean.firstOtherByteBy, "p");
  EXPECT_EQ(got.outputAgainstClean.firstOtherLineBy, "q");
  EXPECT_EQ(got.outputAgainstClean.firstDifference, 5u);
  EXPECT_EQ(got.outputAgainstClean.cleanExcerpt, "ab");
  EXPECT_EQ(got.outputAgainstClean.excerpt, std::string("c\0d", 3));
  EXPECT_EQ(got.errors, sent.errors);
  ASSERT_EQ(got.sinks.size(), 2u);
  EXPECT_EQ(got.sinks[0].node, "p");
  EXPECT_EQ(got.sinks[0].values, 3u);
  EXPECT_EQ(got.sinks[0].bytes, 12u);
  EXPECT_EQ(got.sinks[0].trace, sent.sinks[0].trace);
  EXPECT_EQ(got.sinks[1].producers, sent.sinks[1].producers);
  EXPECT_TRUE(got.sinks[1].hostSink);
  EXPECT_EQ(got.consumersTogether, sent.consumersTogether);
  EXPECT_EQ(got.calls, sent.calls);
  EXPECT_EQ(got.callOrder, sent.callOrder);
  EXPECT_EQ(got.cleanFailurePoints, sent.cleanFailurePoints);  // each one's stream too
  EXPECT_EQ(got.streams, sent.streams);
  EXPECT_EQ(got.allocations, sent.allocations);
  EXPECT_EQ(got.reached, sent.reached);
  EXPECT_EQ(got.failedCallBy, sent.failedCallBy);
  EXPECT_EQ(got.allocationsLeft, sent.allocationsLeft);
  EXPECT_EQ(got.blockBuffersLeft, sent.blockBuffersLeft);
  EXPECT_EQ(got.filesLeft, sent.filesLeft);
  EXPECT_EQ(got.breaches, sent.breaches);
  EXPECT_EQ(got.staleValueRead, sent.staleValueRead);
  EXPECT_EQ(got.globalWrites, sent.globalWrites);
  EXPECT_EQ(got.taken, sent.taken);
  EXPECT_EQ(got.widths, sent.widths);
  EXPECT_EQ(got.hookFinding, sent.hookFinding);
  EXPECT_EQ(got.processesOutlived, sent.processesOutlived);
  EXPECT_EQ(got.forkedUnder, sent.forkedUnder);
  ASSERT_EQ(got.warmUpEffects.size(), 1u);
  EXPECT_EQ(got.warmUpEffects[0].node, "s");
  EXPECT_EQ(got.warmUpEffects[0].what, sent.warmUpEffects[0].what);
}

// Reading a whole record consumes every byte serialize wrote, so any shorter beginning must run
// out somewhere, if only in the last text.
TEST(RunRecord, BytesCutShortAreRefused) {
  const std::string bytes = serialize(everyFieldSet());
  // Seven shares no factor with the eight bytes of a number, so the cuts fall at shifting places:
  // at 0 nothing is there, at 7 the first number lacks one byte, and at 14 the second lacks two.
  // The full size is left out, since it would succeed.
  for (std::size_t size = 0; size < bytes.size(); size += 7) {
    // The size is printed when a check fails, which tells at which cut the bytes were wrongly
    // accepted.
    EXPECT_THROW(deserialize(std::string_view(bytes).substr(0, size)), std::runtime_error) << size;
  }
}

}  // namespace
}  // namespace Corvel::Check
