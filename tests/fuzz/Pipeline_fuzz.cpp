// libFuzzer target: any bytes given to the pipeline parser give a pipeline
// or a UsageError, never a crash; a parsed pipeline is well formed.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "Pipeline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Corvel::Host::PipelineSpec pipeline;
  try {
    pipeline = Corvel::Host::parsePipeline(text);
  } catch (const Corvel::Host::UsageError&) {
    return 0;
  }
  if (pipeline.elements.empty()) std::abort();
  // One mark per element; the first starts no chain after a node.
  if (pipeline.startsAfterNode.size() != pipeline.elements.size() ||
      pipeline.startsAfterNode.front()) {
    std::abort();
  }
  std::set<std::string> names;
  for (const auto& element : pipeline.elements) {
    if (element.typeName.empty() || element.name.empty()) std::abort();
    if (!names.insert(element.name).second) std::abort();
  }
  for (const auto& link : pipeline.links) {
    if (link.from >= pipeline.elements.size() || link.to >= pipeline.elements.size()) std::abort();
  }
  return 0;
}
