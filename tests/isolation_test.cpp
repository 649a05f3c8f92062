// Consumers of one stream share a thread and take turns on stacks of their
// own; what one of them does must not reach another. Each case runs the
// real corvel-run with a sink of the misbehaving plugin beside another
// consumer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::ProcessResult;
using Testing::TempFile;

// While it lives, the soft limit `resource` (RLIMIT_STACK, RLIMIT_AS) is
// `bytes` (RLIM_INFINITY for unlimited), so that corvel-run started
// meanwhile inherits it.
class ResourceLimit {
 public:
  ResourceLimit(int resource, rlim_t bytes) : resource_(resource) {
    EXPECT_EQ(getrlimit(resource, &saved_), 0);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bytes) limit.rlim_max = bytes;
    EXPECT_EQ(setrlimit(resource, &limit), 0);
  }
  ~ResourceLimit() { setrlimit(resource_, &saved_); }
  ResourceLimit(const ResourceLimit&) = delete;
  ResourceLimit& operator=(const ResourceLimit&) = delete;

 private:
  int resource_;
  rlimit saved_{};
};

ProcessResult runWithMisbehaving(const std::string& pipeline,
                                 const std::vector<std::string>& options = {}) {
  std::vector<std::string> arguments{"--plugin", Testing::misbehavingPluginPath()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(pipeline);
  return Testing::runCorvel(arguments);
}

std::string streamOf(const TempFile& file, const std::string& blocksize) {
  return "FileStreamer name=f filename=\"" + file.path() + "\" blocksize=" + blocksize;
}

// Each consumer throws, catches, lets the turn pass inside its handler and
// rethrows with `throw;`: the first rethrows while the second is still in
// its handler. Each must rethrow its own exception.
TEST(Isolation, ARethrowInOneConsumerRethrowsItsOwnException) {
  const TempFile file("0123456789");
  const ProcessResult result = runWithMisbehaving(
      streamOf(file, "1") + " ! Rethrower label=first steps=1 f. ! Rethrower label=second steps=3",
      {"--window", "1"});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.err,
            "corvel-run: node \"Rethrower0\" (Rethrower): run threw: thrown by first\n"
            "corvel-run: node \"Rethrower1\" (Rethrower): run threw: thrown by second\n");
}

// A plugin of the tests that goes wrong while it loads (LoadFaultPlugin.cpp).
std::string loadFault(const std::string& plugin) {
  return std::string(LOAD_FAULT_PLUGIN_DIR) + "/" + plugin + ".so";
}

// Whether corvel-run defines its own pthread_create (PluginThreads.cpp),
// which names the node that started a thread: not under AddressSanitizer
// and ThreadSanitizer, which define theirs.
constexpr bool kThreadsNamed =
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
    false;
#else
    true;
#endif

// Five lines of "a value", as Unflushed and Printfer write for the file of
// five blocks the cases read.
const std::string kFiveValues = [] {
  std::string lines;
  for (int k = 0; k < 5; ++k) lines += "a value\n";
  return lines;
}();

struct CrashCase {
  const char* name;
  // After "FileStreamer name=f ... blocksize=4 ! ", where the source is used.
  std::string pipeline;
  std::vector<std::string> options;
  const char* report;              // the line after "corvel-run: "
  int signal;                      // that ends corvel-run
  const char* out = nullptr;       // on standard output, if given
  rlim_t stack = rlim_t{8} << 20;  // ulimit -s, in bytes
  bool threadsNamed = false;       // needs kThreadsNamed
};

class Crash : public ::testing::TestWithParam<CrashCase> {};

// A crash in a plugin callback, in every shape a run takes (one consumer,
// several together, one after another; in a sink's callback, or in a
// producer's that a sink's host call made), is reported for the node whose
// callback ran, from an alternate signal stack, and then ends corvel-run by
// the signal. Sinks that run together are each harmed by nobody first (a
// frame that jumps the guard would write into the stack below it).
TEST_P(Crash, IsReportedForTheNodeWhoseCallbackRan) {
  const CrashCase& c = GetParam();
  if (c.threadsNamed && !kThreadsNamed) {
    GTEST_SKIP() << "the sanitizer's pthread_create stands in for corvel-run's";
  }
#ifdef CORVEL_TSAN
  if (c.stack == RLIM_INFINITY) {
    GTEST_SKIP() << "ThreadSanitizer starts its programs again with a limited stack";
  }
#endif
  const ResourceLimit limit(RLIMIT_STACK, c.stack);
  const TempFile file("some lines of text");
  const ProcessResult result =
      runWithMisbehaving(streamOf(file, "4") + " ! " + c.pipeline, c.options);
  EXPECT_EQ(result.exitCode, 128 + c.signal) << result.err;
  EXPECT_NE(("\n" + result.err).find(std::string("\ncorvel-run: ") + c.report + "\n"),
            std::string::npos)
      << result.err;
  if (c.out != nullptr) {
    EXPECT_EQ(result.out, c.out);
  }
}

const std::string kOverflow = "its stack overflowed (8192 KiB, from ulimit -s)";
const std::string kRecurserOverflow = "node \"Recurser0\" (Recurser): " + kOverflow;
// The first Discard reads the FileStreamer, in a stream of its own.
const std::string kProducerOverflow =
    " (RecursingSource): reading its output for node \"Discard1\" (Discard) overflowed the stack "
    "(8192 KiB, from ulimit -s)";
// A second stream, for runs on worker threads.
const std::string kBesideIt = "FileStreamer name=g filename=/dev/null blocksize=4 ! Discard";
const std::string kLoneProducerOverflow = "node \"RecursingSource0\"" + kProducerOverflow;
const std::string kSharedProducerOverflow = "node \"s\"" + kProducerOverflow;

INSTANTIATE_TEST_SUITE_P(
    Shapes, Crash,
    ::testing::Values(
        CrashCase{"OneConsumerRecursesTooDeep",
                  "Recurser frames=262144",
                  {},
                  kRecurserOverflow.c_str(),
                  SIGSEGV},
        CrashCase{"OneOfTwoTogetherRecursesTooDeep",
                  "Recurser frames=262144 f. ! Printer",
                  {},
                  kRecurserOverflow.c_str(),
                  SIGSEGV},
        CrashCase{"OneOfTwoInTurnRecursesTooDeep",
                  "Recurser frames=262144 f. ! Printer",
                  {"--sequential"},
                  kRecurserOverflow.c_str(),
                  SIGSEGV},
        CrashCase{"AFrameLargerThanTheStackAlone",
                  "BigFrame",
                  {},
                  "node \"BigFrame0\" (BigFrame): its stack overflowed (8192 KiB, from ulimit -s)",
                  SIGSEGV},
        CrashCase{"AFrameLargerThanTheStackTogether",
                  "BigFrame f. ! Printer",
                  {},
                  "node \"BigFrame0\" (BigFrame): its stack overflowed (8192 KiB, from ulimit -s)",
                  SIGSEGV},
        // Its guard lies between two other consumers' stacks.
        CrashCase{"InTheMiddleOfThreeConsumersRecursesTooDeep",
                  "Printer f. ! Recurser frames=262144 f. ! Printer",
                  {},
                  kRecurserOverflow.c_str(),
                  SIGSEGV},
        CrashCase{"AFrameLargerThanTheStackInTheMiddle",
                  "Printer f. ! BigFrame f. ! Printer",
                  {},
                  "node \"BigFrame0\" (BigFrame): its stack overflowed (8192 KiB, from ulimit -s)",
                  SIGSEGV},
        CrashCase{"AProducerRecursesTooDeepForOneConsumer",
                  "Discard RecursingSource count=3 frames=262144 ! Discard",
                  {},
                  kLoneProducerOverflow.c_str(),
                  SIGSEGV},
        CrashCase{"AProducerRecursesTooDeepForConsumersTogether",
                  "Discard RecursingSource name=s count=3 frames=262144 ! Discard s. ! Discard",
                  {},
                  kSharedProducerOverflow.c_str(),
                  SIGSEGV},
        CrashCase{"ANullPointerAlone",
                  "Crasher",
                  {},
                  "node \"Crasher0\" (Crasher): run crashed: SIGSEGV (invalid memory access)",
                  SIGSEGV},
        CrashCase{"ANullPointerTogether",
                  "Printer f. ! Crasher",
                  {},
                  "node \"Crasher0\" (Crasher): run crashed: SIGSEGV (invalid memory access)",
                  SIGSEGV},
        // A consumer's stack is never below 64 KiB, and the report says so,
        // and what to do.
        CrashCase{"AStackRaisedToTheFloor",
                  "Recurser frames=262144 f. ! Printer",
                  {},
                  "node \"Recurser0\" (Recurser): its stack overflowed (48 KiB from ulimit -s, "
                  "raised to 64 KiB, the least the host runs with: raise ulimit -s to at least "
                  "64 KiB)",
                  SIGSEGV,
                  nullptr,
                  rlim_t{48} << 10},
        // At the floor, the host's own use of the main stack leaves room
        // for a consumer that runs alone there.
        CrashCase{"OneConsumerRecursesTooDeepAtTheFloor",
                  "Recurser frames=262144",
                  {},
                  "node \"Recurser0\" (Recurser): its stack overflowed (64 KiB, from ulimit -s)",
                  SIGSEGV,
                  nullptr,
                  rlim_t{64} << 10},
        // Unlimited, the main stack is bounded as a fiber's, so that a
        // runaway recursion is named before memory runs out.
        CrashCase{"OneConsumerRecursesTooDeepOnAnUnlimitedStack",
                  "Recurser frames=1200000",
                  {},
                  "node \"Recurser0\" (Recurser): its stack overflowed (1048576 KiB, as ulimit -s "
                  "is unlimited)",
                  SIGSEGV,
                  nullptr,
                  RLIM_INFINITY},
        // On a worker thread, beside a stream of its own: named as on the
        // main thread.
        CrashCase{"OneConsumerOnAWorkerRecursesTooDeep",
                  "Recurser frames=262144 " + kBesideIt,
                  {"--threads", "2"},
                  kRecurserOverflow.c_str(),
                  SIGSEGV},
        CrashCase{"OneOfTwoTogetherOnAWorkerRecursesTooDeep",
                  "Recurser frames=262144 f. ! Printer " + kBesideIt,
                  {"--threads", "2"},
                  kRecurserOverflow.c_str(),
                  SIGSEGV},
        CrashCase{"OneConsumerOnAWorkerRecursesTooDeepWithoutALimit",
                  "Recurser frames=1200000 " + kBesideIt,
                  {"--threads", "2"},
                  "node \"Recurser0\" (Recurser): its stack overflowed (1048576 KiB, as ulimit -s "
                  "is unlimited)",
                  SIGSEGV,
                  nullptr,
                  RLIM_INFINITY},
        CrashCase{"ANullPointerOnAWorker",
                  "Crasher " + kBesideIt,
                  {"--threads", "2"},
                  "node \"Crasher0\" (Crasher): run crashed: SIGSEGV (invalid memory access)",
                  SIGSEGV},
        CrashCase{"ANullPointerOnAWorkerAfterCollectedOutput",
                  "Printer f. ! Crasher " + kBesideIt,
                  {"--threads", "2", "--output-buffer", "1M"},
                  "node \"Crasher0\" (Crasher): run crashed: SIGSEGV (invalid memory access)",
                  SIGSEGV,
                  "some\n lin\nes o\nf te\nxt\n"},
        // What was collected is written out before the report.
        CrashCase{"ANullPointerAfterCollectedOutput",
                  "Printer f. ! Crasher",
                  {"--output-buffer", "1M"},
                  "node \"Crasher0\" (Crasher): run crashed: SIGSEGV (invalid memory access)",
                  SIGSEGV,
                  "some\n lin\nes o\nf te\nxt\n"},
        // So are lines a plugin wrote to std::cout without flushing them:
        // one, as the two take turns at every value, or all, in turn.
        CrashCase{"ANullPointerAfterUnflushedOutputTogether",
                  "Unflushed f. ! Crasher",
                  {},
                  "node \"Crasher0\" (Crasher): run crashed: SIGSEGV (invalid memory access)",
                  SIGSEGV,
                  "a value\n"},
        CrashCase{"ANullPointerAfterUnflushedOutputInTurn",
                  "Unflushed f. ! Crasher",
                  {"--sequential"},
                  "node \"Crasher0\" (Crasher): run crashed: SIGSEGV (invalid memory access)",
                  SIGSEGV,
                  kFiveValues.c_str()},
        // A signal sent, not a fault, ends the run too.
        CrashCase{"ASignalRaisedAlone",
                  "SignalRaiser",
                  {},
                  "node \"SignalRaiser0\" (SignalRaiser): run crashed: SIGSEGV, raised by the "
                  "program itself, not a fault",
                  SIGSEGV,
                  ""},
        CrashCase{"ASignalRaisedTogether",
                  "Printer f. ! SignalRaiser",
                  {},
                  "node \"SignalRaiser0\" (SignalRaiser): run crashed: SIGSEGV, raised by the "
                  "program itself, not a fault",
                  SIGSEGV,
                  "some\n lin\nes o\nf te\nxt\n"},
        // A thread that a sink started names the sink, and has an alternate
        // stack of its own for the report of its overflow.
        CrashCase{"ANullPointerInAThreadASinkStarted",
                  "ThreadCrasher fault=null",
                  {},
                  "node \"ThreadCrasher0\" (ThreadCrasher): run started a thread that crashed: "
                  "SIGSEGV (invalid memory access)",
                  SIGSEGV,
                  nullptr,
                  rlim_t{8} << 20,
                  true},
        CrashCase{"ANullPointerInAThreadOfASinkTogether",
                  "Printer f. ! ThreadCrasher fault=null",
                  {},
                  "node \"ThreadCrasher0\" (ThreadCrasher): run started a thread that crashed: "
                  "SIGSEGV (invalid memory access)",
                  SIGSEGV,
                  nullptr,
                  rlim_t{8} << 20,
                  true},
        CrashCase{"AThreadASinkStartedOverflowsItsStack",
                  "ThreadCrasher fault=overflow",
                  {},
                  "node \"ThreadCrasher0\" (ThreadCrasher): run started a thread that overflowed "
                  "the stack (8192 KiB, the size it was started with)",
                  SIGSEGV,
                  nullptr,
                  rlim_t{8} << 20,
                  true},
        // What a plugin's load changed of the signal state is put back: a
        // mask that blocks every signal, the alternate stack disabled, the
        // crash handlers reset to their default.
        CrashCase{"ANullPointerAfterALoadThatBlockedEverySignal",
                  "Crasher",
                  {"--plugin", loadFault("SignalBlockingLoad")},
                  "node \"Crasher0\" (Crasher): run crashed: SIGSEGV (invalid memory access)",
                  SIGSEGV},
        CrashCase{"AnOverflowAfterALoadThatDisabledTheAlternateStack",
                  "Recurser frames=262144",
                  {"--plugin", loadFault("AltStackDisablingLoad")},
                  kRecurserOverflow.c_str(),
                  SIGSEGV},
        CrashCase{"ANullPointerAfterALoadThatResetTheHandlers",
                  "Crasher",
                  {"--plugin", loadFault("HandlerResettingLoad")},
                  "node \"Crasher0\" (Crasher): run crashed: SIGSEGV (invalid memory access)",
                  SIGSEGV},
        // std::terminate: the exception's text is escaped.
        CrashCase{"AThrowThroughNoexcept",
                  "NoexceptThrower",
                  {},
                  "node \"NoexceptThrower0\" (NoexceptThrower): run ended the program: "
                  "std::terminate was called, with the exception: \\x1b[2Jcleared",
                  SIGABRT},
        CrashCase{"AThrowFromADestructorWhileUnwinding",
                  "Printer f. ! UnwindThrower",
                  {},
                  "node \"UnwindThrower0\" (UnwindThrower): run ended the program: "
                  "std::terminate was called, with the exception: \\x1b[2Jcleared",
                  SIGABRT}),
    [](const auto& test) { return test.param.name; });

struct ExitCase {
  const char* name;
  // After "FileStreamer name=f ... blocksize=4 ! ", where the source is used.
  const char* pipeline;
  std::vector<std::string> options;
  std::string err;  // all of standard error
  std::string out;  // all of standard output
  bool threadsNamed = false;
};

class Exit : public ::testing::TestWithParam<ExitCase> {};

// Plugin code that calls exit() in the middle of a run ends the run as a
// failure: what standard output holds is written out, the report names who
// called it, and corvel-run ends with 1.
TEST_P(Exit, FailsTheRunNamingWhoCalledIt) {
  const ExitCase& c = GetParam();
  if (c.threadsNamed && !kThreadsNamed) {
    GTEST_SKIP() << "the sanitizer's pthread_create stands in for corvel-run's";
  }
#ifdef CORVEL_TSAN
  if (std::find(c.options.begin(), c.options.end(), "--threads") != c.options.end()) {
    GTEST_SKIP() << "ThreadSanitizer reports the workers not yet joined when exit() ends the "
                    "process";
  }
#endif
  const TempFile file("some lines of text");
  const ProcessResult result =
      runWithMisbehaving(streamOf(file, "4") + " ! " + c.pipeline, c.options);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Callers, Exit,
    ::testing::Values(
        ExitCase{"ASinkAlone",
                 "Exiter after=2 status=0",
                 {},
                 "corvel-run: node \"Exiter0\" (Exiter): run ended the program: it called "
                 "exit(0)\n",
                 ""},
        ExitCase{"ASinkWithAStatusOfItsOwn",
                 "Exiter after=0 status=3",
                 {},
                 "corvel-run: node \"Exiter0\" (Exiter): run ended the program: it called "
                 "exit(3)\n",
                 ""},
        ExitCase{"ASinkOnAWorkerAfterCollectedOutput",
                 "Printer f. ! Exiter after=5 status=0 FileStreamer name=g filename=/dev/null "
                 "blocksize=4 ! Discard",
                 {"--threads", "2", "--output-buffer", "1M"},
                 "corvel-run: node \"Exiter0\" (Exiter): run ended the program: it called "
                 "exit(0)\n",
                 "some\n lin\nes o\nf te\nxt\n"},
        ExitCase{"ASinkAfterCollectedOutput",
                 "Printer f. ! Exiter after=5 status=0",
                 {"--output-buffer", "1M"},
                 "corvel-run: node \"Exiter0\" (Exiter): run ended the program: it called "
                 "exit(0)\n",
                 "some\n lin\nes o\nf te\nxt\n"},
        ExitCase{"ASinkAfterUnflushedOutput",
                 "Unflushed f. ! Exiter after=5 status=0",
                 {"--sequential"},
                 "corvel-run: node \"Exiter0\" (Exiter): run ended the program: it called "
                 "exit(0)\n",
                 kFiveValues},
        ExitCase{"ASinkAfterCStdioOutput",
                 "Printfer f. ! Exiter after=5 status=0",
                 {"--sequential"},
                 "corvel-run: node \"Exiter0\" (Exiter): run ended the program: it called "
                 "exit(0)\n",
                 kFiveValues},
        ExitCase{"AThreadASinkStarted",
                 "ThreadCrasher fault=exit",
                 {},
                 "corvel-run: node \"ThreadCrasher0\" (ThreadCrasher): run started a thread that "
                 "ended the program: it called exit(0)\n",
                 "",
                 true},
        ExitCase{"APluginsLoad",
                 "Discard",
                 {"--plugin", loadFault("ExitCallingLoad")},
                 "corvel-run: loading \"" + loadFault("ExitCallingLoad") +
                     "\" ended the program: it called exit(0)\n",
                 ""}),
    [](const auto& test) { return test.param.name; });

// `ulimit -s 64`, the floor the host states: corvel-run runs, the first
// time (scanning the plugins it finds) and later (reading what it found
// from its cache), listing, running and reporting a mistake.
TEST(Isolation, TheHostRunsWithinItsStackFloor) {
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
  GTEST_SKIP() << "a sanitizer's runtime needs more of the main stack";
#endif
  const Testing::PrivateCache cache;
  const TempFile file("some lines of text");
  const ResourceLimit limit(RLIMIT_STACK, rlim_t{64} << 10);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const ProcessResult printed = Testing::runCorvel({streamOf(file, "4") + " ! Printer"});
    EXPECT_EQ(printed.exitCode, 0) << printed.err;
    EXPECT_EQ(printed.out, "some\n lin\nes o\nf te\nxt\n");
    const ProcessResult listed = Testing::runCorvel({"--list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    const ProcessResult wrong = Testing::runCorvel({streamOf(file, "4") + " ! Printr"});
    EXPECT_EQ(wrong.exitCode, 2) << wrong.err;
  }
}

// With `ulimit -s unlimited` a consumer may recurse far deeper than the
// 8 MiB default, as it may when it runs alone.
TEST(Isolation, AnUnlimitedStackLimitGivesConsumersLargeStacks) {
#ifdef CORVEL_TSAN
  GTEST_SKIP() << "ThreadSanitizer starts its programs again with a limited stack";
#endif
  const ResourceLimit limit(RLIMIT_STACK, RLIM_INFINITY);
  const TempFile file("some lines of text");
  const ProcessResult result =
      runWithMisbehaving(streamOf(file, "4") + " ! Recurser frames=100000 f. ! Printer");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "some\n lin\nes o\nf te\nxt\n");
}

// Consumers together need address space for their stacks: when a limit
// stops that, the message names the limit, what each consumer reserves and
// the way out, and blames no node.
TEST(Isolation, StacksBeyondTheAddressSpaceLimitNameTheLimit) {
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
  GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than the limit";
#endif
  const ResourceLimit stack(RLIMIT_STACK, rlim_t{8} << 20);
  const TempFile file("some lines of text");
  std::string pipeline = streamOf(file, "4") + " ! Discard";
  for (int k = 1; k < 20; ++k) pipeline += " f. ! Discard";
  ProcessResult result{};
  {
    const ResourceLimit space(RLIMIT_AS, rlim_t{1000000} << 10);
    result = runWithMisbehaving(pipeline);
  }
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.err,
            "corvel-run: stream f: cannot run its 20 consumers together: each reserves 72 MiB of "
            "address space (a stack of 8192 KiB, from ulimit -s, and 64 MiB of guard), 1440 MiB "
            "in all, and mapping them hit the address space limit (ulimit -v 1000000 KiB): "
            "Cannot allocate memory; --sequential runs them one after another, on one stack\n");
  const ProcessResult sequential = runWithMisbehaving(pipeline, {"--sequential"});
  EXPECT_EQ(sequential.exitCode, 0) << sequential.err;
}

// A consumer that steps past every value without reading it, beside a
// Discard that reads them all: the window holds the skipper back like any
// other consumer, so the cache holds about one window, not the stream.
TEST(Isolation, AConsumerThatSkipsEveryValueIsHeldByTheWindow) {
#ifdef CORVEL_ASAN
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
  const TempFile big("");
  ASSERT_EQ(truncate(big.path().c_str(), off_t{1} << 30), 0);  // a hole: no disk
  const TempFile empty("");
  const auto peakOf = [](const TempFile& file) {
    const ProcessResult result =
        runWithMisbehaving(streamOf(file, "65536") + " ! Discard f. ! Skipper");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.maxResidentKiB;
  };
  EXPECT_LT(peakOf(big) - peakOf(empty), 32 * 1024);
}

// The host keeps calls into one node from overlapping by passing the turn
// only between a consumer's calls; a producer that advances its iterator
// through the host inside its own callback breaks that, and the debug
// build's contract check says so.
TEST(Isolation, ATurnPassedInsideAProducerCallbackIsAnAssertion) {
#ifdef NDEBUG
  GTEST_SKIP() << "the contract is checked in the debug build";
#endif
  const ProcessResult result = runWithMisbehaving(
      "ReentrantSource name=s count=8 ! Discard s. ! Discard", {"--window", "1"});
  EXPECT_EQ(result.exitCode, 128 + SIGABRT);
  EXPECT_NE(result.err.find("a consumer's turn passed while it was inside a producer callback"),
            std::string::npos)
      << result.err;
}

// A producer whose dereference succeeds without giving a value (none
// written, or null) fails its consumer's run, naming the producer, whether
// a plugin's sink reads it or the host's own; nothing reads the place the
// producer left alone.
TEST(Isolation, AProducerThatGivesNoValueIsNamed) {
  const struct {
    const char* pipeline;
    const char* named;  // in the failure
  } cases[] = {
      {"ValuelessSource count=2 ! Printer",
       "node \"ValuelessSource0\" gave no value: its dereference succeeded without writing one"},
      {"NullSource count=2 ! Printer", "node \"NullSource0\" gave a null value"},
      {"ValuelessSource count=2 ! Discard", "node \"ValuelessSource0\""},
      {"NullSource count=2 ! Discard", "node \"NullSource0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pipeline);
    const ProcessResult result = runWithMisbehaving(c.pipeline);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace Corvel
