#include "Graph.hpp"

#include <charconv>
#include <utility>

namespace Corvel::Host {
namespace {

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

std::string describeType(const std::string& name, const CVPNodeType_& type) {
  return "node " + quoted(name) + " (" + type.name + ")";
}

// Runs one call into a plugin for `node`; a failure becomes a RunError that
// names the node, the step and the code or the exception's text.
template <class Call>
void checked(const CVPNode_& node, const char* step, Call call) {
  CVPError code;
  try {
    code = call();
  } catch (const std::exception& error) {
    throw RunError(describeNode(node) + ": " + step + " threw: " + error.what());
  } catch (...) {
    throw RunError(describeNode(node) + ": " + step + " threw an unknown exception");
  }
  if (code != CVP_SUCCESS) {
    throw RunError(describeNode(node) + ": " + step + " failed with " + describeFailure(code));
  }
}

// As checked, but records the failure and goes on: for the tear-down.
template <class Call>
void recorded(std::vector<std::string>& failures, const CVPNode_& node, const char* step,
              Call call) {
  try {
    checked(node, step, call);
  } catch (const RunError& error) {
    failures.emplace_back(error.what());
  }
}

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

CVPSettings_ checkSettings(const ElementSpec& element, const CVPNodeType_& type) {
  const std::string node = describeType(element.name, type);
  CVPSettings_ settings;
  for (const auto& [key, value] : element.settings) {
    const std::string where = node + ": setting " + quoted(key) + " = " + quoted(value);
    const SettingDeclaration* declared = nullptr;
    for (const auto& declaration : type.schema.settings) {
      if (declaration.name == key) declared = &declaration;
    }
    if (declared == nullptr) throw UsageError(where + " is unknown to " + type.name);
    if (settings.values.contains(key)) throw UsageError(where + " is given twice");
    if (declared->kind == SettingKind::String) {
      settings.values.emplace(key, value);
      continue;
    }
    const std::int32_t number = parseInt(where, value);
    if (declared->minimum && number < *declared->minimum) {
      throw UsageError(where + " is below the minimum " + std::to_string(*declared->minimum));
    }
    settings.values.emplace(key, number);
  }
  for (const auto& declaration : type.schema.settings) {
    if (!settings.values.contains(declaration.name)) {
      throw UsageError(node + ": setting " + quoted(declaration.name) + " is missing");
    }
  }
  return settings;
}

}  // namespace

std::string describeNode(const CVPNode_& node) {
  return describeType(node.name, *node.type);
}

Graph::Graph(Registry& registry, const PipelineSpec& pipeline) {
  for (const ElementSpec& element : pipeline.elements) {
    CVPNodeType_* type = registry.find(element.typeName);
    if (type == nullptr) {
      throw UsageError("node " + quoted(element.name) + ": unknown node type " +
                       quoted(element.typeName));
    }
    plans_.push_back({type, element.name, checkSettings(element, *type)});
  }

  std::vector<std::uint32_t> inputsUsed(plans_.size(), 0);
  for (const LinkSpec& link : pipeline.links) {
    const Plan& from = plans_[link.from];
    const Plan& to = plans_[link.to];
    if (link.output >= from.type->producers.size()) {
      throw UsageError(describeType(from.name, *from.type) + " has no output " +
                       std::to_string(link.output));
    }
    const std::uint32_t input = inputsUsed[link.to]++;
    if (input >= to.type->consumers.size()) {
      throw UsageError(describeType(to.name, *to.type) + " has no free input for " +
                       describeType(from.name, *from.type));
    }
    const std::string& produced = from.type->producers[link.output]->valueType;
    const std::string& consumed = to.type->consumers[input]->valueType;
    const auto view = viewFor(produced, consumed);
    if (!view) {
      throw UsageError(describeType(to.name, *to.type) + ": input " + std::to_string(input) +
                       " takes " + quoted(consumed) + ", but output " +
                       std::to_string(link.output) + " of " + describeType(from.name, *from.type) +
                       " gives " + quoted(produced));
    }
    links_.push_back({link.from, link.output, link.to, input, *view});
  }
  for (std::size_t i = 0; i < plans_.size(); ++i) {
    const std::uint32_t firstFree = inputsUsed[i];
    if (firstFree < plans_[i].type->consumers.size()) {
      throw UsageError(
          describeType(plans_[i].name, *plans_[i].type) + ": input " + std::to_string(firstFree) +
          " (" + quoted(plans_[i].type->consumers[firstFree]->valueType) + ") is not connected");
    }
  }
}

Graph::~Graph() {
  std::vector<std::string> ignored;
  tearDown(ignored);
}

void Graph::run() {
  std::vector<std::string> failures;
  try {
    createAndRun();
  } catch (const RunError& error) {
    failures.emplace_back(error.what());
  }
  tearDown(failures);
  if (!failures.empty()) {
    std::string text = failures.front();
    for (std::size_t i = 1; i < failures.size(); ++i) text += "\n" + failures[i];
    throw RunError(text);
  }
}

void Graph::createAndRun() {
  for (Plan& plan : plans_) {
    nodes_.push_back(newNode(*plan.type, plan.name, plan.settings));
    CVPNode_& node = *nodes_.back();
    checked(node, "create", [&] { return createNode(node); });
  }

  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    CVPNode_& node = *nodes_[i];
    if (node.type->sink) continue;
    checked(node, "run", [&] { return runNode(node); });
    for (const Link& link : links_) {
      if (link.from != i) continue;
      const CVPIterator_* begin = node.beginIterators[link.output].get();
      if (begin == nullptr) {
        throw RunError(describeNode(node) + ": run did not set up output " +
                       std::to_string(link.output));
      }
      CVPNode_& consumer = *nodes_[link.to];
      checked(node, "copying the begin iterator",
              [&] { return copyIterator(*begin, link.view, consumer.inputs[link.input]); });
    }
    for (auto& begin : node.beginIterators) {
      checked(node, "destroying the begin iterator", [&] { return destroyIterator(begin); });
    }
  }

  for (auto& owned : nodes_) {
    CVPNode_& node = *owned;
    if (!node.type->sink) continue;
    const auto start = std::chrono::steady_clock::now();
    checked(node, "run", [&] { return runNode(node); });
    SinkStats stats{node.name, 0, 0, std::chrono::steady_clock::now() - start};
    for (const auto& input : node.inputs) {
      stats.elements += input->valuesRead;
      stats.bytes += input->bytesRead;
    }
    stats_.push_back(std::move(stats));
  }
}

void Graph::tearDown(std::vector<std::string>& failures) {
  for (auto& node : nodes_) {
    for (auto& input : node->inputs) {
      recorded(failures, *node, "destroying an input iterator",
               [&] { return destroyIterator(input); });
    }
  }
  for (auto& node : nodes_) {
    recorded(failures, *node, "destroy", [&] { return destroyNode(*node); });
  }
  nodes_.clear();
}

}  // namespace Corvel::Host
