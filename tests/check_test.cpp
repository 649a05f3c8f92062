// corvel-check end to end: the planted-fault plugin's faults are each found,
// naming their node, with a command that replays their case alone and gives
// the same verdict; node types that hold up (the plugin's own, and
// Primekit's) come out clean.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SanitizerDetection.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::runCorvelCheck;

// A finding's line and the command after it that replays it.
struct Found {
  std::string line;
  std::string replay;
};

// The first finding of `report` that starts with `start` and holds `what`,
// without the count of other cases a line may end with.
std::optional<Found> findingOf(const std::string& report, const std::string& start,
                               const std::string& what) {
  const std::string marker = "  replay: ";
  for (std::size_t at = 0; at < report.size();) {
    const std::size_t end = report.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = report.substr(at, end - at);
    at = end + 1;
    const std::size_t others = line.rfind(" (and ");
    if (others != std::string::npos && line.ends_with("; --all lists them)")) line.erase(others);
    if (!line.starts_with(start) || line.find(what) == std::string::npos) continue;
    if (report.compare(at, marker.size(), marker) != 0) return Found{line, ""};
    const std::size_t replayEnd = report.find('\n', at);
    return Found{line, report.substr(at + marker.size(), replayEnd - at - marker.size())};
  }
  return std::nullopt;
}

// The planted faults' runs' time limit: far beyond what a run takes, also
// in a sanitizer's build on a loaded machine, so that only a planted hang
// (whose case gives a limit of its own) reaches it.
constexpr const char* kTimeLimit = "30";

std::string quoted(const std::string& node) {
  return node.empty() ? "" : "node \"" + node + "\": ";
}

struct PlantedFault {
  const char* name;
  std::vector<std::string> plugins;  // beside the planted-fault plugin
  std::vector<std::string> options;
  std::string pipeline;
  std::string node;   // the node the finding names
  std::string where;  // the start of its case's description
  std::string what;   // what it says went wrong
  // Through malloc: a build whose sanitizer owns malloc counts none, and
  // its leak check finds a leak without naming a node.
  bool throughMalloc = false;
  std::string replayHas{};    // what the replay's case options hold, if not empty
  std::string innocent{};     // a node no finding may name, if not empty
  bool outputVaries = false;  // its output differs from run to run
  // Found through the check's allocator, which a ThreadSanitizer build's
  // runtime replaces.
  bool throughTheAllocator = false;
};

// corvel-check's words for the planted fault's case, with the plugins.
std::vector<std::string> checkArguments(const PlantedFault& fault) {
  std::vector<std::string> arguments{"--plugin", Testing::plantedFaultPluginPath(), "--time-limit",
                                     kTimeLimit};
  for (const std::string& plugin : fault.plugins) {
    arguments.insert(arguments.end(), {"--plugin", plugin});
  }
  arguments.insert(arguments.end(), fault.options.begin(), fault.options.end());
  arguments.push_back(fault.pipeline);
  return arguments;
}

class PlantedFaults : public testing::TestWithParam<PlantedFault> {};

// Whether finding `fault` needs allocations counted (or failed), which a
// ThreadSanitizer build does not do.
[[maybe_unused]] bool needsAllocationsCounted(const PlantedFault& fault) {
  return fault.what.find("allocation") != std::string::npos || fault.throughMalloc ||
         fault.throughTheAllocator || fault.where.starts_with("allocation");
}

TEST_P(PlantedFaults, AreFoundNamingTheirNodeAndReplayAlone) {
  PlantedFault expected = GetParam();
  const PlantedFault& fault = expected;
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
  if (fault.what.starts_with("the warm-up run ")) {
    GTEST_SKIP() << "a sanitizer build's corvel-check is not told who changes its process";
  }
#endif
#ifdef CORVEL_TSAN
  if (needsAllocationsCounted(fault)) {
    GTEST_SKIP() << "a ThreadSanitizer build counts no allocations";
  }
#endif
#ifdef CORVEL_ASAN
  if (fault.throughMalloc && fault.what.find("outlived") == std::string::npos) {
    GTEST_SKIP() << "an AddressSanitizer build fails no malloc";
  }
  if (fault.throughMalloc) {
    expected.node = "";
    expected.what = "the sanitizer's leak check found memory no one can free";
  }
#endif
  std::vector<std::string> arguments = checkArguments(fault);
  const Testing::ProcessResult result = runCorvelCheck(arguments);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.err.find('\r'), std::string::npos);  // no progress line off a terminal
  // The report is whole: its summary is its last line.
  EXPECT_NE(result.out.find(" finding"), std::string::npos) << result.out;
  const std::optional<Found> found =
      findingOf(result.out, quoted(fault.node) + fault.where, fault.what);
  ASSERT_TRUE(found) << result.out;

  // The replay command repeats what shapes the check, and gives the same
  // finding.
  const std::string prefix = "corvel-check --replay";
  ASSERT_EQ(found->replay.rfind(prefix, 0), 0u) << found->replay;
  for (const std::string& option : fault.options) {
    EXPECT_NE(found->replay.find(" " + option), std::string::npos) << found->replay;
  }
  if (!fault.innocent.empty()) {
    EXPECT_EQ(result.out.find(quoted(fault.innocent)), std::string::npos) << result.out;
  }
  if (!fault.replayHas.empty()) {
    EXPECT_NE(found->replay.find(fault.replayHas), std::string::npos) << found->replay;
  }
  // Whatever the case does, its replay gives the verdict (the same line, but
  // for the bytes of output that differ from run to run).
  const Testing::ProcessResult replayed = Testing::runShellCommand(found->replay);
  EXPECT_EQ(replayed.exitCode, 1) << replayed.err;
  const std::string line = fault.outputVaries
                               ? found->line.substr(0, found->line.find("; from byte "))
                               : found->line + "\n";
  EXPECT_NE(replayed.err.find("corvel-check: " + line), std::string::npos) << found->line << "\n"
                                                                           << replayed.err;
}

// The nodes and kinds of a JSON report's findings, as "node/kind" lines,
// sorted and each once.
std::set<std::string> nodesAndKinds(const std::string& json) {
  std::set<std::string> found;
  const std::string node = R"({"node": )";
  for (std::size_t at = json.find(node); at != std::string::npos; at = json.find(node, at + 1)) {
    const std::size_t nodeEnd = json.find(R"(, "cases": )", at);
    const std::size_t kind = json.find(R"("kind": ")", at);
    if (nodeEnd == std::string::npos || kind == std::string::npos) break;
    const std::size_t kindStart = kind + 9;
    found.insert(json.substr(at + node.size(), nodeEnd - at - node.size()) + "/" +
                 json.substr(kindStart, json.find('"', kindStart) - kindStart));
  }
  return found;
}

// Beyond the first calls at each site, the default fails later ones far
// enough apart that it finds every node and kind of fault that failing
// every call finds, at a cost that grows as the logarithm of the calls.
TEST_P(PlantedFaults, TheDefaultFindsEveryNodeAndKindThatFailingEveryCallFinds) {
  const PlantedFault& fault = GetParam();
#ifdef CORVEL_TSAN
  if (needsAllocationsCounted(fault)) {
    GTEST_SKIP() << "a ThreadSanitizer build counts no allocations";
  }
#endif
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
  if (fault.what.starts_with("the warm-up run ")) {
    GTEST_SKIP() << "a sanitizer build's corvel-check is not told who changes its process";
  }
#endif
#ifdef CORVEL_ASAN
  if (fault.throughMalloc && fault.what.find("outlived") == std::string::npos) {
    GTEST_SKIP() << "an AddressSanitizer build fails no malloc";
  }
#endif
  std::vector<std::string> arguments = checkArguments(fault);
  arguments.insert(arguments.begin(), "--json");
  const Testing::ProcessResult byDefault = runCorvelCheck(arguments);
  arguments.insert(arguments.begin(), "--every-call");
  const Testing::ProcessResult everyCall = runCorvelCheck(arguments);
  EXPECT_EQ(byDefault.exitCode, 1) << byDefault.err;
  EXPECT_EQ(everyCall.exitCode, 1) << everyCall.err;
  const std::set<std::string> found = nodesAndKinds(byDefault.out);
  EXPECT_FALSE(found.empty()) << byDefault.out;
  for (const std::string& each : nodesAndKinds(everyCall.out)) {
    EXPECT_TRUE(found.contains(each)) << each << " found with --every-call alone:\n"
                                      << byDefault.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Check, PlantedFaults,
    testing::Values(PlantedFault{"SuccessAfterAFailedCall",
                                 {},
                                 {},
                                 "Counter count=3 ! Absorber",
                                 "Absorber0",
                                 "CVPgetConsumerIterator call 1",
                                 "absorbed the failure: the run succeeded, but it read 0 values"},
                    PlantedFault{"AChangedCode",
                                 {},
                                 {},
                                 "Counter count=3 ! CodeChanger",
                                 "CodeChanger0",
                                 "CVPgetConsumerIterator call 1",
                                 "returned code 7 for the injected code "},
                    // It returns the code the check injects first; the codes vary.
                    PlantedFault{"ACodeMappedToTheInjectedOne",
                                 {},
                                 {},
                                 "Counter count=3 ! ToInvalidState",
                                 "ToInvalidState0",
                                 "",
                                 "returned code 2 for the injected code ",
                                 false,
                                 "",
                                 // Its producer gave the injected code on: the sink changed it.
                                 "Counter0"},
                    PlantedFault{"ARetryForEver",
                                 {},
                                 {"--persistent"},
                                 "Counter count=3 ! Retrier",
                                 "Retrier0",
                                 "CVPgetConsumerIterator call 1 and later",
                                 "did not end within 10000 host calls"},
                    PlantedFault{"ANullValueRead",
                                 {},
                                 {},
                                 "Counter count=3 ! NullReader",
                                 "NullReader0",
                                 "CVPgetIteratorValue call 1",
                                 "crashed"},
                    PlantedFault{"LeakedIteratorStates",
                                 {},
                                 {},
                                 "LeakyCounter count=3 ! Careful",
                                 "LeakyCounter0",
                                 "the clean run: ",
                                 "allocations its callbacks made outlived the run"},
                    // Whoever reads it, the allocations of a producer's
                    // callbacks are its own: a plugin's sink or the host's.
                    PlantedFault{"AllocationsLeakedByAProducerReadByAPluginSink",
                                 {},
                                 {},
                                 "LeakingCounter count=3 ! Careful",
                                 "LeakingCounter0",
                                 "the clean run: ",
                                 "allocations its callbacks made outlived the run"},
                    PlantedFault{"AllocationsLeakedByAProducerReadByTheHostsSink",
                                 {},
                                 {},
                                 "LeakingCounter count=3 ! Discard",
                                 "LeakingCounter0",
                                 "the clean run: ",
                                 "allocations its callbacks made outlived the run"},
                    PlantedFault{"AProcessLeftRunning",
                                 {},
                                 {},
                                 "Counter count=3 ! Forker",
                                 "Forker0",
                                 "the clean run: ",
                                 "a process it started outlived the run"},
                    // An orphan of the run, not its child, is found in a replay too.
                    PlantedFault{"AnOrphanLeftRunning",
                                 {},
                                 {},
                                 "Counter count=3 ! Daemonizer",
                                 "Daemonizer0",
                                 "the clean run: ",
                                 "a process it started outlived the run"},
                    // Its signal stays in the run's process group: the check goes on.
                    PlantedFault{"ASignalToItsProcessGroup",
                                 {},
                                 {},
                                 "Counter count=3 ! GroupKiller",
                                 "GroupKiller0",
                                 "the clean run: ",
                                 "crashed: SIGTERM"},
                    // An end of its own, whatever its words: only a sanitizer's
                    // end is a crash.
                    PlantedFault{"AnExitInASanitizersWords",
                                 {},
                                 {},
                                 "Counter count=3 ! SanitizerMimic",
                                 "SanitizerMimic0",
                                 "the clean run: ",
                                 "ended the process (exit status 3) during the run"},
                    PlantedFault{"AnUnloadThatCrashes",
                                 {Testing::unloadCrashPluginPath()},
                                 {},
                                 "Counter count=3 ! Careful",
                                 "",
                                 "the clean run: ",
                                 "crashed in the unload callback of plugin \"UnloadCrash\" (\"" +
                                     Testing::unloadCrashPluginPath() +
                                     "\"): SIGSEGV; its last words: corvel-check: crashed: "
                                     "SIGSEGV (invalid memory access) (a plugin's, not a node's)"},
                    PlantedFault{"ALeakThroughMalloc",
                                 {},
                                 {},
                                 "Counter count=3 ! MallocLeaker",
                                 "MallocLeaker0",
                                 "the clean run: ",
                                 "1 allocation its callbacks made outlived the run",
                                 true},
                    // Found only when memory stays short: the retry succeeds otherwise.
                    PlantedFault{
                        "GivingUpWhenMemoryRunsOut",
                        {},
                        {"--persistent"},
                        "Counter count=3 ! MallocRetrier",
                        "MallocRetrier0",
                        "allocation ",
                        "and later failing: read 1 value (1 byte) where the clean run read 3",
                        true,
                        "+ --plugin "},
                    // Its allocations after the turn came back are its own, not those
                    // of the consumer that ran before.
                    PlantedFault{"ALeakRightAfterAHandOver",
                                 {},
                                 {"--window", "1"},
                                 "Counter name=c count=3 ! TurnLeaker c. ! Careful",
                                 "TurnLeaker0",
                                 "the clean run: ",
                                 "3 allocations its callbacks made outlived the run",
                                 false,
                                 "",
                                 "Careful0"},
                    // The host's copy of the value it read before is unreadable
                    // once it has made its next call on the iterator.
                    PlantedFault{"AStaleValueAddress",
                                 {},
                                 {},
                                 "Counter count=3 ! KeepsPrevious",
                                 "KeepsPrevious0",
                                 "the clean run: ",
                                 "read a value through its address after its next call on the "
                                 "iterator"},
                    // A block's bytes too; the file is the plugin itself.
                    PlantedFault{"AStaleBlockAddress",
                                 {Testing::primekitPath()},
                                 {},
                                 "FileStreamer filename=\"" + Testing::plantedFaultPluginPath() +
                                     "\" blocksize=4096 ! KeepsPreviousBlock",
                                 "KeepsPreviousBlock0",
                                 "the clean run: ",
                                 "read a value through its address after its next call on the "
                                 "iterator"},
                    // A transform's faults are its own, and so are the calls it
                    // makes on its input: the case names the node that made
                    // the failing call. A copy of the value it was past, lost
                    // when its input's advance fails:
                    PlantedFault{"ATransformsLeakWhenItsInputsAdvanceFails",
                                 {Testing::transformPluginPath()},
                                 {},
                                 "Counter count=3 ! LeakyUpper ! Careful",
                                 "LeakyUpper0",
                                 "CVPadvanceIterator call ",
                                 "(made by node \"LeakyUpper0\"): 1 allocation its callbacks "
                                 "made outlived the run",
                                 false,
                                 "--fail CVPadvanceIterator:",
                                 "Careful0"},
                    // A failure on its input taken for the end: the values lost
                    // are the transform's, not those of the correct transform
                    // and sink after it.
                    PlantedFault{"ATransformThatTakesAFailureForTheEnd",
                                 {Testing::transformPluginPath()},
                                 {},
                                 "Counter count=3 ! FailureAsEnd ! Upper ! Careful",
                                 "FailureAsEnd0",
                                 "CVPgetIteratorValue call ",
                                 "(made by node \"FailureAsEnd0\"): absorbed the failure: the "
                                 "run succeeded, but it gave other values than in the clean run "
                                 "(its consumer \"Careful0\" read ",
                                 false,
                                 "--fail CVPgetIteratorValue:",
                                 "Upper0"},
                    // Other values given to a correct transform are its
                    // upstream's.
                    PlantedFault{"OtherValuesThroughATransform",
                                 {Testing::transformPluginPath()},
                                 {},
                                 "AbsorbingCounter count=3 ! Upper ! Careful",
                                 "AbsorbingCounter0",
                                 "CVPgetIteratorState call ",
                                 "gave other values than in the clean run (its consumer "
                                 "\"Careful0\" read other values",
                                 false,
                                 "",
                                 "Upper0"},
                    // Its input's value read through its address after the
                    // input's next call.
                    PlantedFault{"ATransformThatKeepsAnInputValuePastItsNextCall",
                                 {Testing::transformPluginPath()},
                                 {},
                                 "Counter count=3 ! Dedupe ! Careful",
                                 "Dedupe0",
                                 "the clean run: ",
                                 "read a value through its address after its next call on the "
                                 "iterator"},
                    PlantedFault{"APushAfterTheEnd",
                                 {},
                                 {},
                                 "LatePusher count=3 ! Careful",
                                 "LatePusher0",
                                 "the clean run: ",
                                 "in CVPisIteratorEnd: reported its end, then a value after it"},
                    PlantedFault{"AValueReadAtTheEnd",
                                 {},
                                 {},
                                 "Counter count=3 ! ReadsAtEnd",
                                 "ReadsAtEnd0",
                                 "the clean run: ",
                                 "in CVPgetIteratorValue: read a value where its producer "
                                 "reported the end"},
                    // Values that differ at the producer's output name the producer,
                    // read by a plugin's sink or by one of the host's own.
                    PlantedFault{"OtherValuesFromTheProducer",
                                 {},
                                 {},
                                 "AbsorbingCounter count=3 ! Careful",
                                 "AbsorbingCounter0",
                                 "CVPgetIteratorState call ",
                                 "gave other values than in the clean run (its consumer "
                                 "\"Careful0\" read other values"},
                    PlantedFault{"OtherValuesThroughAHostSink",
                                 {},
                                 {},
                                 "AbsorbingCounter count=3 ! Discard",
                                 "AbsorbingCounter0",
                                 "CVPgetIteratorState call ",
                                 "gave other values than in the clean run (its consumer "
                                 "\"Discard0\" read other values"},
                    // Bytes of the right length and the wrong value, where the host's
                    // own sink reads them: it compares every value too.
                    PlantedFault{"WrongBytesThroughAHostSink",
                                 {},
                                 {},
                                 "WrongByteCounter count=3 ! Discard",
                                 "WrongByteCounter0",
                                 "CVPgetIteratorState call ",
                                 "absorbed the failure: the run succeeded, but it gave other "
                                 "values than in the clean run (its consumer \"Discard0\" read "
                                 "other values"},
                    // A crash in a producer's callback is the producer's, whoever read,
                    // in the clean run too (which each run's warm-up repeats first).
                    PlantedFault{"AProducersCrashUnderTheHostsSink",
                                 {},
                                 {},
                                 "CrashingCounter count=3 ! Discard",
                                 "CrashingCounter0",
                                 "the clean run: ",
                                 "crashed: SIGSEGV, in its callback under the read of consumer "
                                 "\"Discard0\"",
                                 false,
                                 "",
                                 "Discard0"},
                    // Values lost, or given twice, by a producer that absorbed a
                    // failed allocation are the producer's, not its reader's.
                    PlantedFault{"AProducerThatEndsEarlyAfterAFailedAllocation",
                                 {Testing::primekitPath()},
                                 {},
                                 "EarlyEnder count=3 ! Printer",
                                 "EarlyEnder0",
                                 "allocation ",
                                 "gave other values than in the clean run (its consumer "
                                 "\"Printer0\" read 1 value",
                                 false,
                                 "",
                                 "Printer0"},
                    PlantedFault{"AProducerThatRepeatsAValueAfterAFailedAllocation",
                                 {Testing::primekitPath()},
                                 {},
                                 "Repeater count=3 ! Printer",
                                 "Repeater0",
                                 "allocation ",
                                 "gave other values than in the clean run (its consumer "
                                 "\"Printer0\" read 4 values",
                                 false,
                                 "",
                                 "Printer0"},
                    PlantedFault{"IteratorCopiesThatShareAPosition",
                                 {Testing::primekitPath()},
                                 {},
                                 "SharingCounter name=c count=3 ! Printer c. ! Printer",
                                 "c",
                                 "schedule ",
                                 "gave other values than in the clean run (its consumer",
                                 false,
                                 "",
                                 "Printer0"},
                    PlantedFault{"AFailureSwallowedInACopy",
                                 {Testing::primekitPath()},
                                 {},
                                 "CopySwallower name=c count=3 ! Printer c. ! Printer",
                                 "c",
                                 "allocation ",
                                 "gave other values than in the clean run (its consumer "
                                 "\"Printer0\" read 0 values",
                                 false,
                                 "",
                                 "Printer0"},
                    // A byte block a sink took and kept is the sink's, whichever
                    // node's failure the run reported.
                    PlantedFault{"AByteBlockASinkLeaks",
                                 {Testing::primekitPath()},
                                 {},
                                 "FileStreamer filename=\"" + Testing::plantedFaultPluginPath() +
                                     "\" blocksize=4096 ! BlockLeaker",
                                 "BlockLeaker0",
                                 "the clean run: ",
                                 "1 byte-block buffer its callbacks took not freed",
                                 false,
                                 "",
                                 "FileStreamer0"},
                    // What the warm-up changed in the process, which every run after
                    // it starts with, names the node that changed it, not the one
                    // whose step then fails for it.
                    PlantedFault{"ADescriptorClosedInTheWarmUp",
                                 {Testing::primekitPath()},
                                 {},
                                 "FileStreamer filename=\"" + Testing::plantedFaultPluginPath() +
                                     "\" blocksize=4096 ! DescriptorCloser",
                                 "DescriptorCloser0",
                                 "the clean run: ",
                                 "the warm-up run closed descriptor 0, which it had not opened",
                                 false,
                                 "",
                                 "FileStreamer0"},
                    PlantedFault{"ALimitLoweredInTheWarmUp",
                                 {Testing::primekitPath()},
                                 {},
                                 "FileStreamer filename=\"" + Testing::plantedFaultPluginPath() +
                                     "\" blocksize=4096 ! LimitLowerer",
                                 "LimitLowerer0",
                                 "the clean run: ",
                                 "the warm-up run lowered the soft limit RLIMIT_NOFILE from ",
                                 false,
                                 "",
                                 "FileStreamer0"},
                    PlantedFault{"ASignalDispositionChangedInTheWarmUp",
                                 {},
                                 {},
                                 "Counter count=3 ! SignalTaker",
                                 "SignalTaker0",
                                 "the clean run: ",
                                 "the warm-up run changed the disposition of SIGUSR1 from its "
                                 "default to ignored"},
                    // A byte block's copy allocates, can fail, and is failed.
                    PlantedFault{"AFailedCopyOfAByteBlockIgnored",
                                 {},
                                 {},
                                 "Counter count=3 ! CopyIgnorer",
                                 "CopyIgnorer0",
                                 "CVPcopyByteBlock call 1",
                                 "absorbed the failure, but the output is not the clean run's"},
                    // A leak beside a call that fills a cache of the C library is
                    // still found.
                    PlantedFault{"ALeakBesideALibraryCache",
                                 {},
                                 {},
                                 "Counter count=3 ! LocaltimeLeaker",
                                 "LocaltimeLeaker0",
                                 "",
                                 "1 allocation its callbacks made outlived the run",
                                 true},
                    // A fault that only a later call at its site reaches: the
                    // default fails the calls at 4, 8, 16, ... there too.
                    PlantedFault{"ALeakAtASitesFourthAllocation",
                                 {},
                                 {},
                                 "Counter count=8 ! LateLeaker",
                                 "LateLeaker0",
                                 "allocation ",
                                 "3 allocations its callbacks made outlived the run"},
                    // One code for every failure, at a site of one call: the
                    // default tries each site with two codes.
                    PlantedFault{"OneCodeForEveryFailureInACallbackThatRunsOnce",
                                 {},
                                 {},
                                 "ArgumentCounter count=3 ! Careful",
                                 "ArgumentCounter0",
                                 "",
                                 "returned code 1 for the injected code "},
                    // A sink that writes its time has output no two runs share.
                    // Output the clean run does not have names the node that wrote it.
                    PlantedFault{"OutputThatDiffersFromRunToRun",
                                 {},
                                 {},
                                 "Counter count=3 ! Timer",
                                 "Timer0",
                                 "",
                                 "wrote output the clean run does not have",
                                 false,
                                 "",
                                 "",
                                 true},
                    // A static counter that every node of the type writes
                    // races on a host that runs streams on several threads;
                    // the node beside it, of the same plugin, writes none.
                    PlantedFault{"GlobalDataWrittenInCallbacks",
                                 {},
                                 {},
                                 "Counter name=c count=3 ! GlobalCounter c. ! Careful",
                                 "GlobalCounter0",
                                 "the clean run",
                                 "wrote the global data of \"PlantedFaultPlugin.so\" (.bss at 0x",
                                 false,
                                 {},
                                 "Careful0"},
                    // Of several streams, a failure point in one is counted
                    // in it: the nth call there, however the streams
                    // interleave.
                    PlantedFault{"AFailureInTheSecondOfTwoStreams",
                                 {},
                                 {},
                                 "Counter count=3 ! Careful Counter count=2 ! Absorber",
                                 "Absorber0",
                                 "CVPgetConsumerIterator call 1 in stream 2",
                                 "absorbed the failure",
                                 false,
                                 "--in-stream 2",
                                 "Careful0"},
                    // On worker threads, the same point in its stream.
                    PlantedFault{"AFailureInAStreamOnAWorkerThread",
                                 {},
                                 {"--threads", "2"},
                                 "Counter count=3 ! Careful Counter count=2 ! Absorber",
                                 "Absorber0",
                                 "CVPgetConsumerIterator call 1 in stream 2",
                                 "absorbed the failure",
                                 false,
                                 "--in-stream 2",
                                 "Careful0"},
                    PlantedFault{"OutputWrittenUnderAFailure",
                                 {},
                                 {},
                                 "Counter name=c count=3 ! Careful c. ! Complainer",
                                 "Complainer0",
                                 "CVPgetConsumerIterator call ",
                                 "wrote output the clean run does not have before the failure"},
                    // The finding shows where the output differs, and the bytes
                    // of each side there, escaped.
                    PlantedFault{"WhereTheOutputDiffers",
                                 {},
                                 {"--code", "6"},
                                 "Counter count=3 ! Complainer",
                                 "Complainer0",
                                 "CVPgetConsumerIterator call 1 with code 6",
                                 "wrote output the clean run does not have before the failure; "
                                 "from byte 0 on (counted from 0): \"a host call failed with "
                                 "code 6\\n\" where the clean run has its end"},
                    // However the case's process ends, its replay gives the
                    // finding with exit status 1, never 0, and never hangs.
                    PlantedFault{"AnExitWithStatus0",
                                 {},
                                 {},
                                 "Counter count=3 ! Exiter",
                                 "Exiter0",
                                 "CVPgetConsumerIterator call 1",
                                 "ended the process (exit status 0) during the run"},
                    PlantedFault{"AQuickExitWithStatus0",
                                 {},
                                 {},
                                 "Counter count=3 ! QuickExiter",
                                 "QuickExiter0",
                                 "CVPgetConsumerIterator call 1",
                                 "ended the process (exit status 0) during the run"},
                    PlantedFault{"AStop",
                                 {},
                                 {"--time-limit", "2"},
                                 "Counter count=3 ! Stopper",
                                 "Stopper0",
                                 "the clean run: ",
                                 "did not end within 2 s"},
                    // Its second of processor time may take many of the
                    // clock's on a loaded machine: the time limit is far.
                    PlantedFault{"ACpuTimeLimit",
                                 {},
                                 {"--time-limit", "60"},
                                 "Counter count=3 ! CpuHog",
                                 "CpuHog0",
                                 "the clean run: ",
                                 "crashed: SIGXCPU"},
                    PlantedFault{"AHang",
                                 {},
                                 {"--time-limit", "2"},
                                 "Counter count=3 ! Sleeper",
                                 "Sleeper0",
                                 "the clean run: ",
                                 "did not end within 2 s"},
                    // Freed memory is scribbled over in check runs, so that a pointer
                    // read from a freed block faults in any build.
                    PlantedFault{"AUseAfterFree",
                                 {},
                                 {},
                                 "Counter count=3 ! UseAfterFree",
                                 "UseAfterFree0",
                                 "the clean run: ",
                                 // SIGSEGV, or the report of AddressSanitizer, which
                                 // finds it on its own
                                 "crashed: ",
                                 false,
                                 "",
                                 "",
                                 false,
                                 true},
                    // Its parent is a process of the check's own above the run.
                    PlantedFault{"AKillOfItsParent",
                                 {},
                                 {},
                                 "Counter count=3 ! ParentKiller",
                                 "ParentKiller0",
                                 "the clean run: ",
                                 "killed its parent process with SIGKILL"},
                    // Started on the first use in a process, which is the
                    // clean run's: the warm-up is in a process of its own.
                    PlantedFault{"AProcessStartedOnceAProcess",
                                 {},
                                 {},
                                 "Counter count=3 ! HelperForker",
                                 "HelperForker0",
                                 "the clean run: ",
                                 "a process it started outlived the run"},
                    PlantedFault{"AThreadLeftRunning",
                                 {},
                                 {},
                                 "Counter count=3 ! ThreadLeaver",
                                 "",
                                 "the clean run: ",
                                 // 1 thread (and ThreadSanitizer's own, once a thread
                                 // was started, in its build)
                                 " still running after the run, its plugins unloaded"}),
    [](const testing::TestParamInfo<PlantedFault>& param) {
      return std::string(param.param.name);
    });

TEST(Check, NodeTypesThatHoldUpComeOutClean) {
  const Testing::TempFile file("abcdefghijklmnopq");  // 17 bytes: four blocks of 4 and one of 1
  const Testing::TempFile lines("ab\ncdef\n\nghi");
  struct Clean {
    std::string plugin;
    std::vector<std::string> options;
    std::string pipeline;
  };
  for (const Clean& clean : {
           Clean{Testing::plantedFaultPluginPath(),
                 {},
                 "Counter name=c count=3 ! Careful c. ! Careful"},
           // It handles a null from malloc and from realloc, whose block
           // then stays its own to free.
           Clean{Testing::plantedFaultPluginPath(),
                 {},
                 "Counter name=c count=3 ! MallocCareful c. ! Careful"},
           // Its retry gets the memory when one allocation fails.
           Clean{Testing::plantedFaultPluginPath(),
                 {},
                 "Counter name=c count=3 ! MallocRetrier c. ! Careful"},
           // What the C library's caches hold for the process's life, first
           // filled in a failing run, is no leak.
           Clean{Testing::plantedFaultPluginPath(),
                 {},
                 "Counter name=c count=3 ! LocaltimeOnFailure c. ! Careful"},
           Clean{Testing::plantedFaultPluginPath(),
                 {},
                 "Counter name=c count=3 ! GetpwuidOnFailure c. ! Careful"},
           Clean{Testing::plantedFaultPluginPath(),
                 {},
                 "Counter name=c count=3 ! SetlocaleOnFailure c. ! Careful"},
           Clean{Testing::plantedFaultPluginPath(),
                 {},
                 "Counter name=c count=3 ! StrerrorOnFailure c. ! Careful"},
           // It ignores the results of the calls that the interface says
           // cannot fail, and handles a failed copy.
           Clean{Testing::plantedFaultPluginPath(),
                 {},
                 "Counter name=c count=3 ! BlockUser c. ! Careful"},
           Clean{Testing::primekitPath(),
                 {},
                 "FileStreamer name=f filename=\"" + file.path() +
                     "\" blocksize=4 ! Printer f. ! Discard"},
           // Streams on worker threads: a failure in one stops the others,
           // whose lines mix with its own; each run's host buffers are
           // the run before's.
           Clean{Testing::primekitPath(),
                 {"--threads", "4"},
                 "FileStreamer filename=\"" + file.path() +
                     "\" blocksize=4 ! Printer FileStreamer filename=\"" + file.path() +
                     "\" blocksize=3 ! Printer FileStreamer name=f filename=\"" + file.path() +
                     "\" blocksize=5 ! Discard f. ! Printer"},
           // What it keeps for the process's life, from its first run on, is
           // no leak.
           Clean{Testing::plantedFaultPluginPath(),
                 {},
                 "Counter name=c count=3 ! FirstUseCache c. ! Careful"},
           // Its output differs from run to run; its values do not.
           Clean{Testing::plantedFaultPluginPath(),
                 {"--compare", "values"},
                 "Counter name=c count=3 ! Timer c. ! Careful"},
           // Transforms, their calls on their inputs failed, with fan-outs
           // before and after them: the test plugin's and the kit's example.
           Clean{Testing::primekitPath(),
                 {"--plugin", Testing::transformPluginPath()},
                 "FileStreamer name=f filename=\"" + file.path() +
                     "\" blocksize=4 ! Identity name=i ! Discard i. ! Discard f. ! Discard"},
           Clean{Testing::primekitPath(),
                 {"--plugin", Testing::transformPluginPath(), "--plugin",
                  Testing::linesExamplePath()},
                 "FileStreamer filename=\"" + lines.path() +
                     "\" blocksize=3 ! Lines name=l ! Upper name=u ! Head n=2 ! Printer u. ! "
                     "Printer l. ! Discard"},
           Clean{Testing::plantedFaultPluginPath(),
                 {"--plugin", Testing::transformPluginPath()},
                 "Counter name=c count=3 ! Upper name=u ! Careful u. ! Head n=2 ! Careful"},
       }) {
    SCOPED_TRACE(clean.pipeline);
    std::vector<std::string> arguments{"--plugin", clean.plugin, "--json"};
    arguments.insert(arguments.end(), clean.options.begin(), clean.options.end());
    arguments.push_back(clean.pipeline);
    const Testing::ProcessResult result = runCorvelCheck(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"findings\": []"), std::string::npos) << result.out;
    // Failure points of both kinds, and schedules, were covered.
    EXPECT_EQ(result.out.find("\"hostCalls\": 0,"), std::string::npos) << result.out;
#ifndef CORVEL_TSAN  // which counts no allocations
    EXPECT_EQ(result.out.find("\"allocations\": 0}"), std::string::npos) << result.out;
#endif
    EXPECT_EQ(result.out.find("\"schedules\": 0,"), std::string::npos) << result.out;
  }
}

// A call site of one call is tried with two codes, so that a plugin that
// returns one of them whatever failed is found whichever code the site's
// turn starts with: here, where every code is changed, each of its two
// cases is found.
TEST(Check, EachCallSiteIsTriedWithTwoCodes) {
  const Testing::ProcessResult result = runCorvelCheck(
      {"--all", "--plugin", Testing::plantedFaultPluginPath(), "FailedCounter count=3 ! Careful"});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  // The codes each failing call was found with: two, for some call.
  std::map<std::string, std::set<std::string>> codes;
  const std::string start = "node \"FailedCounter0\": ";
  for (std::size_t at = result.out.find(start); at != std::string::npos;
       at = result.out.find(start, at + 1)) {
    const std::string line = result.out.substr(at + start.size(), 80);
    const std::size_t failing = line.find(" failing");
    if (failing == std::string::npos) continue;
    const std::string where = line.substr(0, failing);
    const std::size_t with = where.find(" with code ");
    codes[where.substr(0, with)].insert(with == std::string::npos ? "2" : where.substr(with + 11));
  }
  EXPECT_TRUE(std::any_of(codes.begin(), codes.end(), [](const auto& call) {
    return call.second.size() == 2;
  })) << result.out;
}

// A difference from the clean run that a rule allows is no finding, and is
// listed with its rule under --all, never passed over in silence.
TEST(Check, DifferencesThatARuleAllowsAreListedWithTheRuleUnderAll) {
  struct Allowed {
    std::vector<std::string> options;
    std::string pipeline;
    std::string line;  // the start of one listed difference
    std::string rule;
  };
  for (const Allowed& allowed : {
           Allowed{{},
                   "Counter count=3 ! Careful",
                   "allowed: node \"Careful0\": CVPgetConsumerIterator call 1",
                   "(allowed: a consumer the report names may stop early)"},
           Allowed{{"--compare", "values"},
                   "Counter count=3 ! Timer",
                   "allowed: node \"Timer0\": ",
                   "(allowed: --compare values leaves standard output out)"},
       }) {
    SCOPED_TRACE(allowed.pipeline);
    std::vector<std::string> arguments{"--plugin", Testing::plantedFaultPluginPath(),
                                       "--no-schedules"};
    arguments.insert(arguments.end(), allowed.options.begin(), allowed.options.end());
    arguments.push_back(allowed.pipeline);
    const Testing::ProcessResult quiet = runCorvelCheck(arguments);
    EXPECT_EQ(quiet.exitCode, 0) << quiet.out << quiet.err;
    EXPECT_EQ(quiet.out.find("allowed: "), std::string::npos) << quiet.out;
    arguments.insert(arguments.begin(), "--all");
    const Testing::ProcessResult listed = runCorvelCheck(arguments);
    EXPECT_EQ(listed.exitCode, 0) << listed.out << listed.err;
    const std::optional<Found> found = findingOf(listed.out, allowed.line, allowed.rule);
    ASSERT_TRUE(found) << listed.out;
    arguments.insert(arguments.begin(), "--json");
    const Testing::ProcessResult json = runCorvelCheck(arguments);
    EXPECT_NE(json.out.find("\"findings\": [], \"allowed\": [\n  {"), std::string::npos)
        << json.out;
  }
}

// A replay gives the check's verdict for its case, a clean one included:
// the same output, compared as the check compares it.
TEST(Check, AReplayOfACleanCaseFindsNothing) {
  const Testing::TempFile file("abcdefghijklmnopq");
  // Through transforms too, fanned out before and after them.
  for (const std::string& pipeline :
       {"--plugin '" + Testing::primekitPath() + "' 'FileStreamer name=f filename=\"" +
            file.path() + "\" blocksize=4 ! Printer f. ! Discard'",
        "--plugin '" + Testing::primekitPath() + "' --plugin '" + Testing::transformPluginPath() +
            "' 'FileStreamer name=f filename=\"" + file.path() +
            "\" blocksize=4 ! Identity name=i ! Discard i. ! Discard f. ! Discard'"}) {
    for (const std::string& replayed :
         {std::string("--replay"), std::string("--fail CVPgetIteratorValue:3"),
          std::string("--fail-allocation 5"), std::string("--schedule 0,1,1,0"),
          std::string("--in-process"), std::string("--in-process --fail CVPgetIteratorValue:3"),
          std::string("--in-process --schedule 0,1,1,0")}) {
      std::string command = "corvel-check ";
      command += replayed;
      command += " ";
      command += pipeline;
      SCOPED_TRACE(command);
      const Testing::ProcessResult result = Testing::runShellCommand(command);
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_TRUE(result.err.ends_with(": no finding\n")) << result.err;
    }
  }
}

// The replay line is read back by a shell: odd words are quoted, and the
// plugin path the check searched is set again.
TEST(Check, TheReplayLineIsShellQuotedAndCarriesThePluginPath) {
  char made[] = "/tmp/corvel-check-test-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string folder = std::string(made) + "/it's plugins";
  const std::string plugin = folder + "/PlantedFaults.so";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(symlink(Testing::plantedFaultPluginPath().c_str(), plugin.c_str()), 0);
  const auto quotedFolder = [&] { return std::string(made) + "/it'\\''s plugins"; };
  const Testing::ProcessResult result =
      Testing::runShellCommand("CORVEL_PLUGIN_PATH='" + quotedFolder() +
                               "' corvel-check --no-schedules 'Counter count=2 ! Absorber'");
  EXPECT_EQ(result.exitCode, 1) << result.err;
  const std::optional<Found> found = findingOf(result.out, "node \"Absorber0\": ", "absorbed");
  EXPECT_TRUE(found) << result.out;
  if (found) {
    EXPECT_EQ(found->replay.rfind(
                  "CORVEL_PLUGIN_PATH='" + quotedFolder() + "' corvel-check --replay ", 0),
              0u)
        << found->replay;
    const Testing::ProcessResult replayed = Testing::runShellCommand(found->replay);
    EXPECT_EQ(replayed.exitCode, 1) << replayed.err;
    EXPECT_NE(replayed.err.find(found->line), std::string::npos) << replayed.err;
  }
  unlink(plugin.c_str());
  rmdir(folder.c_str());
  rmdir(made);
}

// Control bytes and bytes that are not UTF-8 reach no terminal raw: the
// replay line quotes them for the shell as $'...', which bash reads back.
TEST(Check, TheReplayLineQuotesEveryNonPrintableByte) {
  const Testing::ProcessResult result =
      runCorvelCheck({"--plugin", Testing::primekitPath(),
                      "FileStreamer filename=\"/nonexistent/\x1b[1mbold\xE9 it's\" blocksize=4 ! "
                      "Discard"});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  const std::optional<Found> found = findingOf(result.out, "node \"FileStreamer0\": ", "");
  ASSERT_TRUE(found) << result.out;
  EXPECT_EQ(found->replay.find_first_of("\x1b\xE9"), std::string::npos) << found->replay;
  EXPECT_NE(found->replay.find("$'FileStreamer filename=\"/nonexistent/\\x1b[1mbold\\xe9 it\\'s\""),
            std::string::npos)
      << found->replay;
  const Testing::TempFile script(found->replay + "\n");
  const Testing::ProcessResult replayed = Testing::runShellCommand("bash '" + script.path() + "'");
  EXPECT_EQ(replayed.exitCode, 1) << replayed.err;
  EXPECT_NE(replayed.err.find("corvel-check: " + found->line + "\n"), std::string::npos)
      << found->line << "\n"
      << replayed.err;
}

TEST(Check, TheJsonReportIsValidUtf8WhateverTheBytes) {
  // 0xE9 alone is not UTF-8; "é" (0xC3 0xA9) is. The replay repeats the
  // pipeline as it was given.
  const Testing::ProcessResult result =
      runCorvelCheck({"--plugin", Testing::primekitPath(), "--json",
                      "FileStreamer filename=/nonexistent/\xE9\xC3\xA9 blocksize=4 ! Discard"});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_NE(result.out.find("\"node\": \"FileStreamer0\""), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\\udce9\xC3\xA9"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find('\xE9'), std::string::npos);
}

TEST(Check, AProgressLineIsKeptOnATerminalAndClearedAtTheEnd) {
  const Testing::Terminal terminal;
  const int side = open(terminal.side().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(side, 0);
  const Testing::TempFile report("");
  const int out = open(report.path().c_str(), O_WRONLY);
  const Testing::TempFile file("abcdefghijklmnopq");
  Testing::Child child(
      {Testing::corvelCheckPath(), "--plugin", Testing::primekitPath(),
       "FileStreamer name=f filename=\"" + file.path() + "\" blocksize=1 ! Printer f. ! Discard"},
      -1, out, side);
  close(out);
  close(side);
  std::string seen;
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (!(status = child.wait(std::chrono::milliseconds(0))) &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd ready{terminal.fd(), POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(terminal.fd(), buffer, sizeof buffer);
    if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
  }
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_NE(seen.find(" runs ("), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\033[K")) << seen;
}

// A child that dies before it starts its case (here in the warm-up, each
// time) fails that case; it is not handed out again.
TEST(Check, APipelineThatCrashesInEveryRunIsOneFinding) {
  const Testing::ProcessResult result = runCorvelCheck(
      {"--plugin", Testing::plantedFaultPluginPath(), "--plugin", Testing::misbehavingPluginPath(),
       "Counter name=c count=3 ! BigFrame c. ! Careful"});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_NE(result.out.find("the clean run: crashed"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(": 1 finding in "), std::string::npos) << result.out;
}

// The children of process `pid`, from the kernel's list of its main thread's.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child = 0; list >> child;) children.push_back(child);
  return children;
}

// Whether process `pid` sleeps in pause(2).
bool pausing(pid_t pid) {
  std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return (call >> number) && number == SYS_pause;
}

// A stop of the check kills the processes of every run going, each in a
// process group of its own that the terminal's signal does not reach,
// reports what was found before, and exits with 128 + the signal.
TEST(Check, AStopKillsEveryRunGoingAndReportsWhatWasFound) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const Testing::TempFile report("");
    const Testing::TempFile errors("");
    const int out = open(report.path().c_str(), O_WRONLY);
    const int err = open(errors.path().c_str(), O_WRONLY);
    // Each failure it meets hangs its run, with no time limit.
    Testing::Child child({Testing::corvelCheckPath(), "--plugin", Testing::plantedFaultPluginPath(),
                          "--time-limit", "none", "--jobs", "2", "Counter count=3 ! Hanger"},
                         -1, out, err);
    close(out);
    close(err);
    // The runs' processes, each below a process of the check's own, once one
    // of them hangs.
    std::vector<pid_t> runs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      child.waitUntilBlocked(std::chrono::seconds(20));
      runs.clear();
      for (const pid_t between : childrenOf(child.pid())) {
        runs.push_back(between);
        for (const pid_t run : childrenOf(between)) runs.push_back(run);
      }
      if (std::any_of(runs.begin(), runs.end(), pausing)) break;
    }
    ASSERT_TRUE(std::any_of(runs.begin(), runs.end(), pausing)) << "no run hung";
    kill(child.pid(), signal);
    const std::optional<int> status = child.wait(std::chrono::seconds(20));
    for (const pid_t run : runs) {  // a SIGKILL's delivery takes its time on a loaded machine
      EXPECT_TRUE(Testing::endsSoon(run)) << run;
      kill(run, SIGKILL);
    }
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + signal) << *status;
    EXPECT_NE(Testing::readFile(report.path()).find(" in "), std::string::npos)
        << Testing::readFile(report.path());
    EXPECT_NE(Testing::readFile(errors.path()).find("corvel-check: note: stopped by SIG"),
              std::string::npos)
        << Testing::readFile(errors.path());
  }
}

// A walk of more than 100,000 schedules starts with its estimate, of the
// schedules and of the time; a stop then ends it with what it found.
TEST(Check, ALargeWalkIsAnnouncedWithItsEstimate) {
  const Testing::TempFile file("abcdefghijklmnop");  // 16 blocks of 1 byte
  const Testing::TempFile report("");
  const int out = open(report.path().c_str(), O_WRONLY);
  int errors[2];
  ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
  Testing::Child child(
      {Testing::corvelCheckPath(), "--plugin", Testing::primekitPath(), "--no-failures",
       "--switches", "all",
       "FileStreamer name=f filename=\"" + file.path() + "\" blocksize=1 ! Printer f. ! Discard"},
      -1, out, errors[1]);
  close(out);
  close(errors[1]);
  std::string said;
  const std::string note = "corvel-check: note: the schedule walk has about ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (said.find('\n', said.find(note)) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd ready{errors[0], POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(errors[0], buffer, sizeof buffer);
    if (got <= 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  kill(child.pid(), SIGINT);
  const std::optional<int> status = child.wait(std::chrono::seconds(20));
  close(errors[0]);
  const std::size_t at = said.find(note);
  ASSERT_NE(at, std::string::npos) << said;
  // Two consumers of 18 steps each, free to run: C(36, 18) schedules.
  EXPECT_EQ(said.compare(at + note.size(), 8, "9.08e+09"), 0) << said;
  EXPECT_NE(said.find(" schedules (an estimate from the first one's steps), about ", at),
            std::string::npos)
      << said;
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 130) << *status;
}

// A plugin's unload callback that hangs is named, and so is its replay.
TEST(Check, AnUnloadThatHangsIsNamed) {
  ASSERT_EQ(setenv("CORVEL_TEST_UNLOAD_HANGS", "1", 1), 0);
  const Testing::ProcessResult result = runCorvelCheck(
      {"--plugin", Testing::plantedFaultPluginPath(), "--plugin", Testing::unloadCrashPluginPath(),
       "--time-limit", "1", "Counter count=3 ! Careful"});
  unsetenv("CORVEL_TEST_UNLOAD_HANGS");
  EXPECT_EQ(result.exitCode, 1) << result.err;
  const std::string expected =
      "the clean run: did not end within 1 s in the unload callback of "
      "plugin \"UnloadCrash\" (\"" +
      Testing::unloadCrashPluginPath() + "\") (a plugin's, not a node's)";
  EXPECT_NE(result.out.find(expected + "\n"), std::string::npos) << result.out;
}

// A limit too large to count is none; one past what the check allows is an
// error that names the option.
TEST(Check, LimitsAreChecked) {
  const Testing::ProcessResult unlimited =
      runCorvelCheck({"--plugin", Testing::plantedFaultPluginPath(), "--time-limit", "10000000000",
                      "Counter count=2 ! Careful"});
  EXPECT_EQ(unlimited.exitCode, 0) << unlimited.out << unlimited.err;
  const Testing::ProcessResult tooMany =
      runCorvelCheck({"--plugin", Testing::plantedFaultPluginPath(), "--jobs", "100000",
                      "Counter count=2 ! Careful"});
  EXPECT_EQ(tooMany.exitCode, 2);
  EXPECT_NE(tooMany.err.find("--jobs takes at most 1024"), std::string::npos) << tooMany.err;
}

TEST(Check, AWrongCommandLineExitsWith2) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {},
           {"--switches", "many", "Counter count=1 ! Careful"},
           {"--plugin", Testing::plantedFaultPluginPath(), "Counter count=x ! Careful"},
           {"--fail", "CVPnoSuchFunction:1", "Counter count=1 ! Careful"},
           {"--fail", "CVPgetIteratorValue:0", "Counter count=1 ! Careful"},
           {"--fail-allocation", "x", "Counter count=1 ! Careful"},
           {"--schedule", "0,,1", "Counter count=1 ! Careful"},
           {"--compare", "bytes", "Counter count=1 ! Careful"},
           {"--time-limit", "0", "Counter count=1 ! Careful"},
       }) {
    const Testing::ProcessResult result = runCorvelCheck(arguments);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_EQ(result.err.rfind("corvel-check: ", 0), 0u) << result.err;
  }
}

}  // namespace
}  // namespace Corvel
