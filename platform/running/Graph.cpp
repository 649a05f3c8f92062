#include "Graph.hpp"
#include "MessageText.hpp"

#include <utility>

#include "ScopeExit.hpp"
#include "StepFailure.hpp"

namespace Corvel::Host {
Graph::Graph(Registry& registry, const PipelineSpec& pipeline)
    : plan_(checkPlan(registry, pipeline)), streams_(plan_.streams.size()) {}

Graph::~Graph() = default;

CVPNode_* Graph::node(std::string_view name) {
  for (std::size_t i = 0; i < plan_.nodes.size(); ++i) {
    if (plan_.nodes[i].name != name) continue;
    Stream* stream = streams_[plan_.nodes[i].stream].get();
    return stream != nullptr ? stream->node(i) : nullptr;
  }
  return nullptr;
}

void Graph::run(const RunOptions& options) {
  std::vector<StepFailure> failures;
  const auto take = [&failures](const RunError& error) {
    failures.insert(failures.end(), error.failures().begin(), error.failures().end());
  };
  try {
    for (std::size_t stream = 0; stream < streams_.size(); ++stream) {
      if (options.stop != nullptr && options.stop->load()) break;
      try {
        startStream(stream);
        consume(stream, options);
      } catch (const RunError& error) {
        take(error);
      }
      finishStream(stream, failures);
      if (!failures.empty()) break;
    }
  } catch (const RunError& error) {
    take(error);
  } catch (...) {
    // Out of memory, or a test's chooser: it passes on after the tear-down
    // (each Stream's destructor).
    for (auto& stream : streams_) stream.reset();
    throw;
  }
  if (!failures.empty()) throw RunError(std::move(failures));
}

void Graph::startStream(std::size_t stream) {
  auto& started = streams_.at(stream);
  started = std::make_unique<Stream>(plan_, stream);
  started->retireInputsTo(&retiredInputs_);
  started->start();
}

const CVPNode_* Graph::runningSink() const {
  return consuming_ != nullptr ? consuming_->runningSink() : nullptr;
}

void Graph::consume(std::size_t stream, const RunOptions& options) {
  Stream& running = *streams_.at(stream);
  consuming_ = &running;
  const Util::ScopeExit over([this] { consuming_ = nullptr; });
  try {
    running.consume(options);
  } catch (...) {
    running.appendStats(sinkStats_, streamStats_);
    throw;
  }
  running.appendStats(sinkStats_, streamStats_);
}

void Graph::finishStream(std::size_t stream, std::vector<StepFailure>& failures) {
  auto& finished = streams_.at(stream);
  if (finished == nullptr) return;
  finished->finish(&failures);
  finished.reset();
}

}  // namespace Corvel::Host
