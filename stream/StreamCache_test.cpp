// The stream cache and its iterator, scenario by scenario.
#include "StreamCache.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "StreamCacheTestSupport.hpp"

namespace Corvel {
namespace {

using Testing::Element;
using Testing::ProducedCache;
using Testing::TestIterator;

// Every test checks that no element outlives its cache.
class StreamCacheTest : public ::testing::Test {
 protected:
  // The baseline is read while `data` is still empty, so the difference from it counts only what
  // the test body creates.
  void SetUp() override { liveBefore = Element::live; }
  void TearDown() override {
    // The cache has to go before the comparison: its slots hold live elements for as long as it
    // exists.
    data.reset();
    EXPECT_EQ(Element::live, liveBefore);
  }

  // Has to run before pushNext() or cache(), which use the optional unchecked. A second call would
  // destroy the first cache, and the returned reference with it. Tests bind the result as producer
  // and cache, both aliases into `data`.
  ProducedCache& make(std::uint64_t length) { return data.emplace(length); }
  // Pushes the next element as the producer would.
  void pushNext() { data->producer.fetch(); }
  auto& cache() { return data->cache; }

  std::int64_t liveBefore = 0;
  std::optional<ProducedCache> data;
};

// Not a plain read: dereferencing carries out the iterator's pending steps, so this may fetch,
// push and thereby release elements. kNone stands for the end.
std::uint64_t numberAt(TestIterator& iterator) {
  Element* element = iterator.dereference();
  return element != nullptr ? element->number : kNone;
}

TEST_F(StreamCacheTest, TenPushesBeforeAnyBeginDoubleTheRingWhenFull) {
  make(10);
  // The fifth push finds 4 of 4 slots taken and the ninth 8 of 8, so the new capacity shows up at
  // those two entries.
  const std::vector<std::uint64_t> expected{4, 4, 4, 4, 8, 8, 8, 8, 16, 16};
  std::vector<std::uint64_t> capacities;
  for (int i = 0; i < 10; ++i) {
    pushNext();
    capacities.push_back(cache().slotCount());
    // Every slot holds a constructed element, filled or not. After the fifth push 8 elements are
    // alive although only 5 were pushed.
    EXPECT_EQ(Element::live - liveBefore, static_cast<std::int64_t>(cache().slotCount()));
  }
  EXPECT_EQ(capacities, expected);
  EXPECT_EQ(cache().headPosition(), 0u);
  EXPECT_EQ(cache().tailPosition(), 9u);
  EXPECT_EQ(cache().liveCount(), 10u);
  // Until a begin() finds an element the cache releases nothing, which is why all ten are still
  // there without any reference on them.
  EXPECT_FALSE(cache().isStarted());
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(cache().valueAt(i).number, i);
}

TEST_F(StreamCacheTest, OneIteratorRetainsAtMostTwoElementsAndResetsAtTheEnd) {
  auto& [producer, c] = make(20);
  pushNext();
  {
    TestIterator it = c.begin();
    EXPECT_TRUE(c.isStarted());
    for (std::uint64_t i = 0; i < 20; ++i) {
      ASSERT_EQ(numberAt(it), i);
      EXPECT_EQ(c.slotCount(), 4u);
      // Element i is pushed while the iterator still stands on i-1. Both are therefore retained
      // until the next push, and 4 slots are enough for all 20 elements.
      EXPECT_LE(c.lastIndex() - c.oldestIndex() + 1, 2u);
      EXPECT_EQ(c.refCountOf(it.currentIndex()), 1u);
      it.increment();
    }
    // The increment after element 19 is only pending here; equals() syncs its left side, and that
    // sync makes the fetch that finds the end.
    EXPECT_TRUE(it.equals(TestIterator(&c, kNone)));
    EXPECT_EQ(producer.fetchCalls, 21u);  // the first, 19 more, one that added nothing
    EXPECT_FALSE(c.hasSlots());
    EXPECT_EQ(c.oldestIndex(), kNone);
    EXPECT_EQ(c.lastIndex(), kNone);
    EXPECT_EQ(c.slotCount(), 0u);
    EXPECT_TRUE(c.isStarted());
  }
  // Checked while the cache itself still exists, so it is the reset at the end that freed the
  // slots, not the cache's destructor.
  EXPECT_EQ(Element::live, liveBefore);
}

TEST_F(StreamCacheTest, LeaderGrowsTheRingAndTheFollowerShrinksItOneStepPerPush) {
  auto& [producer, c] = make(12);
  pushNext();
  TestIterator leader = c.begin();
  TestIterator follower = c.begin();
  EXPECT_EQ(c.refCountOf(0), 2u);
  std::vector<std::uint64_t> capacities;
  // The follower's reference on 0 blocks every release, so pushing element i leaves i+1 live. The
  // ring is full, and doubles, at i = 4 and at i = 8.
  for (std::uint64_t i = 1; i <= 9; ++i) {
    leader.increment();
    ASSERT_EQ(numberAt(leader), i);
    capacities.push_back(c.slotCount());
  }
  EXPECT_EQ(capacities, (std::vector<std::uint64_t>{4, 4, 4, 8, 8, 8, 8, 16, 16}));
  for (int i = 0; i < 9; ++i) follower.increment();
  ASSERT_EQ(numberAt(follower), 9u);  // moving within the ring pushes nothing
  EXPECT_EQ(c.slotCount(), 16u);
  EXPECT_EQ(c.refCountOf(9), 2u);
  // The step past the newest element forces a push. Both iterators stand on 9 at that moment, so
  // 0..8 are released and 9 and 10 remain. One push halves the ring only once, to 8, although 2
  // elements would fit in 4 slots.
  follower.increment();
  ASSERT_EQ(numberAt(follower), 10u);
  EXPECT_EQ(c.slotCount(), 8u);  // 2 live of 16
  follower.increment();
  ASSERT_EQ(numberAt(follower), 11u);
  EXPECT_EQ(c.slotCount(), 4u);  // 3 live of 8
  // The leader has not moved from 9, so 9 is still the oldest element although the follower is on
  // 11.
  EXPECT_EQ(c.oldestIndex(), 9u);
  EXPECT_EQ(c.refCountOf(9), 1u);
  EXPECT_EQ(c.refCountOf(11), 1u);
}

// The limit for shrinking is strict: 3 live of 8 shrinks, as in the test above, while 4 of 8 does
// not.
TEST_F(StreamCacheTest, NoShrinkAtExactlyHalfLive) {
  auto& [producer, c] = make(20);
  pushNext();
  TestIterator front = c.begin();
  TestIterator back = c.begin();
  for (int i = 0; i < 5; ++i) front.increment();
  ASSERT_EQ(numberAt(front), 5u);
  ASSERT_EQ(c.slotCount(), 8u);
  for (int i = 0; i < 3; ++i) back.increment();
  ASSERT_EQ(numberAt(back), 3u);
  front.increment();
  ASSERT_EQ(numberAt(front), 6u);  // the push of 6 leaves 3..6 live: 4 of 8
  EXPECT_EQ(c.liveCount(), 4u);
  EXPECT_EQ(c.slotCount(), 8u);
  back.increment();
  front.increment();
  // `back` is read before `front` so that its reference has moved from 3 to 4 when the push of 7
  // happens. The other way round 3..7 would be live, five of 8, and the boundary would not be
  // tested.
  ASSERT_EQ(numberAt(back), 4u);
  ASSERT_EQ(numberAt(front), 7u);  // 4..7 live: 4 of 8 again
  EXPECT_EQ(c.slotCount(), 8u);
}

// One or two live of 4 would be half or less, but 4 slots is the floor.
TEST_F(StreamCacheTest, InitialCapacityNeverShrinks) {
  auto& [producer, c] = make(10);
  pushNext();
  TestIterator it = c.begin();
  for (std::uint64_t i = 1; i < 10; ++i) {
    it.increment();
    ASSERT_EQ(numberAt(it), i);
    EXPECT_EQ(c.slotCount(), 4u);
    // After the sync the reference is on i, and the live count runs from the oldest referenced
    // element to the newest. Element i-1 may still sit in the ring but no longer counts.
    EXPECT_EQ(c.liveCount(), 1u);
  }
}

TEST_F(StreamCacheTest, WrappedRingGrowsKeepingIndicesAndReferences) {
  auto& [producer, c] = make(30);
  pushNext();
  TestIterator walker = c.begin();
  // These steps move the head off position 0. With 4 slots, index 4 goes to position 0 and index 5
  // to position 1, so the later growth starts from a wrapped ring.
  for (std::uint64_t i = 1; i <= 5; ++i) {
    walker.increment();
    ASSERT_EQ(numberAt(walker), i);
  }
  ASSERT_EQ(c.slotCount(), 4u);
  TestIterator pinned = walker;  // keeps 5 while walker runs ahead
  TestIterator second = walker;
  walker.increment();
  walker.increment();
  walker.increment();
  ASSERT_EQ(numberAt(walker), 8u);  // 5..8 fill the ring from position 1, wrapping
  EXPECT_EQ(c.headPosition(), 1u);
  EXPECT_EQ(c.tailPosition(), 0u);
  EXPECT_EQ(c.slotCount(), 4u);
  walker.increment();
  ASSERT_EQ(numberAt(walker), 9u);  // full: laid out again from position 0
  EXPECT_EQ(c.slotCount(), 8u);
  EXPECT_EQ(c.headPosition(), 0u);
  EXPECT_EQ(c.oldestIndex(), 5u);
  // Only the positions changed in the new layout. Absolute indices stay 5..9, so iterators that
  // store an index remain valid across the growth.
  for (std::uint64_t i = 5; i <= 9; ++i) EXPECT_EQ(c.valueAt(i).number, i);
  EXPECT_EQ(c.refCountOf(5), 2u);
  EXPECT_EQ(c.refCountOf(9), 1u);
  // Element 6 has no reference of its own; it is kept because release stops at the oldest
  // referenced element, here 5.
  EXPECT_EQ(c.refCountOf(6), 0u);
  EXPECT_EQ(numberAt(pinned), 5u);
}

TEST_F(StreamCacheTest, BeginOnAnEmptyCacheIsTheEndAndLeavesItFilling) {
  auto& [producer, c] = make(10);
  {
    TestIterator it = c.begin();
    EXPECT_EQ(it.currentIndex(), kNone);
    EXPECT_EQ(it.targetIndex(), kNone);
    // Had the cache counted as started, the pushes below would find no reference and reset it,
    // instead of collecting elements for the first real begin().
    EXPECT_FALSE(c.isStarted());
  }
  for (int i = 0; i < 5; ++i) pushNext();
  EXPECT_EQ(c.slotCount(), 8u);  // still filling: nothing released, doubled
  EXPECT_EQ(c.oldestIndex(), 0u);
}

TEST_F(StreamCacheTest, BeginAfterAllIteratorsLeftReleasesAllButTheNewest) {
  auto& [producer, c] = make(10);
  for (int i = 0; i < 3; ++i) pushNext();
  { TestIterator first = c.begin(); }  // destroying does not compact
  EXPECT_EQ(c.liveCount(), 0u);
  EXPECT_TRUE(c.hasSlots());
  // With nothing referenced, begin() drops 0 and 1 but has to keep 2 to have an element to stand
  // on. A push in the same situation drops everything, as the next test shows.
  TestIterator it = c.begin();
  EXPECT_EQ(it.currentIndex(), 2u);
  EXPECT_EQ(c.oldestIndex(), 2u);
  EXPECT_EQ(numberAt(it), 2u);
}

TEST_F(StreamCacheTest, AfterAFullResetBeginIsTheEndAndAPushStartsAtIndexZero) {
  auto& [producer, c] = make(4);
  pushNext();
  {
    TestIterator it = c.begin();
    it.increment();
    ASSERT_EQ(numberAt(it), 1u);
    // Another iterator would pin it; with none, the next push resets.
  }
  pushNext();  // element 2: nothing is referenced, so compact resets
  EXPECT_FALSE(c.hasSlots());
  TestIterator end = c.begin();
  EXPECT_EQ(end.currentIndex(), kNone);
  pushNext();  // element 3 after a reset: 4 slots, absolute index 0
  EXPECT_EQ(c.slotCount(), 4u);
  EXPECT_EQ(c.oldestIndex(), 0u);
  EXPECT_EQ(c.lastIndex(), 0u);
  // Index and element number part here: numbering of indices restarts after a reset, while the
  // producer goes on with element 3.
  EXPECT_EQ(c.valueAt(0).number, 3u);
  TestIterator it = c.begin();
  EXPECT_EQ(numberAt(it), 3u);
}

TEST_F(StreamCacheTest, IncrementIsLazyAndSyncFetchesOncePerElement) {
  auto& [producer, c] = make(10);
  pushNext();
  TestIterator it = c.begin();
  const std::uint64_t fetchesBefore = producer.fetchCalls;
  it.increment();
  it.increment();
  it.increment();
  EXPECT_EQ(producer.fetchCalls, fetchesBefore);
  EXPECT_EQ(it.currentIndex(), 0u);
  EXPECT_EQ(it.targetIndex(), 3u);
  EXPECT_EQ(c.refCountOf(0), 1u);
  // One sync carries out all three pending steps, fetching 1, 2 and 3 in turn. The reference stays
  // on 0 until the target is reached, so none of these pushes can release anything.
  EXPECT_EQ(numberAt(it), 3u);
  EXPECT_EQ(producer.fetchCalls, fetchesBefore + 3);
  EXPECT_EQ(c.refCountOf(3), 1u);
  // Elements 0..2 stay retained (unreferenced) until the next release point.
  EXPECT_EQ(c.oldestIndex(), 0u);
  EXPECT_EQ(c.refCountOf(0), 0u);

  // Within the cache: no fetch.
  TestIterator back = c.begin();  // releases 0..2, yields 3
  EXPECT_EQ(back.currentIndex(), 3u);
}

TEST_F(StreamCacheTest, SyncWithinTheCacheFetchesNothing) {
  auto& [producer, c] = make(10);
  for (int i = 0; i < 4; ++i) pushNext();
  TestIterator it = c.begin();
  it.increment();
  it.increment();
  it.increment();
  const std::uint64_t fetches = producer.fetchCalls;
  // Target 3 is the newest cached index, so the sync only moves the reference from 0 to 3.
  EXPECT_EQ(numberAt(it), 3u);
  EXPECT_EQ(producer.fetchCalls, fetches);
  EXPECT_EQ(c.refCountOf(0), 0u);
  EXPECT_EQ(c.refCountOf(3), 1u);
}

TEST_F(StreamCacheTest, ReachingTheEndFetchesOnceMoreAndCompacts) {
  auto& [producer, c] = make(2);
  pushNext();
  pushNext();
  TestIterator it = c.begin();
  it.increment();
  ASSERT_EQ(numberAt(it), 1u);
  const std::uint64_t fetches = producer.fetchCalls;
  it.increment();
  EXPECT_EQ(it.dereference(), nullptr);
  // The cache cannot know that element 1 was the last until a fetch adds nothing.
  EXPECT_EQ(producer.fetchCalls, fetches + 1);
  EXPECT_EQ(it.currentIndex(), kNone);
  EXPECT_EQ(it.targetIndex(), kNone);
  EXPECT_FALSE(c.hasSlots());
}

TEST_F(StreamCacheTest, AnIteratorAtTheEndStaysThere) {
  auto& [producer, c] = make(1);
  pushNext();
  TestIterator it = c.begin();
  it.increment();
  ASSERT_TRUE(it.equals(TestIterator(&c, kNone)));
  const std::uint64_t fetches = producer.fetchCalls;
  for (int i = 0; i < 3; ++i) it.increment();
  // A step at the end is not recorded as pending; otherwise the next dereference would fetch
  // again.
  EXPECT_EQ(it.targetIndex(), kNone);
  EXPECT_EQ(it.dereference(), nullptr);
  EXPECT_TRUE(it.equals(TestIterator(&c, kNone)));
  EXPECT_EQ(producer.fetchCalls, fetches);

  TestIterator empty;  // default-constructed: nothing to move, nothing held
  empty.increment();
  EXPECT_EQ(empty.dereference(), nullptr);
}

TEST_F(StreamCacheTest, EqualsSyncsOnlyItsLeftSide) {
  auto& [producer, c] = make(10);
  pushNext();
  TestIterator left = c.begin();
  TestIterator right = c.begin();
  right.increment();
  EXPECT_TRUE(left.equals(right));  // right's old position: targets not compared
  EXPECT_EQ(right.currentIndex(), 0u);
  // The single fetch is pushNext()'s, which shows that right's pending step was not carried out.
  EXPECT_EQ(producer.fetchCalls, 1u);
  left.increment();
  EXPECT_FALSE(left.equals(right));  // left moves to 1, right still on 0
  EXPECT_EQ(left.currentIndex(), 1u);
  EXPECT_TRUE(right.equals(left));  // right syncs to 1
}

TEST_F(StreamCacheTest, IsEndWithAPendingIncrementFetchesAndReportsEndOnlyWhenDone) {
  auto& [producer, c] = make(2);
  pushNext();
  TestIterator it = c.begin();
  // The end iterator goes on the right because only the left side syncs. Without that sync `it`
  // would still show its old index and could not tell whether a next element exists.
  const TestIterator end(&c, kNone);
  it.increment();
  EXPECT_FALSE(it.equals(end));
  EXPECT_EQ(producer.produced, 2u);
  it.increment();
  EXPECT_TRUE(it.equals(end));
}

TEST_F(StreamCacheTest, CopiesAndMovesKeepReferenceCountsRight) {
  auto& [producer, c] = make(10);
  pushNext();
  pushNext();
  TestIterator a = c.begin();
  {
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): its reference is counted
    TestIterator copy(a);
    EXPECT_EQ(c.refCountOf(0), 2u);
  }
  EXPECT_EQ(c.refCountOf(0), 1u);

  TestIterator b = c.begin();
  b.increment();
  ASSERT_EQ(numberAt(b), 1u);
  b.increment();  // pending, travels with a copy
  TestIterator assigned = c.begin();
  EXPECT_EQ(c.refCountOf(0), 2u);
  assigned = b;  // one reference moves from 0 to 1
  EXPECT_EQ(c.refCountOf(0), 1u);
  EXPECT_EQ(c.refCountOf(1), 2u);
  EXPECT_EQ(assigned.targetIndex(), 2u);

  TestIterator& self = assigned;
  // The count on 1 must neither drop nor grow; `b` and `assigned` hold it.
  assigned = self;
  EXPECT_EQ(c.refCountOf(1), 2u);

  TestIterator moved(std::move(assigned));
  EXPECT_EQ(c.refCountOf(1), 2u);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_EQ(assigned.owner(), nullptr);
  EXPECT_EQ(assigned.currentIndex(), kNone);
  EXPECT_EQ(assigned.targetIndex(), 2u);  // left as it was

  TestIterator target = c.begin();
  EXPECT_EQ(c.refCountOf(0), 2u);
  target = std::move(moved);  // releases 0, takes moved's reference on 1
  EXPECT_EQ(c.refCountOf(0), 1u);
  EXPECT_EQ(c.refCountOf(1), 2u);
  { TestIterator gone(std::move(target)); }
  // `gone` took over the reference and released it when destroyed, which leaves only b's.
  EXPECT_EQ(c.refCountOf(1), 1u);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
  { TestIterator emptyAgain(std::move(target)); }  // moved-from: changes nothing
  EXPECT_EQ(c.refCountOf(1), 1u);
}

TEST_F(StreamCacheTest, ReleasedOnlyAfterBothIteratorsLeft) {
  auto& [producer, c] = make(10);
  pushNext();
  TestIterator a = c.begin();
  TestIterator b = c.begin();
  a.increment();
  ASSERT_EQ(numberAt(a), 1u);
  pushNext();  // element 2: 0 is still held by b
  EXPECT_EQ(c.oldestIndex(), 0u);
  b.increment();
  ASSERT_EQ(numberAt(b), 1u);
  EXPECT_EQ(c.oldestIndex(), 0u);  // moving pushes nothing, releases nothing
  // Both iterators have left 0, but it takes a push to release it.
  pushNext();
  EXPECT_EQ(c.oldestIndex(), 1u);
}

TEST_F(StreamCacheTest, TransferKeepsTheRingAndLeavesTheSourceEmpty) {
  auto& [producer, c] = make(10);
  for (int i = 0; i < 5; ++i) pushNext();
  Testing::Producer other{10};
  Testing::TestCache moved(std::move(c), Testing::ProducerFetch{&other});
  // Producer and cache point at each other, so this link can only be set once `moved` exists, and
  // it must be in place before the first fetch below.
  other.cache = &moved;
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_FALSE(c.hasSlots());
  EXPECT_EQ(c.slotCount(), 0u);
  EXPECT_EQ(c.oldestIndex(), kNone);
  EXPECT_EQ(moved.slotCount(), 8u);
  EXPECT_EQ(moved.lastIndex(), 4u);
  TestIterator it = moved.begin();
  // Five steps from index 0 lead to index 5, one past the last transferred element, so exactly one
  // fetch goes to the new producer.
  for (int i = 0; i < 5; ++i) it.increment();
  EXPECT_EQ(numberAt(it), 0u);  // the new owner's producer starts at 0
  EXPECT_EQ(other.fetchCalls, 1u);
  EXPECT_EQ(producer.fetchCalls, 5u);
}

// A case needs cachedBefore <= throwAt <= steps, or the sync would never reach the throwing
// element, and steps below the stream's length of 10.
struct FetchFailure {
  const char* name;
  std::uint64_t cachedBefore;  // elements pushed before begin
  std::uint64_t steps;         // increments before the failing sync
  std::uint64_t throwAt;       // element whose fetch throws
};

class StreamCacheFetchFailure : public StreamCacheTest,
                                public ::testing::WithParamInterface<FetchFailure> {};

// In the midway case the sync from 0 towards 5 pushes 1 and 2, then throws at 3. The iterator
// still stands on 0 with target 5, and the retry fetches from 3 on.
TEST_P(StreamCacheFetchFailure, LeavesPositionReferenceAndPendingSteps) {
  const FetchFailure& f = GetParam();
  auto& [producer, c] = make(10);
  for (std::uint64_t i = 0; i < f.cachedBefore; ++i) pushNext();
  producer.throwAt = f.throwAt;
  TestIterator it = c.begin();
  for (std::uint64_t i = 0; i < f.steps; ++i) it.increment();
  EXPECT_THROW(it.dereference(), std::runtime_error);
  EXPECT_EQ(it.currentIndex(), 0u);
  EXPECT_EQ(it.targetIndex(), f.steps);
  EXPECT_EQ(c.refCountOf(0), 1u);
  producer.throwAt = kNone;
  EXPECT_EQ(numberAt(it), f.steps);  // continuing delivers the rest in order
  EXPECT_EQ(c.refCountOf(f.steps), 1u);
}

// AfterGrowth starts with a full ring of 4, so pushing element 4 doubles it before the fetch of 6
// throws. The names become part of the test names, so they must be unique and free of spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, StreamCacheFetchFailure,
                         ::testing::Values(FetchFailure{"FirstFetch", 1, 3, 1},
                                           FetchFailure{"MidwayAfterSomePushes", 1, 5, 3},
                                           FetchFailure{"AfterGrowth", 4, 7, 6}),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace Corvel
