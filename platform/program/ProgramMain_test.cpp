/*
 * Runs readCommandLine on short made-up command lines and compares a one-line transcript of each
 * reading with the text expected. readOf builds an argv, diverts std::cout and records the
 * handler's calls. One test walks a table of such cases; the other makes several readings in a
 * row, since getopt keeps its state in the process.
 */
#include "ProgramMain.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvelPluginInterface.h"
#include "Pipeline.hpp"

namespace Corvel::Host {
namespace {

// The ids differ from the options' places in kOptions (7 at place 0, 3 at place 1), so a reader
// that passed on the place instead of the id would fail.
enum : int { kFlag = 7, kSize = 3 };
constexpr OptionSpec kOptions[] = {{"flag", false, kFlag}, {"size", true, kSize}};
constexpr ProgramInfo kProgram{"prog", "9.8.7", "the help\n"};

// What one reading of a command line did: each option as "id" or
// "id=value", then "| " and the words; or what it wrote and "(ended)"
// after --help or --version; or "error: " and the UsageError's text.
std::string readOf(std::initializer_list<const char*> arguments) {
  // getopt_long takes pointers it may reorder, so the strings live here. The vector is filled
  // before the first pointer is taken: growing it later could move them.
  std::vector<std::string> storage{"prog"};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::ostringstream written;
  std::streambuf* const previous = std::cout.rdbuf(written.rdbuf());
  std::string read;
  try {
    const auto words = readCommandLine(
        kProgram, static_cast<int>(storage.size()), argv.data(), kOptions,
        [&read](int id, const char* value) {
          if (value != nullptr && std::string(value) == "throw") throw UsageError("refused");
          read += std::to_string(id) + (value != nullptr ? "=" + std::string(value) : "") + " ";
        });
    if (!words) {
      // Replaces the ids recorded so far: "--flag --help" leaves no "7 " in front of the help.
      read = written.str() + "(ended)";
    } else {
      read += "|";
      for (const std::string& word : *words) read += " " + word;
    }
  } catch (const UsageError& error) {
    read = std::string("error: ") + error.what();
  }
  std::cout.rdbuf(previous);
  return read;
}

struct ReadCase {
  std::initializer_list<const char*> arguments;
  std::string expected;
};

TEST(CommandLineReader, ReadsOptionsAndWordsByGnuRules) {
  const std::string version = "prog 9.8.7, plugin interface " +
                              std::to_string(CVP_INTERFACE_VERSION_MAJOR) + "." +
                              std::to_string(CVP_INTERFACE_VERSION_MINOR) + "." +
                              std::to_string(CVP_INTERFACE_VERSION_PATCH) + "\n(ended)";
  // Order decides the mixed cases: the handler's throw comes before --help is reached, and --help
  // ends the reading before --nope could be an error.
  const ReadCase cases[] = {
      {{}, "|"},
      {{"a", "--flag", "b", "--size", "4", "c"}, "7 3=4 | a b c"},
      {{"--size=4K", "--size", "1"}, "3=4K 3=1 |"},
      {{"--si", "2", "--fl"}, "3=2 7 |"},  // a unique prefix
      {{"--", "--flag", "-h"}, "| --flag -h"},
      {{"--size"}, R"(error: "--size" needs a value (see --help))"},
      {{"--nope", "a"}, R"(error: unknown option "--nope" (see --help))"},
      {{"-x"}, R"(error: unknown option "-x" (see --help))"},
      {{"--size", "throw", "--help"}, "error: refused"},
      {{"--flag", "--help", "--nope"}, "the help\n(ended)"},
      {{"a", "-h"}, "the help\n(ended)"},
      {{"--version", "--size"}, version},
  };
  for (const ReadCase& c : cases) {
    std::string line;
    for (const char* argument : c.arguments) line += std::string(" ") + argument;
    EXPECT_EQ(readOf(c.arguments), c.expected) << "prog" << line;
  }
}

TEST(CommandLineReader, ReadsEachCommandLineFromItsStart) {
  // This leaves optind at 2, past "--flag". A next reading that went on from there would miss its
  // own "--size".
  ASSERT_EQ(readOf({"--flag", "a", "b"}), "7 | a b");
  EXPECT_EQ(readOf({"--size", "1", "c"}), "3=1 | c");
  EXPECT_EQ(readOf({"d"}), "| d");
}

}  // namespace
}  // namespace Corvel::Host
