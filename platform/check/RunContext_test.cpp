#include "RunContext.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "CheckControl.hpp"
#include "StepFailure.hpp"

namespace Corvel::Check {
namespace {

// A host function that needs no objects, which the arming can fail.
constexpr const char* kFunction = "CVPgetErrorCodeDescription";

CVPError describeCall() {
  const char* description = nullptr;
  return CVPgetErrorCodeDescription(CVP_ERROR_FAILED, &description);
}

Host::StepFailure failureOf(const char* node) {
  Host::StepFailure failure;
  failure.node = node;
  return failure;
}

RunArming failingEveryCall() {
  RunArming arming;
  arming.failCall = FailedCall{kFunction, 1, CVP_ERROR_INVALID_STATE, std::nullopt, true};
  return arming;
}

// Whatever a run throws, leaving its arming disarms all of it: a later run
// of the same process meets no failure, no listener and no count of the
// run before.
TEST(ArmedRun, DisarmsWhenItIsLeftByAnException) {
  SharedPage shared{};
  RunContext context(shared);
  try {
    const ArmedRun armed(context, failingEveryCall());
    EXPECT_EQ(describeCall(), CVP_ERROR_INVALID_STATE);
    Host::noteStepFailure(failureOf("Sink0"));
    throw std::runtime_error("the run threw");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(context.record.failures.size(), 1u);  // told while armed

  EXPECT_EQ(describeCall(), CVP_SUCCESS);
  EXPECT_EQ(CheckControl::callCount(kFunction), 1u);  // counted from the disarming
  Host::noteStepFailure(failureOf("Sink1"));
  EXPECT_EQ(context.record.failures.size(), 1u);
  CheckControl::resetHostCalls();
}

// disarm() hands back what the run counted and recorded, then disarms.
TEST(ArmedRun, HandsBackItsCountsAsItDisarms) {
  SharedPage shared{};
  RunContext context(shared);
  context.nodes.notingCalls = true;
  RunArming arming = failingEveryCall();
  arming.failCall->nth = 2;
  arming.recordCallsAndSites = true;
  ArmedRun armed(context, arming);
  EXPECT_EQ(describeCall(), CVP_SUCCESS);
  EXPECT_EQ(describeCall(), CVP_ERROR_INVALID_STATE);
  EXPECT_EQ(describeCall(), CVP_ERROR_INVALID_STATE);  // and every later one
  const RunCounts counts = armed.disarm();

  const std::size_t function = hostFunctionIndex(kFunction);
  ASSERT_EQ(counts.calls.size(), hostFunctions().size());
  EXPECT_EQ(counts.calls[function], 3u);
  EXPECT_EQ(counts.callOrder, std::vector<std::uint16_t>(3, static_cast<std::uint16_t>(function)));
  EXPECT_EQ(counts.callSites.size(), 3u);
  EXPECT_EQ(describeCall(), CVP_SUCCESS);
  EXPECT_EQ(CheckControl::callCount(kFunction), 1u);
  CheckControl::resetHostCalls();
}

// A call is counted in the stream its thread runs as well as in the run,
// and a failure in a stream is that stream's nth call, whatever the calls
// of other streams, on this thread or on another one, around it.
TEST(StreamCounts, TheNthCallInAStreamFailsWhateverTheOtherStreamsCalled) {
  CheckControl::resetHostCalls();
  CheckControl::failCall(kFunction, 2, CVP_ERROR_INVALID_STATE, std::nullopt, false, 2);
  EXPECT_EQ(describeCall(), CVP_SUCCESS);  // none
  CheckControl::setStream(2);
  EXPECT_EQ(describeCall(), CVP_SUCCESS);
  CheckControl::setStream(1);
  EXPECT_EQ(describeCall(), CVP_SUCCESS);  // the run's third, stream 1's first
  std::thread other([] {
    CheckControl::setStream(3);
    EXPECT_EQ(describeCall(), CVP_SUCCESS);
    EXPECT_EQ(CheckControl::stream(), 3u);
  });
  other.join();
  EXPECT_EQ(CheckControl::stream(), 1u);  // a thread's stream is its own
  CheckControl::setStream(2);
  EXPECT_EQ(describeCall(), CVP_ERROR_INVALID_STATE);  // stream 2's second
  EXPECT_EQ(describeCall(), CVP_SUCCESS);              // not persistent
  CheckControl::setStream(0);
  EXPECT_EQ(CheckControl::callCount(kFunction), 6u);
  EXPECT_EQ(CheckControl::callCount(kFunction, 1), 1u);
  EXPECT_EQ(CheckControl::callCount(kFunction, 2), 3u);
  EXPECT_EQ(CheckControl::callCount(kFunction, 3), 1u);
  EXPECT_EQ(CheckControl::callCount(kFunction, 4), 0u);
  CheckControl::resetHostCalls();  // and the counts of every stream start again
  EXPECT_EQ(CheckControl::callCount(kFunction, 2), 0u);
}

}  // namespace
}  // namespace Corvel::Check
