// A sink's input iterator is a handle the host gives out: it stays a valid
// object until its node is destroyed (and, for a handle a plugin kept,
// until the run ends), and once the sink's run is over every host function
// refuses it with CVP_ERROR_INVALID_STATE, without calling its producer.
// Before the sink's stream runs (in its create callback) there is no such
// handle yet, and the refusal says that inputs are taken in run.
// Each case runs the real corvel-run with sinks of the misbehaving plugin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::ProcessResult;
using Testing::TempFile;

struct LateCallCase {
  const char* name;
  const char* pipeline;  // "FILE" stands for the streamed file's path
  std::vector<std::string> options;
  const char* failure;  // the start of the failing node's line, after "corvel-run: "
};

class LateIteratorCall : public ::testing::TestWithParam<LateCallCase> {};

// The host refuses the call, so the run ends with the plugin's failure
// (the host's code passed on), and nothing else.
TEST_P(LateIteratorCall, IsRefusedAsAnInvalidState) {
  const LateCallCase& c = GetParam();
  const TempFile file("some lines of text");
  std::string pipeline = c.pipeline;
  for (std::size_t at; (at = pipeline.find("FILE")) != std::string::npos;) {
    pipeline.replace(at, 4, file.path());
  }
  std::vector<std::string> arguments{"--plugin", Testing::misbehavingPluginPath()};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  arguments.push_back(pipeline);
  const ProcessResult result = Testing::runCorvel(arguments);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  // The host's own message: the producer was not asked.
  EXPECT_EQ(result.err, std::string("corvel-run: ") + c.failure +
                            " failed with code 2 (invalid state): the iterator was released: the "
                            "run of the sink that read it is over\n");
}

INSTANTIATE_TEST_SUITE_P(
    Handles, LateIteratorCall,
    ::testing::Values(
        LateCallCase{"FromItsSinksDestroyCallback",
                     "FileStreamer filename=FILE blocksize=4 ! DestroyChecker",
                     {},
                     "node \"DestroyChecker0\" (DestroyChecker): destroy"},
        LateCallCase{"FromAnotherSinkOfTheStreamAfterItsSinkEnded",
                     "FileStreamer name=f filename=FILE blocksize=4 ! Keeper f. ! Reuser",
                     {"--sequential"},
                     "node \"Reuser0\" (Reuser): run"},
        LateCallCase{"FromAnotherSinkThatRunsTogether",
                     "FileStreamer name=f filename=FILE blocksize=4 ! Keeper f. ! Reuser",
                     {},
                     "node \"Reuser0\" (Reuser): run"},
        // Its node is destroyed with its stream, before the next starts.
        LateCallCase{"FromALaterStream",
                     "FileStreamer filename=FILE blocksize=4 ! Keeper "
                     "FileStreamer filename=FILE blocksize=4 ! Reuser",
                     {},
                     "node \"Reuser0\" (Reuser): run"}),
    [](const auto& test) { return test.param.name; });

TEST(EarlyIteratorCall, InCreateIsRefusedSayingThatInputsAreTakenInRun) {
  const TempFile file("some lines of text");
  const ProcessResult result =
      Testing::runCorvel({"--plugin", Testing::misbehavingPluginPath(),
                          "FileStreamer filename=" + file.path() + " blocksize=4 ! EarlyTaker"});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.err,
            "corvel-run: node \"EarlyTaker0\" (EarlyTaker): create failed with code 1 (invalid "
            "argument): node \"EarlyTaker0\" asked for input 0 before its stream runs: inputs are "
            "connected once every node of the stream is created, so take them in the run "
            "callback, not in create\n");
}

}  // namespace
}  // namespace Corvel
