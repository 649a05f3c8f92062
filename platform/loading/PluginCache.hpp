// What the scanner found of each plugin file, kept from one run to the
// next in a file of the user's cache folder, so that a later run does not
// load an unchanged plugin in a child again (and does not wait again for
// one that hangs).
//
// A result is kept for a file as it was: its path, and the device, inode,
// size, modification and status-change times that stat(2) reports. Any
// change to the file (written, touched, replaced by another of equal size
// and time, its mode changed) makes its result stale. A Hung result is
// trusted only by a scan with no longer time limit.
//
// The file is read defensively: one that is corrupt, truncated, of another
// format, interface version or program file, too large, not a regular file
// or unreadable is ignored as a whole (and rewritten); a text in it reaches
// a message only through quote() or printable(). It is written whole to a
// temporary file in the same folder and renamed over the old one, so a
// reader never sees half of it; of two programs that write it at once, the
// later wins, and what the other found is scanned again on a later run.
//
// Threads: a PluginCache is used by one thread at a time.
#ifndef CORVEL_PLUGIN_CACHE_HPP
#define CORVEL_PLUGIN_CACHE_HPP

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ScanRecord.hpp"

namespace Corvel::Host {

// A file as it is now, for telling whether it changed.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // ns since the epoch
  std::int64_t changed = 0;   // ns since the epoch (status change)
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` (a symbolic link followed); nothing
// when it cannot be stat'ed.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// The cache file of `program`: "$XDG_CACHE_HOME/corvel/PROGRAM-plugins",
// or, when XDG_CACHE_HOME is unset, empty or relative,
// "$HOME/.cache/corvel/PROGRAM-plugins"; nothing when neither names an
// absolute folder. Each program has its own: a scan's result depends on the
// program that loads the plugin, and the file holds results for the
// program's file as it is (a program that changed scans again).
std::optional<std::string> pluginCacheFile(std::string_view program);

class PluginCache {
 public:
  // Reads the cache at `file`; none (no file given, or none there yet) is
  // an empty cache.
  explicit PluginCache(std::optional<std::string> file);

  // The result kept for the file at `path`, if it is for the file as
  // `identity` says it is now and, when it is a hang, for a limit no
  // shorter than `limit`. Valid until the next store().
  const ScanResult* find(const std::string& path, const FileIdentity& identity,
                         std::chrono::milliseconds limit) const;
  void store(const std::string& path, const FileIdentity& identity, ScanResult result);

  // Writes the cache when it changed (or could not be read), keeping the
  // results of other files that are as they were; creates the folders it
  // needs. Returns why it could not, for a warning.
  std::optional<std::string> save();

 private:
  struct Entry {
    FileIdentity identity;
    ScanResult result;
  };
  std::optional<std::string> file_;
  std::map<std::string, Entry, std::less<>> entries_;  // by path
  bool changed_ = false;
};

}  // namespace Corvel::Host

#endif  // CORVEL_PLUGIN_CACHE_HPP
