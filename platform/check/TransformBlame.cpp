#include "TransformBlame.hpp"

#include <algorithm>
#include <vector>

#include "Verdicts.hpp"

namespace Corvel::Check {
namespace {

const SinkRecord* recordOf(const std::vector<SinkRecord>& records, const std::string& node) {
  const auto found = std::find_if(records.begin(), records.end(),
                                  [&](const SinkRecord& r) { return r.node == node; });
  return found != records.end() ? &*found : nullptr;
}

}  // namespace

std::optional<std::string> producerThroughTransforms(const RunRecord& run, const RunRecord& clean,
                                                     const std::string& producer) {
  std::string at = producer;
  // Up the chain while the node at fault is a transform whose input's
  // producer gave it other values; a chain has no cycles, and the bound
  // keeps a broken record from looping.
  for (std::size_t steps = 0; !at.empty() && steps <= run.transforms.size(); ++steps) {
    const SinkRecord* read = recordOf(run.transforms, at);
    const SinkRecord* cleanRead = recordOf(clean.transforms, at);
    if (read == nullptr || cleanRead == nullptr) break;  // not a transform
    const TraceComparison traces = compareTraces(*read, *cleanRead);
    const bool whole =
        read->values == cleanRead->values && read->bytes == cleanRead->bytes && traces.same;
    if (whole || traces.producer.empty()) break;  // its own doing
    at = traces.producer;
  }
  if (at == producer) return std::nullopt;
  return at;
}

}  // namespace Corvel::Check
