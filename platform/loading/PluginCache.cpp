#include "PluginCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "CorvelPluginInterface.h"
#include "Quote.hpp"
#include "ScopeExit.hpp"
#include "WriteAll.hpp"

namespace Corvel::Host {
namespace {

constexpr std::string_view kFormat = "corvel-plugin-scan";
constexpr std::string_view kFormatVersion = "1";
constexpr std::string_view kEnd = "end";
// A cache larger than this is not one this host wrote for a plugin folder.
constexpr std::size_t kMostBytes = std::size_t{16} << 20;

std::string interfaceVersion() {
  return versionText(
      {CVP_INTERFACE_VERSION_MAJOR, CVP_INTERFACE_VERSION_MINOR, CVP_INTERFACE_VERSION_PATCH});
}

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

void appendIdentity(std::string& text, const FileIdentity& identity) {
  appendField(text, std::to_string(identity.device));
  appendField(text, std::to_string(identity.inode));
  appendField(text, std::to_string(identity.size));
  appendField(text, std::to_string(identity.modified));
  appendField(text, std::to_string(identity.changed));
}

constexpr std::size_t kIdentityFields = 5;

std::optional<FileIdentity> parseIdentity(std::span<const std::string> fields) {
  using Limits = std::numeric_limits<std::int64_t>;
  constexpr std::uint64_t kMostUnsigned = std::numeric_limits<std::uint64_t>::max();
  const auto device = parseNumber<std::uint64_t>(fields[0], 0, kMostUnsigned);
  const auto inode = parseNumber<std::uint64_t>(fields[1], 0, kMostUnsigned);
  const auto size = parseNumber<std::int64_t>(fields[2], 0, Limits::max());
  const auto modified = parseNumber(fields[3], Limits::min(), Limits::max());
  const auto changed = parseNumber(fields[4], Limits::min(), Limits::max());
  if (!device || !inode || !size || !modified || !changed) return std::nullopt;
  return FileIdentity{*device, *inode, *size, *modified, *changed};
}

// The whole of the regular file at `path`; nothing when there is none that
// can be read, or it is too large. O_NONBLOCK: a FIFO put in its place
// does not block the program.
std::optional<std::string> readWhole(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  const Util::ScopeExit closeIt([fd] { close(fd); });
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > kMostBytes) {
    return std::nullopt;
  }
  // Read straight into the text, never through a buffer on the stack: the
  // main thread's stack may be as small as the 64 KiB the host runs with.
  constexpr std::size_t kPiece = 65536;
  std::string text;
  for (;;) {
    const std::size_t had = text.size();
    text.resize(had + kPiece);
    const ssize_t got = read(fd, text.data() + had, kPiece);
    text.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    if (text.size() > kMostBytes) return std::nullopt;
  }
}

// The first line: the format, the interface version and the program's
// file as it is now (none known without /proc).
std::string headerLine() {
  std::string line;
  appendField(line, kFormat);
  appendField(line, kFormatVersion);
  appendField(line, interfaceVersion());
  if (const auto program = fileIdentity("/proc/self/exe")) appendIdentity(line, *program);
  return line;
}

// Writes `text` to a new file beside `file` and renames it to `file`.
std::optional<std::string> replaceFile(const std::string& file, std::string_view text) {
  std::string temporary = file + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return "cannot create a file beside it: " + std::string(std::strerror(errno));
  Util::ScopeExit remove([&] { unlink(temporary.c_str()); });
  int error = writeAll(fd, text);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return "cannot write it: " + std::string(std::strerror(error));
  if (rename(temporary.c_str(), file.c_str()) != 0) {
    return "cannot replace it: " + std::string(std::strerror(errno));
  }
  remove.dismiss();
  return std::nullopt;
}

}  // namespace

std::optional<FileIdentity> fileIdentity(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino),
                      static_cast<std::int64_t>(status.st_size), nanoseconds(status.st_mtim),
                      nanoseconds(status.st_ctim)};
}

std::optional<std::string> pluginCacheFile(std::string_view program) {
  const std::string name = "/corvel/" + std::string(program) + "-plugins";
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && *cache == '/') return cache + name;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return home + ("/.cache" + name);
  return std::nullopt;
}

PluginCache::PluginCache(std::optional<std::string> file) : file_(std::move(file)) {
  if (!file_) return;
  std::error_code error;
  if (!std::filesystem::exists(*file_, error)) return;  // none yet
  // From here on, anything but a whole cache of this format is ignored,
  // and the file rewritten.
  changed_ = true;
  const std::optional<std::string> text = readWhole(*file_);
  if (!text) return;
  std::map<std::string, Entry, std::less<>> read;
  std::string_view rest = *text;
  const auto nextLine = [&]() -> std::optional<std::string_view> {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
  };
  const auto header = nextLine();
  if (!header || *header != headerLine()) return;
  std::size_t count = 0;
  for (;;) {
    const auto line = nextLine();
    if (!line) return;
    const auto fields = splitFields(*line);
    if (!fields || fields->empty()) return;
    if (fields->front() == kEnd) {
      if (fields->size() != 2 || parseNumber<std::size_t>((*fields)[1], 0, kMostBytes) != count ||
          !rest.empty()) {
        return;
      }
      break;
    }
    if (fields->size() < 1 + kIdentityFields) return;
    const std::span<const std::string> all(*fields);
    const auto identity = parseIdentity(all.subspan(1, kIdentityFields));
    auto result = parseScanFields(all.subspan(1 + kIdentityFields));
    if (!identity || !result || fields->front().empty()) return;
    read[fields->front()] = Entry{*identity, *std::move(result)};
    ++count;
  }
  entries_ = std::move(read);
  changed_ = false;
}

const ScanResult* PluginCache::find(const std::string& path, const FileIdentity& identity,
                                    std::chrono::milliseconds limit) const {
  const auto found = entries_.find(path);
  if (found == entries_.end() || found->second.identity != identity) return nullptr;
  const ScanResult& result = found->second.result;
  if (result.outcome == ScanResult::Outcome::Hung &&
      (limit <= std::chrono::milliseconds::zero() || limit > result.limit)) {
    return nullptr;  // it may load within the time now given
  }
  return &result;
}

void PluginCache::store(const std::string& path, const FileIdentity& identity, ScanResult result) {
  entries_[path] = Entry{identity, std::move(result)};
  changed_ = true;
}

std::optional<std::string> PluginCache::save() {
  if (!file_ || !changed_) return std::nullopt;
  std::string text = headerLine() + '\n';
  std::size_t count = 0;
  for (const auto& [path, entry] : entries_) {
    if (fileIdentity(path) != entry.identity) continue;  // stale: gone or changed
    appendField(text, path);
    appendIdentity(text, entry.identity);
    appendScanFields(text, entry.result);
    text += '\n';
    ++count;
  }
  appendField(text, kEnd);
  appendField(text, std::to_string(count));
  text += '\n';
  const std::filesystem::path folder = std::filesystem::path(*file_).parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return "cannot write the plugin cache " + quote(*file_) +
           ": cannot create its folder: " + error.message();
  }
  if (auto failure = replaceFile(*file_, text)) {
    return "cannot write the plugin cache " + quote(*file_) + ": " + *failure;
  }
  changed_ = false;
  return std::nullopt;
}

}  // namespace Corvel::Host
