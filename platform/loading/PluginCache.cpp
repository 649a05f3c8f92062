#include "PluginCache.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
constexpr std::string_view kFormatVersion = "2";
constexpr std::string_view kProgram = "program";
constexpr std::string_view kEnd = "end";
// The most fields of a line: an entry's path, identity, outcome, plugin name
// and versions, and its node types.
constexpr std::size_t kMostFields = 1 + 5 + 8 + kCacheMostNodeTypes;
// Room kept for the end line.
constexpr std::size_t kEndBytes = 64;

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

// Why a cache file or folder of this `status` is not to be trusted:
// someone other than the effective user may write to it.
std::optional<std::string> distrust(const struct stat& status) {
  if (status.st_uid != geteuid()) {
    return "it belongs to user " + std::to_string(status.st_uid) + ", not to user " +
           std::to_string(geteuid());
  }
  if ((status.st_mode & S_IWOTH) != 0) return std::string("everyone may write to it");
  if ((status.st_mode & S_IWGRP) != 0) return std::string("its group may write to it");
  return std::nullopt;
}

// Whether a result for the file at `path` fits in one entry of a cache.
bool withinBounds(std::string_view path, const ScanResult& result) {
  const auto fits = [](const std::string& name) { return name.size() <= kCacheMostNameBytes; };
  return !path.empty() && path.front() == '/' && path.size() <= kCacheMostPathBytes &&
         fits(result.info.name) && result.nodeTypes.size() <= kCacheMostNodeTypes &&
         std::all_of(result.nodeTypes.begin(), result.nodeTypes.end(), fits) &&
         result.failure.size() <= kCacheMostFailureBytes;
}

bool withinBounds(const ProgramIdentity& program) {
  return program.interfaceVersion.size() <= kCacheMostNameBytes &&
         program.path.size() <= kCacheMostPathBytes;
}

// The whole of the open regular file `fd`; nothing when it cannot be read,
// or it is too large.
std::optional<std::string> readWhole(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > kCacheMostBytes) {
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
    if (text.size() > kCacheMostBytes) return std::nullopt;
  }
}

// The first line: the format and its version.
std::string headerLine() {
  std::string line;
  appendField(line, kFormat);
  appendField(line, kFormatVersion);
  return line;
}

// The line that starts the section of `program`, its newline included.
std::string programLine(const ProgramIdentity& program) {
  std::string line;
  appendField(line, kProgram);
  appendField(line, program.interfaceVersion);
  appendField(line, program.path);
  if (program.file) appendIdentity(line, *program.file);
  line += '\n';
  return line;
}

std::optional<ProgramIdentity> parseProgram(std::span<const std::string> fields) {
  if (fields.size() != 2 && fields.size() != 2 + kIdentityFields) return std::nullopt;
  ProgramIdentity program{fields[0], fields[1], std::nullopt};
  if (fields.size() > 2) {
    program.file = parseIdentity(fields.subspan(2));
    if (!program.file) return std::nullopt;
  }
  if (!withinBounds(program)) return std::nullopt;
  return program;
}

// The line of one entry, its newline included.
std::string entryLine(const std::string& path, const PluginCache::Entry& entry) {
  std::string line;
  appendField(line, path);
  appendIdentity(line, entry.identity);
  appendScanFields(line, entry.result);
  line += '\n';
  return line;
}

// The sections of a cache's `text`, when it is a whole cache within the
// bounds.
std::optional<std::vector<PluginCache::Section>> parseCache(std::string_view text) {
  std::string_view rest = text;
  const auto nextLine = [&]() -> std::optional<std::string_view> {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
  };
  const auto header = nextLine();
  if (!header || *header != headerLine()) return std::nullopt;
  std::vector<PluginCache::Section> sections;
  std::size_t entries = 0;
  std::size_t nodeTypes = 0;
  for (;;) {
    const auto line = nextLine();
    // Measured before it is split: a split line costs tens of bytes a field.
    if (!line || line->size() > kCacheMostLineBytes ||
        static_cast<std::size_t>(std::count(line->begin(), line->end(), '\t')) > kMostFields) {
      return std::nullopt;
    }
    const auto fields = splitFields(*line);
    if (!fields || fields->empty()) return std::nullopt;
    const std::span<const std::string> all(*fields);
    const std::string& first = fields->front();
    if (first == kEnd) {
      if (fields->size() != 3 ||
          parseNumber<std::size_t>(all[1], 0, kCachePrograms) != sections.size() ||
          parseNumber<std::size_t>(all[2], 0, kCacheMostBytes) != entries || !rest.empty()) {
        return std::nullopt;
      }
      return sections;
    }
    if (first == kProgram) {
      auto program = parseProgram(all.subspan(1));
      if (!program || sections.size() == kCachePrograms ||
          std::any_of(sections.begin(), sections.end(),
                      [&](const auto& section) { return section.program == *program; })) {
        return std::nullopt;
      }
      sections.push_back({*std::move(program), {}});
      continue;
    }
    if (sections.empty() || fields->size() < 1 + kIdentityFields) return std::nullopt;
    const auto identity = parseIdentity(all.subspan(1, kIdentityFields));
    auto result = parseScanFields(all.subspan(1 + kIdentityFields));
    if (!identity || !result || !withinBounds(first, *result)) return std::nullopt;
    nodeTypes += result->nodeTypes.size();
    PluginCache::Entries& section = sections.back().entries;
    if (nodeTypes > kCacheMostAllNodeTypes || section.size() == kCacheMostEntries ||
        !section.try_emplace(first, PluginCache::Entry{*identity, *std::move(result)}).second) {
      return std::nullopt;
    }
    ++entries;
  }
}

// Creates `folder` and the folders above it that are missing, each with
// mode 0700; the error number of a failure.
int makeFolders(const std::filesystem::path& folder) {
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// A new file in `folder`, named `name` and a random suffix, which it sets
// in `temporary`; -1 with errno set when none can be made.
int createTemporary(int folder, const std::string& name, std::string& temporary) {
  constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<unsigned char, 8> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      // Unlikely; then unique enough for O_EXCL to sort out.
      const auto mix =
          static_cast<std::uint64_t>(getpid()) * 1'000'003U + static_cast<std::uint64_t>(attempt);
      std::memcpy(random.data(), &mix, random.size());
    }
    temporary = name + ".";
    for (const unsigned char byte : random) temporary += kLetters[byte % kLetters.size()];
    const int fd = openat(folder, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Writes `text` to a new file in `folder` and renames it to `name`.
std::optional<std::string> replaceFile(int folder, const std::string& name, std::string_view text) {
  std::string temporary;
  const int fd = createTemporary(folder, name, temporary);
  if (fd < 0) return "cannot create a file beside it: " + std::string(std::strerror(errno));
  Util::ScopeExit remove([&] { unlinkat(folder, temporary.c_str(), 0); });
  int error = writeAll(fd, text);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return "cannot write it: " + std::string(std::strerror(error));
  if (renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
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

ProgramIdentity thisProgram() {
  ProgramIdentity program{interfaceVersion(), {}, fileIdentity("/proc/self/exe")};
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) program.path = self.string();
  return program;
}

std::optional<std::string> pluginCacheFile(std::string_view program) {
  const std::string name = "/corvel/" + std::string(program) + "-plugins";
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && *cache == '/') return cache + name;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return home + ("/.cache" + name);
  return std::nullopt;
}

PluginCache::PluginCache(std::optional<std::string> file, ProgramIdentity program)
    : file_(std::move(file)), program_(std::move(program)) {
  if (file_) read();
}

PluginCache::~PluginCache() {
  if (folder_ >= 0) close(folder_);
}

void PluginCache::read() {
  const std::filesystem::path path(*file_);
  const std::string folder = path.parent_path().string();
  folder_ = open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) return;  // none yet, or none to be had: save() says why
  struct stat status {};
  std::optional<std::string> why =
      fstat(folder_, &status) != 0 ? std::string(std::strerror(errno)) : distrust(status);
  if (why) {
    untrusted_ = "the plugin cache folder " + quote(folder) + " is not trusted: " + *why +
                 "; the cache is neither read nor written, and plugins found by search are "
                 "loaded apart on every run";
    folderTrusted_ = false;
    return;
  }
  // O_NONBLOCK: a FIFO put in its place does not block the program.
  const int fd =
      openat(folder_, path.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return;  // none yet
  // From here on, anything but a whole cache of this format is ignored,
  // and the file rewritten.
  changed_ = true;
  if (fd < 0) return;
  const Util::ScopeExit closeIt([fd] { close(fd); });
  if (fstat(fd, &status) != 0) return;
  if (why = distrust(status); why) {
    untrusted_ = "the plugin cache " + quote(*file_) + " is not trusted: " + *why +
                 "; it is ignored and written anew";
    return;
  }
  const std::optional<std::string> text = readWhole(fd);
  if (!text) return;
  auto sections = parseCache(*text);
  if (!sections) return;
  for (Section& section : *sections) {
    if (section.program == program_) {
      entries_ = std::move(section.entries);
    } else {
      others_.push_back(std::move(section));
    }
  }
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
  if (!withinBounds(path, result)) return;
  entries_[path] = Entry{identity, std::move(result)};
  changed_ = true;
}

std::optional<std::string> PluginCache::save() {
  if (!file_ || !changed_ || !folderTrusted_) return std::nullopt;
  std::string text = headerLine() + '\n';
  std::size_t programs = 0;
  std::size_t entries = 0;
  std::size_t nodeTypes = 0;
  // Appends the section of `program`: of this program's own, every entry
  // of a file as it was that fits; of another's, all of it, or nothing and
  // false when it does not fit.
  const auto appendSection = [&](const ProgramIdentity& program, const Entries& kept, bool own) {
    std::string section = programLine(program);
    std::size_t count = 0;
    std::size_t types = 0;
    for (const auto& [path, entry] : kept) {
      if (own && fileIdentity(path) != entry.identity) continue;  // stale: gone or changed
      const std::string line = entryLine(path, entry);
      const std::size_t typesAfter = nodeTypes + types + entry.result.nodeTypes.size();
      if (line.size() - 1 > kCacheMostLineBytes || count == kCacheMostEntries ||
          typesAfter > kCacheMostAllNodeTypes ||
          text.size() + section.size() + line.size() + kEndBytes > kCacheMostBytes) {
        if (own) continue;
        return false;
      }
      section += line;
      ++count;
      types += entry.result.nodeTypes.size();
    }
    if (count == 0) return true;  // nothing to keep
    text += section;
    ++programs;
    entries += count;
    nodeTypes += types;
    return true;
  };
  if (withinBounds(program_)) appendSection(program_, entries_, true);
  for (const Section& other : others_) {
    if (programs == kCachePrograms || !appendSection(other.program, other.entries, false)) break;
  }
  appendField(text, kEnd);
  appendField(text, std::to_string(programs));
  appendField(text, std::to_string(entries));
  text += '\n';

  const std::filesystem::path path(*file_);
  const std::string failed = "cannot write the plugin cache " + quote(*file_) + ": ";
  if (folder_ < 0) {
    if (const int error = makeFolders(path.parent_path()); error != 0) {
      return failed + "cannot create its folder: " + std::strerror(error);
    }
    const std::string folder = path.parent_path().string();
    folder_ = open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return failed + "cannot open its folder: " + std::strerror(errno);
    struct stat status {};
    if (fstat(folder_, &status) != 0) {
      return failed + "cannot open its folder: " + std::strerror(errno);
    }
    if (const auto why = distrust(status)) {
      folderTrusted_ = false;
      return failed + "its folder is not trusted: " + *why;
    }
  }
  if (auto failure = replaceFile(folder_, path.filename().string(), text)) {
    return failed + *failure;
  }
  changed_ = false;
  return std::nullopt;
}

}  // namespace Corvel::Host
