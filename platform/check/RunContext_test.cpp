#include "RunContext.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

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

}  // namespace
}  // namespace Corvel::Check
