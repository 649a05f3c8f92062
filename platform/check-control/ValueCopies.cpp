// The address rule and the protocol's watch (CheckControl::enforceProtocol):
// each consumer's own copies of the values it reads, made unreadable at its
// next walking call, and what each iterator's producer reported.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "CheckControl.hpp"
#include "ConsumerRecord.hpp"
#include "ControlStorage.hpp"
#include "HostCalls.hpp"
#include "HostIterators.hpp"
#include "HostObjects.hpp"
#include "Quote.hpp"

namespace Corvel::Host {
namespace {

// What a consumer's retired copy is scribbled over with.
constexpr unsigned char kScribble = 0xdd;

// Slots per iterator, taken in turn: a stale address of any of the last
// few values faults.
constexpr std::size_t kCopySlots = 4;

// An iterator's copies: kCopySlots slots of `slotSize` bytes (whole pages)
// in one mapping, each between two read-only guard pages, so that a slot's
// change of protection changes its own mapping alone and never splits or
// merges its neighbours' (which costs the kernel far more). A slot holds a
// CVPByteBlock and its bytes after it, or a std::string object (its
// characters past the object's own are the string's), kept from one copy
// to the next so that they are allocated again only to grow. A slot is
// readable only while it holds the consumer's current value.
//
// A slot that has a memory protection key of its own is made readable or
// not by a write of the thread's key register, with no system call; the
// process has few keys (15), so the slots past them change their pages'
// protection instead.
struct CopyRing {
  char* memory = nullptr;
  std::size_t size = 0;  // of the whole mapping
  std::size_t slotSize = 0;
  std::array<std::string*, kCopySlots> texts{};
  std::array<int, kCopySlots> keys{-1, -1, -1, -1};  // -1: none

  char* slot(std::size_t index) const {
    return memory + pageSize() + index * (slotSize + pageSize());
  }
  // Makes slot `index` readable and writable, or neither.
  bool setReadable(std::size_t index, bool on) const {
    if (keys[index] >= 0) return pkey_set(keys[index], on ? 0 : PKEY_DISABLE_ACCESS) == 0;
    return mprotect(slot(index), slotSize, on ? PROT_READ | PROT_WRITE : PROT_NONE) == 0;
  }
  static std::size_t pageSize() {
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
  }
};

struct IteratorWatch {
  CopyRing ring;
  std::size_t next = 0;
  std::optional<std::size_t> readable;  // the slot handed out last
  bool endReported = false;             // the producer reported the end to it
};

std::unordered_map<const CVPIterator_*, IteratorWatch, std::hash<const CVPIterator_*>,
                   std::equal_to<>,
                   MallocAllocator<std::pair<const CVPIterator_* const, IteratorWatch>>>
    watches;
// Guards `watches` and the table below: streams on worker threads walk at
// the same time. A watch itself is its iterator's, which one thread walks.
std::mutex watchesLock;

IteratorWatch& watchOf(const CVPIterator_& iterator) {
  const std::lock_guard<std::mutex> locked(watchesLock);
  return watches[&iterator];  // a node's address stays as others are added
}

// Every ring mapped, for isRetiredValueCopy, which may run in a signal
// handler: a fixed table, written before a ring is first handed out.
struct MappedRange {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
};
constexpr std::size_t kMappedRanges = 1024;
std::array<MappedRange, kMappedRanges> mappedRanges;

void noteMapped(const void* memory, std::size_t size, bool mapped) {
  const std::lock_guard<std::mutex> locked(watchesLock);
  const auto begin = reinterpret_cast<std::uintptr_t>(memory);
  for (MappedRange& range : mappedRanges) {
    if (mapped ? range.begin.load() == 0 : range.begin.load() == begin) {
      range.end.store(mapped ? begin + size : 0);
      range.begin.store(mapped ? begin : 0);
      return;
    }
  }
}

void unmapRing(CopyRing& ring) {
  if (ring.memory == nullptr) return;
  for (std::size_t i = 0; i < kCopySlots; ++i) {
    if (ring.texts[i] == nullptr) continue;
    ring.setReadable(i, true);
    std::destroy_at(ring.texts[i]);
  }
  noteMapped(ring.memory, ring.size, false);
  munmap(ring.memory, ring.size);
  for (const int key : ring.keys) {
    if (key >= 0) pkey_free(key);
  }
  ring = {};
}

// A ring whose slots hold `size` bytes at least, every slot unreadable;
// false when no memory can be had.
bool ringFor(CopyRing& ring, std::size_t size) {
  if (ring.memory != nullptr && ring.slotSize >= size) return true;
  const std::size_t page = CopyRing::pageSize();
  const std::size_t slotSize = std::max((size + page - 1) / page * page, 2 * ring.slotSize);
  unmapRing(ring);
  const std::size_t total = page + kCopySlots * (slotSize + page);
  void* memory = mmap(nullptr, total, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  ring.memory = static_cast<char*>(memory);
  ring.size = total;
  ring.slotSize = slotSize;
  for (std::size_t i = 0; i < kCopySlots; ++i) {
    const int key = pkey_alloc(0, PKEY_DISABLE_ACCESS);
    if (key >= 0 && pkey_mprotect(ring.slot(i), slotSize, PROT_READ | PROT_WRITE, key) == 0) {
      ring.keys[i] = key;
      continue;
    }
    if (key >= 0) pkey_free(key);
    mprotect(ring.slot(i), slotSize, PROT_NONE);
  }
  noteMapped(memory, total, true);
  return true;
}

void retire(IteratorWatch& watch) {
  if (!watch.readable) return;
  const std::size_t index = *watch.readable;
  watch.readable.reset();
  CopyRing& ring = watch.ring;
  if (std::string* text = ring.texts[index]) {
    // The object itself goes with the page; the string is whole again
    // before it is next used.
    std::memset(text->data(), kScribble, text->size());
  } else {
    std::memset(ring.slot(index), kScribble, ring.slotSize);
  }
  ring.setReadable(index, false);
}

}  // namespace

void dropValueCopies() {
  for (auto& [iterator, watch] : watches) unmapRing(watch.ring);
  watches.clear();
}

void beginWalkingCall(CVPIterator_& iterator, HostFunction function) {
  IteratorWatch& watch = watchOf(iterator);
  retire(watch);
  if (!watch.endReported) return;
  if (function == HostFunction::CVPgetIteratorValue) {
    noteBreach(nullptr, function, "read a value where its producer reported the end");
  } else if (function == HostFunction::CVPadvanceIterator) {
    noteBreach(nullptr, function, "advanced where its producer reported the end");
  }
}

CVPError copyForConsumer(CVPIterator_& iterator, const void*& presented) {
  const bool text = iterator.view == ValueView::ByteBlockAsString ||
                    iterator.producer->kind == ValueKind::CppString;
  if (!text && iterator.producer->kind != ValueKind::ByteBlock) return CVP_SUCCESS;
  IteratorWatch& watch = watchOf(iterator);
  CopyRing& ring = watch.ring;
  const auto* block = static_cast<const CVPByteBlock*>(presented);
  const std::size_t size =
      text ? sizeof(std::string) : sizeof(CVPByteBlock) + static_cast<std::size_t>(block->length);
  const auto outOfMemory = [&] {
    setLastErrorMessage("node " + quote(iterator.node->name) +
                        ": no memory for the consumer's copy of its value");
    return CVP_ERROR_OUT_OF_MEMORY;
  };
  if (!ringFor(ring, size)) return outOfMemory();
  const std::size_t index = watch.next;
  char* slot = ring.slot(index);
  if (!ring.setReadable(index, true)) return outOfMemory();
  if (text) {
    std::string*& copy = ring.texts[index];
    if (copy == nullptr) copy = std::construct_at(reinterpret_cast<std::string*>(slot));
    try {
      *copy = *static_cast<const std::string*>(presented);
    } catch (const std::bad_alloc&) {
      ring.setReadable(index, false);
      return outOfMemory();
    }
    presented = copy;
  } else {
    auto* copy = reinterpret_cast<CVPByteBlock*>(slot);
    auto* bytes = reinterpret_cast<std::uint8_t*>(copy + 1);
    if (block->length != 0) std::memcpy(bytes, block->bytes, block->length);
    *copy = CVPByteBlock{block->length != 0 ? bytes : nullptr, block->length, block->length};
    presented = copy;
  }
  watch.readable = index;
  watch.next = (index + 1) % kCopySlots;
  return CVP_SUCCESS;
}

CVPError endAnswered(CVPIterator_& iterator, CVPFlag flag, CVPFlag isEnd) {
  const ConsumerRecord* consumer = iterator.consumer;
  if (consumer != nullptr && consumer->stop->load(std::memory_order_relaxed)) {
    return CVP_SUCCESS;  // the producer was not asked
  }
  if (flag == kUnwrittenFlag) {
    noteBreach(iterator.node, HostFunction::CVPisIteratorEnd,
               "succeeded without writing the end flag");
  }
  if (isEnd == 0) return CVP_SUCCESS;
  // Asked again once in an iterator's life: a transform asks its own input
  // when asked, so asking again at each end test would double the calls at
  // each transform of a chain.
  bool& endReported = watchOf(iterator).endReported;
  if (endReported) return CVP_SUCCESS;
  endReported = true;
  noteValueRead(iterator, nullptr);  // where the end came, for the values' trace
  CVPFlag again = kUnwrittenFlag;
  CVPFlag againIsEnd = 0;
  if (CVPError code = iteratorIsEnd(iterator, again, againIsEnd)) return code;
  if (again == 0) {
    noteBreach(iterator.node, HostFunction::CVPisIteratorEnd,
               "reported its end, then a value after it when asked again");
  }
  return CVP_SUCCESS;
}

}  // namespace Corvel::Host

namespace Corvel::CheckControl {

void enforceProtocol(bool on) {
  Host::callCounters.enforcingProtocol = on;
}

bool isRetiredValueCopy(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  return std::any_of(Host::mappedRanges.begin(), Host::mappedRanges.end(),
                     [&](const Host::MappedRange& range) {
                       const std::uintptr_t begin = range.begin.load();
                       return begin != 0 && at >= begin && at < range.end.load();
                     });
}

}  // namespace Corvel::CheckControl
