// The stream cache when allocating a slot array fails.
#include <gtest/gtest.h>

#include <new>
#include <optional>

#include "AllocationCounting.hpp"
#include "StreamCacheTestSupport.hpp"

namespace Corvel {
namespace {

using CheckControl::failAllocation;
using Testing::Element;
using Testing::ProducedCache;
using Testing::TestIterator;

class StreamCacheAllocation : public ::testing::Test {
 protected:
  void SetUp() override { liveBefore = Element::live; }
  void TearDown() override {
    failAllocation(0);
    data.reset();
    EXPECT_EQ(Element::live, liveBefore);
  }
  std::int64_t liveBefore = 0;
  std::optional<ProducedCache> data{std::in_place, 40};
};

TEST_F(StreamCacheAllocation, FailedFirstAllocationLeavesTheElementAndTheCache) {
  auto& cache = data->cache;
  Element element(7);
  failAllocation(1);
  EXPECT_THROW(cache.push(std::move(element)), std::bad_alloc);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_EQ(element.number, 7u);  // not consumed
  EXPECT_FALSE(cache.hasSlots());
  EXPECT_EQ(cache.oldestIndex(), 0u);
  cache.push(std::move(element));  // the mutex was released
  EXPECT_EQ(cache.valueAt(0).number, 7u);
}

TEST_F(StreamCacheAllocation, FailedGrowthLeavesTheElementAndTheRing) {
  auto& cache = data->cache;
  for (int i = 0; i < 4; ++i) data->producer.fetch();
  Element element(4);
  failAllocation(1);
  EXPECT_THROW(cache.push(std::move(element)), std::bad_alloc);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_EQ(element.number, 4u);
  EXPECT_EQ(cache.slotCount(), 4u);
  EXPECT_EQ(cache.lastIndex(), 3u);
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(cache.valueAt(i).number, i);
  cache.push(std::move(element));
  EXPECT_EQ(cache.slotCount(), 8u);
  EXPECT_EQ(cache.valueAt(4).number, 4u);
}

// Every allocation of a walk fails once in turn. The walk grows the ring,
// shrinks it in a push and again when an iterator reaches the end. The
// iterator that was syncing keeps its place (or, when only the compaction
// after reaching the end failed, is the end iterator), and going on
// delivers every element once, in order.
TEST_F(StreamCacheAllocation, EveryFailingAllocationOfAWalkIsSurvived) {
  constexpr std::uint64_t kLength = 24;
  // (which iterator, how many single steps): 0 leads, 1 lags.
  constexpr std::pair<int, int> kPhases[] = {{0, 12}, {1, 11}, {0, 11}, {1, 11}, {0, 1}, {1, 2}};
  std::uint64_t endCompactionsFailed = 0;
  std::uint64_t pushCompactionsFailed = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    ProducedCache run(kLength);
    run.producer.fetch();
    TestIterator walkers[2] = {run.cache.begin(), run.cache.begin()};
    std::uint64_t expected[2] = {0, 0};
    failAllocation(nth);
    bool failedHere = false;
    for (const auto& [who, steps] : kPhases) {
      TestIterator& it = walkers[who];
      for (int step = 0; step < steps; ++step) {
        it.increment();
        const std::uint64_t before = it.currentIndex();
        const std::uint64_t producedBefore = run.producer.produced;
        Element* element = nullptr;
        try {
          element = it.dereference();
        } catch (const std::bad_alloc&) {
          failedHere = true;
          if (it.currentIndex() == kNone) {
            // It reached the end; the shrinking compact after that failed.
            EXPECT_EQ(it.targetIndex(), kNone);
            EXPECT_EQ(expected[who] + 1, kLength) << "allocation " << nth;
            ++endCompactionsFailed;
          } else {
            EXPECT_EQ(it.currentIndex(), before) << "allocation " << nth;
            EXPECT_EQ(it.targetIndex(), before + 1) << "allocation " << nth;
            if (run.producer.produced != producedBefore) ++pushCompactionsFailed;
          }
          element = it.dereference();  // going on
        }
        if (expected[who] + 1 < kLength) {
          ++expected[who];
          ASSERT_NE(element, nullptr) << "allocation " << nth;
          ASSERT_EQ(element->number, expected[who]) << "allocation " << nth;
        } else {
          expected[who] = kLength;
          ASSERT_EQ(element, nullptr) << "allocation " << nth;
        }
      }
    }
    EXPECT_FALSE(run.cache.hasSlots());
    EXPECT_EQ(run.producer.produced, kLength);
    failAllocation(0);
    if (!failedHere) break;  // every allocation of the walk has been failed once
  }
  EXPECT_GT(endCompactionsFailed, 0u);
  EXPECT_GT(pushCompactionsFailed, 0u);
}

}  // namespace
}  // namespace Corvel
