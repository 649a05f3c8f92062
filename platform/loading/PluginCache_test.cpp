// The plugin cache file: what it keeps comes back as it was, for the file
// as it was; what it cannot trust it ignores.
#include "PluginCache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TestHost.hpp"

namespace Corvel::Host {
namespace {

ScanResult loaded(std::string name, std::vector<std::string> nodeTypes) {
  ScanResult result;
  result.outcome = ScanResult::Outcome::Loaded;
  result.info = {std::move(name), {1, -2, 3}, {1, 0, 2147483647}};
  result.nodeTypes = std::move(nodeTypes);
  return result;
}

ScanResult unusable(ScanResult::Outcome outcome, std::string failure,
                    std::chrono::milliseconds limit = {}) {
  ScanResult result;
  result.outcome = outcome;
  result.failure = std::move(failure);
  result.limit = limit;
  return result;
}

void expectSame(const ScanResult& got, const ScanResult& expected) {
  EXPECT_EQ(got.outcome, expected.outcome);
  EXPECT_EQ(got.info.name, expected.info.name);
  EXPECT_EQ(got.info.first, expected.info.first);
  EXPECT_EQ(got.info.second, expected.info.second);
  EXPECT_EQ(got.nodeTypes, expected.nodeTypes);
  EXPECT_EQ(got.failure, expected.failure);
  EXPECT_EQ(got.limit, expected.limit);
}

// Every outcome, with texts that hold what the file's form escapes, comes
// back from the file as it was stored.
TEST(PluginCache, KeepsEveryResultAsItWas) {
  using namespace std::chrono_literals;
  const ScanResult cases[] = {
      loaded("Name\twith\\tab\nand line", {"A", "B\tC", "", "D\\n"}),
      loaded("", {}),
      unusable(ScanResult::Outcome::Refused, "cannot open plugin \"x\": \\ \t \n"),
      unusable(ScanResult::Outcome::Failed, "failed while it loaded: crashed"),
      unusable(ScanResult::Outcome::Hung, "did not finish loading within 1000 ms", 1000ms),
  };
  const Testing::Folder folder;
  const std::string file = folder / "cache/corvel/corvel-run-plugins";
  std::vector<std::string> plugins;
  {
    PluginCache cache(file);
    for (const ScanResult& result : cases) {
      plugins.push_back(folder / ("plugin\t" + std::to_string(plugins.size()) + ".so"));
      std::ofstream(plugins.back()) << plugins.size();
      cache.store(plugins.back(), *fileIdentity(plugins.back()), result);
    }
    EXPECT_EQ(cache.save(), std::nullopt);
  }
  const PluginCache read(file);
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    SCOPED_TRACE(plugins[i]);
    const ScanResult* found = read.find(plugins[i], *fileIdentity(plugins[i]), 1000ms);
    ASSERT_NE(found, nullptr);
    expectSame(*found, cases[i]);
  }
}

// A result is for the file as it was, and a hang for a time limit no
// longer than the one it had; one of a file that is gone is not written.
TEST(PluginCache, TrustsAResultOnlyForTheFileAndLimitItWasFor) {
  using namespace std::chrono_literals;
  const Testing::Folder folder;
  const std::string file = folder / "plugins";
  const std::string hanging = folder / "hanging.so";
  const std::string gone = folder / "gone.so";
  std::ofstream(hanging) << "h";
  std::ofstream(gone) << "g";
  FileIdentity identity = *fileIdentity(hanging);
  {
    PluginCache cache(file);
    cache.store(
        hanging, identity,
        unusable(ScanResult::Outcome::Hung, "did not finish loading within 2000 ms", 2000ms));
    cache.store(gone, *fileIdentity(gone), loaded("Gone", {}));
    std::filesystem::remove(gone);
    EXPECT_EQ(cache.save(), std::nullopt);
  }
  const PluginCache read(file);
  const struct {
    std::chrono::milliseconds limit;
    bool trusted;
  } limits[] = {{1000ms, true}, {2000ms, true}, {2001ms, false}, {0ms, false}};
  for (const auto& c : limits) {
    SCOPED_TRACE(c.limit.count());
    EXPECT_EQ(read.find(hanging, identity, c.limit) != nullptr, c.trusted);
  }
  FileIdentity other = identity;
  ++other.changed;
  EXPECT_EQ(read.find(hanging, other, 1000ms), nullptr);
  EXPECT_EQ(read.find(folder / "other.so", identity, 1000ms), nullptr);
  std::ofstream(gone) << "g";
  EXPECT_EQ(read.find(gone, *fileIdentity(gone), 1000ms), nullptr);
}

// Lines that are not fields are refused, each as a whole.
TEST(PluginCache, RefusesFieldsThatAreNotWhole) {
  const struct {
    const char* line;
    bool whole;
  } cases[] = {
      {"", true},        {"a\t", true},  {"a\\t\\n\\\\\t\t", true}, {"a", false}, {"a\tb", false},
      {"a\\x\t", false}, {"a\\", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitFields(c.line).has_value(), c.whole);
  }
  const auto fields = splitFields("a\\t\\n\\\\\t\t");
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields, (std::vector<std::string>{"a\t\n\\", ""}));
}

}  // namespace
}  // namespace Corvel::Host
