// The "FileStreamer" node and iterator callbacks, driven one by one through
// the real Primekit.so the way a host drives them.
#include "FileStreamerNode.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

#include "TestHost.hpp"

namespace Corvel {
namespace {

using CheckControl::callCount;
using CheckControl::failCall;
using Host::ProducerSlot;
using Testing::settings;
using Testing::TempFile;

// The tests that inject this code expect the same value back, so it has to differ from the
// plugin's own results, CVP_SUCCESS and CVP_ERROR_INVALID_STATE; otherwise a swallowed host code
// could pass unnoticed.
constexpr CVPError kHostFailure = static_cast<CVPError>(-31);

// Holds one node over a temporary file and hands out iterators on its single output. The helpers
// call the producer's slots directly, with no host loop in between, so a test decides the exact
// order of begin, increment, test and copy. CheckControl counts the host calls and makes a chosen
// one fail, while cache() shows which blocks the iterators still hold.
class StreamCallbacks : public ::testing::Test {
 protected:
  // A created (not yet run) node over `content` with the given blocksize.
  void createNode(const std::string& content, std::int32_t blocksize, bool openable = true) {
    // The file is made even when openable is false, because only the node's setting changes.
    // Creation succeeds with the bad path too: the file is not opened before the first begin or
    // run.
    file = std::make_unique<TempFile>(content);
    node = Host::newNode(host.nodeType("FileStreamer"), "f",
                         settings({{"filename", openable ? file->path() : "/nonexistent"},
                                   {"blocksize", blocksize}}));
    ASSERT_EQ(Host::createNode(*node), CVP_SUCCESS);
    producer = node->type->producers[0].get();
    // Counts start after creation, so call number 1 in a later failCall is the first one the test
    // itself causes.
    CheckControl::resetHostCalls();
  }

  void TearDown() override {
    // A failure still armed by the test would otherwise hit the destroy callbacks below.
    CheckControl::resetHostCalls();
    // Iterators go first, since the references they hold are counted in the node's cache.
    iterators.clear();
    if (node) {
      EXPECT_EQ(Host::destroyNode(*node), CVP_SUCCESS);
    }
  }

  // A host iterator on the node's output; its state is destroyed with the
  // fixture.
  CVPIterator_& newIterator() {
    // Held by pointer, so references returned earlier stay valid when the vector grows.
    iterators.push_back(std::unique_ptr<CVPIterator_, IteratorDestroyer>(
        new CVPIterator_(node.get(), producer, Host::ValueView::AsProduced)));
    return *iterators.back();
  }

  // A slot takes three untyped pointers; those a callback has no use for are passed as null.
  CVPError call(ProducerSlot slot, void* a, void* b = nullptr, void* c = nullptr) {
    return producer->callbacks[slot](a, b, c);
  }
  CVPError begin(CVPIterator_& it) { return call(Host::ProducerBegin, node.get(), nullptr, &it); }
  CVPError increment(CVPIterator_& it) { return call(Host::ProducerIncrement, &it); }
  CVPFlag isEnd(CVPIterator_& it) {
    // 42 is neither 0 nor 1, so a callback that returns success without writing the flag fails the
    // caller's comparison.
    CVPFlag flag = 42;
    EXPECT_EQ(call(Host::ProducerIsEnd, &it, &flag), CVP_SUCCESS);
    return flag;
  }
  CVPFlag equal(CVPIterator_& a, CVPIterator_& b) {
    CVPFlag flag = 42;
    EXPECT_EQ(call(Host::ProducerEqual, &a, &b, &flag), CVP_SUCCESS);
    return flag;
  }
  std::string value(CVPIterator_& it) {
    const void* address = nullptr;
    EXPECT_EQ(call(Host::ProducerDereference, &it, &address), CVP_SUCCESS);
    // The EXPECT above does not stop the test, so a failed dereference must not lead to reading
    // through null.
    if (address == nullptr) return "<none>";
    const auto* block = static_cast<const CVPByteBlock*>(address);
    // The length comes from the block, not from a terminator, so a short last block such as "89"
    // yields exactly two characters.
    return {reinterpret_cast<const char*>(block->bytes), block->length};
  }
  CVPError copy(CVPIterator_& from, CVPIterator_& to) {
    return call(Host::ProducerCopy, &from, &to);
  }

  // The plugin's own view of the node's cache.
  const FileStreamerNode::Cache& cache() const {
    // Goes straight to the stored state without a callback, so looking at the cache adds no host
    // call to the counts. Requires a created node.
    return static_cast<FileStreamerState*>(node->state)->node->streamCache();
  }

  // Plugin state is destroyed before the host's object that points to it. This also runs for
  // iterators that were never begun, so the destroy callback has to accept one without state.
  struct IteratorDestroyer {
    void operator()(CVPIterator_* it) const {
      it->producer->callbacks[Host::ProducerDestroy](it, nullptr, nullptr);
      delete it;
    }
  };

  // Declared first and so destroyed last: the node is built from a type this host owns.
  Testing::TestHost host;
  std::unique_ptr<TempFile> file;
  std::unique_ptr<CVPNode_> node;
  const CVPProducer_* producer = nullptr;
  std::vector<std::unique_ptr<CVPIterator_, IteratorDestroyer>> iterators;
};

TEST_F(StreamCallbacks, TenBytesInBlocksOfFourWithoutARun) {
  createNode("0123456789", 4);
  CVPIterator_& it = newIterator();
  ASSERT_EQ(begin(it), CVP_SUCCESS);  // initializes the node
  EXPECT_TRUE(static_cast<FileStreamerState*>(node->state)->node->isInitialized());
  // Ten bytes at blocksize 4 split into 4 + 4 + 2, and the third increment then leads to the end.
  for (const char* expected : {"0123", "4567", "89"}) {
    EXPECT_EQ(isEnd(it), 0);
    EXPECT_EQ(value(it), expected);
    EXPECT_EQ(increment(it), CVP_SUCCESS);
  }
  EXPECT_EQ(isEnd(it), 1);

  // A run after that does not initialize again, but sets up output 0.
  const std::uint64_t blocks = callCount("ByteBlock::ByteBlock");
  EXPECT_EQ(Host::runNode(*node), CVP_SUCCESS);
  EXPECT_EQ(callCount("CVPgetNodeBegin"), 1u);
  EXPECT_EQ(callCount("ByteBlock::ByteBlock"), blocks);
}

TEST_F(StreamCallbacks, TwoRunsPrefetchOnceAndSetUpTheOutputEachTime) {
  createNode("0123456789", 4);
  EXPECT_EQ(Host::runNode(*node), CVP_SUCCESS);
  EXPECT_EQ(Host::runNode(*node), CVP_SUCCESS);
  EXPECT_EQ(callCount("CVPgetNodeBegin"), 2u);
  // One block for both runs: the second run finds the node initialized and only sets up the output
  // again.
  EXPECT_EQ(callCount("ByteBlock::ByteBlock"), 1u);
  ASSERT_NE(node->beginIterators[0], nullptr);
  EXPECT_EQ(value(*node->beginIterators[0]), "0123");
}

TEST_F(StreamCallbacks, AFailingGetNodeBeginReleasesTheHeldIterator) {
  createNode("0123456789", 4);
  failCall("CVPgetNodeBegin", 1, kHostFailure);
  EXPECT_EQ(Host::runNode(*node), kHostFailure);
  // The failed run leaves the node initialized, so slot 0 exists. A count of 0 there shows that
  // the iterator made for the output gave its reference back, and the begin below takes the count
  // to 1.
  ASSERT_TRUE(cache().hasSlots());
  EXPECT_EQ(cache().refCountOf(0), 0u);
  CVPIterator_& it = newIterator();
  ASSERT_EQ(begin(it), CVP_SUCCESS);
  EXPECT_EQ(value(it), "0123");
  EXPECT_EQ(cache().refCountOf(0), 1u);
}

TEST_F(StreamCallbacks, IncrementReadsNothingUntilTheNextTest) {
  createNode("0123456789", 4);
  CVPIterator_& it = newIterator();
  ASSERT_EQ(begin(it), CVP_SUCCESS);
  EXPECT_EQ(callCount("ByteBlock::ByteBlock"), 1u);  // the prefetch
  EXPECT_EQ(increment(it), CVP_SUCCESS);
  EXPECT_EQ(increment(it), CVP_SUCCESS);
  EXPECT_EQ(callCount("ByteBlock::ByteBlock"), 1u);
  EXPECT_EQ(isEnd(it), 0);
  // The test applies both pending increments at once: blocks 1 and 2 are built on top of the
  // prefetched block 0, making 3, and the iterator stands on "89".
  EXPECT_EQ(callCount("ByteBlock::ByteBlock"), 3u);
  EXPECT_EQ(value(it), "89");
}

TEST_F(StreamCallbacks, ACopyIntoAnIteratorWithoutStateIsIndependent) {
  createNode("0123456789", 4);
  CVPIterator_& source = newIterator();
  CVPIterator_& copied = newIterator();
  ASSERT_EQ(begin(source), CVP_SUCCESS);
  ASSERT_EQ(copy(source, copied), CVP_SUCCESS);
  ASSERT_NE(copied.state, nullptr);
  EXPECT_NE(copied.state, source.state);
  EXPECT_EQ(equal(source, copied), 1);
  // Both states refer to block 0, and each holds a reference of its own.
  EXPECT_EQ(cache().refCountOf(0), 2u);
  EXPECT_EQ(increment(copied), CVP_SUCCESS);
  EXPECT_EQ(isEnd(copied), 0);
  EXPECT_EQ(value(source), "0123");
  EXPECT_EQ(value(copied), "4567");
  EXPECT_EQ(equal(source, copied), 0);
}

TEST_F(StreamCallbacks, CopyAssignMovesAReferenceAndSelfCopyKeepsIt) {
  createNode("0123456789", 4);
  CVPIterator_& first = newIterator();
  CVPIterator_& second = newIterator();
  ASSERT_EQ(begin(first), CVP_SUCCESS);
  ASSERT_EQ(begin(second), CVP_SUCCESS);
  EXPECT_EQ(increment(second), CVP_SUCCESS);
  // Reading the value applies the pending increment; only then does the iterator hold block 1,
  // which the next line counts.
  EXPECT_EQ(value(second), "4567");
  EXPECT_EQ(cache().refCountOf(1), 1u);
  ASSERT_EQ(copy(first, second), CVP_SUCCESS);
  // The assignment gives up block 1 (1 to 0) and takes block 0 (1 to 2).
  EXPECT_EQ(cache().refCountOf(0), 2u);
  EXPECT_EQ(cache().refCountOf(1), 0u);
  EXPECT_EQ(value(second), "0123");
  ASSERT_EQ(copy(first, first), CVP_SUCCESS);
  // A self-copy that released its block without taking it again would leave 1 here.
  EXPECT_EQ(cache().refCountOf(0), 2u);
}

TEST_F(StreamCallbacks, PendingIncrementsTravelWithACopy) {
  createNode("0123456789", 4);
  CVPIterator_& source = newIterator();
  CVPIterator_& copied = newIterator();
  ASSERT_EQ(begin(source), CVP_SUCCESS);
  EXPECT_EQ(increment(source), CVP_SUCCESS);
  ASSERT_EQ(copy(source, copied), CVP_SUCCESS);
  EXPECT_EQ(callCount("ByteBlock::ByteBlock"), 1u);  // the source was not synced
  EXPECT_EQ(value(copied), "4567");
}

TEST_F(StreamCallbacks, TwoBeginIteratorsOfAFreshNodeAreEqual) {
  createNode("0123456789", 4);
  CVPIterator_& a = newIterator();
  CVPIterator_& b = newIterator();
  ASSERT_EQ(begin(a), CVP_SUCCESS);
  ASSERT_EQ(begin(b), CVP_SUCCESS);
  EXPECT_EQ(equal(a, b), 1);
}

// The exception reaches the host; the node is not started again, and an
// iterator begun after that is at the end.
TEST_F(StreamCallbacks, AFileThatCannotBeOpenedThrowsFromTheFirstBegin) {
  createNode("unused", 4, /*openable=*/false);
  CVPIterator_& first = newIterator();
  // Caught by hand rather than with EXPECT_THROW so that the message, with its quoted path and the
  // system's error text, can be compared too.
  try {
    begin(first);
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_STREQ(error.what(), "cannot open \"/nonexistent\": No such file or directory");
  }
  CVPIterator_& later = newIterator();
  ASSERT_EQ(begin(later), CVP_SUCCESS);
  EXPECT_EQ(isEnd(later), 1);
  EXPECT_EQ(callCount("ByteBlock::ByteBlock"), 0u);
  EXPECT_FALSE(cache().hasSlots());
}

TEST_F(StreamCallbacks, DestroyingWhatHasNoStateSucceeds) {
  createNode("0123", 4);
  CVPIterator_& it = newIterator();
  EXPECT_EQ(call(Host::ProducerDestroy, &it), CVP_SUCCESS);

  auto refused = Host::newNode(host.nodeType("FileStreamer"), "g",
                               settings({{"filename", file->path()}, {"blocksize", 4}}));
  // The fixture's own node set its state before the counts were reset, so call 1 is the one made
  // for this second node.
  failCall("CVPsetNodeState", 1, kHostFailure);
  EXPECT_EQ(Host::createNode(*refused), kHostFailure);
  EXPECT_EQ(refused->state, nullptr);
  EXPECT_EQ(Host::destroyNode(*refused), CVP_SUCCESS);
}

TEST_F(StreamCallbacks, ARefusedIteratorStateIsFreedAndPinsNothing) {
  createNode("0123456789", 4);
  CVPIterator_& kept = newIterator();
  ASSERT_EQ(begin(kept), CVP_SUCCESS);
  EXPECT_EQ(cache().refCountOf(0), 1u);

  CVPIterator_& refusedBegin = newIterator();
  // One more than the calls so far means the very next call, however many the earlier begins made.
  failCall("CVPsetIteratorState", callCount("CVPsetIteratorState") + 1, kHostFailure);
  EXPECT_EQ(begin(refusedBegin), kHostFailure);
  EXPECT_EQ(refusedBegin.state, nullptr);
  // Still only the reference of kept: the refused iterator let go of the block along with its
  // state.
  EXPECT_EQ(cache().refCountOf(0), 1u);

  CVPIterator_& refusedCopy = newIterator();
  failCall("CVPsetIteratorState", callCount("CVPsetIteratorState") + 1, kHostFailure);
  EXPECT_EQ(copy(kept, refusedCopy), kHostFailure);
  EXPECT_EQ(refusedCopy.state, nullptr);
  EXPECT_EQ(cache().refCountOf(0), 1u);
}

TEST_F(StreamCallbacks, MisuseIsRefusedWithoutTouchingAnything) {
  createNode("0123", 4);
  CVPIterator_& stateless = newIterator();
  CVPIterator_& atEnd = newIterator();
  ASSERT_EQ(begin(atEnd), CVP_SUCCESS);
  EXPECT_EQ(increment(atEnd), CVP_SUCCESS);
  // The file is a single block, so this second increment goes one step beyond the end before
  // anything has been tested; the surplus step is absorbed.
  EXPECT_EQ(increment(atEnd), CVP_SUCCESS);
  EXPECT_EQ(isEnd(atEnd), 1);
  EXPECT_EQ(increment(atEnd), CVP_SUCCESS);  // stays at the end
  EXPECT_EQ(isEnd(atEnd), 1);

  // Its own address serves as a marker no callback would write, so an unchanged value proves that
  // the out-parameter was left alone.
  const void* address = &address;
  EXPECT_EQ(call(Host::ProducerDereference, &atEnd, &address), CVP_ERROR_INVALID_STATE);
  EXPECT_EQ(address, &address);
  CVPFlag flag = 42;
  EXPECT_EQ(increment(stateless), CVP_ERROR_INVALID_STATE);
  EXPECT_EQ(call(Host::ProducerDereference, &stateless, &address), CVP_ERROR_INVALID_STATE);
  EXPECT_EQ(call(Host::ProducerIsEnd, &stateless, &flag), CVP_ERROR_INVALID_STATE);
  EXPECT_EQ(call(Host::ProducerEqual, &stateless, &atEnd, &flag), CVP_ERROR_INVALID_STATE);
  EXPECT_EQ(call(Host::ProducerEqual, &atEnd, &stateless, &flag), CVP_ERROR_INVALID_STATE);
  EXPECT_EQ(copy(stateless, atEnd), CVP_ERROR_INVALID_STATE);
  EXPECT_EQ(flag, 42);

  // Built by hand without the create callback, so it carries no plugin state for run or begin to
  // find.
  CVPNode_ bare{node->type, "bare", {}, nullptr, {}, {}, 0, nullptr, {}};
  void* outputs[1] = {nullptr};
  EXPECT_EQ(node->type->callbacks[Host::NodeRun](&bare, outputs, nullptr), CVP_ERROR_INVALID_STATE);
  EXPECT_EQ(call(Host::ProducerBegin, &bare, nullptr, &stateless), CVP_ERROR_INVALID_STATE);
}

// Each callback returns a failing host function's code unchanged and leaves
// its out-parameter alone.
struct HostFailureCase {
  const char* name;
  const char* function;
  // Counted from the reset inside the test. Equal and copy fetch two iterator states through the
  // same function, so 1 fails the first iterator's and 2 the second's.
  std::uint64_t nth;
  ProducerSlot slot;
};

class StreamCallbackHostFailure : public StreamCallbacks,
                                  public ::testing::WithParamInterface<HostFailureCase> {};

TEST_P(StreamCallbackHostFailure, ReturnsTheCodeAndWritesNothing) {
  const HostFailureCase& c = GetParam();
  createNode("0123456789", 4);
  CVPIterator_& it = newIterator();
  CVPIterator_& other = newIterator();
  ASSERT_EQ(begin(it), CVP_SUCCESS);
  ASSERT_EQ(begin(other), CVP_SUCCESS);
  // Both iterators are begun before this reset, so the failure can only hit the callback under
  // test.
  CheckControl::resetHostCalls();
  failCall(c.function, c.nth, kHostFailure);
  const void* address = &address;
  CVPFlag flag = 42;
  CVPError result = CVP_SUCCESS;
  switch (c.slot) {
    case Host::ProducerBegin:
      // Uses a fresh iterator because the other two already have state.
      result = begin(newIterator());
      break;
    case Host::ProducerIncrement:
      result = increment(it);
      break;
    case Host::ProducerDereference:
      result = call(c.slot, &it, &address);
      break;
    case Host::ProducerIsEnd:
      result = call(c.slot, &it, &flag);
      break;
    case Host::ProducerEqual:
      result = call(c.slot, &it, &other, &flag);
      break;
    case Host::ProducerCopy:
      result = copy(it, other);
      break;
    default:
      // A failed destroy leaves the state in place, and the fixture destroys it at teardown.
      result = call(Host::ProducerDestroy, &it);
      break;
  }
  EXPECT_EQ(result, kHostFailure);
  EXPECT_EQ(address, &address);
  EXPECT_EQ(flag, 42);
}

// The three IsEnd cases fail, one at a time, the lookups that lead from the iterator's state to
// its node and on to the node's state. The names become test name suffixes, so they must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Calls, StreamCallbackHostFailure,
    ::testing::Values(
        HostFailureCase{"BeginGetNodeState", "CVPgetNodeState", 1, Host::ProducerBegin},
        HostFailureCase{"BeginSetIteratorState", "CVPsetIteratorState", 1, Host::ProducerBegin},
        HostFailureCase{"Increment", "CVPgetIteratorState", 1, Host::ProducerIncrement},
        HostFailureCase{"Dereference", "CVPgetIteratorState", 1, Host::ProducerDereference},
        HostFailureCase{"IsEndIteratorState", "CVPgetIteratorState", 1, Host::ProducerIsEnd},
        HostFailureCase{"IsEndIteratorNode", "CVPgetIteratorNode", 1, Host::ProducerIsEnd},
        HostFailureCase{"IsEndNodeState", "CVPgetNodeState", 1, Host::ProducerIsEnd},
        HostFailureCase{"EqualFirst", "CVPgetIteratorState", 1, Host::ProducerEqual},
        HostFailureCase{"EqualSecond", "CVPgetIteratorState", 2, Host::ProducerEqual},
        HostFailureCase{"CopySource", "CVPgetIteratorState", 1, Host::ProducerCopy},
        HostFailureCase{"CopyDestination", "CVPgetIteratorState", 2, Host::ProducerCopy},
        HostFailureCase{"Destroy", "CVPgetIteratorState", 1, Host::ProducerDestroy}),
    [](const auto& test) { return test.param.name; });

TEST_F(StreamCallbacks, NodeCallbacksReturnAFailingHostCode) {
  createNode("0123456789", 4);
  failCall("CVPgetNodeState", 1, kHostFailure);
  EXPECT_EQ(Host::runNode(*node), kHostFailure);
  EXPECT_FALSE(static_cast<FileStreamerState*>(node->state)->node->isInitialized());
  // Arming a failure does not restart the count: the run above made call 1, so destroy makes call
  // 2.
  failCall("CVPgetNodeState", 2, kHostFailure);
  EXPECT_EQ(Host::destroyNode(*node), kHostFailure);
  EXPECT_NE(node->state, nullptr);  // still there: the fixture destroys it
}

}  // namespace
}  // namespace Corvel
