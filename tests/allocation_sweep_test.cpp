// Every allocation of a whole run fails once in turn: the host's own
// (nodes, iterators, consumer records and stacks), creating the node, the prefetch, the
// callbacks' heap iterators, pushes and the growth and shrink of the ring.
// The run goes through the host's run protocol with two consumers running
// together, sinks that call a host function again when it threw
// std::bad_alloc. Either the run fails with a report, or each consumer reads
// every block once, in order; an iterator whose call threw keeps its place
// and pending step; nothing leaks.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "AllocationCounting.hpp"
#include "CorvelBoundary.hpp"
#include "FileStreamerNode.hpp"
#include "Graph.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::failAllocation;
using Iterator = FileStreamerNode::Iterator;

// What one "Collector" node read. Storage is reserved before allocations
// fail, so collecting allocates nothing.
struct Collected {
  std::string text;
  std::vector<std::uint64_t> sizes;
  std::uint64_t failures = 0;  // host calls that threw std::bad_alloc
  bool misplaced = false;      // an iterator moved although its call threw

  void reset() {
    text.clear();
    sizes.clear();
    failures = 0;
    misplaced = false;
  }
};
std::array<Collected, 2> collected;

// Calls `call` until it does not throw std::bad_alloc, checking that the
// iterator kept its place and pending step each time it threw.
template <class Call>
CVPError again(Collected& into, CVPIterator iterator, Call call) {
  for (;;) {
    const auto& state = *static_cast<const Iterator*>(iterator->state);
    const std::uint64_t position = state.currentIndex();
    const std::uint64_t target = state.targetIndex();
    try {
      return call();
    } catch (const std::bad_alloc&) {
      ++into.failures;
      if (state.currentIndex() == kNone && position != kNone) {
        // It reached the end; only the shrink after that failed.
        into.misplaced |= state.targetIndex() != kNone;
      } else {
        into.misplaced |= state.currentIndex() != position || state.targetIndex() != target;
      }
    }
  }
}

// "Collector slot=N": a sink that reads ByteBlocks into collected[N].
CVPError collectorCreate(void*, CVPSettings settings, CVPNode node) {
  const Plugin::Settings declared(settings);
  return CVPsetNodeState(node, &collected.at(static_cast<std::size_t>(declared.getInt("slot"))));
}

CVPError collectorRun(CVPNode node) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(node, &state)) return code;
  Collected& into = *static_cast<Collected*>(state);
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &input)) return code;
  for (;;) {
    CVPFlag end = 0;
    if (CVPError code = again(into, input, [&] { return CVPisIteratorEnd(input, &end); })) {
      return code;
    }
    if (end != 0) return CVP_SUCCESS;
    const void* value = nullptr;
    if (CVPError code = again(into, input, [&] { return CVPgetIteratorValue(input, &value); })) {
      return code;
    }
    const auto* block = static_cast<const CVPByteBlock*>(value);
    into.text.append(reinterpret_cast<const char*>(block->bytes), block->length);
    into.sizes.push_back(block->length);
    if (CVPError code = again(into, input, [&] { return CVPadvanceIterator(input); })) return code;
  }
}

void registerCollector(Host::Registry& registry) {
  CVPNodeType_& type = Testing::addSinkNodeType(registry, "allocation sweep", "Collector",
                                                Boundary::callback<&collectorRun>,
                                                Boundary::callback<&collectorCreate>);
  CVPSchema schema = nullptr;
  ASSERT_EQ(CVPgetSchema(&type, &schema), CVP_SUCCESS);
  Plugin::Schema(schema).addInt("slot");
}

TEST(AllocationSweep, EveryAllocationOfARunFailsOnceInTurn) {
  std::string content;
  for (int i = 0; i < 62; ++i) content += static_cast<char>('A' + i % 26);
  const Testing::TempFile file(content);
  constexpr std::int32_t kBlocksize = 4;
  std::vector<std::uint64_t> expectedSizes(content.size() / kBlocksize, kBlocksize);
  expectedSizes.push_back(content.size() % kBlocksize);

  Host::Registry registry;
  Host::registerBuiltins(registry);
  registerCollector(registry);
  Host::PluginLibrary library(registry, Testing::primekitPath());
  library.load();
  // The first consumer runs ten blocks ahead (the ring grows), the second
  // catches up and passes it by ten; at the end the ring shrinks.
  const Host::PipelineSpec pipeline =
      Host::parsePipeline("FileStreamer name=f filename=\"" + file.path() +
                          "\" blocksize=4 ! Collector slot=0 f. ! Collector slot=1");
  const Host::RunOptions options{.window = std::uint64_t{10} * kBlocksize};
  for (Collected& into : collected) {
    into.text.reserve(content.size());
    into.sizes.reserve(content.size() + 1);
  }

  // One failure at each allocation in turn, then runs of two and three in a
  // row, so that a block kept from a failed push fails to be pushed again.
  std::uint64_t allocationsSwept = 0;
  std::uint64_t walksContinued = 0;
  std::uint64_t runsFailed = 0;
  Testing::resetHostCalls();
  for (const std::uint64_t inARow : std::array<std::uint64_t, 3>{1, 2, 3}) {
    for (std::uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth) + ", " + std::to_string(inARow) +
                   " in a row");
      for (Collected& into : collected) into.reset();
      std::string failure;
      failure.reserve(4096);
      Testing::releasePooledBlockStorage();
      const std::int64_t liveBefore = Testing::liveAllocations();
      failAllocation(nth, inARow);
      try {
        Host::Graph graph(registry, pipeline);
        graph.run(options);
      } catch (const std::exception& error) {
        failure.assign(error.what());
      }
      const bool failed = Testing::allocationFailed();
      failAllocation(0);
      if (failure.empty()) {
        for (const Collected& into : collected) {
          EXPECT_EQ(into.text, content);
          EXPECT_EQ(into.sizes, expectedSizes);
          EXPECT_FALSE(into.misplaced);
        }
        if (collected[0].failures + collected[1].failures != 0) ++walksContinued;
      } else {
        ++runsFailed;
        EXPECT_TRUE(failure.find("bad_alloc") != std::string::npos ||
                    failure.find("out of memory") != std::string::npos)
            << failure;
      }
      Testing::releasePooledBlockStorage();
      EXPECT_EQ(Testing::liveAllocations(), liveBefore) << failure;
      if (!failed) break;  // every allocation of the run has failed once
      ++allocationsSwept;
    }
  }
  // A block kept across failed pushes is never moved onto itself.
  EXPECT_EQ(Testing::byteBlockSelfMoves(), 0u);
  EXPECT_GT(walksContinued, 0u);
  EXPECT_GT(runsFailed, 0u);
  std::printf("swept %llu allocations; %llu runs went on after a failure, %llu failed cleanly\n",
              static_cast<unsigned long long>(allocationsSwept),
              static_cast<unsigned long long>(walksContinued),
              static_cast<unsigned long long>(runsFailed));
}

}  // namespace
}  // namespace Corvel
