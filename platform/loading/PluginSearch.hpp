// Finding plugins and loading them into a registry: the candidates from
// --plugin, CORVEL_PLUGIN_PATH and the installed plugin folder, each one
// found by search first loaded apart (PluginScanner.hpp) or known from the
// plugin cache (PluginCache.hpp), then in process when it is needed.
#ifndef CORVEL_PLUGIN_SEARCH_HPP
#define CORVEL_PLUGIN_SEARCH_HPP

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostObjects.hpp"
#include "PluginLibrary.hpp"
#include "PluginScanner.hpp"

namespace Corvel::Host {

// The program that searches and loads: its name names its plugin cache
// and appears in its warnings, which go to `warn` (a text of one or more
// lines) for the program to show.
struct LoadingProgram {
  std::string_view name;  // "corvel-run"
  std::function<void(const std::string& text)> warn;
};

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
std::vector<PluginCandidate> pluginCandidates(const LoadingProgram& program,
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
Plugins loadPlugins(const LoadingProgram& program, Registry& registry,
                    const std::vector<PluginCandidate>& candidates, const LoadOptions& options);

// The hint for a pipeline when no plugin could be used: where plugins
// were looked for (pluginCandidates' `searched`).
std::string noPluginHint(const std::vector<std::string>& searched);

}  // namespace Corvel::Host

#endif  // CORVEL_PLUGIN_SEARCH_HPP
