/*
 * Checks which findings checkRun draws from a hand-built RunRecord and which node each one blames;
 * no pipeline is run. The table-driven tests pair a clean record with an edited one, pass both
 * through a CheckContext and a Case, and compare the findings' kind, node or wording with what the
 * row expects. cleanRun supplies the baseline for three of the tests, while the one on transforms
 * builds its records as a chain of consumers. Traces are flat lists of step, producer digest and
 * value digest, so the helpers that build them must keep that order of three.
 */
#include "Verdicts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "CheckControl.hpp"

namespace Corvel::Check {
namespace {

// A value trace of a sink fed by node "f": one value of each of `bytes`
// (digests), at steps 0, 1, ...
std::vector<std::uint64_t> traceOf(std::initializer_list<std::uint64_t> bytes) {
  std::vector<std::uint64_t> trace;
  std::uint64_t step = 0;
  for (const std::uint64_t digest : bytes) {
    // Each value takes three consecutive entries. With F for the digest of "f", traceOf({1, 2})
    // gives 0, F, 1, 1, F, 2. No entry for an end is added, unlike in traceFrom below.
    trace.insert(trace.end(), {step++, CheckControl::nameDigest("f"), digest});
  }
  return trace;
}

// The clean run: two lines of output, one sink "p" that read two values of
// "f".
RunRecord cleanRun() {
  RunRecord clean;
  clean.end = RunRecord::End::Finished;
  clean.output = "a\nb\n";
  // Comparing the output with itself records that nothing differs. An example that wants an output
  // finding has to replace this field, since changing `output` alone does not update it.
  clean.outputAgainstClean = compareOutput(clean.output, clean.output);
  // The last field is true for a sink of the host's own and false for a plugin's. The examples
  // below show that it decides who is blamed when values are missing.
  clean.sinks = {{"p", 2, 2, traceOf({1, 2}), {"f"}, false}};
  return clean;
}

Host::StepFailure stepFailure(const char* node, Host::Step step, std::optional<CVPError> code) {
  // The last field is the message. It is the same for every failure made here, so a verdict that
  // depended on it could not tell the examples apart.
  return {node, "Type", step, "", code, false, "text that no check reads"};
}

// Each verdict comes from the record's fields: its text says nothing.
TEST(Verdicts, CompareFieldsNotMessages) {
  struct Example {
    const char* name;
    bool scheduled;
    std::optional<FailurePoint> failure;
    std::function<void(RunRecord&)> change;
    // The space stays when the node is empty, so a leak without a node is "leak " and not "leak".
    // Findings are joined with "; " in the order checkRun returns them.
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
         // The step is what excuses the allocation: a node whose destroy failed may leave one
         // behind. The next example fails in Run instead, and there the leaks are findings.
         r.failures = {stepFailure("p", Host::Step::Destroy, CVP_ERROR_INVALID_STATE)};
         r.allocationsLeft = 1;
         r.sinks = {};
       },
       ""},
      {"an allocation left after a run that failed", false, value,
       [](RunRecord& r) {
         r.reportKind = RunRecord::Report::Protocol;
         // The text claims a failed destroy while the step below says Run. If the verdict followed
         // the words, both leaks would be excused and the example would fail.
         r.report = "node \"p\": destroy failed with code 2";  // words no check reads
         r.failures = {stepFailure("p", Host::Step::Run, CVP_ERROR_INVALID_STATE)};
         r.allocationsLeft = 3;
         // Node p accounts for 2 of the 3 allocations left. The remaining 1 belongs to no node,
         // hence a second leak finding with an empty name.
         r.allocationsLeftByNode = {{"p", 2}};
         r.sinks = {};
       },
       "leak p; leak "},
      {"a changed code", false, value,
       [](RunRecord& r) {
         r.reportKind = RunRecord::Report::Protocol;
         // The examples that return CVP_ERROR_INVALID_STATE for this same failure point get no
         // code finding, so a different code here counts as changed by p.
         r.failures = {stepFailure("p", Host::Step::Run, CVP_ERROR_FAILED)};
         // p read one value of two, yet only the code is a finding: p is the node the failure
         // names, so its missing value and the missing output line are explained.
         r.sinks = {{"p", 1, 1, traceOf({1}), {"f"}, false}};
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
         // The report names q, which does not explain why p stopped after one value. The loss is
         // therefore p's finding, though the record is otherwise like that of a reported failure.
         r.failures = {stepFailure("q", Host::Step::Run, CVP_ERROR_INVALID_STATE)};
         r.sinks = {{"p", 1, 1, traceOf({1}), {"f"}, false}};
         r.outputAgainstClean = compareOutput("a\nb\n", "a\n");
       },
       "values p"},
      // Values that differ at the producer's output name the producer.
      {"other bytes at the same step",
       false,
       {},
       [](RunRecord& r) {
         // The count stays at two and only the digest at step 1 changes, from 2 to 3. The same
         // producer gave different bytes at the same step, so f is blamed and not the reader p.
         r.sinks[0].trace = traceOf({1, 3});
       },
       "values f"},
      {"fewer values, in a sink of the host's own",
       false,
       {},
       [](RunRecord& r) {
         // The host's own sink is not suspected of stopping early, so its producer f is blamed.
         // The next example has the same counts with the flag false, and there p is blamed.
         r.sinks = {{"p", 1, 1, {}, {"f"}, true}};
       },
       "values f"},
      {"fewer values, in a plugin's sink",
       false,
       {},
       [](RunRecord& r) {
         r.sinks = {{"p", 1, 1, traceOf({1}), {"f"}, false}};
       },
       "values p"},
      // Output the clean run does not have names the node that wrote it.
      {"a line more, written by a node",
       false,
       {},
       [](RunRecord& r) {
         // The function maps a byte offset in the run's output to the node that wrote it. "a\nb\n"
         // fills offsets 0 to 3, so the extra "c" starts at 4 and belongs to q.
         r.outputAgainstClean = compareOutput("a\nb\n", "a\nb\nc\n", [](std::size_t at) {
           return at >= 4 ? std::string("q") : std::string("p");
         });
       },
       "output q"},
      {"a line more, written by no node",
       false,
       {},
       [](RunRecord& r) {
         r.outputAgainstClean =
             compareOutput("a\nb\n", "a\nb\nc\n", [](std::size_t) { return std::string(); });
       },
       "output "},
      {"a line more before a failure, in another schedule", true, value,
       [](RunRecord& r) {
         r.reportKind = RunRecord::Report::Protocol;
         r.failures = {stepFailure("p", Host::Step::Run, CVP_ERROR_INVALID_STATE)};
         r.sinks = {};
         // Three differences meet here. The missing "a" is allowed after a failure and the moved
         // "b" in another schedule, but "c" is in no clean output. It starts at offset 2, so q is
         // named.
         r.outputAgainstClean =
             compareOutput("a\nb\n", "b\nc\n", [](std::size_t at) { return at >= 2 ? "q" : "p"; });
       },
       "output q"},
      {"a breach of the protocol", false, value,
       [](RunRecord& r) {
         r.breaches = {{"p", "CVPisIteratorEnd", "reported its end, then a value after it", 1}};
       },
       "protocol p"},
      {"a read of a value's copy made unreadable", false, value,
       [](RunRecord& r) {
         r.end = RunRecord::End::Signalled;
         r.status = 11;
         r.runningNode = "p";
         // This flag turns what would be a crash into an address finding; a signalled end without
         // it is reported as a crash.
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
      // A process that ended itself is a crash only when its sanitizer
      // ended it, whatever it wrote.
      {"an end in a sanitizer's words",
       false,
       {},
       [](RunRecord& r) {
         r.end = RunRecord::End::Exited;
         r.status = 1;
         r.runningNode = "p";
         r.errors = "==1==ERROR: AddressSanitizer: heap-use-after-free\nruntime error: x\n";
       },
       "exit p"},
      {"an end by its sanitizer",
       false,
       {},
       [](RunRecord& r) {
         r.end = RunRecord::End::Exited;
         r.status = 1;
         r.runningNode = "p";
         // The end and status are the same as in the example before. This flag alone changes the
         // kind from exit to crash.
         r.sanitizerEnded = true;
       },
       "crash p"},
  };
  const RunRecord clean = cleanRun();
  const CheckContext context{clean, 10'000, std::chrono::seconds(1), true};
  for (const Example& example : examples) {
    SCOPED_TRACE(example.name);
    Case c;
    c.failure = example.failure;
    c.scheduled = example.scheduled;
    RunRecord run = cleanRun();
    // With the raw text gone, an output finding can come only from outputAgainstClean. The first
    // example still expects no finding, so the empty text must not count as lost output.
    run.output.clear();
    // Marks the injected failure as having happened, for just those examples that have one. It is
    // set before `change`, so an example could still override it.
    run.reached = example.failure.has_value();
    example.change(run);
    std::string found;
    for (const Finding& f : checkRun(context, c, run)) {
      found += (found.empty() ? "" : "; ") + f.kind + " " + f.node;
    }
    EXPECT_EQ(found, example.found);
  }
}

// Values through transforms are blamed on the node that produced them. The
// chain is "f ! t ! u ! p": the records of what t and u read are compared
// as p's is; each entry is a value's bytes, or 0 for the end its input
// reported.
TEST(Verdicts, ValuesThroughTransformsAreBlamedOnTheNodeThatProducedThem) {
  // A consumer's trace of values (and an end, for 0) from `producer`.
  const auto traceFrom = [](const char* producer, std::initializer_list<std::uint64_t> entries) {
    std::vector<std::uint64_t> trace;
    std::uint64_t step = 0;
    for (const std::uint64_t entry : entries) {
      // An end takes the step after the last value and does not advance the counter. {1, 2, 0}
      // gives values at steps 0 and 1 and the end at step 2.
      trace.insert(trace.end(), {entry == 0 ? step : step++, CheckControl::nameDigest(producer),
                                 entry == 0 ? CheckControl::kTracedEnd : entry});
    }
    return trace;
  };
  // Each list is what that node read, not what it passed on. What t produced is therefore seen in
  // u's list, and what u produced in p's.
  const auto chain = [&](std::initializer_list<std::uint64_t> t,
                         std::initializer_list<std::uint64_t> u,
                         std::initializer_list<std::uint64_t> p) {
    RunRecord run;
    run.end = RunRecord::End::Finished;
    // Zeros stand for ends and are left out of the count, so {1, 2, 0} counts as two values.
    const auto values = [](std::initializer_list<std::uint64_t> entries) {
      return static_cast<std::uint64_t>(std::count_if(
          entries.begin(), entries.end(), [](std::uint64_t entry) { return entry != 0; }));
    };
    run.sinks = {{"p", values(p), values(p), traceFrom("u", p), {"u"}, false}};
    run.transforms = {{"t", values(t), values(t), traceFrom("f", t), {"f"}, false},
                      {"u", values(u), values(u), traceFrom("t", u), {"t"}, false}};
    return run;
  };
  struct Example {
    const char* name;
    RunRecord run;
    std::string found;  // the node named
  };
  const RunRecord clean = chain({1, 2, 0}, {1, 2, 0}, {1, 2, 0});
  const std::vector<Example> examples = {
      // t read f's values whole, and gave u the end early.
      {"a transform that ends early", chain({1}, {1, 0}, {1, 0}), "t"},
      // f gave t other bytes, which t and u passed on.
      {"other values from the source", chain({1, 3, 0}, {1, 3, 0}, {1, 3, 0}), "f"},
      // u read its input whole and changed a value.
      {"a transform that changes a value", chain({1, 2, 0}, {1, 2, 0}, {1, 4, 0}), "u"},
      // f ended early: the end passed through t and u is f's.
      {"an early end from the source", chain({1, 0}, {1, 0}, {1, 0}), "f"},
  };
  const CheckContext context{clean, 10'000, std::chrono::seconds(1), false};
  for (const Example& example : examples) {
    SCOPED_TRACE(example.name);
    std::string found;
    for (const Finding& f : checkRun(context, Case{}, example.run)) {
      found += (found.empty() ? "" : "; ") + f.kind + " " + f.node;
    }
    // The whole string is compared, so there must be exactly one finding. When f's bytes change,
    // the traces of t, u and p all differ, but the fault is reported once, at its origin.
    EXPECT_EQ(found, "values " + example.found);
  }
}

// Every kind of finding that names no node says why.
TEST(Verdicts, AFindingWithoutANodeSaysWhy) {
  struct Example {
    const char* name;
    std::optional<FailurePoint> failure;
    std::function<void(RunRecord&)> change;
    std::string kind;
    std::string why;
  };
  const FailurePoint value = parseHostCallFailure("CVPgetIteratorValue:1");
  const std::vector<Example> examples = {
      {"a crash",
       {},
       [](RunRecord& r) { r.end = RunRecord::End::Signalled; },
       "crash",
       "(no node's callback was running)"},
      {"an exit",
       {},
       [](RunRecord& r) { r.end = RunRecord::End::Exited; },
       "exit",
       "(no node's callback was running)"},
      {"a hang",
       {},
       [](RunRecord& r) { r.end = RunRecord::End::TimeLimit; },
       "hang",
       "(no node's callback was running)"},
      {"a process left",
       {},
       [](RunRecord& r) { r.processesOutlived = true; },
       "process",
       "(no node's callback was running)"},
      {"a breach outside callbacks",
       {},
       [](RunRecord& r) {
         r.breaches = {{"", "CVPmoveByteBlock", "moved", 1}};
       },
       "protocol",
       "(no node's callback was running)"},
      {"a descriptor left",
       {},
       [](RunRecord& r) { r.filesLeft = 1; },
       "leak",
       "(the host counts them for the whole process, not by node)"},
      {"an allocation of the host's",
       {},
       [](RunRecord& r) { r.allocationsLeft = 1; },
       "leak",
       "(no node's callback made it: the host did)"},
      {"the sanitizer's leak",
       {},
       [](RunRecord& r) { r.sanitizerLeaks = true; },
       "leak",
       "(the sanitizer does not tell whose callback made it)"},
      {"a harness's finding",
       {},
       [](RunRecord& r) { r.hookFinding = "odd"; },
       "harness",
       "(the harness checks the run as a whole)"},
      {"output of no node",
       {},
       [](RunRecord& r) { r.outputAgainstClean = compareOutput("a\nb\n", "a\nc\n"); },
       "output",
       "(no node's callback was running when what differs was written"},
      {"a load's changed code", value,
       [](RunRecord& r) {
         r.reportKind = RunRecord::Report::Load;
         r.loadCode = CVP_ERROR_FAILED;
         // A load that fails comes before any node exists, so the record has no sinks.
         r.sinks = {};
       },
       "code", "(a plugin's load returned it, before any node was made)"},
      {"a failure with no injection",
       {},
       [](RunRecord& r) { r.reportKind = RunRecord::Report::Exception; },
       "report",
       "(no failed step named a node)"},
      {"a failure reported with no step", value,
       [](RunRecord& r) {
         r.reportKind = RunRecord::Report::Protocol;
         r.sinks = {};
       },
       "report", "reported without a node named"},
  };
  const RunRecord clean = cleanRun();
  const CheckContext context{clean, 10'000, std::chrono::seconds(1), true};
  for (const Example& example : examples) {
    SCOPED_TRACE(example.name);
    Case c;
    c.failure = example.failure;
    RunRecord run = cleanRun();
    run.reached = example.failure.has_value();
    example.change(run);
    const std::vector<Finding> found = checkRun(context, c, run);
    // The finding is looked up by kind because a record may give others as well; this test does
    // not check that it is the only one.
    const auto it = std::find_if(found.begin(), found.end(),
                                 [&](const Finding& f) { return f.kind == example.kind; });
    // Must stay an ASSERT: it leaves the test before the iterator is dereferenced. It also skips
    // the examples that remain.
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->node, "");
    EXPECT_NE(it->what.find(example.why), std::string::npos) << it->what;
  }
}

// A breach the clean run has is its finding, not every case's again.
TEST(Verdicts, ABreachTheCleanRunHasIsFoundInItAlone) {
  const ProtocolBreach breach{"p", "CVPgetIteratorValue", "read a value at the end", 3};
  RunRecord clean = cleanRun();
  clean.breaches = {breach};
  const CheckContext context{clean, 10'000, std::chrono::seconds(1), true};
  // The clean record is judged against itself under a Case with no failure and no schedule. That
  // is the one place where its own breach is reported.
  const std::vector<Finding> inClean = checkRun(context, Case{}, clean);
  ASSERT_EQ(inClean.size(), 1u);
  EXPECT_EQ(inClean[0].node, "p");
  EXPECT_EQ(inClean[0].what, "in CVPgetIteratorValue: read a value at the end (3 times)");

  Case scheduled;
  scheduled.scheduled = true;
  RunRecord run = clean;
  // The clean run made this breach 3 times and this run once. It still counts as the same breach,
  // so the number of times is not part of the match.
  run.breaches[0].times = 1;
  EXPECT_TRUE(checkRun(context, scheduled, run).empty());
  // Known breaches are dropped one by one, not the whole list: with both present, only this new
  // one is left to report.
  run.breaches.push_back({"", "CVPmoveByteBlock", "moved a byte block onto itself", 1});
  const std::vector<Finding> another = checkRun(context, scheduled, run);
  ASSERT_EQ(another.size(), 1u);
  EXPECT_EQ(another[0].kind, "protocol");
  EXPECT_NE(another[0].what.find("(no node's callback was running)"), std::string::npos)
      << another[0].what;
}

}  // namespace
}  // namespace Corvel::Check
