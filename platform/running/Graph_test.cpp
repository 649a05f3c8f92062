// The host's run protocol in process: the order in which consumers that run
// together print, what a failure names, and that a failing consumer holds
// nobody back.
#include "Graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvelBoundary.hpp"
#include "TestHost.hpp"

namespace Corvel::Host {
namespace {

using Testing::CapturedStdout;
using Testing::TestHost;

struct Printed {
  std::string out;
  std::string failure;  // empty when the run succeeded
};

Printed runPrinting(TestHost& host, const std::string& pipeline, const RunOptions& options) {
  Graph graph(host.registry, parsePipeline(pipeline));
  Printed printed;
  const CapturedStdout captured;
  try {
    graph.run(options);
  } catch (const RunError& error) {
    printed.failure = error.what();
  }
  printed.out = captured.text();
  return printed;
}

struct OrderCase {
  const char* name;
  const char* pipeline;
  RunOptions options;
  const char* out;
};

class OutputOrder : public ::testing::TestWithParam<OrderCase> {};

// Values of one byte weigh 1: a window of 2 lets a consumer read two values
// more than the slowest before it hands over.
TEST_P(OutputOrder, IsDefinedByTheWindow) {
  TestHost host;
  const OrderCase& c = GetParam();
  const Printed printed = runPrinting(host, c.pipeline, c.options);
  EXPECT_EQ(printed.failure, "");
  EXPECT_EQ(printed.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OutputOrder,
    ::testing::Values(
        OrderCase{"FitsInOneWindow",
                  "TextSource name=t text=a|b|c repeat=1 ! Printer t. ! Printer",
                  {},
                  "a\nb\nc\na\nb\nc\n"},
        OrderCase{"TakesTurnsAtTheWindowsEdge",
                  "TextSource name=t text=a|b|c|d|e repeat=1 ! Printer t. ! Printer",
                  {.window = 2},
                  "a\nb\na\nb\nc\nd\nc\nd\ne\ne\n"},
        OrderCase{"WindowOfOneGoesInLockStep",
                  "TextSource name=t text=a|b|c repeat=1 ! Printer t. ! Printer",
                  {.window = 1},
                  "a\na\nb\nb\nc\nc\n"},
        OrderCase{"ThreeConsumersSlowestFirst",
                  "TextSource name=t text=a|b|c|d repeat=1 ! Printer t. ! Printer t. ! Printer",
                  {.window = 2},
                  "a\nb\na\nb\na\nb\nc\nd\nc\nd\nc\nd\n"},
        OrderCase{"SequentialRunsOneAfterAnother",
                  "TextSource name=t text=a|b|c repeat=1 ! Printer t. ! Printer",
                  {.window = 1, .sequential = true},
                  "a\nb\nc\na\nb\nc\n"},
        OrderCase{"StreamsInPipelineOrder",
                  "TextSource name=t text=a|b repeat=1 ! Printer TextSource text=c repeat=1 ! "
                  "Printer t. ! Printer",
                  {.window = 1},
                  "a\na\nb\nb\nc\n"}),
    [](const auto& test) { return test.param.name; });

// A test's chooser that throws must not leave stacks with live frames
// behind: every consumer is stopped and returns, the graph is torn down,
// and the chooser's exception comes out of the run.
TEST(Consumers, AChooserThatThrowsStopsEveryConsumerFirst) {
  TestHost host;
  int calls = 0;
  const StreamSchedule::Chooser chooser = [&](const std::vector<std::size_t>& runnable) {
    if (++calls == 3) throw std::logic_error("the chooser gave up");
    return runnable.front();
  };
  Graph graph(host.registry,
              parsePipeline("TextSource name=t text=a|b|c|d repeat=1 ! Printer t. ! Printer"));
  std::string thrown;
  std::string out;
  {
    const CapturedStdout captured;
    try {
      graph.run({.window = 1, .choose = &chooser});
    } catch (const std::logic_error& error) {
      thrown = error.what();
    }
    out = captured.text();
  }
  EXPECT_EQ(thrown, "the chooser gave up");
  EXPECT_EQ(out, "a\na\n");             // one value each, then the end of the stream
  ASSERT_EQ(graph.stats().size(), 2u);  // both ran to their end
  EXPECT_EQ(graph.node("t"), nullptr);  // and the graph was torn down
}

TEST(Consumers, OneThatFailsHoldsNobodyBack) {
  TestHost host;
  const Printed printed = runPrinting(
      host, "TextSource name=t text=a|b repeat=50 ! FailingSink t. ! Printer", {.window = 1});
  std::string all;
  for (int i = 0; i < 50; ++i) all += "a\nb\n";
  EXPECT_EQ(printed.out, all);
  EXPECT_EQ(printed.failure,
            "node \"FailingSink0\" (FailingSink): run failed with code 7 (operation failed)");
}

TEST(Consumers, EveryFailureIsReportedInTheOrderItHappened) {
  TestHost host;
  const Printed printed = runPrinting(
      host, "TextSource name=t text=a repeat=9 ! Printer t. ! ThrowingSink t. ! FailingSink", {});
  EXPECT_EQ(printed.out, "a\na\na\na\na\na\na\na\na\n");
  EXPECT_EQ(printed.failure,
            "node \"ThrowingSink0\" (ThrowingSink): run threw: deliberate failure\n"
            "node \"FailingSink0\" (FailingSink): run failed with code 7 (operation failed)");
}

// Failures inside the producing node's callbacks name that node, whichever
// consumer's call they happened under.
TEST(Failures, NameTheNodeWhoseCallbackFailed) {
  const Testing::TempFile file("0123456789");
  const std::string pipeline =
      "FileStreamer name=f filename=\"" + file.path() + "\" blocksize=4 ! Printer f. ! Discard";
  std::uint64_t nodeStateCalls = 0;
  {
    TestHost host;
    ASSERT_EQ(runPrinting(host, pipeline, {.window = 4}).failure, "");
    nodeStateCalls = CheckControl::callCount("CVPgetNodeState");
  }
  struct Case {
    const char* function;
    std::uint64_t nth;
    const char* failure;
  };
  for (const Case& c : {
           Case{"ByteBlock::ByteBlock", 3,
                "node \"f\" (FileStreamer): reading its output for node \"Printer0\" (Printer) "
                "threw: setting \"blocksize\" = \"4\": cannot allocate a block of 4 bytes (out of "
                "memory)"},
           Case{"CVPgetNodeState", nodeStateCalls,
                "node \"f\" (FileStreamer): destroy failed with code -3 (unknown error)"},
       }) {
    SCOPED_TRACE(c.function);
    TestHost host;
    [[maybe_unused]] const Testing::LeaksExpected lostWithAFailedDestroy;
    CheckControl::failCall(c.function, c.nth, static_cast<CVPError>(-3));
    EXPECT_EQ(runPrinting(host, pipeline, {.window = 4}).failure, c.failure);
  }
}

// What the callbacks of the "Logged" node type saw, in order.
std::vector<std::string> logged;

CVPError logNodeCreate(void*, CVPSettings, CVPNode) {
  logged.emplace_back("node created");
  return CVP_SUCCESS;
}
CVPError logNodeDestroy(CVPNode) {
  logged.emplace_back("node destroyed");
  return CVP_SUCCESS;
}
CVPError logRun(CVPNode node, void** outputs) {
  return CVPgetNodeBegin(node, 0, outputs);
}
CVPError logBegin(CVPNode, void*, CVPIterator iterator) {
  return CVPsetIteratorState(iterator, &logged);
}
CVPError logIsEnd(CVPIterator, CVPFlag* flag) {
  *flag = 1;  // an empty stream
  return CVP_SUCCESS;
}
CVPError logCopy(CVPIterator, CVPIterator destination) {
  return CVPsetIteratorState(destination, &logged);
}
CVPError logIteratorDestroy(CVPIterator) {
  logged.emplace_back("iterator destroyed");
  return CVP_SUCCESS;
}

// Registers the producing node type `name`, of an empty stream, whose
// callbacks log to `logged`; `create` is its create callback and
// `iteratorDestroy` its iterators' destroy callback.
void addLoggedType(TestHost& host, const char* name, CVPCallback create,
                   CVPCallback iteratorDestroy) {
  CVPContext_& context = host.registry.newContext(std::string(name) + " test");
  CVPNodeType type = nullptr;
  using Boundary::callback;
  using Boundary::noAction;
  ASSERT_EQ(CVPaddNodeType(&context, &type, name, create, callback<&logRun>, noAction, noAction,
                           callback<&logNodeDestroy>),
            CVP_SUCCESS);
  CVPProducer producer = nullptr;
  ASSERT_EQ(
      CVPaddProducer(type, &producer, "Number", callback<&logBegin>, noAction, noAction,
                     callback<&logIsEnd>, noAction, callback<&logCopy>, noAction, iteratorDestroy),
      CVP_SUCCESS);
}

// The host destroys a node's iterators before the node, whose state they
// may point into: for iterators released as their consumers finish, for a
// failed run, and for a stream torn down before its consumers ran.
TEST(TearDown, DestroysEveryIteratorBeforeItsNode) {
  TestHost host;
  ASSERT_NO_FATAL_FAILURE(
      addLoggedType(host, "Logged", Boundary::noAction, Boundary::callback<&logIteratorDestroy>));
  for (const char* pipeline :
       {"Logged ! Discard", "Logged name=l ! Discard l. ! Discard", "Logged ! FailingSink"}) {
    SCOPED_TRACE(pipeline);
    logged.clear();
    Graph graph(host.registry, parsePipeline(pipeline));
    try {
      graph.run();
    } catch (const RunError&) {  // the failing sink's
    }
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "node destroyed");
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "node destroyed"), 1);
  }
  logged.clear();
  Graph graph(host.registry, parsePipeline("Logged name=l ! Discard l. ! Discard"));
  graph.startStream(0);
  std::vector<StepFailure> failures;
  graph.finishStream(0, failures);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(logged, (std::vector<std::string>{"iterator destroyed", "iterator destroyed",
                                              "iterator destroyed", "node destroyed"}));
}

// A stream's nodes are created when it starts and destroyed when it is
// finished, so a pipeline of many chains holds one chain's nodes at a time.
TEST(RunProtocol, EachStreamsNodesLiveFromItsStartToItsFinish) {
  TestHost host;
  ASSERT_NO_FATAL_FAILURE(
      addLoggedType(host, "Created", Boundary::callback<&logNodeCreate>, Boundary::noAction));
  logged.clear();
  Graph graph(host.registry,
              parsePipeline("Created ! Discard Created ! Discard Created ! Discard"));
  graph.run();
  EXPECT_EQ(logged, (std::vector<std::string>{"node created", "node destroyed", "node created",
                                              "node destroyed", "node created", "node destroyed"}));
}

}  // namespace
}  // namespace Corvel::Host
