// Every allocation of a stream fails once in turn: creating the node, the
// prefetch, the callbacks' heap iterators, pushes and the growth and shrink
// of the ring. std::bad_alloc reaches the host; an iterator whose call threw
// keeps its place and pending step; the host calling again goes on, and each
// consumer then reads every block once, in order; nothing leaks.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "AllocationFailure.hpp"
#include "TestHost.hpp"
#include "stream/StreamNodeCallbacks.hpp"

namespace Corvel {
namespace {

using Testing::failAllocation;
using Iterator = FileStreamerNode::Iterator;

// A consumer walking its host iterator, calling a host function again when
// it threw std::bad_alloc. Its storage is reserved before allocations fail.
class Consumer {
 public:
  // `iterator` is set up later; the consumer only keeps its place.
  Consumer(const std::unique_ptr<CVPIterator_>& iterator, std::size_t bytes) : iterator_(iterator) {
    text_.reserve(bytes);
    sizes_.reserve(bytes + 1);
  }

  // Reads up to `count` values; false once the end is reached.
  bool read(int count) {
    for (int i = 0; i < count; ++i) {
      CVPFlag end = 0;
      again([&] { return CVPisIteratorEnd(iterator_.get(), &end); });
      if (end != 0) return false;
      const void* value = nullptr;
      again([&] { return CVPgetIteratorValue(iterator_.get(), &value); });
      const auto* block = static_cast<const CVPByteBlock*>(value);
      text_.append(reinterpret_cast<const char*>(block->bytes), block->length);
      sizes_.push_back(block->length);
      again([&] { return CVPadvanceIterator(iterator_.get()); });
    }
    return true;
  }

  const std::string& text() const { return text_; }
  const std::vector<std::uint64_t>& sizes() const { return sizes_; }
  std::uint64_t failures() const { return failures_; }

 private:
  const Iterator& state() const { return *static_cast<const Iterator*>(iterator_->state); }

  template <class Call>
  void again(Call call) {
    for (;;) {
      const std::uint64_t position = state().currentIndex();
      const std::uint64_t target = state().targetIndex();
      try {
        ASSERT_EQ(call(), CVP_SUCCESS);
        return;
      } catch (const std::bad_alloc&) {
        ++failures_;
        if (state().currentIndex() == kNone && position != kNone) {
          // It reached the end; only the shrink after that failed.
          EXPECT_EQ(state().targetIndex(), kNone);
        } else {
          EXPECT_EQ(state().currentIndex(), position);
          EXPECT_EQ(state().targetIndex(), target);
        }
      }
    }
  }

  const std::unique_ptr<CVPIterator_>& iterator_;
  std::string text_;
  std::vector<std::uint64_t> sizes_;
  std::uint64_t failures_ = 0;
};

TEST(AllocationSweep, EveryAllocationOfAStreamFailsOnceInTurn) {
  std::string content;
  for (int i = 0; i < 62; ++i) content += static_cast<char>('A' + i % 26);
  const Testing::TempFile file(content);
  constexpr std::int32_t kBlocksize = 4;
  std::vector<std::uint64_t> expectedSizes(content.size() / kBlocksize, kBlocksize);
  expectedSizes.push_back(content.size() % kBlocksize);

  Host::Registry registry;
  Host::registerBuiltins(registry);
  Host::PluginLibrary library(registry, Testing::primekitPath());
  library.load();
  CVPNodeType_& type = *registry.find("FileStreamer");
  const CVPSettings_ settings =
      Testing::settings({{"filename", file.path()}, {"blocksize", kBlocksize}});

  std::uint64_t allocationsSwept = 0;
  std::uint64_t walksContinued = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    Testing::releasePooledBlockStorage();
    const std::int64_t liveBefore = Testing::liveAllocations();
    {
      auto node = Host::newNode(type, "f", settings);
      std::unique_ptr<CVPIterator_> inputs[2];
      Consumer consumers[2] = {{inputs[0], content.size()}, {inputs[1], content.size()}};
      failAllocation(nth);
      bool created = false;
      try {
        created = Host::createNode(*node) == CVP_SUCCESS;
        const bool ran = created && Host::runNode(*node) == CVP_SUCCESS;
        ASSERT_TRUE(!created || ran);
        for (auto& input : inputs) {
          for (;;) {  // the host asks again when the copy ran out of memory
            try {
              ASSERT_EQ(
                  Host::copyIterator(*node->beginIterators[0], Host::ValueView::AsProduced, input),
                  CVP_SUCCESS);
              break;
            } catch (const std::bad_alloc&) {
            }
          }
        }
        ASSERT_EQ(Host::destroyIterator(node->beginIterators[0]), CVP_SUCCESS);
      } catch (const std::bad_alloc&) {
        // Creating or running ran out of memory: the host reports the run
        // failed; what was made is torn down below.
      }
      if (inputs[1] != nullptr) {
        // The first runs ahead, the second catches up (the ring grows), the
        // first goes on with the second close behind (pushes shrink it), then
        // both read to the end (the last compaction may shrink it too).
        consumers[0].read(10);
        consumers[1].read(9);
        while (consumers[0].read(1)) {
        }
        while (consumers[1].read(1)) {
        }
        for (const Consumer& consumer : consumers) {
          EXPECT_EQ(consumer.text(), content);
          EXPECT_EQ(consumer.sizes(), expectedSizes);
        }
        if (consumers[0].failures() + consumers[1].failures() != 0) ++walksContinued;
      }
      const bool failed = Testing::allocationFailed();
      failAllocation(0);
      for (auto& input : inputs) EXPECT_EQ(Host::destroyIterator(input), CVP_SUCCESS);
      if (node->state != nullptr || created) {
        EXPECT_EQ(Host::destroyNode(*node), CVP_SUCCESS);
      }
      if (!failed) break;  // every allocation of the stream has failed once
      ++allocationsSwept;
    }
    Testing::releasePooledBlockStorage();
    EXPECT_EQ(Testing::liveAllocations(), liveBefore);
  }
  EXPECT_GT(walksContinued, 0u);
  std::printf("swept %llu allocations; %llu walks went on after a failure\n",
              static_cast<unsigned long long>(allocationsSwept),
              static_cast<unsigned long long>(walksContinued));
}

}  // namespace
}  // namespace Corvel
