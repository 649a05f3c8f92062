/*
 * Tests checkRun, which compares one run's record with the clean run's and returns findings.
 * Nothing is run here: the records are built by hand, each starting from a clean one that a test
 * then alters. The first test walks a table of single changes and compares the kinds and nodes
 * found. The second follows a protocol breach that the clean run already has.
 */
#include "Checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Corvel::Check {
namespace {

// The clean run: two lines of output, one sink that read two values.
RunRecord cleanRun() {
  RunRecord clean;
  clean.end = RunRecord::End::Finished;
  clean.output = "a\nb\n";
  // The record carries the result of comparing outputs, so a row changes this field to stand for
  // other output. Compared with itself, the output counts as unchanged.
  clean.outputAgainstClean = compareOutput(clean.output, clean.output);
  // Two values, two bytes in all, and one trace entry per value: a sink with trace {1} has read a
  // beginning of this one.
  clean.sinks = {{"p", 2, 2, {1, 2}}};
  return clean;
}

Host::StepFailure stepFailure(const char* node, Host::Step step, std::optional<CVPError> code) {
  return {node, "Type", step, "", code, false, "text that no check reads"};
}

// Each verdict comes from the record's fields: its text says nothing.
TEST(Checks, CompareFieldsNotMessages) {
  struct Example {
    const char* name;
    bool scheduled;
    std::optional<FailurePoint> failure;
    std::function<void(RunRecord&)> change;
    std::string found;  // "kind node", one per finding, or "" for none
  };
  const FailurePoint value = parseHostCallFailure("CVPgetIteratorValue:1");
  const std::vector<Example> examples = {
      {"a run like the clean one", false, {}, [](RunRecord&) {}, ""},
      {"one descriptor left open", false, {}, [](RunRecord& r) { r.filesLeft = 1; }, "leak "},
      {"lines in another order, in the host's schedule",
       false,
       {},
       [](RunRecord& r) { r.outputAgainstClean = compareOutput("a\nb\n", "b\na\n"); },
       "output "},
      {"lines in another order, in another schedule",
       true,
       {},
       [](RunRecord& r) { r.outputAgainstClean = compareOutput("a\nb\n", "b\na\n"); },
       ""},
      {"an allocation left after a destroy that failed", false, value,
       [](RunRecord& r) {
         r.reportKind = RunRecord::Report::Protocol;
         // The step is what excuses the allocation left below; the same kind of leftover after a
         // failed Run step is a leak, as the next row shows.
         r.failures = {stepFailure("p", Host::Step::Destroy, CVP_ERROR_INVALID_STATE)};
         r.allocationsLeft = 1;
         r.sinks = {};
       },
       ""},
      {"an allocation left after a run that failed", false, value,
       [](RunRecord& r) {
         r.reportKind = RunRecord::Report::Protocol;
         r.report = "node \"p\": destroy failed with code 2";  // words no check reads
         r.failures = {stepFailure("p", Host::Step::Run, CVP_ERROR_INVALID_STATE)};
         r.allocationsLeft = 3;
         // Two of the three allocations left belong to p and the third to no node, hence one leak
         // finding for p and another with an empty node.
         r.allocationsLeftByNode = {{"p", 2}};
         r.sinks = {};
       },
       "leak p; leak "},
      {"a changed code", false, value,
       [](RunRecord& r) {
         r.reportKind = RunRecord::Report::Protocol;
         // Differs from the CVP_ERROR_INVALID_STATE of the other rows, which draws no code
         // finding.
         r.failures = {stepFailure("p", Host::Step::Run, CVP_ERROR_FAILED)};
         // The report names p, so its reading {1} of {1, 2} and the shorter output are accepted,
         // leaving the code as the only finding.
         r.sinks = {{"p", 1, 1, {1}}};
         r.outputAgainstClean = compareOutput("a\nb\n", "a\n");
       },
       "code p"},
      {"a failure reported with no step", false, value,
       [](RunRecord& r) {
         r.reportKind = RunRecord::Report::Protocol;
         r.sinks = {};
       },
       "report "},
      {"values cut short by a sink the report does not name", false, value,
       [](RunRecord& r) {
         r.reportKind = RunRecord::Report::Protocol;
         // Naming q instead of p leaves p bound to read all its values, so stopping after {1} is a
         // finding against p.
         r.failures = {stepFailure("q", Host::Step::Run, CVP_ERROR_INVALID_STATE)};
         r.sinks = {{"p", 1, 1, {1}}};
         r.outputAgainstClean = compareOutput("a\nb\n", "a\n");
       },
       "values p"},
      {"a breach of the protocol", false, value,
       [](RunRecord& r) {
         r.breaches = {{"p", "CVPisIteratorEnd", "reported its end, then a value after it", 1}};
       },
       "protocol p"},
      {"a read of a value's copy made unreadable", false, value,
       [](RunRecord& r) {
         r.end = RunRecord::End::Signalled;
         r.status = 11;
         // With the stale read noted, the signal yields one address finding, charged to the node
         // that was running.
         r.runningNode = "p";
         r.staleValueRead = true;
       },
       "address p"},
      {"a process left behind",
       false,
       {},
       [](RunRecord& r) {
         r.processesOutlived = true;
         r.forkedUnder = "p";
       },
       "process p"},
  };
  const RunRecord clean = cleanRun();
  const CheckContext context{clean, 10'000, std::chrono::seconds(1), true};
  for (const Example& example : examples) {
    SCOPED_TRACE(example.name);
    Case c;
    c.failure = example.failure;
    c.scheduled = example.scheduled;
    RunRecord run = cleanRun();
    // Emptied so that a verdict drawn from the output's text, and not from outputAgainstClean,
    // would show up as a wrong finding.
    run.output.clear();
    run.reached = example.failure.has_value();
    example.change(run);
    std::string found;
    for (const Finding& f : checkRun(context, c, run)) {
      // A finding without a node leaves its kind and a trailing space, as in "leak ", which the
      // expected strings must keep.
      found += (found.empty() ? "" : "; ") + f.kind + " " + f.node;
    }
    EXPECT_EQ(found, example.found);
  }
}

// A breach the clean run has is its finding, not every case's again.
TEST(Checks, ABreachTheCleanRunHasIsFoundInItAlone) {
  const ProtocolBreach breach{"p", "CVPgetIteratorValue", "read a value at the end", 3};
  RunRecord clean = cleanRun();
  clean.breaches = {breach};
  const CheckContext context{clean, 10'000, std::chrono::seconds(1), true};
  const std::vector<Finding> inClean = checkRun(context, Case{}, clean);
  ASSERT_EQ(inClean.size(), 1u);
  EXPECT_EQ(inClean[0].node, "p");
  EXPECT_EQ(inClean[0].what, "in CVPgetIteratorValue: read a value at the end (3 times)");

  Case scheduled;
  scheduled.scheduled = true;
  RunRecord run = clean;
  // The count drops from 3 to 1 and the breach is still recognised as the clean run's, so the
  // number of times does not take part in the match.
  run.breaches[0].times = 1;
  EXPECT_TRUE(checkRun(context, scheduled, run).empty());
  run.breaches.push_back({"", "CVPmoveByteBlock", "moved a byte block onto itself", 1});
  const std::vector<Finding> another = checkRun(context, scheduled, run);
  ASSERT_EQ(another.size(), 1u);
  EXPECT_EQ(another[0].kind, "protocol");
  EXPECT_NE(another[0].what.find("(no node's callback was running)"), std::string::npos)
      << another[0].what;
}

}  // namespace
}  // namespace Corvel::Check
