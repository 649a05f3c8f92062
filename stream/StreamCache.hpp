// StreamCache: the elements a producing node has produced and an iterator
// may still reach, in a ring of reference-counted slots; RefCountedIterator:
// one consumer's lazy position in it.
//
// Indices. Elements are named by absolute stream index: the first element
// pushed into an empty (or reset) cache is 0, each push adds the next one.
// Indices, ring positions and counts are unsigned 64-bit and wrap; kNone
// (all bits set) marks the absence of a position.
//
// Ring invariants, while `slots` is not null:
//   - the ring holds the absolute indices baseIndex .. lastIndex() at the
//     positions head, head + 1, .., tail (mod capacity): at least one element
//     and at most capacity; an empty cache has no slot array at all;
//   - capacity is initialCapacity * growthFactor^k (4, 8, 16, ...);
//   - while !started: head = 0, baseIndex = 0 and nothing has been released;
//   - a retained slot's refCount is the number of RefCountedIterators,
//     temporaries included, whose position is that slot's index; every slot
//     outside head .. tail has refCount 0 and a stale or empty value.
// While `slots` is null: capacity 0, head = tail = kNone, and baseIndex is 0
// (never pushed) or kNone (after a full reset).
//
// Releasing. Once started (the first begin() that finds slots), push, begin
// and reallocate drop the unreferenced elements at the front (never the
// newest); a compact() that finds nothing live frees the whole ring. Released
// values are not destroyed until their slot is overwritten or freed.
//
// Address validity. The address dereference() returns refers to the element
// only until the cache next reallocates or resets: any push (through fetch),
// and any iterator reaching the end, may do either. What that means for the
// host's consumers is stated once, in CorvelPluginInterface.h ("Addresses
// handed out").
//
// Ownership. The cache owns its slots and the elements in them; iterators
// hold a non-owning pointer to the cache, which must outlive them.
//
// Threads. `mutex` is held for the whole of push(), so pushes never
// interleave. Nothing else takes it: begin(), compact() from an iterator,
// destruction, every iterator operation and every refCount change are
// unsynchronised, so calls on one cache and its iterators must not overlap
// (the host's rule: "Threads" in CorvelPluginInterface.h).
//
// Exceptions. Allocating a slot array is the only step that throws; it comes
// before anything is changed (apart from elements already released in the
// same call), so a failed push leaves the element unconsumed when the first
// allocation or a growth fails. An exception from fetch leaves sync() before
// the iterator gives up its position, reference or pending increments.
// Requires: T has a default constructor and a move assignment that do not
// throw.
#ifndef CORVEL_STREAM_CACHE_HPP
#define CORVEL_STREAM_CACHE_HPP

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace Corvel {

inline constexpr std::uint64_t kNone = ~std::uint64_t{0};

template <class T, class Fetch>
class StreamCache {
  static_assert(std::is_default_constructible_v<T> && std::is_move_assignable_v<T>,
                "cache elements are default-constructed and moved");
  static_assert(std::is_invocable_v<Fetch&>, "fetch is called with no arguments");

 public:
  class RefCountedIterator;

  // One element of the ring. A fresh slot holds a default-constructed value
  // and refCount 0. Moving a slot moves its value and copies its refCount.
  struct CacheSlot {
    T value{};
    std::uint64_t refCount = 0;  // iterators standing on this element
  };

  explicit StreamCache(Fetch fetchFunction) : fetch(std::move(fetchFunction)) {}

  // Takes over `other`'s ring, with `fetchFunction` as the new owner's fetch;
  // `other` is left with no slots and baseIndex kNone, so destroying it frees
  // nothing. Requires: no iterator on `other`.
  StreamCache(StreamCache&& other, Fetch fetchFunction)
      : baseIndex(other.baseIndex),
        slots(std::move(other.slots)),
        capacity(other.capacity),
        head(other.head),
        tail(other.tail),
        started(other.started),
        fetch(std::move(fetchFunction)) {
    other.capacity = 0;
    other.baseIndex = kNone;
  }

  StreamCache(const StreamCache&) = delete;
  StreamCache& operator=(const StreamCache&) = delete;

  // Destroys every slot, last array position first.
  ~StreamCache() = default;

  // Appends `element` (moved from; the caller keeps and destroys the
  // moved-from value) at index lastIndex() + 1, or at 0 on a cache without
  // slots. Grows a full ring; compacts after a push that did not grow.
  // Requires: T can be move-assigned from U.
  template <class U>
  void push(U&& element) {
    const std::lock_guard<std::mutex> lock(mutex);
    bool grew = true;
    std::uint64_t next = 0;
    if (!slots) {
      slots = newSlots(initialCapacity);
      capacity = initialCapacity;
      head = tail = baseIndex = 0;
    } else {
      if (started) dropUnreferencedFront();
      next = wrap(tail + 1);
      if (next == head) {
        reallocate(capacity * growthFactor);
        next = wrap(tail + 1);
      } else {
        grew = false;
      }
    }
    CacheSlot incoming;
    incoming.value = std::forward<U>(element);
    slots[next] = std::move(incoming);
    tail = next;
    if (!grew) compact();
  }

  // An iterator on the oldest retained element (after releasing the
  // unreferenced front, once started), holding one reference on it; the
  // end iterator when there are no slots. The first begin() that finds slots
  // sets `started`.
  RefCountedIterator begin() {
    if (!slots) return RefCountedIterator(this, kNone);
    if (!started) {
      started = true;
    } else {
      dropUnreferencedFront();
    }
    return RefCountedIterator(this, baseIndex);
  }

  // Elements from the oldest referenced one to the newest (all retained ones
  // before started); 0 when nothing is referenced or there are no slots.
  std::uint64_t liveCount() const {
    if (!slots) return 0;
    if (!started && tail != kNone) return tail + 1;
    std::uint64_t i = head;
    while (i != tail && slots[i].refCount == 0) i = wrap(i + 1);
    if (i == tail) return slots[tail].refCount != 0 ? 1 : 0;
    if (i > tail) return capacity - i + 1 + tail;
    return tail - i + 1;
  }

  // The absolute index of the newest element; baseIndex without slots.
  std::uint64_t lastIndex() const { return baseIndex + ringDistance(); }

  // The ring position of absolute index i. Requires: slots, i retained.
  std::uint64_t slotIndex(std::uint64_t i) const { return wrap(head + i - baseIndex); }

  // Where the newest element stood before a push, to tell afterwards
  // whether that push appended its element before it threw: it fails either
  // before taking the element (allocating a slot array) or after appending
  // it (in its closing compact).
  struct PushMark {
    bool hadSlots;
    std::uint64_t lastIndex;
  };
  PushMark markBeforePush() const { return {slots != nullptr, lastIndex()}; }
  // Requires: at most one push, which threw, since `mark` was taken.
  bool appendedSince(const PushMark& mark) const {
    return slots != nullptr && (!mark.hadSlots || lastIndex() != mark.lastIndex);
  }

  // Whether the cache has a ring (it has none before the first push and
  // after a compaction that found nothing live).
  bool hasSlots() const { return slots != nullptr; }

  // Test hooks: read-only views of the ring for tests and benchmarks; the
  // library itself does not use them.
  std::uint64_t slotCount() const { return capacity; }
  std::uint64_t headPosition() const { return head; }
  std::uint64_t tailPosition() const { return tail; }
  std::uint64_t oldestIndex() const { return baseIndex; }
  bool isStarted() const { return started; }
  // Requires: i retained.
  std::uint64_t refCountOf(std::uint64_t i) const { return slots[slotIndex(i)].refCount; }
  const T& valueAt(std::uint64_t i) const { return slots[slotIndex(i)].value; }

 private:
  static std::unique_ptr<CacheSlot[]> newSlots(std::uint64_t count) {
    return std::unique_ptr<CacheSlot[]>(new CacheSlot[count]);
  }

  // position mod capacity: capacity is a power of two, so a mask.
  std::uint64_t wrap(std::uint64_t position) const { return position & (capacity - 1); }

  // tail - head around the ring; 0 without slots (head = tail = kNone).
  std::uint64_t ringDistance() const { return head <= tail ? tail - head : capacity + tail - head; }

  // Releases unreferenced elements at the front, never the newest.
  void dropUnreferencedFront() {
    while (head != tail && slots[head].refCount == 0) {
      ++baseIndex;
      head = wrap(head + 1);
    }
  }

  // Lays the retained elements out from position 0 of a new array of
  // `newCapacity` slots, keeping every absolute index and refCount.
  // Requires: the retained count fits.
  void reallocate(std::uint64_t newCapacity) {
    std::unique_ptr<CacheSlot[]> fresh = newSlots(newCapacity);
    if (started) dropUnreferencedFront();
    const std::uint64_t count = ringDistance() + 1;
    for (std::uint64_t k = 0, from = head; k < count; ++k, from = wrap(from + 1)) {
      fresh[k] = std::move(slots[from]);
    }
    head = 0;
    tail = count - 1;
    capacity = newCapacity;
    slots = std::move(fresh);
  }

  // Frees the ring when nothing is live, else shrinks it one step when fewer
  // than capacity / growthFactor elements are live (never below
  // initialCapacity).
  void compact() {
    const std::uint64_t live = liveCount();
    if (live == 0) {
      slots.reset();
      head = tail = baseIndex = kNone;
      capacity = 0;
      return;
    }
    if (capacity == initialCapacity) return;
    if (live < capacity / growthFactor) reallocate(capacity / growthFactor);
  }

  // Slots of the first allocation, and the floor; and the factor by which
  // the ring grows and shrinks. Both powers of two, so every capacity is.
  static constexpr std::uint64_t initialCapacity = 4;
  static constexpr std::uint64_t growthFactor = 2;
  static_assert((initialCapacity & (initialCapacity - 1)) == 0 &&
                (growthFactor & (growthFactor - 1)) == 0 && growthFactor > 1);
  std::uint64_t baseIndex = 0;         // absolute index at head; kNone after a reset
  std::unique_ptr<CacheSlot[]> slots;  // capacity slots, or null when empty
  std::uint64_t capacity = 0;          // in slots; 0 while slots is null
  std::uint64_t head = kNone;          // in ring positions [0, capacity); oldest retained
  std::uint64_t tail = kNone;          // in ring positions [0, capacity); newest
  bool started = false;                // set by the first begin() that finds slots
  Fetch fetch;                         // asks the owner for more elements
  std::mutex mutex;                    // held for the whole of push()
};

// A consumer's position in a StreamCache. It holds a reference on the slot of
// `position` exactly when `cache` is not null and position != kNone.
// increment() only records a step; sync() (run first by dereference and
// equals) carries pending steps out, fetching as needed.
//
// States: on an element (target = position); pending (target > position);
// at end (position = target = kNone); empty (cache null: default-constructed
// or moved-from). An iterator at the end stays there: increment, sync and
// dereference on it change nothing and touch no slot.
template <class T, class Fetch>
class StreamCache<T, Fetch>::RefCountedIterator {
 public:
  using Cache = StreamCache<T, Fetch>;

  // An empty iterator; only assignment and destruction are meaningful.
  RefCountedIterator() = default;

  // On `index` of `owner`, taking one reference. Requires: index retained,
  // or kNone for the end iterator (which holds no reference).
  RefCountedIterator(Cache* owner, std::uint64_t index)
      : cache(owner), position(index), target(index) {
    acquire();
  }

  RefCountedIterator(const RefCountedIterator& other)
      : cache(other.cache), position(other.position), target(other.target) {
    acquire();
  }

  // Moves one reference from the old element to the new one; a copy onto
  // itself leaves every refCount as it was. Pending increments are copied.
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): release then acquire of one slot
  RefCountedIterator& operator=(const RefCountedIterator& other) {
    release();
    cache = other.cache;
    position = other.position;
    target = other.target;
    acquire();
    return *this;
  }

  // Takes the reference; `other` is left empty (its target is left alone).
  RefCountedIterator(RefCountedIterator&& other) noexcept
      : cache(other.cache), position(other.position), target(other.target) {
    other.cache = nullptr;
    other.position = kNone;
  }

  RefCountedIterator& operator=(RefCountedIterator&& other) noexcept {
    release();
    cache = other.cache;
    position = other.position;
    target = other.target;
    other.cache = nullptr;
    other.position = kNone;
    return *this;
  }

  ~RefCountedIterator() { release(); }

  // One more pending step; fetches nothing, touches no slot. No effect at
  // the end or on an empty iterator.
  void increment() {
    if (position != kNone) ++target;
  }

  // Carries out the pending steps: fetches until the target is cached or the
  // producer adds nothing, then moves its reference to the target, or becomes
  // the end iterator (and compacts the cache) when the stream ended first.
  // An exception from fetch leaves before the old position is released; one
  // from that closing compact (a failed shrink) leaves an end iterator.
  void sync() {
    const std::uint64_t delta = target - position;
    if (delta == 0 || position == kNone) return;
    for (;;) {
      const std::uint64_t last = cache->lastIndex();
      if (last - position >= delta) break;
      cache->fetch();
      if (cache->lastIndex() == last) break;
    }
    release();
    if (target > cache->lastIndex()) {
      // At the end before compacting: a failed shrink leaves an end iterator.
      position = target = kNone;
      cache->compact();
    } else {
      position = target;
      acquire();
      target = position;
    }
  }

  // sync(), then the address of the current element: valid until the cache
  // next reallocates or resets. Null at the end or on an empty iterator.
  T* dereference() {
    sync();
    if (position == kNone) return nullptr;
    return &cache->slots[cache->slotIndex(position)].value;
  }

  // sync() of this iterator only; then whether both walk the same cache and
  // stand on the same index (targets are not compared).
  bool equals(const RefCountedIterator& other) {
    sync();
    return cache == other.cache && position == other.position;
  }

  // Test hooks: read-only views for tests; the library itself does not use
  // them.
  const Cache* owner() const { return cache; }
  std::uint64_t currentIndex() const { return position; }
  std::uint64_t targetIndex() const { return target; }

 private:
  void acquire() {
    if (cache != nullptr && position != kNone) ++cache->slots[cache->slotIndex(position)].refCount;
  }
  void release() {
    if (cache != nullptr && position != kNone) --cache->slots[cache->slotIndex(position)].refCount;
  }

  Cache* cache = nullptr;          // not owned; null when empty
  std::uint64_t position = kNone;  // absolute index stood on; kNone at the end
  std::uint64_t target = kNone;    // absolute index after the next sync
};

}  // namespace Corvel

#endif  // CORVEL_STREAM_CACHE_HPP
