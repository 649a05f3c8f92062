// The counting allocator's C routes: each counted as operator new is, each
// failing as its contract says when armed, and the blocks they hand out
// usable as the C library's.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "AllocationCounting.hpp"

namespace Corvel::CheckControl {
namespace {

// NOLINTBEGIN(cppcoreguidelines-no-malloc,hicpp-no-malloc): the routes under test

struct Route {
  const char* name;
  std::function<void*()> allocate;  // a block of 64 bytes, or null
  std::size_t alignment;
};

class CRoutes : public testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    if (!mallocCounted()) GTEST_SKIP() << "this build's sanitizer owns malloc";
  }
  void TearDown() override { failAllocation(0); }
};

TEST_P(CRoutes, AreCountedTaggedAndFreed) {
  const Route& route = GetParam();
  const std::int64_t before = liveAllocations();
  const std::int64_t taggedBefore = liveAllocations(7);
  setAllocationTag(7);
  failAllocation(0);
  void* block = route.allocate();
  setAllocationTag(0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % route.alignment, 0u);
  EXPECT_GE(allocationsSinceArmed(), 1u);
  EXPECT_EQ(liveAllocations() - before, 1);
  EXPECT_EQ(liveAllocations(7) - taggedBefore, 1);
  std::memset(block, 0xA5, 64);
  std::free(block);
  EXPECT_EQ(liveAllocations() - before, 0);
  EXPECT_EQ(liveAllocations(7) - taggedBefore, 0);
}

TEST_P(CRoutes, FailWithNullAndEnomemWhenArmed) {
  const Route& route = GetParam();
  const std::int64_t before = liveAllocations();
  errno = 0;
  failAllocation(1);
  void* block = route.allocate();
  EXPECT_EQ(block, nullptr);
  EXPECT_TRUE(allocationFailed());
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(liveAllocations() - before, 0);
}

// posix_memalign reports through its result, not errno: its row keeps
// errno as the others do.
INSTANTIATE_TEST_SUITE_P(
    AllocationCounting, CRoutes,
    testing::Values(Route{"malloc", [] { return std::malloc(64); }, alignof(std::max_align_t)},
                    Route{"calloc", [] { return std::calloc(8, 8); }, alignof(std::max_align_t)},
                    Route{"reallocOfNull", [] { return std::realloc(nullptr, 64); },
                          alignof(std::max_align_t)},
                    Route{"alignedAlloc", [] { return std::aligned_alloc(256, 256); }, 256},
                    Route{"posixMemalign",
                          [] {
                            void* block = nullptr;
                            const int error = posix_memalign(&block, 4096, 64);
                            if (error != 0) errno = error;
                            return block;
                          },
                          4096},
                    Route{"strdup",
                          [] {
                            static const char kText[64] =
                                "sixty-three letters and spaces that the C library copies, whole";
                            return static_cast<void*>(strdup(kText));
                          },
                          alignof(std::max_align_t)}),
    [](const testing::TestParamInfo<Route>& param) { return std::string(param.param.name); });

TEST(AllocationCounting, AFailedReallocKeepsTheOldBlock) {
  if (!mallocCounted()) GTEST_SKIP() << "this build's sanitizer owns malloc";
  auto* block = static_cast<char*>(std::malloc(16));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "fifteen letters", 16);
  const std::int64_t before = liveAllocations();
  failAllocation(1);
  EXPECT_EQ(std::realloc(block, 1 << 20), nullptr);
  failAllocation(0);
  EXPECT_EQ(liveAllocations(), before);
  EXPECT_STREQ(block, "fifteen letters");
  // A realloc that succeeds moves the bytes and keeps one live block.
  auto* grown = static_cast<char*>(std::realloc(block, 1 << 20));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "fifteen letters");
  EXPECT_EQ(liveAllocations(), before);
  std::free(grown);
  EXPECT_EQ(liveAllocations(), before - 1);
}

TEST(AllocationCounting, CallocZeroesAndRefusesAnOverflowingSize) {
  if (!mallocCounted()) GTEST_SKIP() << "this build's sanitizer owns malloc";
  auto* zeroed = static_cast<unsigned char*>(std::calloc(100, 3));
  ASSERT_NE(zeroed, nullptr);
  for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(zeroed[i], 0u) << i;
  std::free(zeroed);
  volatile std::size_t tooMany = SIZE_MAX / 2;  // not folded into a warning
  errno = 0;
  EXPECT_EQ(std::calloc(tooMany, 3), nullptr);
  EXPECT_EQ(errno, ENOMEM);
}

// One count for both routes: the nth allocation is the nth whichever way
// it is made.
TEST(AllocationCounting, OperatorNewAndMallocShareOneCount) {
  if (!mallocCounted()) GTEST_SKIP() << "this build's sanitizer owns malloc";
  failAllocation(2);
  void* first = std::malloc(8);
  EXPECT_THROW(static_cast<void>(new int(1)), std::bad_alloc);
  failAllocation(0);
  EXPECT_NE(first, nullptr);
  std::free(first);
}

// An allocation failure in a stream is that stream's nth allocation,
// whatever other streams allocate around it, on this thread or another.
TEST(AllocationCounting, TheNthAllocationInAStreamFailsWhateverTheOtherStreamsAllocate) {
  if (!allocationsCounted()) GTEST_SKIP() << "this build counts no allocations";
  bool threw = false;
  const auto allocate = [&threw] {
    try {
      delete new int(1);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  };
  failAllocation(2, 1, 2);
  setAllocationStream(2);
  allocate();
  setAllocationStream(1);
  allocate();  // the process's second
  setAllocationStream(0);
  std::thread elsewhere([&] {
    setAllocationStream(3);
    allocate();
  });
  elsewhere.join();
  EXPECT_FALSE(threw);
  setAllocationStream(2);
  allocate();  // stream 2's second
  const bool second = std::exchange(threw, false);
  allocate();
  setAllocationStream(0);
  EXPECT_TRUE(second);
  EXPECT_FALSE(threw);
  EXPECT_GE(allocationsSinceArmed(2), 3u);  // and the bad_alloc thrown, if from malloc
  EXPECT_EQ(allocationsSinceArmed(1), 1u);
  EXPECT_EQ(allocationsSinceArmed(3), 1u);
  failAllocation(0);
  EXPECT_EQ(allocationsSinceArmed(2), 0u);  // the counts start again
}

// NOLINTEND(cppcoreguidelines-no-malloc,hicpp-no-malloc)

}  // namespace
}  // namespace Corvel::CheckControl
