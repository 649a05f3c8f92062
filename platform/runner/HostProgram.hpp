// What the host's programs (corvel-run, corvel-check) share: messages on
// standard error, sizes on the command line, and finding and loading
// plugins, so that both take a command line the same way.
#ifndef CORVEL_HOST_PROGRAM_HPP
#define CORVEL_HOST_PROGRAM_HPP

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Pipeline.hpp"
#include "PluginLibrary.hpp"
#include "PluginScanner.hpp"

namespace Corvel::Host {

// Every line of `text` on standard error, each after "PROGRAM: " and
// `label`, with nothing in it that a terminal would act on.
void report(std::string_view program, const std::string& text, const char* label = "");
void warn(std::string_view program, const std::string& text);

// The path of a --plugin option. Throws UsageError for an empty one.
std::string pluginOption(const char* path);

// A size in bytes: digits with an optional K, M or G (binary multiples), at
// least 1. Throws UsageError naming `option`.
std::uint64_t parseSize(const char* option, std::string_view text);

// Where a plugin was found, for --list.
struct PluginCandidate {
  std::string path;
  const char* origin;
  bool required;  // named with --plugin: it must load
};

// The plugins to load, in order: the --plugin files (a name without a slash
// is a file in the current directory, never one the dynamic loader
// searches for), then those in each folder of CORVEL_PLUGIN_PATH
// (colon-separated; empty entries name no folder, relative ones are
// ignored with a warning), then those in the installed plugin folder (beside
// the program's own folder). `searched` gets the folders, described.
std::vector<PluginCandidate> pluginCandidates(std::string_view program,
                                              const std::vector<std::string>& given,
                                              std::vector<std::string>& searched);

struct LoadedPlugin {
  std::unique_ptr<PluginLibrary> library;
  const char* origin;
  bool required = false;  // named with --plugin
};

// Loads the candidates in order. A plugin named with --plugin must load
// (LoadError); one found by search that cannot be loaded is skipped with a
// warning. Of two plugins with one name, the first found is loaded and the
// second skipped with a warning naming both files; two such --plugin files
// are a UsageError.
// A plugin found by search is first loaded in a child process
// (PluginScanner.hpp) within `scanLimit`: one that crashes, aborts or hangs
// there is skipped with a warning, and appended to `skipped` if given.
struct SkippedPlugin {
  std::string path;
  std::string failure;
};
std::vector<LoadedPlugin> loadPlugins(std::string_view program, Registry& registry,
                                      const std::vector<PluginCandidate>& candidates,
                                      std::chrono::milliseconds scanLimit = kScanLimit,
                                      std::vector<SkippedPlugin>* skipped = nullptr);

// The hint for a pipeline when no plugin was loaded: where plugins were
// looked for (pluginCandidates' `searched`).
std::string noPluginHint(const std::vector<std::string>& searched);

// The pipeline's text from its words: one word as it is; several joined by
// spaces, each word of the form KEY=VALUE (KEY of letters, digits, '_' and
// '-') taken as one setting whose value is the rest of the word, spaces,
// '!' and quotes included, as the shell handed it over.
std::string joinedWords(const std::vector<std::string>& words);

}  // namespace Corvel::Host

#endif  // CORVEL_HOST_PROGRAM_HPP
