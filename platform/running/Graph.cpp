#include "Graph.hpp"
#include "MessageText.hpp"

#include <stdio_ext.h>

#include <cstdio>
#include <iostream>
#include <utility>

#include "ScopeExit.hpp"
#include "StandardOutput.hpp"
#include "StepFailure.hpp"

namespace Corvel::Host {
namespace {

// At the end of a stream, what its plugins wrote with C's stdio, which has a
// buffer of its own in front of file descriptor 1, goes out, after what
// went through std::cout before it (collected output included), so that
// the output of separate chains keeps their order whichever way each
// wrote. Nothing is written when C's buffer is empty, so collected output
// still goes out in whole pieces. A failure stays with each buffer, for the
// end of the program to report.
void writeOutCStdio() {
  if (__fpending(stdout) == 0) return;
  if (auto* output = dynamic_cast<StandardOutput*>(std::cout.rdbuf())) {
    output->writeOutWithCStdio();
    return;
  }
  std::cout.flush();  // a harness's own std::cout
  std::fflush(stdout);
}

}  // namespace

Graph::Graph(Registry& registry, const PipelineSpec& pipeline)
    : plan_(checkPlan(registry, pipeline)), streams_(plan_.streams.size()) {}

Graph::Graph(Registry& registry, PipelineSpec&& pipeline)
    : plan_(checkPlan(registry, std::move(pipeline))), streams_(plan_.streams.size()) {}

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
    running.appendStats(sinkStats_, streamStats_, transformStats_);
    throw;
  }
  running.appendStats(sinkStats_, streamStats_, transformStats_);
}

void Graph::finishStream(std::size_t stream, std::vector<StepFailure>& failures) {
  auto& finished = streams_.at(stream);
  if (finished == nullptr) return;
  finished->finish(&failures);
  finished.reset();
  writeOutCStdio();
}

}  // namespace Corvel::Host
