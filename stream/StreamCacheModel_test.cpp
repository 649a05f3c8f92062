// The stream cache against its model, over many seeded random runs.
#include "stream/StreamCacheModel.hpp"

#include <gtest/gtest.h>

#include <random>

namespace Corvel::Testing {
namespace {

TEST(StreamCacheModel, HoldsItsPromisesOverSeededRandomRuns) {
  constexpr std::uint64_t kLengths[] = {0, 1, 2, 3, 4, 5, 8, 9, 17, 40};
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    std::mt19937_64 random(seed);
    const std::uint64_t length = kLengths[random() % std::size(kLengths)];
    const auto failure = checkCacheModel(
        length, 200, [&](unsigned n) { return static_cast<unsigned>(random() % n); });
    ASSERT_FALSE(failure) << "seed " << seed << ", length " << length << ": " << *failure;
  }
}

}  // namespace
}  // namespace Corvel::Testing
