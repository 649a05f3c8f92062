// The shipped interface library exports the host interface, and nothing else:
// no host internals, no test control, no standard-library instantiations.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "TestHost.hpp"

namespace {

TEST(InterfaceLibraryFile, ExportsTheHostInterfaceAndNothingElse) {
  const std::set<std::string> names =
      Corvel::Testing::exportedSymbols(CORVEL_INTERFACE_LIBRARY_PATH, true);
  std::size_t functions = 0;
  for (const std::string& name : names) {
    const bool cFunction = name.starts_with("CVP") && name.find(':') == std::string::npos;
    functions += cFunction ? 1 : 0;
    EXPECT_TRUE(cFunction || name.starts_with("Corvel::ByteBlock::") ||
                name.starts_with("Corvel::Plugin::"))
        << name;
  }
  EXPECT_EQ(functions, 23u);  // every C function of CorvelPluginInterface.h
  EXPECT_TRUE(names.contains("Corvel::Plugin::SchemaEntryInt::setMinimum(int)"));
}

}  // namespace
