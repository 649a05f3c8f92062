// The host's own node types, registered through the same interface as a
// plugin's.
#include <malloc.h>

#include <string>

#include "HostObjects.hpp"
#include "PluginLibrary.hpp"

namespace Corvel::Host {
namespace {

CVPError noAction(void*, void*, void*) {
  return CVP_SUCCESS;
}

// "Discard": reads every value of its one input and drops it.
CVPError discardRun(void* node, void*, void*) {
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(static_cast<CVPNode>(node), 0, &input)) return code;
  for (;;) {
    CVPFlag end = 0;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
    if (end != 0) return CVP_SUCCESS;
    const void* value = nullptr;
    if (CVPError code = CVPgetIteratorValue(input, &value)) return code;
    if (CVPError code = CVPadvanceIterator(input)) return code;
  }
}

}  // namespace

const CVPContext_& registerBuiltins(Registry& registry) {
  CVPContext_& context = registry.newContext("built-in");
  CVPNodeType discard = nullptr;
  CVPConsumer input = nullptr;
  if (CVPaddSinkNodeType(&context, &discard, "Discard", noAction, discardRun, noAction, noAction,
                         noAction) != CVP_SUCCESS ||
      CVPaddConsumer(discard, std::string(kAnyValueType).c_str(), &input) != CVP_SUCCESS) {
    throw LoadError("cannot register the built-in node types");
  }
  return context;
}

void tuneAllocatorForStreaming() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

}  // namespace Corvel::Host
