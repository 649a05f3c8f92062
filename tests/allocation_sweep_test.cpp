// Every allocation of a whole run fails once in turn, then two and three in
// a row, through corvel-check's engine: the host's own (nodes, iterators,
// consumer records and stacks), creating the node, the prefetch, the
// callbacks' heap iterators, pushes and the growth and shrink of the ring.
// The run goes through the host's run protocol with two consumers running
// together, sinks that call a host function again when it threw
// std::bad_alloc. Either the run fails with a report, or each consumer reads
// every block once, in order (the engine's checks); an iterator whose call
// threw keeps its place and pending step; nothing leaks; a block kept
// across failed pushes is never moved onto itself.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "Builtins.hpp"
#include "CorvelBoundary.hpp"
#include "Engine.hpp"
#include "FileStreamerNode.hpp"
#include "Graph.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

using Iterator = FileStreamerNode::Iterator;

// What one "Collector" node read. Storage is reserved before allocations
// fail, so collecting allocates nothing.
struct Collected {
  std::string text;
  std::vector<std::uint64_t> sizes;
  bool misplaced = false;  // an iterator moved although its call threw

  void reset() {
    text.clear();
    sizes.clear();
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
  constexpr std::uint64_t kBlocksize = 4;
  std::vector<std::uint64_t> expectedSizes(content.size() / kBlocksize, kBlocksize);
  expectedSizes.push_back(content.size() % kBlocksize);

  Host::Registry registry;
  Host::registerBuiltins(registry);
  registerCollector(registry);
  Host::PluginLibrary library(registry, Testing::primekitPath());
  library.load();
  Check::Options options;
  options.everyCall = true;
  // The first consumer runs ten blocks ahead (the ring grows), the second
  // catches up and passes it by ten; at the end the ring shrinks.
  options.window = 10 * kBlocksize;
  options.schedules = false;
  options.hostCallFailures = false;
  // Runs of two and three in a row make a block kept from a failed push fail
  // to be pushed again.
  options.allocationsInARow = {1, 2, 3};
  Check::Hooks hooks;
  hooks.beforeRun = [&] {
    for (Collected& into : collected) {
      into.reset();
      into.text.reserve(content.size());
      into.sizes.reserve(content.size() + 1);
    }
  };
  hooks.afterRun = [&](const Check::Case&, const Check::RunRecord& run) -> std::string {
    for (const Collected& into : collected) {
      if (into.misplaced) return "an iterator moved although its call threw";
      if (run.report.empty() && (into.text != content || into.sizes != expectedSizes)) {
        return "a Collector read \"" + into.text + "\"";
      }
    }
    return "";
  };
  Check::Checker checker(registry,
                         Host::parsePipeline("FileStreamer name=f filename=\"" + file.path() +
                                             "\" blocksize=4 ! Collector slot=0 f. ! Collector "
                                             "slot=1"),
                         options, hooks);
  const Check::Summary summary = checker.run();
  std::string findings;
  for (const Check::Finding& f : summary.findings) findings += Check::findingLine(f) + "\n";
  EXPECT_EQ(findings, "");
  EXPECT_GT(summary.allocationPoints, 3 * 60u);
  EXPECT_GT(summary.absorbed, 0u);  // a Collector called again and went on
  EXPECT_GT(summary.reported, 0u);
  std::printf("%s", Check::textReport(summary).c_str());
}

}  // namespace
}  // namespace Corvel
