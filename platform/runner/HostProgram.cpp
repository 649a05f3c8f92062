/*
 * Does the work around a run: writes messages, reads sizes, finds and loads plugins, and joins
 * command-line words into one text. pluginCandidates lists the given files first, then those of
 * CORVEL_PLUGIN_PATH, then the installed ones, and loadPlugins keeps that order, so the earlier of
 * two plugins with one name wins. A file found by searching is scanned before it is opened and
 * skipped with a warning if it fails; a given one that cannot be loaded ends the loading with an
 * error.
 */
#include "HostProgram.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "FaultHandler.hpp"
#include "MessageText.hpp"
#include "Quote.hpp"

namespace Corvel::Host {

// Splits the text before printable sees it, so that line breaks stay breaks and each line carries
// the program's name. An empty text still gives one line, and "a\n" gives two, the second with
// nothing after the prefix.
void report(std::string_view program, const std::string& text, const char* label) {
  std::size_t start = 0;
  do {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::cerr << program << ": " << label
              << printable(std::string_view(text).substr(start, end - start)) << "\n";
    start = end + 1;
  } while (start <= text.size());
}

void warn(std::string_view program, const std::string& text) {
  report(program, text, "warning: ");
}

std::string pluginOption(const char* path) {
  // An empty path would otherwise become "./" in pluginCandidates.
  if (*path == '\0') throw UsageError("--plugin needs a path, and an empty one names no file");
  return path;
}

// Reads digits and at most one suffix letter: "64K" is 64 shifted by 10, so 65536. from_chars
// takes no sign or leading blank for an unsigned number, so "-1" and " 1" stop at the first
// character and are refused.
std::uint64_t parseSize(const char* option, std::string_view text) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  const std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
  std::optional<unsigned> shift;
  if (suffix.empty()) {
    shift = 0;
  } else if (suffix == "K" || suffix == "k") {
    shift = 10;
  } else if (suffix == "M" || suffix == "m") {
    shift = 20;
  } else if (suffix == "G" || suffix == "g") {
    shift = 30;
  }
  // Checked before shifting, which would drop the high bits: with G the largest number is
  // 17179869183, and 17179869184G would come out as 0.
  const bool tooLarge = error == std::errc::result_out_of_range ||
                        (error == std::errc() && shift && number > (~0ULL >> *shift));
  // The form is judged first, so too many digits followed by a wrong suffix are reported as a bad
  // size. from_chars leaves `number` at 0 when it overflows, hence the test for zero only when the
  // size is not too large.
  if (end == text.data() || !shift || (error != std::errc() && !tooLarge) ||
      (!tooLarge && number == 0)) {
    throw UsageError(std::string(option) +
                     " takes a size of at least 1 byte, such as 4096, 64K or 1M, not " +
                     quote(text));
  }
  if (tooLarge) {
    throw UsageError(std::string(option) + " " + quote(text) +
                     " is too large: the largest size is 18446744073709551615 bytes (16 EiB less "
                     "one byte)");
  }
  return number << *shift;
}

namespace {

// The plugin files in `folder` (every regular file named *.so), by name; none
// if the folder does not exist.
std::vector<std::string> pluginsIn(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    // The extension is the last one: "x.so.1" does not count, nor does a file called just ".so".
    if (entry.path().extension() == ".so" && entry.is_regular_file(error)) {
      found.push_back(entry.path().string());
    }
  }
  // A directory is listed in no set order; sorting makes the load order, and so the winner among
  // plugins of one name, the same on each run.
  std::sort(found.begin(), found.end());
  return found;
}

// Whoever may write in a search folder may run code in the program: a
// folder that its group or everyone may write to is loaded from, with a
// warning.
void warnIfOthersMayWrite(std::string_view program, const std::string& folder) {
  struct stat status {};
  // A folder that is missing gets no warning, and pluginsIn finds nothing in it.
  if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  warn(program, "CORVEL_PLUGIN_PATH folder " + quote(folder) + " may be written by " +
                    ((status.st_mode & S_IWOTH) != 0 ? "everyone" : "its group") +
                    ": whoever writes a plugin there runs code in " + std::string(program));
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
  // For a program in /opt/x/bin, a relative install folder is taken from /opt/x. The ".." is
  // resolved in the text alone.
  return (self.parent_path() / ".." / CORVEL_PLUGIN_INSTALL_DIR).lexically_normal();
}

}  // namespace

std::vector<PluginCandidate> pluginCandidates(std::string_view program,
                                              const std::vector<std::string>& given,
                                              std::vector<std::string>& searched) {
  std::vector<PluginCandidate> candidates;
  candidates.reserve(given.size());
  for (const std::string& path : given) {
    // "x.so" becomes "./x.so", a file in the current directory; dlopen looks up a name without a
    // slash along the library search path.
    candidates.push_back(
        {path.find('/') == std::string::npos ? "./" + path : path, "--plugin", true});
  }
  if (const char* searchPath = std::getenv("CORVEL_PLUGIN_PATH")) {
    std::string_view folders = searchPath;
    while (!folders.empty()) {
      const std::size_t colon = std::min(folders.find(':'), folders.size());
      const std::string folder(folders.substr(0, colon));
      // The last entry has no colon after it, so the cut is held to what remains. "/a::b" gives
      // "/a", an empty entry that is passed over, and "b", which is ignored with a warning.
      folders.remove_prefix(std::min(colon + 1, folders.size()));
      if (folder.empty()) continue;
      if (folder.front() != '/') {
        warn(program, "CORVEL_PLUGIN_PATH entry " + quote(folder) +
                          " is not an absolute path: it is ignored");
        continue;
      }
      searched.push_back(quote(folder) + " (CORVEL_PLUGIN_PATH)");
      warnIfOthersMayWrite(program, folder);
      for (std::string& path : pluginsIn(folder)) {
        candidates.push_back({std::move(path), "CORVEL_PLUGIN_PATH", false});
      }
    }
  }
  const std::filesystem::path installed = installedPluginFolder();
  // Added whether or not the folder exists, so `searched` is never empty when noPluginHint lists
  // it.
  searched.push_back(quote(installed.string()) + " (the installed plugin folder)");
  for (std::string& path : pluginsIn(installed)) {
    candidates.push_back({std::move(path), "the installed plugin folder", false});
  }
  return candidates;
}

std::vector<LoadedPlugin> loadPlugins(std::string_view program, Registry& registry,
                                      const std::vector<PluginCandidate>& candidates,
                                      std::chrono::milliseconds scanLimit,
                                      std::vector<SkippedPlugin>* skipped) {
  std::vector<LoadedPlugin> loaded;
  for (const PluginCandidate& candidate : candidates) {
    if (!candidate.required) {
      if (auto failure = scanPlugin(candidate.path, scanLimit)) {
        warn(program, "plugin " + quote(candidate.path) + " " + *failure + "; it is skipped");
        if (skipped != nullptr) skipped->push_back({candidate.path, std::move(*failure)});
        continue;
      }
    }
    const std::string loading = "loading " + quote(candidate.path);
    // `activity` points at `loading`, so the string is declared first and outlives it.
    const Activity activity{.loading = &loading};
    const Doing doing(activity);
    try {
      auto library = openPluginLibrary(registry, candidate.path);
      // Names are compared after opening but before load(), so a second plugin of the same name is
      // dropped without being loaded.
      const auto earlier =
          std::find_if(loaded.begin(), loaded.end(), [&](const LoadedPlugin& plugin) {
            return plugin.library->info().name == library->info().name;
          });
      std::error_code error;
      // A file both given and found in a folder is passed over silently. If the comparison itself
      // fails, the two count as different files.
      if (earlier != loaded.end() &&
          std::filesystem::equivalent(earlier->library->path(), candidate.path, error)) {
        continue;  // one file, named twice
      }
      if (earlier != loaded.end()) {
        const std::string both = quote(earlier->library->path()) + " and " + quote(candidate.path) +
                                 " are both plugin " + quote(library->info().name);
        // Two given files of one name leave no way to choose. Otherwise the first wins, which
        // favours --plugin over the search folders.
        if (candidate.required && earlier->required) {
          throw UsageError(both + ": give one of them with --plugin");
        }
        warn(program, both + "; the first is loaded, the second is skipped");
        continue;
      }
      library->load();
      loaded.push_back({std::move(library), candidate.origin, candidate.required});
    } catch (const LoadError& error) {
      if (candidate.required) throw;
      warn(program, std::string(error.what()) + "; it is skipped");
    }
    // Reached after a skipped failure too. Clearing the list keeps these warnings from being
    // repeated for the next candidate.
    for (const std::string& warning : registry.warnings) warn(program, warning);
    registry.warnings.clear();
  }
  return loaded;
}

std::string noPluginHint(const std::vector<std::string>& searched) {
  return "no plugin was loaded: none was given with --plugin, and none was found in " +
         joined(searched, ", ");
}

// Puts back the quotes a shell has taken away: the words "read" and "path=my file" become read
// path="my file". A single word is returned untouched, as it may be a whole text with its own
// quotes and blanks.
std::string joinedWords(const std::vector<std::string>& words) {
  if (words.size() == 1) return words.front();
  std::vector<std::string> parts;
  parts.reserve(words.size());
  for (const std::string& word : words) {
    const std::size_t equals = word.find('=');
    const auto keyEnd = word.begin() + static_cast<std::ptrdiff_t>(std::min(equals, word.size()));
    // A setting has a key of letters, digits, "_" or "-" before its first "=". A word such as "=x"
    // or "a b=c" is passed on as it is.
    const bool setting =
        equals != 0 && equals != std::string::npos && std::all_of(word.begin(), keyEnd, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
        });
    if (!setting || word.find_first_of(" \t\n\v\f\r!\"", equals) == std::string::npos) {
      parts.push_back(word);
      continue;
    }
    // The value in quotes, which keep it one token.
    std::string quoted = word.substr(0, equals + 1) + '"';
    for (const char c : std::string_view(word).substr(equals + 1)) {
      // Escaped so that the value cannot end its own quotes early: k=a "b" becomes k="a \"b\"".
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    parts.push_back(quoted + '"');
  }
  return joined(parts, " ");
}

}  // namespace Corvel::Host
