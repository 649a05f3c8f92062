#include "PluginSearch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "FaultHandler.hpp"
#include "MessageText.hpp"
#include "Pipeline.hpp"
#include "PluginCache.hpp"
#include "Quote.hpp"

namespace Corvel::Host {

namespace {

// The plugin files in `folder` (every regular file named *.so), by name; none
// if the folder does not exist.
std::vector<std::string> pluginsIn(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".so" && entry.is_regular_file(error)) {
      found.push_back(entry.path().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Whoever may write in a search folder may run code in the program: a
// folder that its group or everyone may write to is loaded from, with a
// warning.
void warnIfOthersMayWrite(const LoadingProgram& program, const std::string& folder) {
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  program.warn("CORVEL_PLUGIN_PATH folder " + quote(folder) + " may be written by " +
               ((status.st_mode & S_IWOTH) != 0 ? "everyone" : "its group") +
               ": whoever writes a plugin there runs code in " + std::string(program.name));
}

// Whoever may write a plugin file may run code in the program: a plugin
// file found by search that everyone may write to is loaded, with a
// warning. (One that its group may write to is not warned of: a build's
// files are, under the umask of a user's private group.)
void warnIfEveryoneMayWrite(const LoadingProgram& program, const std::string& file) {
  struct stat status {};
  if (stat(file.c_str(), &status) != 0 || (status.st_mode & S_IWOTH) == 0) return;
  program.warn("plugin file " + quote(file) +
               " may be written by everyone: whoever writes it runs code in " +
               std::string(program.name));
}

// The installed plugin folder: beside corvel-run's own folder, or, when
// corvel-run cannot find itself (no /proc), the one of the prefix it was
// built for. Never one relative to the current directory.
std::filesystem::path installedPluginFolder() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !self.is_absolute()) {
    return std::filesystem::path(CORVEL_INSTALL_PREFIX) / CORVEL_PLUGIN_INSTALL_DIR;
  }
  return (self.parent_path() / ".." / CORVEL_PLUGIN_INSTALL_DIR).lexically_normal();
}

}  // namespace

std::vector<PluginCandidate> pluginCandidates(const LoadingProgram& program,
                                              const std::vector<std::string>& given,
                                              std::vector<std::string>& searched) {
  std::vector<PluginCandidate> candidates;
  candidates.reserve(given.size());
  for (const std::string& path : given) {
    candidates.push_back(
        {path.find('/') == std::string::npos ? "./" + path : path, "--plugin", true});
  }
  if (const char* searchPath = std::getenv("CORVEL_PLUGIN_PATH")) {
    std::string_view folders = searchPath;
    while (!folders.empty()) {
      const std::size_t colon = std::min(folders.find(':'), folders.size());
      const std::string folder(folders.substr(0, colon));
      folders.remove_prefix(std::min(colon + 1, folders.size()));
      if (folder.empty()) continue;
      if (folder.front() != '/') {
        program.warn("CORVEL_PLUGIN_PATH entry " + quote(folder) +
                     " is not an absolute path: it is ignored");
        continue;
      }
      searched.push_back(quote(folder) + " (CORVEL_PLUGIN_PATH)");
      warnIfOthersMayWrite(program, folder);
      for (std::string& path : pluginsIn(folder)) {
        warnIfEveryoneMayWrite(program, path);
        candidates.push_back({std::move(path), "CORVEL_PLUGIN_PATH", false});
      }
    }
  }
  const std::filesystem::path installed = installedPluginFolder();
  searched.push_back(quote(installed.string()) + " (the installed plugin folder)");
  for (std::string& path : pluginsIn(installed)) {
    warnIfEveryoneMayWrite(program, path);
    candidates.push_back({std::move(path), "the installed plugin folder", false});
  }
  return candidates;
}

namespace {

// Skips the second of two plugins named `name`, with a warning naming both
// files.
void skipNamesake(const LoadingProgram& program, const std::string& name, const std::string& first,
                  const std::string& second, Plugins& plugins) {
  program.warn(quote(first) + " and " + quote(second) + " are both plugin " + quote(name) +
               "; the first is loaded, the second is skipped");
  plugins.skipped.push_back(
      {second, "another file of plugin " + quote(name) + " comes first: " + quote(first)});
}

// Loads `candidate` in process, after those in `plugins.loaded`, and puts
// back the signal state the host relies on: skipped
// when it is the file of an earlier one, or named in a warning and
// skipped when it is an earlier one's namesake (a UsageError for two
// --plugin files). One named with --plugin must load (LoadError); one found
// by search that does not is skipped with a warning.
void loadInProcess(const LoadingProgram& program, Registry& registry,
                   const PluginCandidate& candidate, Plugins& plugins) {
  // A plugin that blocks signals, takes the host's handlers or disables
  // the alternate stack in its constructors or its load callback would
  // leave Ctrl-C without effect and a crash or an overflow unreported.
  const SignalStateKept signals;
  const std::string loading = "loading " + quote(candidate.path);
  const Activity activity{.loading = &loading};
  const Doing doing(activity);
  std::vector<LoadedPlugin>& loaded = plugins.loaded;
  try {
    auto library = openPluginLibrary(registry, candidate.path);
    const auto earlier =
        std::find_if(loaded.begin(), loaded.end(), [&](const LoadedPlugin& plugin) {
          return plugin.library->info().name == library->info().name;
        });
    std::error_code error;
    if (earlier != loaded.end() &&
        std::filesystem::equivalent(earlier->library->path(), candidate.path, error)) {
      return;  // one file, named twice
    }
    if (earlier != loaded.end()) {
      const std::string both = quote(earlier->library->path()) + " and " + quote(candidate.path) +
                               " are both plugin " + quote(library->info().name);
      if (candidate.required && earlier->required) {
        throw UsageError(both + ": give one of them with --plugin");
      }
      skipNamesake(program, library->info().name, earlier->library->path(), candidate.path,
                   plugins);
      return;
    }
    library->load();
    loaded.push_back({std::move(library), candidate.origin, candidate.required});
  } catch (const LoadError& error) {
    if (candidate.required) throw;
    program.warn(std::string(error.what()) + "; it is skipped");
    plugins.skipped.push_back({candidate.path, printable(error.what())});
  }
  for (const std::string& warning : registry.warnings) program.warn(warning);
  registry.warnings.clear();
}

// A plugin found by search that the scan (or the cache) found usable; or,
// with no result, one that could not be scanned, which is loaded as
// without a scanner.
struct FoundPlugin {
  const PluginCandidate* candidate;
  std::optional<FileIdentity> identity;
  std::optional<ScanResult> scan;
};

// What the scanner finds of `candidate`, from `cache` when it holds that.
std::optional<ScanResult> scanned(PluginCache& cache, const PluginCandidate& candidate,
                                  const std::optional<FileIdentity>& identity,
                                  std::chrono::milliseconds limit) {
  if (identity) {
    if (const ScanResult* known = cache.find(candidate.path, *identity, limit)) return *known;
  }
  std::optional<ScanResult> result = scanPlugin(candidate.path, limit);
  if (result && identity) cache.store(candidate.path, *identity, *result);
  return result;
}

bool sameFile(const std::optional<FileIdentity>& one, const std::optional<FileIdentity>& other) {
  return one && other && one->device == other->device && one->inode == other->inode;
}

// The file of the plugin named `name` that was loaded or found before, if
// any.
std::optional<std::string> namesakeOf(const std::string& name,
                                      const std::vector<LoadedPlugin>& loaded,
                                      const std::vector<FoundPlugin>& found) {
  for (const LoadedPlugin& plugin : loaded) {
    if (plugin.library->info().name == name) return plugin.library->path();
  }
  for (const FoundPlugin& plugin : found) {
    if (plugin.scan && plugin.scan->info.name == name) return plugin.candidate->path;
  }
  return std::nullopt;
}

}  // namespace

Plugins loadPlugins(const LoadingProgram& program, Registry& registry,
                    const std::vector<PluginCandidate>& candidates, const LoadOptions& options) {
  Plugins plugins;
  PluginCache cache(pluginCacheFile(program.name));
  if (cache.untrusted() &&
      std::any_of(candidates.begin(), candidates.end(),
                  [](const PluginCandidate& candidate) { return !candidate.required; })) {
    program.warn(*cache.untrusted());
  }
  std::vector<FoundPlugin> found;
  std::vector<std::optional<FileIdentity>> given;  // of the --plugin files loaded
  for (const PluginCandidate& candidate : candidates) {
    if (candidate.required) {  // these come first
      const std::size_t before = plugins.loaded.size();
      loadInProcess(program, registry, candidate, plugins);
      if (plugins.loaded.size() > before) given.push_back(fileIdentity(candidate.path));
      continue;
    }
    const std::optional<FileIdentity> identity = fileIdentity(candidate.path);
    const auto isThisFile = [&](const std::optional<FileIdentity>& other) {
      return sameFile(identity, other);
    };
    if (std::any_of(given.begin(), given.end(), isThisFile) ||
        std::any_of(found.begin(), found.end(),
                    [&](const FoundPlugin& plugin) { return isThisFile(plugin.identity); })) {
      continue;  // one file, found twice
    }
    std::optional<ScanResult> result = scanned(cache, candidate, identity, options.scanLimit);
    if (result && result->outcome != ScanResult::Outcome::Loaded) {
      const bool refused = result->outcome == ScanResult::Outcome::Refused;
      // The loader's message names the plugin itself.
      program.warn(
          (refused ? result->failure : "plugin " + quote(candidate.path) + " " + result->failure) +
          "; it is skipped");
      plugins.skipped.push_back({candidate.path, printable(result->failure)});
      continue;
    }
    if (result) {
      if (const auto first = namesakeOf(result->info.name, plugins.loaded, found)) {
        skipNamesake(program, result->info.name, *first, candidate.path, plugins);
        continue;
      }
    }
    found.push_back({&candidate, identity, std::move(result)});
  }
  if (auto failure = cache.save()) {
    program.warn(*failure + "; plugins found by search are loaded apart again on the next run");
  }

  // Which of those found are loaded: all, unless the program needs only
  // node types that are known, and then those that register one of them.
  const auto registers = [&](const FoundPlugin& plugin, const std::string& type) {
    return !plugin.scan || std::find(plugin.scan->nodeTypes.begin(), plugin.scan->nodeTypes.end(),
                                     type) != plugin.scan->nodeTypes.end();
  };
  const auto isKnown = [&](const std::string& type) {
    return registry.find(type) != nullptr ||
           std::any_of(found.begin(), found.end(),
                       [&](const FoundPlugin& plugin) { return registers(plugin, type); });
  };
  const bool all = !options.nodeTypes ||
                   !std::all_of(options.nodeTypes->begin(), options.nodeTypes->end(), isKnown);
  plugins.usable = plugins.loaded.size() + found.size();
  for (const FoundPlugin& plugin : found) {
    const bool needed =
        all || std::any_of(options.nodeTypes->begin(), options.nodeTypes->end(),
                           [&](const std::string& type) { return registers(plugin, type); });
    if (needed) loadInProcess(program, registry, *plugin.candidate, plugins);
  }
  return plugins;
}

std::string noPluginHint(const std::vector<std::string>& searched) {
  return "no plugin was loaded: none was given with --plugin, and none was found in " +
         joined(searched, ", ");
}

}  // namespace Corvel::Host
