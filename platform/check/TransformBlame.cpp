#include "TransformBlame.hpp"

#include <algorithm>
#include <vector>

namespace Corvel::Check {
namespace {

const SinkRecord* recordOf(const std::vector<SinkRecord>& records, const std::string& node) {
  const auto found = std::find_if(records.begin(), records.end(),
                                  [&](const SinkRecord& r) { return r.node == node; });
  return found != records.end() ? &*found : nullptr;
}

bool whole(const SinkRecord& r, const SinkRecord& clean) {
  return r.values == clean.values && r.bytes == clean.bytes && r.trace == clean.trace;
}

bool beginning(const SinkRecord& r, const SinkRecord& clean) {
  return r.values <= clean.values && r.bytes <= clean.bytes &&
         r.trace.size() <= clean.trace.size() &&
         std::equal(r.trace.begin(), r.trace.end(), clean.trace.begin());
}

}  // namespace

std::optional<std::string> producerThroughTransforms(const RunRecord& run, const RunRecord& clean,
                                                     const SinkRecord& sink,
                                                     const SinkRecord& cleanSink,
                                                     const std::string& producer) {
  std::string at = producer;
  if (at.empty()) {
    // Fewer values, and the end was reported to it: it came early.
    if (!(sink.sawEnd && sink.producers.size() == 1 && !whole(sink, cleanSink) &&
          beginning(sink, cleanSink))) {
      return std::nullopt;
    }
    at = sink.producers.front();
  }
  bool moved = false;
  // Up the chain while the node at fault is a transform whose own input
  // differed from the clean run's; a chain has no cycles, and the bound
  // keeps a broken record from looping.
  for (std::size_t steps = 0; steps <= run.transforms.size(); ++steps) {
    const SinkRecord* read = recordOf(run.transforms, at);
    const SinkRecord* cleanRead = recordOf(clean.transforms, at);
    if (read == nullptr || cleanRead == nullptr) break;  // not a transform: a source
    const bool itsInputsWhole = whole(*read, *cleanRead);
    // It gave an end without being told its input's: the values lost are its.
    const bool endedOnItsOwn = !read->sawEnd && beginning(*read, *cleanRead);
    if (itsInputsWhole || endedOnItsOwn || read->producers.size() != 1) return at;
    at = read->producers.front();
    moved = true;
  }
  if (!moved && producer.empty()) return std::nullopt;
  return at;
}

}  // namespace Corvel::Check
