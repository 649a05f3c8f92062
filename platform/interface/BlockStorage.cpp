#include "BlockStorage.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace Corvel::Host {

constinit __attribute__((tls_model("initial-exec"))) thread_local KeptBuffers keptBuffers{};

namespace {

// Buffers of at least this many bytes are mapped whole.
constexpr std::uint64_t kLargeBytes = std::uint64_t{256} << 10;

// A mapped buffer starts on its mapping's first page. An earlier machine
// measured the kernel's copy into page-aligned buffers several times slower
// and had them start 64 bytes in; on this one (Intel Xeon @ 2.60 GHz, Linux
// 6.18) the two measured the same, 160 ms for 1 GiB at 1 MiB blocks
// (corvel-run ... ! Discard pinned to one core, 9 runs each in
// alternation), so the simpler layout stays.
std::uint64_t mappedLength(std::uint64_t capacity) {
  static const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return (capacity + page - 1) / page * page;
}

std::uint8_t* allocate(std::uint64_t capacity) {
  if (capacity < kLargeBytes) return static_cast<std::uint8_t*>(::operator new(capacity));
  // Pages are committed as they are written: what is read into the block,
  // not the block size asked for.
  void* mapped = mmap(nullptr, mappedLength(capacity), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(mapped);
}

void free(std::uint8_t* bytes, std::uint64_t capacity) noexcept {
  if (capacity < kLargeBytes) {
    ::operator delete(bytes);
  } else {
    munmap(bytes, mappedLength(capacity));
  }
}

struct FreedAtThreadExit {
  FreedAtThreadExit() = default;
  FreedAtThreadExit(const FreedAtThreadExit&) = delete;
  FreedAtThreadExit& operator=(const FreedAtThreadExit&) = delete;
  ~FreedAtThreadExit() { releasePooledBlockStorage(); }
};

}  // namespace

std::uint8_t* takeOtherBlockStorage(std::uint64_t capacity) {
  KeptBuffers& kept = keptBuffers;
  for (std::size_t i = kept.count; i-- > 0;) {
    if (kept.kept[i].capacity != capacity) continue;
    std::uint8_t* bytes = kept.kept[i].bytes;
    kept.kept[i] = kept.kept[--kept.count];
    kept.keptBytes -= capacity;
    return bytes;
  }
  return allocate(capacity);
}

void keepOrFreeBlockStorage(std::uint8_t* bytes, std::uint64_t capacity) noexcept {
  KeptBuffers& kept = keptBuffers;
  if (capacity > KeptBuffers::kMaxKeptBytes) {
    free(bytes, capacity);
    return;
  }
  // The oldest kept buffers make room: a stream of another block size must
  // not find the pool full of buffers it cannot use. A full pool whose
  // oldest buffer has this size already (a ring let go at the end of a
  // stream) gains nothing by the exchange: the buffer is freed instead.
  while (kept.count == KeptBuffers::kMaxKept ||
         capacity > KeptBuffers::kMaxKeptBytes - kept.keptBytes) {
    if (kept.kept[0].capacity == capacity) {
      free(bytes, capacity);
      return;
    }
    free(kept.kept[0].bytes, kept.kept[0].capacity);
    kept.keptBytes -= kept.kept[0].capacity;
    --kept.count;
    for (std::size_t i = 0; i < kept.count; ++i) kept.kept[i] = kept.kept[i + 1];
  }
  if (!kept.freedAtExit) {
    try {
      thread_local FreedAtThreadExit guard;
      kept.freedAtExit = true;
    } catch (...) {  // the freeing cannot be arranged: keep nothing
      free(bytes, capacity);
      return;
    }
  }
  kept.kept[kept.count++] = {bytes, capacity};
  kept.keptBytes += capacity;
}

void releasePooledBlockStorage() noexcept {
  KeptBuffers& kept = keptBuffers;
  for (std::size_t i = 0; i < kept.count; ++i) free(kept.kept[i].bytes, kept.kept[i].capacity);
  kept.count = 0;
  kept.keptBytes = 0;
}

}  // namespace Corvel::Host
