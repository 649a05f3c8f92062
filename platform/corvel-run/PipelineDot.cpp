/*
 * Turns a plan into dot text in two steps. The constructor copies names, escaped labels and link
 * types, so the text can be built later without the plan. text() then finds each link's figures by
 * comparing node names in the stats with the link's target. Links hold indices into nodes_, which
 * therefore must keep the plan's order.
 */
#include "PipelineDot.hpp"

#include <algorithm>
#include <string_view>
#include <variant>

#include "MessageText.hpp"
#include "Quote.hpp"

namespace Corvel::Host {
namespace {

// Text inside a dot string: its quotes and backslashes escaped, and every
// other byte printable (as messages show outside text).
std::string escaped(std::string_view text) {
  std::string result;
  for (const char c : printable(text)) {
    // A bare quote would end the label's string early: a"b has to come out as a\"b.
    if (c == '"' || c == '\\') result += '\\';
    result += c;
  }
  return result;
}

}  // namespace

PipelineDot::PipelineDot(const Plan& plan) {
  nodes_.reserve(plan.nodes.size());
  for (const PlannedNode& node : plan.nodes) {
    // The line break is dot's own two-character escape, joined on after escaping, which would
    // double its backslash.
    std::string label = escaped(node.name) + "\\n(" + escaped(node.type->name) + ")";
    for (const auto& [key, value] : node.settings.values) {
      label += "\\n" + escaped(key) + "=";
      if (const auto* text = std::get_if<std::string>(&value)) {
        label += escaped(*text);
      } else {
        label += std::to_string(std::get<std::int32_t>(value));
      }
    }
    const bool transform = !node.type->sink && !node.type->consumers.empty();
    // The name stays unescaped here because text() compares it with the stats' names.
    nodes_.push_back({node.name, std::move(label),
                      node.type->sink ? "bold"
                      : transform     ? "rounded"
                                      : "solid",
                      node.type->consumers.size()});
  }
  for (const PlannedLink& link : plan.links) {
    const PlannedNode& from = plan.nodes[link.from];
    const PlannedNode& to = plan.nodes[link.to];
    std::string type = escaped(from.type->producers[link.output]->valueType);
    if (link.view == ValueView::ByteBlockAsString) {
      type += " as " + escaped(to.type->consumers[link.input]->valueType);
    }
    links_.push_back({link.from, link.to, std::move(type)});
  }
}

std::string PipelineDot::text(const std::vector<SinkStats>& sinks,
                              const std::vector<StreamStats>& streams) const {
  std::string dot = "digraph pipeline {\n  rankdir=LR;\n  node [shape=box];\n";
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    dot += "  n" + std::to_string(i) + " [label=\"" + nodes_[i].label +
           "\", style=" + nodes_[i].style + "];\n";
  }
  for (const Link& link : links_) {
    const Node& to = nodes_[link.to];
    // Stays empty when no stats name the consumer; the label is then the type alone.
    std::string figures;
    const auto crossed = [&](std::uint64_t values, std::uint64_t bytes) {
      // Assigned, not appended: the counts belong to the whole node, so each link into a two-input
      // node shows the same total.
      figures = "\\n" + counted(values, "value") + ", " + counted(bytes, "byte");
      if (to.inputs > 1) figures += " over its " + std::to_string(to.inputs) + " inputs";
    };
    for (const SinkStats& sink : sinks) {
      if (sink.node == to.name) crossed(sink.elements, sink.bytes);
    }
    for (const StreamStats& stream : streams) {
      for (const TransformStats& transform : stream.transforms) {
        // A transform may read a value it has not stepped past yet.
        if (transform.node == to.name) {
          // With 4 values stepped past and 5 read, this shows 5; with 10 past and 3 read, 10.
          crossed(std::max(transform.valuesIn, transform.valuesRead), transform.bytesIn);
        }
      }
    }
    dot += "  n" + std::to_string(link.from) + " -> n" + std::to_string(link.to) + " [label=\"" +
           link.type + figures + "\"];\n";
  }
  dot += "}\n";
  return dot;
}

}  // namespace Corvel::Host
