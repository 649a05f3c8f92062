// The byte-block element touches its block only through the host's
// functions, and moves the bytes without copying them.
#include "ComplexTypeWrapper.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "CheckControl.hpp"
#include "CorvelHostClasses.hpp"

namespace Corvel {
namespace {

using CheckControl::callCount;

struct Calls {
  std::uint64_t construct, move, destroy;
};

Calls calls() {
  return {callCount("CVPconstructByteBlock"), callCount("CVPmoveByteBlock"),
          callCount("CVPdestroyByteBlock")};
}

void expectCalls(Calls expected) {
  const Calls actual = calls();
  EXPECT_EQ(actual.construct, expected.construct);
  EXPECT_EQ(actual.move, expected.move);
  EXPECT_EQ(actual.destroy, expected.destroy);
}

TEST(ByteBlockElement, ManagesItsBlockThroughTheHostFunctions) {
  static_assert(!std::is_copy_constructible_v<ByteBlockElement>);
  static_assert(!std::is_copy_assignable_v<ByteBlockElement>);
  CheckControl::resetHostCalls();
  {
    ByteBlock block(3);
    block.data()[0] = 'a';
    block.data()[1] = 'b';
    block.data()[2] = 'c';
    const std::uint8_t* bytes = block.data();
    CheckControl::resetHostCalls();

    ByteBlockElement first;
    expectCalls({1, 0, 0});
    first = std::move(block);
    expectCalls({1, 1, 0});
    EXPECT_EQ(first.get().bytes, bytes);  // moved, not copied
    EXPECT_EQ(first.get().length, 3u);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
    EXPECT_EQ(block.size(), 0u);

    ByteBlockElement second(std::move(first));
    expectCalls({2, 2, 0});
    EXPECT_EQ(second.get().bytes, bytes);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
    EXPECT_EQ(first.get().length, 0u);

    first = std::move(second);
    expectCalls({2, 3, 0});
    EXPECT_EQ(first.get().bytes, bytes);
    EXPECT_EQ(callCount("CVPcopyByteBlock"), 0u);
  }
  // Both elements; the emptied ByteBlock, the host's own class, frees itself
  // without a call of the C function.
  expectCalls({2, 3, 2});
  CheckControl::resetHostCalls();
}

}  // namespace
}  // namespace Corvel
