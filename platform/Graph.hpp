// Runs a parsed pipeline the way the host does. This is the one run protocol:
// corvel-run and every test harness drive nodes through these steps.
//
//   1. Check: every setting against its node type's schema, every link
//      against the value types, before anything is created.
//   2. Create every node (create callback with its settings), in pipeline
//      order.
//   3. Then, one stream at a time, in pipeline order (a stream is a set of
//      nodes joined by links, ordered by its first node):
//      a. start: run its producing nodes (run callback; CVPgetNodeBegin sets
//         up the begin iterator of each output), give each consumer its own
//         copy of the begin iterator, destroy the begin iterators, so that
//         only consumers hold elements of the stream;
//      b. consume: run its sinks, together (StreamSchedule.hpp) or, with
//         `sequential` or a single sink, one after another; as each sink's
//         run returns, release its iterators (the producer's destroy
//         callback), so that one that stopped early holds nothing of the
//         stream while the others go on;
//      c. finish: destroy its consumers' iterators (the plugin is not called
//         again for released ones), then its nodes.
//      So a producing node opens its source only when its consumers are
//      about to start, and a pipeline of many chains holds one at a time.
// A failure stops the run after the stream it happened in is finished; every
// node still alive is then destroyed the same way (iterators first).
#ifndef CORVEL_GRAPH_HPP
#define CORVEL_GRAPH_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "HostObjects.hpp"
#include "Pipeline.hpp"
#include "StreamSchedule.hpp"

namespace Corvel::Host {

// A callback failed or threw while the graph ran; corvel-run exits with 1.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the run protocol tells an observer about each stream it consumes.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // `name` names the stream's producing nodes; `inputs` are its consumers'
  // iterators, alive until streamFinished().
  virtual void streamStarted(std::string name, std::vector<const CVPIterator_*> inputs) = 0;
  virtual void streamFinished() = 0;
};

struct RunOptions {
  std::uint64_t window = kDefaultWindow;  // in bytes, >= 1
  bool sequential = false;                // run sinks one after another
  RunObserver* observer = nullptr;        // told of each stream, if set
  // Once this reads true, every consumer's iterator reports the end of its
  // stream, so that sinks stop between values, and no further stream starts:
  // the run ends through the normal tear-down.
  const std::atomic<bool>* stop = nullptr;
  // For tests: who runs next among consumers that run together, at every
  // step (StreamSchedule::Chooser); null in every real run.
  const StreamSchedule::Chooser* choose = nullptr;
};

struct SinkStats {
  std::string node;
  std::uint64_t elements = 0;
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds time{};
};

class Graph {
 public:
  // Step 1. Throws UsageError naming the node, the setting and the value.
  Graph(Registry& registry, const PipelineSpec& pipeline);
  // Destroys whatever is still alive, ignoring failures.
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Steps 2 and 3, once. Throws RunError naming the node that failed and the
  // code with its description, or the exception's text; the first failure
  // comes first, every later one (of other consumers, of the tear-down) on a
  // line of its own.
  void run(const RunOptions& options = {});

  // Per sink that ran, in stream order and pipeline order within a stream.
  const std::vector<SinkStats>& stats() const { return stats_; }

  // The steps of run(), for harnesses that drive a run one step at a time.
  // Each throws RunError as run() does; what exists stays for finish().
  void createNodes();
  std::size_t streamCount() const { return streams_.size(); }
  void startStream(std::size_t stream);
  void consume(std::size_t stream, const RunOptions& options);
  // Appends the failures of the tear-down to `failures`.
  void finishStream(std::size_t stream, std::vector<std::string>& failures);
  // The node named `name`, null if it does not exist (yet, or any more).
  CVPNode_* node(std::string_view name);

 private:
  struct Link {
    std::size_t from;
    std::uint32_t output;
    std::size_t to;
    std::uint32_t input;
    ValueView view;
  };
  struct Plan {
    CVPNodeType_* type;
    std::string name;
    CVPSettings_ settings;
  };

  void groupStreams();
  void consumeTogether(const std::vector<CVPNode_*>& sinks, const RunOptions& options);
  // Destroys the iterators of the inputs of `members` (plan indices; every
  // node if null), then the nodes; appends the failures to `failures`, or
  // ignores them if null.
  void destroyNodes(const std::vector<std::size_t>* members, std::vector<std::string>* failures);

  std::vector<Plan> plans_;
  std::vector<Link> links_;
  std::vector<std::vector<std::size_t>> streams_;  // plan indices, ascending
  std::vector<std::unique_ptr<CVPNode_>> nodes_;   // by plan index; null when not alive
  std::vector<SinkStats> stats_;
};

// "node "N" (Type)": how messages name a node.
std::string describeNode(const CVPNode_& node);

}  // namespace Corvel::Host

#endif  // CORVEL_GRAPH_HPP
