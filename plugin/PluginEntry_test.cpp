// The plugin's entry points and Printer registration, through the real
// Primekit.so loaded with dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "CheckControl.hpp"
#include "PluginLibrary.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

using CheckControl::callCount;
using CheckControl::failCall;
using Testing::primekitPath;

// Returns what the shell command writes to standard output, or an empty string when the pipe
// cannot be opened. The exit status is ignored, so a caller notices a failed command only by the
// text it misses.
std::string commandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  // Not a limit on line length: fgets delivers at most 511 characters at a time, and appending
  // joins the pieces of a longer line.
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

TEST(PluginLibraryFile, DefinesExactlyTheTwoEntryPoints) {
  // Compares whole sets, so an additional exported symbol fails as surely as a missing one.
  EXPECT_EQ(Testing::exportedSymbols(primekitPath(), false),
            (std::set<std::string>{"CorvelLoadPlugin", "_CorvelPluginInfo"}));
}

TEST(PluginLibraryFile, ImportsTheInterfaceLibrary) {
  const std::string dynamic = commandOutput("readelf -d '" + primekitPath() + "'");
  // Matches readelf's column spacing literally; the full output is printed on failure to show any
  // difference in layout.
  EXPECT_NE(dynamic.find("(NEEDED)             Shared library: [libCorvelPluginInterface.so.1]"),
            std::string::npos)
      << dynamic;
}

// The library is open but its entry point has not been called, so a test decides itself whether to
// call it, make it fail, or run the full load().
class PluginEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CheckControl::resetHostCalls();
    library = std::make_unique<Host::PluginLibrary>(registry, primekitPath());
  }
  void TearDown() override {
    library.reset();
    CheckControl::resetHostCalls();
    CVPclearLastErrorMessage();
  }

  CVPContext_& context() { return library->context(); }
  // Usable only after a successful callEntryPoint(), which is what sets the context's load
  // callback.
  CVPError callLoad() { return context().load(&context(), nullptr, nullptr); }

  Host::Registry registry;
  std::unique_ptr<Host::PluginLibrary> library;
};

TEST_F(PluginEntryTest, InfoIsTheSameOnEveryCallBeforeAndAfterLoading) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so this is the
  // fixture's copy and not a fresh one. The handle adds a reference, which the dlclose at the end
  // gives back.
  void* handle = dlopen(primekitPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto info = reinterpret_cast<CVPPluginInfoFunction>(dlsym(handle, CVP_PLUGIN_INFO_SYMBOL));
  ASSERT_NE(info, nullptr);
  auto expectInfo = [&] {
    const char* name = nullptr;
    // Filled with -1, which is none of the expected values, so an output that the function leaves
    // unwritten shows up.
    std::int32_t v[6] = {-1, -1, -1, -1, -1, -1};
    info(&name, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    EXPECT_STREQ(name, "Primekit");
    EXPECT_EQ((std::vector<std::int32_t>(v, v + 6)), (std::vector<std::int32_t>{1, 0, 0, 1, 0, 0}));
  };
  expectInfo();
  expectInfo();
  // Runs the entry point and the load callback, so the last check sees the plugin after
  // registration.
  library->load();
  expectInfo();
  dlclose(handle);
}

class EntryPointResult : public PluginEntryTest, public ::testing::WithParamInterface<CVPError> {};

TEST_P(EntryPointResult, IsExactlyWhatSetMethodsReturned) {
  const CVPError code = GetParam();
  // The success row injects nothing and takes the host's real result.
  if (code != CVP_SUCCESS) failCall("CVPcontextSetMethods", 1, code);
  EXPECT_EQ(library->callEntryPoint(), code);
  EXPECT_EQ(callCount("CVPcontextSetMethods"), 1u);
  EXPECT_TRUE(context().nodeTypes.empty());
  EXPECT_EQ(callCount("CVPaddSinkNodeType") + callCount("CVPaddNodeType"), 0u);
  // The load callback is in place only if the host accepted the methods; after a failure the
  // context has none to call.
  EXPECT_EQ(context().load != nullptr, code == CVP_SUCCESS);
}

// The cast values check that the code travels through as a plain number, negative or at the top of
// the range, and is not mapped to a named one.
INSTANTIATE_TEST_SUITE_P(Codes, EntryPointResult,
                         ::testing::Values(CVP_SUCCESS, CVP_ERROR_FAILED, static_cast<CVPError>(-5),
                                           static_cast<CVPError>(INT32_MAX)));

TEST_F(PluginEntryTest, RegistersPrinterWithItsInputAndNoOpSlots) {
  ASSERT_EQ(library->callEntryPoint(), CVP_SUCCESS);
  ASSERT_EQ(callLoad(), CVP_SUCCESS);
  const CVPNodeType_* printer = registry.find("Printer");
  ASSERT_NE(printer, nullptr);
  EXPECT_TRUE(printer->sink);
  ASSERT_EQ(printer->consumers.size(), 1u);
  EXPECT_EQ(printer->consumers[0]->valueType, "CppString");
  EXPECT_TRUE(printer->producers.empty());
  EXPECT_TRUE(printer->schema.settings.empty());
  // One shared no-op fills create, slots 3 and 4, destroy and the second
  // callback; it returns 0 whatever it is given.
  const CVPCallback noOp = context().unload;
  ASSERT_NE(noOp, nullptr);
  for (std::size_t slot : {Host::NodeCreate, Host::NodeSlot3, Host::NodeSlot4, Host::NodeDestroy}) {
    EXPECT_EQ(printer->callbacks[slot], noOp) << "slot " << slot;
  }
  // The run slot is the one node callback of Printer checked here to do real work.
  EXPECT_NE(printer->callbacks[Host::NodeRun], noOp);
  int junk = 0;
  EXPECT_EQ(noOp(nullptr, nullptr, nullptr), CVP_SUCCESS);
  // 0x1 points to no object, so a callback that read through its arguments would crash here.
  EXPECT_EQ(noOp(&junk, reinterpret_cast<void*>(0x1), &context()), CVP_SUCCESS);
}

struct LoadFailure {
  const char* function;
  CVPError code;
  bool printerRegistered;
};

class PluginLoadFailure : public PluginEntryTest,
                          public ::testing::WithParamInterface<LoadFailure> {};

// A failure in Printer's registration comes back as a return value, whereas one in FileStreamer's
// leaves as an exception.
TEST_P(PluginLoadFailure, ReturnsTheCodeAndRegistersNothingAfter) {
  const LoadFailure& c = GetParam();
  ASSERT_EQ(library->callEntryPoint(), CVP_SUCCESS);
  failCall(c.function, 1, c.code, "host says no");
  EXPECT_EQ(callLoad(), c.code);
  const CVPNodeType_* printer = registry.find("Printer");
  EXPECT_EQ(printer != nullptr, c.printerRegistered);
  if (printer != nullptr) {
    // Reached only in the CVPaddConsumer row: the type is already registered and stays so, without
    // its input.
    EXPECT_TRUE(printer->consumers.empty());
  }
  EXPECT_EQ(registry.find("FileStreamer"), nullptr);
  // Checked besides the registry lookup, because a call that was made and failed would also leave
  // no FileStreamer behind.
  EXPECT_EQ(callCount("CVPaddNodeType"), 0u);
}

// The rows follow the order of the two calls: failing the first leaves no Printer, failing the
// second leaves one without consumers.
INSTANTIATE_TEST_SUITE_P(
    Steps, PluginLoadFailure,
    ::testing::Values(LoadFailure{"CVPaddSinkNodeType", CVP_ERROR_DUPLICATE, false},
                      LoadFailure{"CVPaddConsumer", static_cast<CVPError>(-9), true}),
    [](const auto& test) { return std::string(test.param.function); });

}  // namespace
}  // namespace Corvel
