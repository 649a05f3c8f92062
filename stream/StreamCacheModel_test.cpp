// The stream cache against its model, over many random runs, each made
// repeatable by its number.
#include "StreamCacheModel.hpp"

#include <gtest/gtest.h>

#include <random>

namespace Corvel::Testing {
namespace {

TEST(StreamCacheModel, HoldsItsPromisesOverNumberedRandomRuns) {
  constexpr std::uint64_t kLengths[] = {0, 1, 2, 3, 4, 5, 8, 9, 17, 40};
  for (std::uint64_t run = 1; run <= 3000; ++run) {
    std::mt19937_64 random(run);  // run N replays with this generator state
    const std::uint64_t length = kLengths[random() % std::size(kLengths)];
    const auto failure = checkCacheModel(
        length, 200, [&](unsigned n) { return static_cast<unsigned>(random() % n); });
    ASSERT_FALSE(failure) << "run " << run << ", length " << length << ": " << *failure;
  }
}

}  // namespace
}  // namespace Corvel::Testing
