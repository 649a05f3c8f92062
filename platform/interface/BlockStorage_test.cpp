#include "BlockStorage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace Corvel::Host {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Every case starts and ends with nothing kept on this thread.
class BlockStorage : public ::testing::Test {
 protected:
  void SetUp() override { releasePooledBlockStorage(); }
  void TearDown() override { releasePooledBlockStorage(); }

  static std::vector<std::uint64_t> keptCapacities() {
    std::vector<std::uint64_t> capacities;
    for (std::size_t i = 0; i < keptBuffers.count; ++i) {
      capacities.push_back(keptBuffers.kept[i].capacity);
    }
    return capacities;
  }
};

class ReusedAtEverySize : public BlockStorage,
                          public ::testing::WithParamInterface<std::uint64_t> {};

// A block size's buffer comes back for the next block of that size, past the
// size the pool once stopped at (64 MiB) too: a fresh mapping there costs a
// page fault for every page of every block.
TEST_P(ReusedAtEverySize, TheBufferGivenBackIsTheNextOneTaken) {
  const std::uint64_t capacity = GetParam();
  std::uint8_t* first = takeBlockStorage(capacity);
  first[0] = 1;
  first[capacity - 1] = 2;
  giveBlockStorage(first, capacity);
  ASSERT_EQ(keptCapacities(), std::vector<std::uint64_t>{capacity});
  std::uint8_t* second = takeBlockStorage(capacity);
  EXPECT_EQ(second, first);
  EXPECT_EQ(keptBuffers.count, 0U);
  giveBlockStorage(second, capacity);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReusedAtEverySize,
                         ::testing::Values(std::uint64_t{16}, std::uint64_t{4096},
                                           std::uint64_t{256} << 10, 64 * kMiB, 64 * kMiB + 1,
                                           128 * kMiB));

TEST_F(BlockStorage, NewestOfASizeFirstAndAnotherSizeFoundBehindIt) {
  std::uint8_t* small = takeBlockStorage(16);
  std::uint8_t* older = takeBlockStorage(4096);
  std::uint8_t* newer = takeBlockStorage(4096);
  giveBlockStorage(small, 16);
  giveBlockStorage(older, 4096);
  giveBlockStorage(newer, 4096);
  EXPECT_EQ(takeBlockStorage(4096), newer);
  EXPECT_EQ(takeBlockStorage(16), small);  // from below the 4096-byte one
  EXPECT_EQ(keptCapacities(), std::vector<std::uint64_t>{4096});
  EXPECT_EQ(takeBlockStorage(4096), older);
  giveBlockStorage(small, 16);
  giveBlockStorage(older, 4096);
  giveBlockStorage(newer, 4096);
}

// A stream at 128 MiB blocks, then one at 64 MiB: the first one's buffers
// are not held while the second runs. Small buffers stay, being cheap.
TEST_F(BlockStorage, AFreshLargeBufferLetsTheLargeBuffersOfOtherSizesGo) {
  const std::uint64_t before = 128 * kMiB;
  const std::uint64_t after = 64 * kMiB;
  std::vector<std::uint8_t*> ring(5);
  for (std::uint8_t*& bytes : ring) bytes = takeBlockStorage(before);
  std::uint8_t* small = takeBlockStorage(64);
  for (std::uint8_t* bytes : ring) giveBlockStorage(bytes, before);
  giveBlockStorage(small, 64);
  ASSERT_EQ(keptBuffers.count, 6U);

  std::uint8_t* next = takeBlockStorage(after);
  EXPECT_EQ(keptCapacities(), std::vector<std::uint64_t>{64});
  giveBlockStorage(next, after);
  EXPECT_EQ(keptCapacities(), (std::vector<std::uint64_t>{64, after}));
}

// A pool full of one size lets its oldest go for a buffer of another size;
// a buffer of the size it is full of is freed instead.
TEST_F(BlockStorage, AFullPoolMakesRoomOnlyForAnotherSize) {
  std::vector<std::uint8_t*> taken(KeptBuffers::kMaxKept + 1);
  for (std::uint8_t*& bytes : taken) bytes = takeBlockStorage(32);
  for (std::size_t i = 0; i < KeptBuffers::kMaxKept; ++i) giveBlockStorage(taken[i], 32);
  ASSERT_EQ(keptBuffers.count, KeptBuffers::kMaxKept);

  giveBlockStorage(taken.back(), 32);
  EXPECT_EQ(keptBuffers.count, KeptBuffers::kMaxKept);
  EXPECT_EQ(keptBuffers.kept[0].bytes, taken[0]);
  EXPECT_EQ(keptBuffers.kept[KeptBuffers::kMaxKept - 1].bytes, taken[KeptBuffers::kMaxKept - 1]);

  std::uint8_t* other = takeBlockStorage(48);
  giveBlockStorage(other, 48);
  EXPECT_EQ(keptBuffers.count, KeptBuffers::kMaxKept);
  EXPECT_EQ(keptBuffers.kept[0].bytes, taken[1]);
  EXPECT_EQ(keptBuffers.kept[KeptBuffers::kMaxKept - 1].bytes, other);
}

}  // namespace
}  // namespace Corvel::Host
