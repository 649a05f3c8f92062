// The shipped interface library exports the host interface, and nothing else:
// no host internals, no test control, no standard-library instantiations.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

std::set<std::string> exportedNames(const std::string& library) {
  std::set<std::string> names;
  FILE* pipe = popen(("nm -DC --defined-only '" + library + "'").c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // "ADDRESS TYPE NAME"
    const std::size_t name = text.find(' ', text.find(' ') + 1);
    if (name != std::string::npos) names.insert(text.substr(name + 1));
  }
  pclose(pipe);
  return names;
}

TEST(InterfaceLibraryFile, ExportsTheHostInterfaceAndNothingElse) {
  const std::set<std::string> names = exportedNames(CORVEL_INTERFACE_LIBRARY_PATH);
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
