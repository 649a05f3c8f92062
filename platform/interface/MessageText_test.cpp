#include "MessageText.hpp"

#include <gtest/gtest.h>

#include <string>

namespace Corvel::Host {
namespace {

struct SizeCase {
  const char* name;
  double bytes;
  std::string text;
};

class SizeText : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeText, TakesTheLargestUnitThatLeavesOne) {
  EXPECT_EQ(sizeText(GetParam().bytes), GetParam().text);
}

constexpr double kKiB = 1024;
constexpr double kMiB = kKiB * 1024;
constexpr double kTiB = kMiB * kMiB;

INSTANTIATE_TEST_SUITE_P(
    Sizes, SizeText,
    ::testing::Values(SizeCase{"Nothing", 0, "0 B"}, SizeCase{"BelowAKibibyte", 1023, "1023 B"},
                      SizeCase{"AKibibyte", kKiB, "1.0 KiB"},
                      SizeCase{"AndAHalf", 1.5 * kKiB, "1.5 KiB"},
                      SizeCase{"BelowAGibibyte", 1023.5 * kMiB, "1023.5 MiB"},
                      SizeCase{"Gibibytes", 2359.4 * kMiB, "2.3 GiB"},
                      // A rate that once read 2359685.4 MiB/s.
                      SizeCase{"MillionsOfMebibytes", 2359685.4 * kMiB, "2.3 TiB"},
                      SizeCase{"Tebibytes", 18.2 * kTiB, "18.2 TiB"},
                      SizeCase{"BeyondTheLargestUnit", 4096 * kTiB, "4096.0 TiB"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace Corvel::Host
