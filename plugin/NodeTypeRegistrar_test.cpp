// The "FileStreamer" registration through the real Primekit.so: what a
// failing host call leaves behind. What a successful one declares is what
// `corvel-run --list FileStreamer` shows (tests/corvel_run_test.cpp).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PluginError.hpp"
#include "PluginLibrary.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

using CheckControl::callCount;
using CheckControl::failCall;

// Each test starts with the library open and its entry point already run, so the context has its
// load callback but no node type has been registered by it yet.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    CheckControl::resetHostCalls();
    library = std::make_unique<Host::PluginLibrary>(registry, Testing::primekitPath());
    ASSERT_EQ(library->callEntryPoint(), CVP_SUCCESS);
    // Drops the entry point's own calls, so that counts and injected failures apply to the load
    // callback alone.
    CheckControl::resetHostCalls();
  }
  void TearDown() override {
    // The library goes before the registry it was given, which is also why `library` is declared
    // after `registry`.
    library.reset();
    CheckControl::resetHostCalls();
    CVPclearLastErrorMessage();
  }
  // Calls the callback directly instead of through library->load(), which would turn an exception
  // into a Host::LoadError; here the test sees what the plugin threw.
  CVPError load() {
    CVPContext_& context = library->context();
    return context.load(&context, nullptr, nullptr);
  }

  Host::Registry registry;
  std::unique_ptr<Host::PluginLibrary> library;
};

// One host call to fail, and what must be left in the registry afterwards. settingsDeclared is
// compared only when typeRegistered is true.
struct FailingStep {
  const char* function;
  const char* message;  // left pending by the failing call, or null
  const char* expectedWhat;
  bool typeRegistered;
  std::size_t settingsDeclared;
};

class RegistrationFailure : public Registration,
                            public ::testing::WithParamInterface<FailingStep> {};

TEST_P(RegistrationFailure, ThrowsAPluginErrorTheHostCanCatch) {
  const FailingStep& c = GetParam();
  const auto code = static_cast<CVPError>(-12);
  // With no message pending, the error text has to come from the code alone: the CVPgetSchema row
  // expects "unknown error" where the others expect their message.
  if (c.message != nullptr) {
    failCall(c.function, 1, code, std::string(c.message));
  } else {
    failCall(c.function, 1, code);
  }
  try {
    load();
    FAIL() << "no exception";
  } catch (const PluginError& error) {  // thrown in the plugin, caught by its type here
    EXPECT_EQ(error.code(), code);
    EXPECT_STREQ(error.what(), c.expectedWhat);
    // Reads the text through the standard base as well, as a host that catches only std::exception
    // would.
    const std::exception& base = error;
    EXPECT_STREQ(base.what(), c.expectedWhat);
  }
  const CVPNodeType_* type = registry.find("FileStreamer");
  EXPECT_EQ(type != nullptr, c.typeRegistered);
  if (type != nullptr) {
    EXPECT_EQ(type->schema.settings.size(), c.settingsDeclared);
    // Empty in every row that gets here: the producer is added last, so it was either not reached
    // or is the call that failed.
    EXPECT_TRUE(type->producers.empty());
  }
  // Printer is registered before FileStreamer, and a later failure does not undo it.
  EXPECT_NE(registry.find("Printer"), nullptr);
  const char* pending = nullptr;
  CVPgetLastErrorMessage(&pending);
  EXPECT_EQ(pending, nullptr);  // consumed by the error
}

// The rows follow the order of registration. A failing CVPaddNodeType leaves no type, a failing
// CVPgetSchema leaves a type with 0 settings, and a failing CVPaddProducer comes after "filename"
// and "blocksize", hence 2.
INSTANTIATE_TEST_SUITE_P(
    Steps, RegistrationFailure,
    ::testing::Values(FailingStep{"CVPaddNodeType", "name taken",
                                  "Corvel Plugin Error (-12): name taken", false, 0},
                      FailingStep{"CVPgetSchema", nullptr,
                                  "Corvel Plugin Error (-12): unknown error", true, 0},
                      FailingStep{"CVPaddProducer", "no more outputs",
                                  "Corvel Plugin Error (-12): no more outputs", true, 2}),
    [](const auto& test) { return std::string(test.param.function); });

TEST_F(Registration, AFailingAddNodeTypeMakesOnlyTheCallsThatBuildTheError) {
  failCall("CVPaddNodeType", 1, CVP_ERROR_FAILED);
  EXPECT_THROW(load(), PluginError);
  // Walks every host function name, so an unexpected extra call fails the test too. The five
  // expected calls are Printer's two, the failing one, and the two that fetch the message and the
  // code's description.
  for (const std::string_view function : CheckControl::hostFunctionNames()) {
    const std::uint64_t expected =
        function == "CVPaddSinkNodeType" || function == "CVPaddConsumer" ||
                function == "CVPaddNodeType" || function == "CVPgetLastErrorMessage" ||
                function == "CVPgetErrorCodeDescription"
            ? 1
            : 0;
    EXPECT_EQ(callCount(function), expected) << function;
  }
}

TEST_F(Registration, AnExceptionFromASchemaMethodPassesThroughUnchanged) {
  // addInt declares "blocksize", the second setting, so "filename" is already in the schema when
  // it throws.
  failCall("Schema::addInt", 1, CVP_ERROR_FAILED, std::string("schema is frozen"));
  try {
    load();
    FAIL() << "no exception";
  } catch (const PluginError&) {
    // This handler stands first so that a wrapped exception is reported as such, whatever the
    // handler below would also match.
    FAIL() << "wrapped in a PluginError";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "schema is frozen");
  }
  const CVPNodeType_* type = registry.find("FileStreamer");
  ASSERT_NE(type, nullptr);
  ASSERT_EQ(type->schema.settings.size(), 1u);
  EXPECT_EQ(type->schema.settings[0].name, "filename");
  EXPECT_EQ(callCount("CVPaddProducer"), 0u);
}

TEST_F(Registration, TheHostReportsAFailedLoadWithTheErrorText) {
  failCall("CVPaddProducer", 1, CVP_ERROR_FAILED, std::string("busy"));
  try {
    library->load();  // CorvelLoadPlugin again, then the load callback
    FAIL() << "no exception";
  } catch (const Host::LoadError& error) {
    // CVP_ERROR_FAILED appears as 7 in the text. Searching for the part instead of comparing the
    // whole leaves the host free to put other words around it.
    EXPECT_NE(std::string(error.what()).find("loading threw: Corvel Plugin Error (7): busy"),
              std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace Corvel
