// What the host's programs (corvel-run, corvel-check) share: messages on
// standard error, sizes on the command line, and finding and loading
// plugins, so that both take a command line the same way.
#ifndef CORVEL_HOST_PROGRAM_HPP
#define CORVEL_HOST_PROGRAM_HPP

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

// A plugin found by search that is not used, and why.
struct SkippedPlugin {
  std::string path;
  std::string failure;
};

struct LoadOptions {
  // The node types the program needs (a pipeline's): a plugin found by
  // search is loaded only when it registers one of them, or when one of
  // them is not known at all, so that the message about it names every
  // node type there is. Nothing: every plugin is loaded (--list).
  std::optional<std::vector<std::string>> nodeTypes;
  // How long a plugin may take to load in the scanner.
  std::chrono::milliseconds scanLimit = kScanLimit;
};

struct Plugins {
  std::vector<LoadedPlugin> loaded;  // in the order found
  std::vector<SkippedPlugin> skipped;
  std::size_t usable = 0;  // the plugins loaded, and those found that would have been
};

// Loads the candidates in order. A plugin named with --plugin is loaded
// in process and must load (LoadError). One found by search is first
// loaded in a child process (PluginScanner.hpp) within the scan limit, or
// known from the plugin cache (PluginCache.hpp), which keeps what the
// scans found; then it is loaded in process when `options` ask for it.
// One that cannot be loaded, in the child or in process, is skipped with
// a warning. Of two plugins with one name, the first found is used and the
// second skipped with a warning naming both files; two such --plugin
// files are a UsageError. A cache that cannot be written is warned of.
Plugins loadPlugins(std::string_view program, Registry& registry,
                    const std::vector<PluginCandidate>& candidates, const LoadOptions& options);

// The node types that `pipeline` names.
std::vector<std::string> nodeTypesOf(const PipelineSpec& pipeline);

// The hint for a pipeline when no plugin could be used: where plugins
// were looked for (pluginCandidates' `searched`).
std::string noPluginHint(const std::vector<std::string>& searched);

// The pipeline's text from its words: one word as it is; several joined by
// spaces, each word of the form KEY=VALUE (KEY of letters, digits, '_' and
// '-') taken as one setting whose value is the rest of the word, spaces,
// '!' and quotes included, as the shell handed it over.
std::string joinedWords(const std::vector<std::string>& words);

}  // namespace Corvel::Host

#endif  // CORVEL_HOST_PROGRAM_HPP
