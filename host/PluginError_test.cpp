/*
 * Checks how PluginError builds its text and when it consumes the host's pending message. Each
 * test first makes a real host call fail, which leaves the wanted message, or none, with the host,
 * and then constructs the error, which reads that state. The state outlives a single test, so the
 * fixture clears it before each one.
 */
#include "PluginError.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "CheckControl.hpp"

namespace Corvel {
namespace {

using CheckControl::callCount;
using CheckControl::failCall;
using CheckControl::resetHostCalls;

class PluginErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetHostCalls();
    // Cleared apart from the call control, because resetHostCalls() keeps a pending message;
    // failHostCall() relies on that.
    CVPclearLastErrorMessage();
  }
  void TearDown() override { resetHostCalls(); }

  // Makes a real host call fail with `code`, leaving `message` pending.
  static void failHostCall(CVPError code, std::optional<std::string> message) {
    failCall("CVPgetSchema", 1, code, std::move(message));
    CVPSchema schema = nullptr;
    ASSERT_EQ(CVPgetSchema(nullptr, &schema), code);
    // Zeroes the call counts, so that the test sees only the calls PluginError makes. The message
    // stays pending.
    resetHostCalls();
  }
};

struct ErrorCase {
  const char* name;
  CVPError code;
  // Without a value no message is pending; an empty string is a pending message without text.
  std::optional<std::string> pending;
  const char* expectedWhat;
  const char* expectedDetail;
};

class PluginErrorText : public PluginErrorTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(PluginErrorText, BuildsMessageFromCodeAndHostText) {
  const ErrorCase& c = GetParam();
  failHostCall(c.code, c.pending);
  const PluginError error(c.code);
  EXPECT_EQ(error.code(), c.code);
  EXPECT_STREQ(error.what(), c.expectedWhat);
  EXPECT_EQ(error.detail(), c.expectedDetail);
  // A pending message is consumed; without one the host's state is left alone.
  EXPECT_EQ(callCount("CVPclearLastErrorMessage"), c.pending ? 1u : 0u);
  const char* stillPending = nullptr;
  CVPgetLastErrorMessage(&stillPending);
  EXPECT_EQ(stillPending, nullptr);
}

// An empty pending message is still a non-null pointer, so EmptyPendingMessage ends right after
// the colon and space instead of falling back to the description of code 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginErrorText,
    ::testing::Values(
        ErrorCase{"PendingMessage", CVP_ERROR_NOT_FOUND, "no such thing",
                  "Corvel Plugin Error (3): no such thing", "no such thing"},
        ErrorCase{"NoMessageFallsBackToDescription", CVP_ERROR_INVALID_STATE, std::nullopt,
                  "Corvel Plugin Error (2): invalid state", "invalid state"},
        ErrorCase{"NegativeCodeKeepsSign", static_cast<CVPError>(-42), std::nullopt,
                  "Corvel Plugin Error (-42): unknown error", "unknown error"},
        ErrorCase{"MostNegativeCode", static_cast<CVPError>(INT32_MIN), "low",
                  "Corvel Plugin Error (-2147483648): low", "low"},
        ErrorCase{"EmptyPendingMessage", CVP_ERROR_FAILED, "", "Corvel Plugin Error (7): ", ""}),
    [](const auto& test) { return test.param.name; });

// Both errors carry code 4, and only the pending state differs: the first constructor clears
// "taken", so the second has to ask the host for its description.
TEST_F(PluginErrorTest, SecondErrorAfterConsumedMessageUsesDescription) {
  failHostCall(CVP_ERROR_DUPLICATE, "taken");
  const PluginError first(CVP_ERROR_DUPLICATE);
  const PluginError second(CVP_ERROR_DUPLICATE);
  EXPECT_EQ(first.detail(), "taken");
  EXPECT_EQ(second.detail(), "duplicate name");
  EXPECT_STREQ(second.what(), "Corvel Plugin Error (4): duplicate name");
}

}  // namespace
}  // namespace Corvel
