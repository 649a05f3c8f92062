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
// Results are kept per program: a scan's result depends on the program
// that loads the plugin (its file, where it is, the interface it
// implements), so the file holds a section for each of the last
// kCachePrograms programs that wrote it, the last one first, and two
// installs used in turn each scan a plugin once.
//
// Trust: whoever may write the cache decides which plugins the program
// loads and which it skips. A cache folder that its group or everyone may
// write to, or that belongs to another user than the effective one, is
// neither read nor written; a cache file that belongs to another user, or
// that its group or everyone may write to, is ignored and written anew.
// Either is told (untrusted()). A folder the cache creates is created with
// mode 0700, as are the missing folders above it.
//
// The file is read defensively: one that is corrupt, truncated, of another
// format, past any of the bounds below, not a regular file or unreadable is
// ignored as a whole (and rewritten); a text in it reaches a message only
// through quote() or printable(). A line is measured, and its fields
// counted, before it is split, so that a damaged cache costs little more
// than its bytes. It is written whole to a temporary file in the same
// folder and renamed over the old one, so a reader never sees half of it;
// of two programs that write it at once, the later wins, and what the other
// found is scanned again on a later run.
//
// Threads: a PluginCache is used by one thread at a time.
#ifndef CORVEL_PLUGIN_CACHE_HPP
#define CORVEL_PLUGIN_CACHE_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ScanRecord.hpp"

namespace Corvel::Host {

// The bounds of a cache, each far above what a real plugin or a real set
// of installs needs. A cache past any of them is damaged; the writer keeps
// within them, leaving out a result that does not fit (its plugin is then
// scanned on every run) and the sections of the programs that wrote last
// longest ago.
inline constexpr std::size_t kCacheMostBytes = std::size_t{16} << 20;  // the whole file
inline constexpr std::size_t kCacheMostLineBytes = std::size_t{4} << 20;
inline constexpr std::size_t kCacheMostPathBytes = 4096;       // a plugin's or program's path
inline constexpr std::size_t kCacheMostNameBytes = 1024;       // a plugin's or node type's name
inline constexpr std::size_t kCacheMostFailureBytes = 65536;   // a failure's text
inline constexpr std::size_t kCacheMostNodeTypes = 65536;      // of one plugin
inline constexpr std::size_t kCacheMostAllNodeTypes = 262144;  // in the whole file
inline constexpr std::size_t kCacheMostEntries = 4096;         // plugin files of one program
inline constexpr std::size_t kCachePrograms = 8;               // programs' sections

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

// The program that scans, which a section of the cache is for.
struct ProgramIdentity {
  std::string interfaceVersion;      // "1.0.0", the interface it implements
  std::string path;                  // its file; empty when unknown (no /proc)
  std::optional<FileIdentity> file;  // that file as it is; nothing when unknown
  bool operator==(const ProgramIdentity&) const = default;
};

// The running program.
ProgramIdentity thisProgram();

// The cache file of `program`: "$XDG_CACHE_HOME/corvel/PROGRAM-plugins",
// or, when XDG_CACHE_HOME is unset, empty or relative,
// "$HOME/.cache/corvel/PROGRAM-plugins"; nothing when neither names an
// absolute folder. Each program has its own: corvel-run and corvel-check
// scan under other time limits.
std::optional<std::string> pluginCacheFile(std::string_view program);

class PluginCache {
 public:
  // Reads the cache at `file` for `program`; none (no file given, or none
  // there yet) is an empty cache.
  explicit PluginCache(std::optional<std::string> file, ProgramIdentity program = thisProgram());
  ~PluginCache();
  PluginCache(const PluginCache&) = delete;
  PluginCache& operator=(const PluginCache&) = delete;

  // Why the cache, or its folder, was not trusted, for a warning; nothing
  // when it was.
  const std::optional<std::string>& untrusted() const { return untrusted_; }

  // The result kept for the file at `path`, if it is for the file as
  // `identity` says it is now and, when it is a hang, for a limit no
  // shorter than `limit`. Valid until the next store().
  const ScanResult* find(const std::string& path, const FileIdentity& identity,
                         std::chrono::milliseconds limit) const;
  // Keeps `result` for the file at `path` (an absolute path), unless it is
  // past the bounds of one entry.
  void store(const std::string& path, const FileIdentity& identity, ScanResult result);

  // Writes the cache when it changed (or could not be read), unless its
  // folder is not trusted: this program's results first, for the files
  // that are as they were, then the other programs' sections as they were
  // read, within the bounds; creates the folders it needs. Returns why it
  // could not, for a warning.
  std::optional<std::string> save();

  struct Entry {
    FileIdentity identity;
    ScanResult result;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;  // by path
  struct Section {
    ProgramIdentity program;
    Entries entries;
  };

 private:
  void read();

  std::optional<std::string> file_;
  ProgramIdentity program_;
  int folder_ = -1;  // the folder of file_, opened (O_PATH) and trusted; -1 if not yet
  bool folderTrusted_ = true;
  std::optional<std::string> untrusted_;
  Entries entries_;              // this program's
  std::vector<Section> others_;  // the other programs', as read, the last written first
  bool changed_ = false;
};

}  // namespace Corvel::Host

#endif  // CORVEL_PLUGIN_CACHE_HPP
