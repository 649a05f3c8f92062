/*
 * Turns a parsed pipeline into a Plan, or throws a UsageError that says what does not fit. planOf
 * does the work for both checkPlan overloads in a fixed order: it looks up each element's type and
 * checks its settings, gives each link the next free input of its target and a view between the
 * two value types, and then looks for inputs left open. Only then does groupStreams sort the nodes
 * into streams, calling orderProducers for the order in which they run. The first problem found
 * ends the check, and planOf adds the pipeline's hints to its message on the way out.
 */
#include "Plan.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <system_error>
#include <type_traits>
#include <utility>

#include "MessageText.hpp"
#include "Quote.hpp"
#include "Suggestions.hpp"

namespace Corvel::Host {
namespace {

// "unknown node type "X"", with the node types close to it.
std::string unknownType(const Registry& registry, std::string_view name) {
  std::vector<std::string_view> known;
  for (const auto& context : registry.contexts()) {
    for (const auto& type : context->nodeTypes) known.push_back(type->name);
  }
  const std::string close = closeTo(name, known);
  return "unknown node type " + quote(name) + (close.empty() ? "" : "; close to it: " + close);
}

// Tells text that is no integer from an integer that is too big. The text is read as 64 bits
// first, so that 3000000000 parses and then fails the 32-bit check; a value past 64 bits makes
// from_chars report result_out_of_range, which gets the same message. As from_chars stops at the
// first character it cannot use, `end != last` refuses "12x".
std::int32_t parseInt(const std::string& where, const std::string& value) {
  std::int64_t number = 0;
  const char* first = value.data();
  const char* last = value.data() + value.size();
  const auto [end, error] = std::from_chars(first, last, number);
  if (value.empty() || end != last ||
      (error != std::errc() && error != std::errc::result_out_of_range)) {
    throw UsageError(where + " is not an integer");
  }
  if (error == std::errc::result_out_of_range || number < INT32_MIN || number > INT32_MAX) {
    throw UsageError(where + " is out of 32-bit range");
  }
  return static_cast<std::int32_t>(number);
}

// The element's settings, checked; its string values are moved out of it
// unless it is const.
template <class Element>
CVPSettings_ checkSettings(Element& element, const CVPNodeType_& type) {
  const std::string node = describeNode(element.name, type);
  CVPSettings_ settings;
  for (auto& [key, value] : element.settings) {
    // Built before the value can be moved away below, since the errors about this setting quote
    // it.
    const std::string where = node + ": setting " + quote(key) + " = " + quote(value);
    const SettingDeclaration* declared = nullptr;
    for (const auto& declaration : type.schema.settings) {
      if (declaration.name == key) declared = &declaration;
    }
    if (declared == nullptr) {
      std::vector<std::string_view> names;
      for (const auto& declaration : type.schema.settings) names.push_back(declaration.name);
      const std::string close = closeTo(key, names);
      throw UsageError(
          where + " is unknown to " + printable(type.name) +
          (close.empty() ? "" : "; close to it: " + close) +
          (names.empty() ? "; it has no settings" : "; its settings: " + quotedList(names)));
    }
    if (settings.values.contains(key)) throw UsageError(where + " is given twice");
    if (declared->kind == SettingKind::String) {
      settings.values.emplace(key, std::move(value));  // a copy, from a const element
      continue;
    }
    const std::int32_t number = parseInt(where, value);
    if (declared->minimum && number < *declared->minimum) {
      throw UsageError(where + " is below the minimum " + std::to_string(*declared->minimum));
    }
    settings.values.emplace(key, number);
  }
  // There are no defaults: each declared setting must have been given, and the first one missing,
  // in schema order, is reported.
  for (const auto& declaration : type.schema.settings) {
    if (!settings.values.contains(declaration.name)) {
      throw UsageError(node + ": setting " + quote(declaration.name) + " is missing");
    }
  }
  return settings;
}

// Each stream's producing nodes in an order in which every node comes
// after the nodes that feed it (a reference may point forward, so pipeline
// order need not be one); a cycle of transforms is refused, named.
void orderProducers(Plan& plan) {
  if (std::none_of(plan.nodes.begin(), plan.nodes.end(), [](const PlannedNode& node) {
        return !node.type->sink && !node.type->consumers.empty();
      })) {
    return;  // sources alone: pipeline order, with nothing to allocate
  }
  // Links are counted, not distinct feeders: a node fed twice by the same producer counts 2 and
  // also stands twice in that producer's list, so the count still comes down to 0.
  std::vector<std::size_t> feeding(plan.nodes.size(), 0);  // unplaced nodes that feed it
  std::vector<std::vector<std::size_t>> fed(plan.nodes.size());
  for (const PlannedLink& link : plan.links) {
    ++feeding[link.to];
    fed[link.from].push_back(link.to);
  }
  for (PlannedStream& stream : plan.streams) {
    std::vector<std::size_t> ready;
    // `ready` is a stack taken from the back, so it is filled in reverse to run the lowest node
    // first. What a node makes ready goes on top and runs before older entries: with links 0>2,
    // 1>3 and 2>3, where 0 and 1 are sources, 2 a transform and 3 a sink, it starts as 1, 0;
    // taking 0 adds 2, and the producers come out as 0, 2, 1.
    for (auto at = stream.nodes.rbegin(); at != stream.nodes.rend(); ++at) {
      if (feeding[*at] == 0) ready.push_back(*at);
    }
    std::size_t placed = 0;
    while (!ready.empty()) {
      const std::size_t node = ready.back();
      ready.pop_back();
      ++placed;
      if (!plan.nodes[node].type->sink) stream.producers.push_back(node);
      // Pipeline order among the nodes that become ready together.
      const std::size_t before = ready.size();
      for (const std::size_t next : fed[node]) {
        if (--feeding[next] == 0) ready.push_back(next);
      }
      std::sort(ready.begin() + static_cast<std::ptrdiff_t>(before), ready.end(), std::greater<>());
    }
    // Sinks count as placed too, so the numbers match when the stream has no cycle. A node on a
    // cycle keeps waiting for a feeder that waits for it, never becomes ready, and leaves the
    // count short.
    if (placed == stream.nodes.size()) continue;
    std::vector<std::string> cycle;
    for (const std::size_t node : stream.nodes) {
      if (feeding[node] != 0)
        cycle.push_back(describeNode(plan.nodes[node].name, *plan.nodes[node].type));
    }
    throw UsageError(joined(cycle, ", ") +
                     ": these nodes feed each other in a cycle, so none of them could start; "
                     "a node's output may feed only nodes that do not feed it");
  }
}

// Union-find over the links; each stream is named by its first node, and
// its links are grouped by producer.
void groupStreams(Plan& plan) {
  std::vector<std::size_t> root(plan.nodes.size());
  std::iota(root.begin(), root.end(), std::size_t{0});
  // Climbs to the root of the set, pointing nodes on the way at their grandparents so that later
  // climbs are shorter.
  const auto find = [&](std::size_t i) {
    while (root[i] != i) i = root[i] = root[root[i]];
    return i;
  };
  for (const PlannedLink& link : plan.links) {
    const std::size_t a = find(link.from);
    const std::size_t b = find(link.to);
    // The smaller root wins, so the root of a set is its lowest node. Links 1>2 and 0>2 first set
    // root[2] = 1, then root[1] = 0, and all three nodes end up under 0. When both ends already
    // share a root this changes nothing.
    root[std::max(a, b)] = std::min(a, b);
  }
  // As many streams as chains, in a pipeline of many: counted first, so
  // that their vector gets its exact size.
  std::size_t streams = 0;
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    if (find(i) == i) ++streams;
  }
  plan.streams.reserve(streams);
  // Going upwards meets the root of a set before its other nodes, so the stream they look up
  // through `first` already exists.
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    const std::size_t first = find(i);
    if (first == i) {
      plan.nodes[i].stream = plan.streams.size();
      plan.streams.emplace_back();
    } else {
      plan.nodes[i].stream = plan.nodes[first].stream;
    }
    plan.streams[plan.nodes[i].stream].nodes.push_back(i);
  }
  for (std::size_t l = 0; l < plan.links.size(); ++l) {
    // Either end of the link would do, as the unions above put both in one stream.
    plan.streams[plan.nodes[plan.links[l].from].stream].links.push_back(l);
  }
  orderProducers(plan);
  for (PlannedStream& stream : plan.streams) {
    // By producer, then in the order written.
    std::sort(stream.links.begin(), stream.links.end(), [&](std::size_t a, std::size_t b) {
      const std::size_t fromA = plan.links[a].from;
      const std::size_t fromB = plan.links[b].from;
      // std::sort is not stable, so the link index has to break ties to keep the written order.
      return fromA != fromB ? fromA < fromB : a < b;
    });
  }
}

// The hint for a node type "1": the key of "!" without Shift.
std::string bangTypedAsOne(const ElementSpec& element) {
  // An element with settings is taken for a real, if unknown, node type and gets no hint. The text
  // starts with a newline because it is appended straight to the error.
  if (element.typeName != "1" || !element.settings.empty()) return "";
  return "\n(\"1\" is no node type: to feed one node into the next, write \"!\" where the \"1\" "
         "is)";
}

// The plan of `pipeline`. Unless it is const, each element's name and
// settings move into the plan, and what is left of the element is freed as
// soon as it is checked, so that a pipeline of many chains is not held
// twice.
template <class Parsed>
Plan planOf(Registry& registry, Parsed& pipeline) try {
  constexpr bool kTakeOver = !std::is_const_v<Parsed>;
  Plan plan;
  if constexpr (kTakeOver) {
    // Needed in the plan before the inputs are checked, since missingLinkHint reads the marks from
    // there.
    plan.startsAfterNode = std::move(pipeline.startsAfterNode);
  } else {
    plan.startsAfterNode = pipeline.startsAfterNode;
  }
  plan.nodes.reserve(pipeline.elements.size());
  plan.links.reserve(pipeline.links.size());
  for (auto& element : pipeline.elements) {
    CVPNodeType_* type = registry.find(element.typeName);
    if (type == nullptr) {
      throw UsageError("node " + quote(element.name) + ": " +
                       unknownType(registry, element.typeName) + bangTypedAsOne(element));
    }
    // Must come before the name is moved into the plan, because the errors of checkSettings name
    // the node.
    CVPSettings_ settings = checkSettings(element, *type);
    plan.nodes.push_back({type, std::move(element.name), std::move(settings), 0});
    if constexpr (kTakeOver) element = ElementSpec();
  }
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  if constexpr (kTakeOver) std::vector<ElementSpec>().swap(pipeline.elements);

  std::vector<std::uint32_t> inputsUsed(plan.nodes.size(), 0);
  for (const LinkSpec& link : pipeline.links) {
    const PlannedNode& from = plan.nodes[link.from];
    const PlannedNode& to = plan.nodes[link.to];
    if (link.output >= from.type->producers.size()) {
      throw UsageError(describeNode(from.name, *from.type) + " has no output " +
                       std::to_string(link.output));
    }
    // Inputs are handed out in the order the links are written: the first link into a node gets
    // input 0, the next one input 1. Outputs are not used up, so one output may feed several
    // nodes.
    const std::uint32_t input = inputsUsed[link.to]++;
    if (input >= to.type->consumers.size()) {
      throw UsageError(describeNode(to.name, *to.type) + " has no free input for " +
                       describeNode(from.name, *from.type));
    }
    const std::string& produced = from.type->producers[link.output]->valueType;
    const std::string& consumed = to.type->consumers[input]->valueType;
    const auto view = viewFor(produced, consumed);
    if (!view) {
      throw UsageError(describeNode(to.name, *to.type) + ": input " + std::to_string(input) +
                       " takes " + quote(consumed) + ", but output " + std::to_string(link.output) +
                       " of " + describeNode(from.name, *from.type) + " gives " + quote(produced));
    }
    plan.links.push_back({link.from, link.output, link.to, input, *view});
  }
  if constexpr (kTakeOver) std::vector<LinkSpec>().swap(pipeline.links);
  // As inputs fill from 0 without gaps, the number used is also the index of the first free one.
  // The hint about a missing "!" is tried only for a node that has no link into it at all.
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    const std::uint32_t firstFree = inputsUsed[i];
    const PlannedNode& node = plan.nodes[i];
    if (firstFree < node.type->consumers.size()) {
      const std::string hint = firstFree == 0 ? missingLinkHint(plan, i) : "";
      throw UsageError(describeNode(node.name, *node.type) + ": input " +
                       std::to_string(firstFree) + " (" +
                       quote(node.type->consumers[firstFree]->valueType) + ") is not connected" +
                       (hint.empty() ? "" : "\n" + hint));
    }
  }
  groupStreams(plan);
  return plan;
} catch (const UsageError& error) {
  // `plan` is gone in this handler, but the parameter `pipeline` is not, and its hints are still
  // there because the code above never moves them.
  throw UsageError(withHints(error.what(), pipeline));
}

}  // namespace

std::string missingLinkHint(const Plan& plan, std::size_t node) {
  // Node 0 has no node before it to be fed from, and the size check covers a plan with fewer marks
  // than nodes.
  if (node == 0 || node >= plan.startsAfterNode.size() || !plan.startsAfterNode[node]) return "";
  const PlannedNode& before = plan.nodes[node - 1];
  const PlannedNode& after = plan.nodes[node];
  if (before.type->producers.empty() || after.type->consumers.empty()) return "";
  return "(a node type right after a node starts a new chain: to feed " + quote(before.name) +
         " into " + quote(after.name) + ", write \"!\" between them)";
}

Plan checkPlan(Registry& registry, const PipelineSpec& pipeline) {
  return planOf(registry, pipeline);
}

// A named rvalue reference is an lvalue, so planOf deduces a non-const PipelineSpec here and takes
// the contents over; the overload above passes a const one and gets copies. After an error the
// pipeline may be partly emptied.
Plan checkPlan(Registry& registry, PipelineSpec&& pipeline) {
  return planOf(registry, pipeline);
}

}  // namespace Corvel::Host
