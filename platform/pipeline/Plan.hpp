// Step 1 of running a pipeline: every node's type and settings checked
// against its schema, every link against the value types, and the nodes
// grouped into streams (sets of nodes joined by links), before anything is
// created.
#ifndef CORVEL_PLAN_HPP
#define CORVEL_PLAN_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HostObjects.hpp"
#include "Pipeline.hpp"

namespace Corvel::Host {

struct PlannedNode {
  CVPNodeType_* type;
  std::string name;
  CVPSettings_ settings;  // checked; moved into the node when it is created
  std::size_t stream;     // index into Plan::streams
};

struct PlannedLink {
  std::size_t from;  // node index
  std::uint32_t output;
  std::size_t to;  // node index
  std::uint32_t input;
  ValueView view;  // how `to` sees the values of `from`
};

struct PlannedStream {
  std::vector<std::size_t> nodes;  // ascending
  std::vector<std::size_t> links;  // indices into Plan::links, grouped by producer
  // Its producing nodes (sources and transforms), each after every node
  // that feeds it: the order in which they run. Empty when the plan has no
  // transform: its sources then run in pipeline order.
  std::vector<std::size_t> producers;
};

struct Plan {
  std::vector<PlannedNode> nodes;      // in pipeline order
  std::vector<PlannedLink> links;      // in the order written
  std::vector<PlannedStream> streams;  // ordered by their first node
  // Per node, from the pipeline: it starts a chain right after the node
  // before, with no "!" between them (missingLinkHint).
  std::vector<bool> startsAfterNode;
};

// Throws UsageError naming the node, the setting and the value, followed by
// the pipeline's hints; a link between value types that do not fit names
// both types, an input left unconnected names its type, and a transform
// that feeds itself, through others or not, names the cycle.
Plan checkPlan(Registry& registry, const PipelineSpec& pipeline);
// The same, taking over the pipeline's names, settings and marks of chain
// starts as it checks them, so that a pipeline of many chains is not held
// twice; `pipeline` keeps its hints alone.
Plan checkPlan(Registry& registry, PipelineSpec&& pipeline);

// For node `node` of `plan` that starts a chain right after node - 1 with
// no "!" between (A B): when A has an output and the node an input, the
// hint that a "!" would feed one into the other; otherwise "".
std::string missingLinkHint(const Plan& plan, std::size_t node);

}  // namespace Corvel::Host

#endif  // CORVEL_PLAN_HPP
