#include "GlobalData.hpp"

#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "SanitizerDetection.hpp"

namespace Corvel::Check {
namespace {

struct FileId {
  dev_t device;
  ino_t inode;
  std::string name;
};

// A byte range of the file's layout, [begin, end).
struct Span {
  std::uint64_t begin;
  std::uint64_t end;
  bool bss;
};

struct Found {
  const std::vector<FileId>* files;
  std::vector<std::pair<std::string, std::vector<Span>>> objects;
  std::vector<ElfW(Addr)> bases;
};

// The writable global data of one object: its writable loaded segments,
// less what is made read-only after relocation; split where the file's
// bytes end (.data) and the zeroed ones begin (.bss). The procedure
// linkage table's slots stay in: plugins are loaded with every symbol bound
// at once (RTLD_NOW), so the loader writes them during the load alone.
std::vector<Span> writableData(const dl_phdr_info& info) {
  std::uint64_t relroBegin = 0;
  std::uint64_t relroEnd = 0;
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info.dlpi_phdr[i];
    if (header.p_type == PT_GNU_RELRO) {
      relroBegin = header.p_vaddr;
      relroEnd = header.p_vaddr + header.p_memsz;
    }
  }
  std::vector<Span> spans;
  const auto add = [&](std::uint64_t begin, std::uint64_t end, bool bss) {
    if (begin < relroEnd && end > relroBegin) {  // the read-only part cut out
      if (begin < relroBegin) spans.push_back({begin, relroBegin, bss});
      begin = std::max(begin, relroEnd);
    }
    if (begin < end) spans.push_back({begin, end, bss});
  };
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info.dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) == 0) continue;
    const std::uint64_t fileEnd = header.p_vaddr + header.p_filesz;
    add(header.p_vaddr, fileEnd, false);
    add(fileEnd, header.p_vaddr + header.p_memsz, true);
  }
  return spans;
}

int onObject(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto& found = *static_cast<Found*>(data);
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  struct stat status {};
  if (stat(info->dlpi_name, &status) != 0) return 0;
  for (const FileId& file : *found.files) {
    if (file.device != status.st_dev || file.inode != status.st_ino) continue;
    if (std::find(found.bases.begin(), found.bases.end(), info->dlpi_addr) != found.bases.end()) {
      return 0;  // the same object under another name
    }
    found.bases.push_back(info->dlpi_addr);
    std::vector<Span> spans = writableData(*info);
    for (Span& span : spans) {  // to addresses
      span.begin += info->dlpi_addr;
      span.end += info->dlpi_addr;
    }
    found.objects.emplace_back(file.name, std::move(spans));
    return 0;
  }
  return 0;
}

// The plugin's data is read as its own code reads it. An AddressSanitizer
// build puts poisoned redzones between a plugin's globals, inside the
// ranges watched: there each read is uninstrumented, byte by byte (volatile,
// so that no call to an intercepted memcpy or memcmp is made of it).
#ifdef CORVEL_ASAN
__attribute__((no_sanitize("address"))) unsigned char liveByte(const unsigned char* live,
                                                               std::size_t at) {
  return static_cast<const volatile unsigned char*>(live)[at];
}

__attribute__((no_sanitize("address"))) void copyLive(unsigned char* to, const unsigned char* live,
                                                      std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) to[i] = liveByte(live, i);
}

// The first byte at which `live` and `copy` differ; `size` if none does.
__attribute__((no_sanitize("address"))) std::size_t firstDifference(const unsigned char* live,
                                                                    const unsigned char* copy,
                                                                    std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (liveByte(live, i) != copy[i]) return i;
  }
  return size;
}
#else
unsigned char liveByte(const unsigned char* live, std::size_t at) {
  return live[at];
}

void copyLive(unsigned char* to, const unsigned char* live, std::size_t size) {
  std::memcpy(to, live, size);
}

// The first byte at which `live` and `copy` differ; `size` if none does.
std::size_t firstDifference(const unsigned char* live, const unsigned char* copy,
                            std::size_t size) {
  if (std::memcmp(live, copy, size) == 0) return size;
  return static_cast<std::size_t>(std::mismatch(live, live + size, copy).first - live);
}
#endif

}  // namespace

void GlobalDataWatch::watch(const std::vector<std::string>& plugins) {
  stop();
  std::vector<FileId> files;
  for (const std::string& path : plugins) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) continue;
    files.push_back({status.st_dev, status.st_ino, path.substr(path.rfind('/') + 1)});
  }
  if (files.empty()) return;
  Found found{&files, {}, {}};
  dl_iterate_phdr(&onObject, &found);
  for (std::size_t object = 0; object < found.objects.size(); ++object) {
    libraries_.push_back(found.objects[object].first);
    const ElfW(Addr) base = found.bases[object];
    for (const Span& span : found.objects[object].second) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the loader tells addresses as numbers
      ranges_.push_back({reinterpret_cast<const unsigned char*>(span.begin),
                         static_cast<std::size_t>(span.end - span.begin), copy_.size(),
                         span.begin - base, static_cast<std::uint32_t>(object), span.bss});
      copy_.resize(copy_.size() + ranges_.back().size);
      copyLive(copy_.data() + ranges_.back().copyAt, ranges_.back().live, ranges_.back().size);
    }
  }
}

void GlobalDataWatch::takeAllowed(const Range& range) {
  auto at = std::lower_bound(allowed_.begin(), allowed_.end(), range.copyAt);
  for (; at != allowed_.end() && *at < range.copyAt + range.size; ++at) {
    copy_[*at] = liveByte(range.live, *at - range.copyAt);
  }
}

void GlobalDataWatch::look(std::string_view node, std::vector<GlobalWrite>& writes) {
  for (const Range& range : ranges_) {
    unsigned char* copy = copy_.data() + range.copyAt;
    std::size_t differs = firstDifference(range.live, copy, range.size);
    if (differs == range.size) continue;
    if (!allowed_.empty()) {
      takeAllowed(range);
      differs = firstDifference(range.live, copy, range.size);
      if (differs == range.size) continue;
    }
    const std::uint64_t offset = range.offset + differs;
    copyLive(copy, range.live, range.size);
    const std::string& library = libraries_[range.library];
    const auto seen = std::find_if(writes.begin(), writes.end(), [&](const GlobalWrite& w) {
      return w.node == node && w.library == library;
    });
    if (seen != writes.end()) {
      ++seen->times;
    } else {
      writes.push_back({std::string(node), library, range.bss ? ".bss" : ".data", offset, 1});
    }
  }
}

void GlobalDataWatch::changedBytes(std::vector<GlobalWrite>& bytes, std::size_t most) const {
  for (const Range& range : ranges_) {
    const unsigned char* copy = copy_.data() + range.copyAt;
    for (std::size_t i = 0; i < range.size && bytes.size() < most; ++i) {
      if (liveByte(range.live, i) == copy[i]) continue;
      bytes.push_back(
          {"", libraries_[range.library], range.bss ? ".bss" : ".data", range.offset + i, 1});
    }
  }
}

void GlobalDataWatch::allow(const std::vector<GlobalWrite>& bytes) {
  // The whole aligned word of each byte: a function's static is guarded by
  // a word whose other bytes change only when its set-up waits or fails.
  constexpr std::uint64_t kWord = 8;
  for (const GlobalWrite& byte : bytes) {
    for (const Range& range : ranges_) {
      if (libraries_[range.library] != byte.library) continue;
      const std::uint64_t word = byte.offset & ~(kWord - 1);
      for (std::uint64_t at = word; at < word + kWord; ++at) {
        if (at < range.offset || at >= range.offset + range.size) continue;
        allowed_.push_back(range.copyAt + (at - range.offset));
      }
    }
  }
  std::sort(allowed_.begin(), allowed_.end());
  allowed_.erase(std::unique(allowed_.begin(), allowed_.end()), allowed_.end());
}

void GlobalDataWatch::stop() {
  ranges_.clear();
  copy_.clear();
  allowed_.clear();
  libraries_.clear();
}

}  // namespace Corvel::Check
