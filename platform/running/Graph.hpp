// Runs a parsed pipeline the way the host does. This is the one run protocol:
// corvel-run and every test harness drive nodes through these steps.
//
//   1. Check the plan (Plan.hpp): every setting against its node type's
//      schema, every link against the value types, before anything is
//      created.
//   2. Then run the streams one at a time, in pipeline order (Stream.hpp):
//      start (which creates the stream's nodes, in pipeline order), consume,
//      finish (which destroys them). So a producing node opens its source
//      only when its consumers are about to start, and a pipeline of many
//      chains holds one chain's nodes at a time. At the end of each, what
//      its plugins wrote with C's stdio is written out, after what went
//      through std::cout before it, so that chains keep their order.
// A failure stops the run after the stream it happened in is finished; every
// node still alive is then destroyed the same way (iterators first).
#ifndef CORVEL_GRAPH_HPP
#define CORVEL_GRAPH_HPP

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HostObjects.hpp"
#include "Pipeline.hpp"
#include "Plan.hpp"
#include "Stream.hpp"

namespace Corvel::Host {

class Graph {
 public:
  // Step 1. Throws UsageError naming the node, the setting and the value.
  Graph(Registry& registry, const PipelineSpec& pipeline);
  // The same, the plan taking over the pipeline as it checks it (checkPlan).
  Graph(Registry& registry, PipelineSpec&& pipeline);
  // Destroys whatever is still alive, ignoring failures.
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Step 2, once. Throws RunError naming the node that failed and the
  // code with its description, or the exception's text; the first failure
  // comes first, every later one (of other consumers, of the tear-down) on a
  // line of its own. Any other exception (std::bad_alloc, a test chooser's)
  // passes on once every node is destroyed.
  void run(const RunOptions& options = {});

  // Per sink that ran, in stream order and pipeline order within a stream;
  // per stream that ran, in order. Kept also when the run failed.
  const std::vector<SinkStats>& stats() const { return sinkStats_; }
  const std::vector<StreamStats>& streamStats() const { return streamStats_; }
  // Per transform of a stream that ran, in stream order and pipeline order
  // within a stream.
  const std::vector<TransformStats>& transformStats() const { return transformStats_; }

  // The steps of run(), for harnesses that drive a run one step at a time.
  // Each throws RunError as run() does; what exists stays for finishStream().
  std::size_t streamCount() const { return streams_.size(); }
  // Creates the stream's nodes and starts it. Requires: not started before.
  void startStream(std::size_t stream);
  void consume(std::size_t stream, const RunOptions& options);
  // Destroys what the stream holds, and writes out C's standard output as
  // above; appends the failures of the tear-down to `failures`.
  void finishStream(std::size_t stream, std::vector<StepFailure>& failures);
  // The node named `name`, null if it does not exist (yet, or any more).
  CVPNode_* node(std::string_view name);
  // The sink whose run holds the turn now, or null (none runs).
  const CVPNode_* runningSink() const;
  // The checked plan the graph runs.
  const Plan& plan() const { return plan_; }

 private:
  Plan plan_;
  // The input iterators of finished streams, released: a handle a plugin
  // kept stays safe to pass until the graph ends. Destroyed after streams_.
  std::vector<std::unique_ptr<CVPIterator_>> retiredInputs_;
  // By stream index; each exists from its start to its finish.
  std::vector<std::unique_ptr<Stream>> streams_;
  const Stream* consuming_ = nullptr;  // while consume() runs
  std::vector<SinkStats> sinkStats_;
  std::vector<StreamStats> streamStats_;
  std::vector<TransformStats> transformStats_;
};

}  // namespace Corvel::Host

#endif  // CORVEL_GRAPH_HPP
