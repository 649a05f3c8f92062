// The stream node of a transform, over a real FileStreamer of Primekit.so:
// its callbacks driven one by one the way a host drives them, its input an
// iterator of the source's output that the test hands it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Algorithm.hpp"
#include "StreamNode.hpp"
#include "StreamNodeCallbacks.hpp"
#include "StreamNodeType.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

using CheckControl::callCount;
using CheckControl::failCall;
using Host::ProducerSlot;
using Testing::settings;
using Testing::TempFile;

constexpr CVPError kInputFailure = static_cast<CVPError>(-31);

// A transform of the tests: each block of its input as one string, its
// letters upper-cased; with a Limit, it ends after Limit values and reads no
// further. It advances its input only when the next value is asked for, and
// a value whose push failed is read again, so that a failure loses nothing.
template <int Limit>
class Upper final : public Algorithm<std::tuple<CVPByteBlock>> {
 public:
  using Output = std::string;
  explicit Upper(Plugin::Settings& /*settings*/) {}
  void open() {}

  template <class Cache>
  void produce(Cache& cache) {
    if (Limit > 0 && given == Limit) return;
    if (advanceOwed) {
      input<0>().advance();
      advanceOwed = false;
    }
    if (input<0>().atEnd()) return;
    const CVPByteBlock& block = input<0>().value();
    std::string text(reinterpret_cast<const char*>(block.bytes), block.length);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    cache.push(std::move(text));
    advanceOwed = true;
    ++given;
  }

 private:
  bool advanceOwed = false;
  int given = 0;
};

template <int Limit>
using UpperNode = StreamNode<Upper<Limit>, DefaultObserver, 1>;

static_assert(UpperNode<0>::kInputCount == 1);
static_assert(std::is_same_v<UpperNode<0>::Output, std::string>);

// A FileStreamer node feeding each input of a transform node of type Node,
// seen as `views` gives (one per input); `consumers` iterators of the
// transform's output, copies of its begin iterator, as the host makes them
// for the consumers of a stream.
template <class Node>
class Transform {
 public:
  Transform(Testing::TestHost& host, const std::string& content, std::int32_t blocksize,
            int consumers,
            const std::vector<Host::ValueView>& views = {Host::ValueView::AsProduced})
      : file(content) {
    CVPContext_& context = host.registry.newContext("transform test");
    CVPNodeType type = nullptr;
    EXPECT_EQ(addStreamNodeType<Node>(&context, "TestUpper", &type), CVP_SUCCESS);
    // Registered as the host asks: an input per input type of the
    // algorithm, one output of its output type.
    EXPECT_EQ(type->consumers.size(), Node::kInputCount);
    EXPECT_EQ(type->producers.size(), 1u);
    EXPECT_EQ(type->producers.at(0)->valueType, CVP_CPP_STRING_TYPE_NAME);

    source = Host::newNode(host.nodeType("FileStreamer"), "f",
                           settings({{"filename", file.path()}, {"blocksize", blocksize}}));
    transform = Host::newNode(*type, "t", settings({}));
    EXPECT_EQ(Host::createNode(*source), CVP_SUCCESS);
    EXPECT_EQ(Host::createNode(*transform), CVP_SUCCESS);
    EXPECT_EQ(Host::runNode(*source), CVP_SUCCESS);
    for (std::size_t input = 0; input < views.size(); ++input) {
      EXPECT_EQ(
          Host::copyIterator(*source->beginIterators[0], views[input], transform->inputs.at(input)),
          CVP_SUCCESS);
    }
    EXPECT_EQ(Host::destroyIterator(source->beginIterators[0]), CVP_SUCCESS);
    EXPECT_EQ(Host::runNode(*transform), CVP_SUCCESS);
    for (int i = 0; i < consumers; ++i) {
      outputs.emplace_back();
      EXPECT_EQ(Host::copyIterator(*transform->beginIterators[0], Host::ValueView::AsProduced,
                                   outputs.back()),
                CVP_SUCCESS);
    }
    EXPECT_EQ(Host::destroyIterator(transform->beginIterators[0]), CVP_SUCCESS);
    CheckControl::resetHostCalls();
  }

  // Consumers' iterators first, then the transform (whose input stays valid
  // until it is gone), its input, the source.
  ~Transform() {
    CheckControl::resetHostCalls();
    for (auto& output : outputs) EXPECT_EQ(Host::destroyIterator(output), CVP_SUCCESS);
    EXPECT_EQ(Host::destroyNode(*transform), CVP_SUCCESS);
    for (auto& input : transform->inputs) EXPECT_EQ(Host::destroyIterator(input), CVP_SUCCESS);
    EXPECT_EQ(Host::destroyNode(*source), CVP_SUCCESS);
  }

  CVPError call(CVPIterator_& it, ProducerSlot slot, void* argument) {
    return it.producer->callbacks[slot](&it, argument, nullptr);
  }

  // One step of consumer `i`, as a sink takes it: the end test, then the
  // value and the advance. The value read, nothing at the end, or the code
  // of the callback that failed (the step is then to be taken again).
  struct Step {
    std::optional<std::string> value;
    CVPError code = CVP_SUCCESS;
  };
  Step step(std::size_t i) {
    CVPIterator_& it = *outputs.at(i);
    CVPFlag end = 42;
    if (CVPError code = call(it, Host::ProducerIsEnd, &end)) return {std::nullopt, code};
    if (end != 0) return {};
    if (pendingAdvance.size() <= i) {
      pendingAdvance.resize(i + 1, false);
      read.resize(i + 1);
    }
    if (!pendingAdvance[i]) {
      const void* address = nullptr;
      if (CVPError code = call(it, Host::ProducerDereference, static_cast<void*>(&address))) {
        return {std::nullopt, code};
      }
      read[i] = *static_cast<const std::string*>(address);
      pendingAdvance[i] = true;
    }
    if (CVPError code = call(it, Host::ProducerIncrement, nullptr)) return {std::nullopt, code};
    pendingAdvance[i] = false;
    return {read[i], CVP_SUCCESS};
  }

  // Walks consumer `i` to the end; a failed step ends the walk too.
  std::vector<std::string> walk(std::size_t i) {
    std::vector<std::string> values;
    for (;;) {
      Step taken = step(i);
      if (taken.code != CVP_SUCCESS) {
        ADD_FAILURE() << "consumer " << i << " failed with code " << taken.code;
        return values;
      }
      if (!taken.value) return values;
      values.push_back(*taken.value);
    }
  }

  const typename Node::Cache& cache() const {
    return static_cast<StreamNodeState<Node>*>(transform->state)->node->streamCache();
  }

  TempFile file;
  std::unique_ptr<CVPNode_> source;
  std::unique_ptr<CVPNode_> transform;
  std::vector<std::unique_ptr<CVPIterator_>> outputs;
  // Per consumer: a value read whose advance is still to be taken.
  std::vector<bool> pendingAdvance;
  std::vector<std::string> read;
};

const std::vector<std::string> kUpperBlocks = {"ABC", "DEF", "GHI", "J"};

TEST(TransformNode, EachConsumerWalksTheWholeStreamAtItsOwnPace) {
  Testing::TestHost host;
  Transform<UpperNode<0>> t(host, "abcdefghij", 3, 3);
  EXPECT_EQ(t.walk(1), kUpperBlocks);
  // The others waited: the whole stream is cached for them.
  EXPECT_EQ(t.cache().liveCount(), 4u);
  EXPECT_EQ(t.step(0).value, "ABC");
  EXPECT_EQ(t.step(2).value, "ABC");
  EXPECT_EQ(t.step(2).value, "DEF");
  EXPECT_EQ(t.walk(0), std::vector<std::string>(kUpperBlocks.begin() + 1, kUpperBlocks.end()));
  EXPECT_EQ(t.walk(2), std::vector<std::string>(kUpperBlocks.begin() + 2, kUpperBlocks.end()));
  // Every consumer is at the end: nothing is kept.
  EXPECT_FALSE(t.cache().hasSlots());
  EXPECT_EQ(CheckControl::callCount("CVPadvanceIterator"), 4u);
}

TEST(TransformNode, NothingIsReadBeforeAConsumerAsks) {
  Testing::TestHost host;
  Transform<UpperNode<0>> t(host, "abcdefghij", 3, 2);
  // The run and the copies read nothing of the input.
  EXPECT_FALSE(t.cache().hasSlots());
  EXPECT_EQ(callCount("CVPisIteratorEnd"), 0u);
  EXPECT_EQ(t.step(0).value, "ABC");
  EXPECT_EQ(t.cache().lastIndex(), 0u);  // its increment fetched nothing
  EXPECT_EQ(callCount("CVPadvanceIterator"), 0u);
  EXPECT_EQ(t.step(1).value, "ABC");
  EXPECT_EQ(t.cache().lastIndex(), 0u);
  EXPECT_EQ(t.step(0).value, "DEF");
  EXPECT_EQ(callCount("CVPadvanceIterator"), 1u);
}

TEST(TransformNode, AnEarlyEndLeavesTheRestOfTheInputUnread) {
  Testing::TestHost host;
  Transform<UpperNode<2>> t(host, "abcdefghijklmnopqrstuvwxyz", 2, 2);
  CheckControl::resetHostCalls();
  EXPECT_EQ(t.walk(0), (std::vector<std::string>{"AB", "CD"}));
  EXPECT_EQ(t.walk(1), (std::vector<std::string>{"AB", "CD"}));
  // One more block than the two given: the source's prefetch of its run was
  // counted before; the transform read the second block, and no other.
  EXPECT_EQ(callCount("ByteBlock::ByteBlock"), 1u);
  EXPECT_EQ(callCount("CVPadvanceIterator"), 1u);
}

TEST(TransformNode, AConsumerStartingLateFindsTheFirstValueAfterOthersPassedIt) {
  Testing::TestHost host;
  Transform<UpperNode<0>> t(host, "abcdefghij", 3, 2);
  EXPECT_EQ(t.step(0).value, "ABC");
  EXPECT_EQ(t.step(0).value, "DEF");
  EXPECT_EQ(t.cache().refCountOf(0), 1u);  // held for the waiting consumer
  EXPECT_EQ(t.walk(1), kUpperBlocks);
  EXPECT_EQ(t.walk(0), std::vector<std::string>(kUpperBlocks.begin() + 2, kUpperBlocks.end()));
}

TEST(TransformNode, ACopyOfAWaitingIteratorWaitsToo) {
  Testing::TestHost host;
  Transform<UpperNode<0>> t(host, "abcdefghij", 3, 1);
  t.outputs.emplace_back();
  ASSERT_EQ(Host::copyIterator(*t.outputs[0], Host::ValueView::AsProduced, t.outputs[1]),
            CVP_SUCCESS);
  EXPECT_FALSE(t.cache().hasSlots());
  CVPFlag equal = 42;
  EXPECT_EQ(t.outputs[0]->producer->callbacks[Host::ProducerEqual](t.outputs[0].get(),
                                                                   t.outputs[1].get(), &equal),
            CVP_SUCCESS);
  EXPECT_EQ(equal, 1);
  EXPECT_EQ(t.walk(0), kUpperBlocks);
  EXPECT_EQ(t.walk(1), kUpperBlocks);
}

TEST(TransformNode, AnEmptyInputIsAnEmptyStream) {
  Testing::TestHost host;
  Transform<UpperNode<0>> t(host, "", 3, 2);
  // The source's one empty block becomes one empty string.
  EXPECT_EQ(t.walk(0), std::vector<std::string>{""});
  EXPECT_EQ(t.walk(1), std::vector<std::string>{""});
}

// A transform of two inputs, a block and a string: each value is both,
// joined by "|", until either input ends.
class Join final : public Algorithm<std::tuple<CVPByteBlock, std::string>> {
 public:
  using Output = std::string;
  explicit Join(Plugin::Settings& /*settings*/) {}
  void open() {}
  template <class Cache>
  void produce(Cache& cache) {
    if (advanceOwed) {
      input<0>().advance();
      input<1>().advance();
      advanceOwed = false;
    }
    if (input<0>().atEnd() || input<1>().atEnd()) return;
    const CVPByteBlock& block = input<0>().value();
    std::string joined(reinterpret_cast<const char*>(block.bytes), block.length);
    joined += "|" + input<1>().value();
    cache.push(std::move(joined));
    advanceOwed = true;
  }

 private:
  bool advanceOwed = false;
};

TEST(TransformNode, ReadsEachOfSeveralInputsAsItsType) {
  Testing::TestHost host;
  using JoinNode = StreamNode<Join, DefaultObserver, 1>;
  Transform<JoinNode> t(host, "abcdefg", 3, 2,
                        {Host::ValueView::AsProduced, Host::ValueView::ByteBlockAsString});
  const CVPNodeType_& type = *t.transform->type;
  EXPECT_EQ(type.consumers.at(0)->valueType, CVP_BYTE_BLOCK_TYPE_NAME);
  EXPECT_EQ(type.consumers.at(1)->valueType, CVP_CPP_STRING_TYPE_NAME);
  const std::vector<std::string> joined = {"abc|abc", "def|def", "g|g"};
  EXPECT_EQ(t.walk(0), joined);
  EXPECT_EQ(t.walk(1), joined);
}

// A source on the framework whose values are strings: the numbers from 1
// to "count". Its node reads its first value in its run, as FileStreamer's.
class Count final : public Algorithm<std::tuple<>> {
 public:
  using Output = std::string;
  explicit Count(Plugin::Settings& settings) : last(settings.getInt("count")) {}
  void open() {}
  template <class Cache>
  void produce(Cache& cache) {
    if (next == last) return;
    cache.push(std::to_string(next + 1));
    ++next;
  }

 private:
  int last;
  int next = 0;
};
using CountNode = StreamNode<Count, DefaultObserver, 1>;
static_assert(CountNode::kInputCount == 0);

TEST(StreamNodeType, ASourceOfStringsServesEachConsumerItsValues) {
  Testing::TestHost host;
  CVPNodeType type = nullptr;
  ASSERT_EQ(
      addStreamNodeType<CountNode>(&host.registry.newContext("source test"), "TestCount", &type),
      CVP_SUCCESS);
  EXPECT_TRUE(type->consumers.empty());
  ASSERT_EQ(type->producers.size(), 1u);
  EXPECT_EQ(type->producers[0]->valueType, CVP_CPP_STRING_TYPE_NAME);
  auto node = Host::newNode(*type, "c", settings({{"count", 3}}));
  ASSERT_EQ(Host::createNode(*node), CVP_SUCCESS);
  ASSERT_EQ(Host::runNode(*node), CVP_SUCCESS);
  std::unique_ptr<CVPIterator_> a;
  std::unique_ptr<CVPIterator_> b;
  ASSERT_EQ(Host::copyIterator(*node->beginIterators[0], Host::ValueView::AsProduced, a),
            CVP_SUCCESS);
  ASSERT_EQ(Host::copyIterator(*node->beginIterators[0], Host::ValueView::AsProduced, b),
            CVP_SUCCESS);
  EXPECT_EQ(Host::destroyIterator(node->beginIterators[0]), CVP_SUCCESS);
  for (CVPIterator_* it : {a.get(), b.get()}) {
    std::vector<std::string> values;
    for (;;) {
      CVPFlag end = 1;
      ASSERT_EQ(it->producer->callbacks[Host::ProducerIsEnd](it, &end, nullptr), CVP_SUCCESS);
      if (end != 0) break;
      const void* value = nullptr;
      ASSERT_EQ(it->producer->callbacks[Host::ProducerDereference](it, &value, nullptr),
                CVP_SUCCESS);
      values.push_back(*static_cast<const std::string*>(value));
      ASSERT_EQ(it->producer->callbacks[Host::ProducerIncrement](it, nullptr, nullptr),
                CVP_SUCCESS);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3"}));
  }
  EXPECT_EQ(Host::destroyIterator(a), CVP_SUCCESS);
  EXPECT_EQ(Host::destroyIterator(b), CVP_SUCCESS);
  EXPECT_EQ(Host::destroyNode(*node), CVP_SUCCESS);
}

// A failed call on the input, at each place the transform makes one:
// the callback that led to it returns the host's code unchanged, and a
// consumer that takes the step again, as the other consumer does, gets
// every value once, in order.
struct InputFailureCase {
  const char* function;
  std::uint64_t nth;
};

class TransformInputFailure : public ::testing::TestWithParam<InputFailureCase> {};

TEST_P(TransformInputFailure, IsReturnedUnchangedAndLosesNothing) {
  Testing::TestHost host;
  Transform<UpperNode<0>> t(host, "abcdefghij", 3, 2);
  failCall(GetParam().function, GetParam().nth, kInputFailure);
  std::vector<CVPError> failures;
  std::vector<std::string> seen[2];
  bool done[2] = {false, false};
  // The two consumers take turns, a step each, within a bound.
  for (int turns = 0; (!done[0] || !done[1]) && turns < 100; ++turns) {
    for (std::size_t i = 0; i < 2; ++i) {
      if (done[i]) continue;
      auto taken = t.step(i);
      if (taken.code != CVP_SUCCESS) {
        failures.push_back(taken.code);
      } else if (taken.value) {
        seen[i].push_back(*taken.value);
      } else {
        done[i] = true;
      }
    }
  }
  EXPECT_EQ(failures, std::vector<CVPError>{kInputFailure});
  EXPECT_EQ(seen[0], kUpperBlocks);
  EXPECT_EQ(seen[1], kUpperBlocks);
}

INSTANTIATE_TEST_SUITE_P(EachCall, TransformInputFailure,
                         ::testing::Values(InputFailureCase{"CVPisIteratorEnd", 1},
                                           InputFailureCase{"CVPisIteratorEnd", 3},
                                           InputFailureCase{"CVPisIteratorEnd", 5},
                                           InputFailureCase{"CVPgetIteratorValue", 1},
                                           InputFailureCase{"CVPgetIteratorValue", 4},
                                           InputFailureCase{"CVPadvanceIterator", 1},
                                           InputFailureCase{"CVPadvanceIterator", 4}),
                         [](const auto& param) {
                           return std::string(param.param.function + 3) +
                                  std::to_string(param.param.nth);
                         });

}  // namespace
}  // namespace Corvel
