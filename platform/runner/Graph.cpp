/*
 * Makes one Stream for each stream of the checked plan and runs them one after another. The nodes
 * of all streams are created first; then each stream is started, consumed and finished, until one
 * fails or a stop is asked for. RunErrors are gathered as text and thrown as a single one after
 * the tear-down.
 */
#include "Graph.hpp"

#include <utility>

#include "Failure.hpp"
#include "ScopeExit.hpp"

namespace Corvel::Host {
Graph::Graph(Registry& registry, const PipelineSpec& pipeline)
    : plan_(checkPlan(registry, pipeline)) {
  streams_.reserve(plan_.streams.size());
  for (std::size_t s = 0; s < plan_.streams.size(); ++s) {
    streams_.push_back(std::make_unique<Stream>(plan_, s));
  }
}

Graph::~Graph() = default;

CVPNode_* Graph::node(std::string_view name) {
  for (std::size_t i = 0; i < plan_.nodes.size(); ++i) {
    if (plan_.nodes[i].name == name) return streams_[plan_.nodes[i].stream]->node(i);
  }
  return nullptr;
}

void Graph::run(const RunOptions& options) {
  std::vector<std::string> failures;
  try {
    createNodes();
    for (std::size_t stream = 0; stream < streams_.size(); ++stream) {
      // Looked at between streams here. A stop is no failure: without other failures, run returns
      // normally.
      if (options.stop != nullptr && options.stop->load()) break;
      try {
        startStream(stream);
        consume(stream, options);
      } catch (const RunError& error) {
        failures.emplace_back(error.what());
      }
      // Also done after a failed start or consume, so what goes wrong in finishing is reported
      // after the first failure.
      finishStream(stream, failures);
      if (!failures.empty()) break;
    }
  } catch (const RunError& error) {
    failures.emplace_back(error.what());
  } catch (...) {
    // Out of memory, or a test's chooser: it passes on after the tear-down.
    for (auto& stream : streams_) stream->finish(nullptr);
    throw;
  }
  // Reaches streams that finishStream has already finished and ones that never started, so
  // Stream::finish must bear both.
  for (auto& stream : streams_) stream->finish(&failures);
  if (!failures.empty()) throw RunError(joinedLines(failures));
}

void Graph::createNodes() {
  for (std::size_t i = 0; i < plan_.nodes.size(); ++i) {
    PlannedNode& planned = plan_.nodes[i];
    // The settings are moved out of the plan, so a graph's nodes can be created, and the graph
    // run, once.
    streams_[planned.stream]->create(i, std::move(planned.settings));  // used once
  }
}

void Graph::startStream(std::size_t stream) {
  streams_.at(stream)->start();
}

const CVPNode_* Graph::runningSink() const {
  return consuming_ != nullptr ? consuming_->runningSink() : nullptr;
}

void Graph::consume(std::size_t stream, const RunOptions& options) {
  Stream& running = *streams_.at(stream);
  consuming_ = &running;
  // Resets the pointer on a throw too, so runningSink gives null whenever nothing is being
  // consumed.
  const Util::ScopeExit over([this] { consuming_ = nullptr; });
  try {
    running.consume(options);
  } catch (...) {
    running.appendStats(sinkStats_, streamStats_);
    throw;
  }
  running.appendStats(sinkStats_, streamStats_);
}

void Graph::finishStream(std::size_t stream, std::vector<std::string>& failures) {
  streams_.at(stream)->finish(&failures);
}

}  // namespace Corvel::Host
