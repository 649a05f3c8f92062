// The stream node over the file streamer, in process: initialization,
// the held begin iterator, begin and the move that rebinds fetch.
#include "StreamNode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <system_error>

#include "FileStreamer.hpp"
#include "FileStreamerNode.hpp"
#include "HolderList.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

using CheckControl::callCount;
using Testing::settings;
using Testing::TempFile;

// The optional lets a test destroy the node midway with reset(). It is declared last, so it is
// destroyed before the settings and the temporary file. Call counts are reset on both sides of a
// test, so a count covers that test alone.
class StreamNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { CheckControl::resetHostCalls(); }
  void TearDown() override { CheckControl::resetHostCalls(); }

  // emplace destroys any earlier node, so the returned reference is good only until the next
  // makeNode or node.reset(). With the default blocksize of 4 the fixture's file gives "0123" as
  // element 0 and "4567" as element 1.
  FileStreamerNode& makeNode(const std::string& filename, std::int32_t blocksize = 4) {
    values = settings({{"filename", filename}, {"blocksize", blocksize}});
    Plugin::Settings nodeSettings(&values);
    return node.emplace(nodeSettings);
  }

  // Reads the slot at currentIndex() without a sync, so after an increment the caller must
  // dereference first or it gets the previous element's text. The iterator must stand on an
  // element: valueAt has nothing to look up for kNone.
  static std::string text(const FileStreamerNode::Iterator& it, const FileStreamerNode& n) {
    const CVPByteBlock& block = n.streamCache().valueAt(it.currentIndex()).get();
    return {reinterpret_cast<const char*>(block.bytes), block.length};
  }

  TempFile file{"0123456789"};
  CVPSettings_ values;
  std::optional<FileStreamerNode> node;
};

TEST_F(StreamNodeTest, TheFirstBeginIsOnElementZeroHeldOnlyByIt) {
  FileStreamerNode& n = makeNode(file.path());
  EXPECT_FALSE(n.isInitialized());
  FileStreamerNode::Iterator it = n.begin();
  EXPECT_TRUE(n.isInitialized());
  EXPECT_EQ(it.currentIndex(), 0u);
  EXPECT_EQ(it.targetIndex(), 0u);
  // Oldest and newest are both 0: starting the node fetched one block and did not read ahead.
  EXPECT_EQ(n.streamCache().oldestIndex(), 0u);
  EXPECT_EQ(n.streamCache().lastIndex(), 0u);
  EXPECT_EQ(n.streamCache().refCountOf(0), 1u);  // the held iterator is gone
  EXPECT_EQ(text(it, n), "0123");
}

TEST_F(StreamNodeTest, AnEmptyFileStillYieldsOneElement) {
  const TempFile empty("");
  FileStreamerNode& n = makeNode(empty.path());
  FileStreamerNode::Iterator it = n.begin();
  // Index 0 rather than kNone: the zero-length block is a real element with a slot of its own.
  EXPECT_EQ(it.currentIndex(), 0u);
  EXPECT_EQ(text(it, n), "");
}

TEST_F(StreamNodeTest, AFileThatCannotBeOpenedThrowsOnceThenGivesTheEndIterator) {
  FileStreamerNode& n = makeNode("/nonexistent/file");
  EXPECT_THROW(n.begin(), std::system_error);
  // The second begin does not throw again. Nothing was pushed, so the cache has no slots, and a
  // begin without slots gives position and target kNone.
  FileStreamerNode::Iterator it = n.begin();
  EXPECT_EQ(it.currentIndex(), kNone);
  EXPECT_EQ(it.targetIndex(), kNone);
  EXPECT_FALSE(n.streamCache().hasSlots());
}

// Records when it is destroyed, and what the cache held then.
struct ReleaseProbe {
  const FileStreamerNode* node;
  std::vector<std::string>* log;
  // refCountOf(0) needs element 0 to be retained, so the node must outlive the probe and still
  // have its slots when the probe is deleted.
  ~ReleaseProbe() {
    log->push_back("probe, refCount " + std::to_string(node->streamCache().refCountOf(0)));
  }
};

TEST_F(StreamNodeTest, InitializeAppendsOneHolderAfterEarlierOnesAndRunsOnce) {
  FileStreamerNode& n = makeNode(file.path());
  std::vector<std::string> log;
  {
    HolderList list;
    // Added before initialize, so the list releases it after the holder that initialize appends.
    // The list owns the probe from here on.
    list.add(new ReleaseProbe{&n, &log});
    n.initialize(list);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(n.streamCache().refCountOf(0), 1u);
    // Constructed blocks stand in for reads: an unchanged count after the second initialize means
    // that nothing more was fetched.
    const std::uint64_t blocks = callCount("ByteBlock::ByteBlock");
    n.initialize(list);  // does nothing again
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(callCount("ByteBlock::ByteBlock"), blocks);
    // While the list lives, every begin starts at the first element.
    for (int i = 0; i < 3; ++i) {
      FileStreamerNode::Iterator it = n.begin();
      EXPECT_EQ(it.currentIndex(), 0u);
      // Stepping to element 1 gives up this iterator's reference on element 0, but the held
      // iterator keeps its own. The next begin therefore finds refCount 1 at the front, drops
      // nothing and starts at 0 again.
      it.increment();
      EXPECT_NE(it.dereference(), nullptr);
    }
  }
  // The held iterator went first: the probe saw element 0 unreferenced.
  EXPECT_EQ(log, (std::vector<std::string>{"probe, refCount 0"}));
}

TEST_F(StreamNodeTest, ANodeNeverStartedIsDestroyedWithoutOpeningItsFile) {
  FileStreamerNode& n = makeNode(file.path());
  EXPECT_EQ(n.streamAlgorithm()->fileName(), file.path());
  node.reset();
  // Zero since SetUp covers the constructor, the algorithm access and the destructor together.
  EXPECT_EQ(callCount("ByteBlock::ByteBlock"), 0u);
}

TEST_F(StreamNodeTest, AMovedNodeFetchesIntoItsOwnCache) {
  FileStreamerNode& source = makeNode(file.path());
  FileStreamerNode::Iterator first = source.begin();
  EXPECT_EQ(first.currentIndex(), 0u);
  // The reference has to be released while the slots still belong to source: releasing it after
  // the move would go through a null slot array.
  first = FileStreamerNode::Iterator();  // no iterator may stand on a moved cache
  FileStreamerNode moved(std::move(source));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_EQ(source.streamAlgorithm(), nullptr);
  EXPECT_FALSE(source.streamCache().hasSlots());
  EXPECT_TRUE(moved.isInitialized());
  // Element 0 has no reference left at this point, yet begin finds it, because dropping the
  // unreferenced front stops at the newest element.
  FileStreamerNode::Iterator it = moved.begin();
  ASSERT_EQ(it.currentIndex(), 0u);
  it.increment();
  ASSERT_NE(it.dereference(), nullptr);
  EXPECT_EQ(text(it, moved), "4567");
  // The second block was appended to the cache of `moved`, so its fetch works on the new node and
  // not on the emptied source.
  EXPECT_EQ(moved.streamCache().lastIndex(), 1u);
}

TEST_F(StreamNodeTest, HolderListReleasesNewestFirst) {
  std::vector<std::string> order;
  struct Named {
    std::vector<std::string>* order;
    std::string name;
    ~Named() { order->push_back(name); }
  };
  {
    HolderList list;
    // The list pops from the back when the block closes, so "c" is logged first. `order` is
    // declared outside the block because the destructors still write to it.
    for (const char* name : {"a", "b", "c"}) list.add(new Named{&order, name});
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
}

}  // namespace
}  // namespace Corvel
