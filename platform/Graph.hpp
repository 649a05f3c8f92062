// Runs a parsed pipeline the way the host does:
//   1. every setting is checked against its node type's schema, every link
//      against the value types, before anything is created;
//   2. every node is created (create callback with its settings);
//   3. the producing nodes run (run callback; CVPgetNodeBegin sets up the
//      begin iterator of each output);
//   4. each consumer gets its own iterator, a copy of the begin iterator, and
//      the begin iterators are destroyed, so that only consumers hold
//      elements of a stream;
//   5. the sinks run one after another;
//   6. every iterator is destroyed, then every node.
// A failure at any step still runs step 6 for whatever exists.
#ifndef CORVEL_GRAPH_HPP
#define CORVEL_GRAPH_HPP

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostObjects.hpp"
#include "Pipeline.hpp"

namespace Corvel::Host {

// A callback failed or threw while the graph ran; corvel-run exits with 1.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SinkStats {
  std::string node;
  std::uint64_t elements = 0;
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds time{};
};

class Graph {
 public:
  // Checks the pipeline against the registry's node types. Throws UsageError
  // naming the node, the setting and the value.
  Graph(Registry& registry, const PipelineSpec& pipeline);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Runs steps 2 to 6 once. Throws RunError naming the node, the code and its
  // description, or the exception's text; the first failure is reported and
  // every later one of the tear-down is appended to it.
  void run();

  const std::vector<SinkStats>& stats() const { return stats_; }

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

  void createAndRun();
  void tearDown(std::vector<std::string>& failures);

  std::vector<Plan> plans_;
  std::vector<Link> links_;
  std::vector<std::unique_ptr<CVPNode_>> nodes_;  // created so far, in plan order
  std::vector<SinkStats> stats_;
};

// "node "N" (Type)": how messages name a node.
std::string describeNode(const CVPNode_& node);

}  // namespace Corvel::Host

#endif  // CORVEL_GRAPH_HPP
