#include "BlockStorage.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace Corvel::Host {

constinit __attribute__((tls_model("initial-exec"))) thread_local KeptBuffers keptBuffers{};

namespace {

// Buffers of at least this many bytes are mapped whole.
constexpr std::uint64_t kLargeBytes = std::uint64_t{256} << 10;
// x86-64's huge page.
constexpr std::uint64_t kHugePageBytes = std::uint64_t{2} << 20;

// A mapped buffer starts on its mapping's first page (measured as fast as
// one 64 bytes in: bench/results/block-storage.md).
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
  // A buffer that can hold huge pages takes them where the kernel allows
  // (transparent huge pages): one fault for 2 MiB instead of 512, and fewer
  // TLB misses in the kernel's copy (bench/results/block-storage.md). Only
  // advice: a refusal leaves ordinary pages.
  if (capacity >= kHugePageBytes) madvise(mapped, mappedLength(capacity), MADV_HUGEPAGE);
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

// Frees the kept buffers for which `drop` holds; the others keep their order.
template <class Drop>
void freeKept(KeptBuffers& kept, Drop drop) noexcept {
  std::size_t left = 0;
  for (std::size_t i = 0; i < kept.count; ++i) {
    if (drop(kept.kept[i])) {
      free(kept.kept[i].bytes, kept.kept[i].capacity);
    } else {
      kept.kept[left++] = kept.kept[i];
    }
  }
  kept.count = left;
}

}  // namespace

std::uint8_t* takeOtherBlockStorage(std::uint64_t capacity) {
  KeptBuffers& kept = keptBuffers;
  for (std::size_t i = kept.count; i-- > 0;) {
    if (kept.kept[i].capacity != capacity) continue;
    std::uint8_t* bytes = kept.kept[i].bytes;
    kept.kept[i] = kept.kept[--kept.count];
    return bytes;
  }
  // None of this size is kept, so the block size has changed: the large
  // buffers of the sizes before are let go rather than held beside the new
  // ones.
  if (capacity >= kLargeBytes) {
    freeKept(kept,
             [](const KeptBuffers::Buffer& buffer) { return buffer.capacity >= kLargeBytes; });
  }
  return allocate(capacity);
}

void keepOrFreeBlockStorage(std::uint8_t* bytes, std::uint64_t capacity) noexcept {
  KeptBuffers& kept = keptBuffers;
  // A full pool lets its first buffer go, so that a stream of another block
  // size does not find it full of buffers it cannot use. When that buffer
  // has this size already (a ring let go at the end of a stream), the
  // exchange gains nothing: this one is freed instead.
  if (kept.count == KeptBuffers::kMaxKept) {
    if (kept.kept[0].capacity == capacity) {
      free(bytes, capacity);
      return;
    }
    freeKept(kept, [first = kept.kept[0].bytes](const KeptBuffers::Buffer& buffer) {
      return buffer.bytes == first;
    });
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
}

void releasePooledBlockStorage() noexcept {
  KeptBuffers& kept = keptBuffers;
  for (std::size_t i = 0; i < kept.count; ++i) free(kept.kept[i].bytes, kept.kept[i].capacity);
  kept.count = 0;
}

}  // namespace Corvel::Host
