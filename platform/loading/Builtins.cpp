// The host's own node types, registered through the same interface as a
// plugin's.
#include <string>

#include "Builtins.hpp"

#include "CorvelBoundary.hpp"
#include "HostIterators.hpp"
#include "HostObjects.hpp"
#include "PluginLibrary.hpp"

namespace Corvel::Host {
namespace {

// Reads every value of `input` and drops it; each value read, and the end,
// told to `reads` when it is set (kObserved only).
template <bool kObserved>
CVPError discardAll(CVPIterator_& input, [[maybe_unused]] HostSinkReadObserver reads = nullptr) {
  for (;;) {
    CVPFlag flag = 0;
    CVPFlag end = 0;
    if (CVPError code = iteratorIsEnd<kObserved>(input, flag, end)) return code;
    if (end != 0) {
      if constexpr (kObserved) {
        // The end of its input, not a stop that ended it.
        if (reads != nullptr &&
            (input.consumer == nullptr || !input.consumer->stop->load(std::memory_order_relaxed))) {
          reads(input, nullptr);
        }
      }
      return CVP_SUCCESS;
    }
    const void* produced = nullptr;
    const void* value = nullptr;
    if (CVPError code = iteratorValue<kObserved>(input, produced, value)) return code;
    if (value == nullptr) return CVP_ERROR_FAILED;  // no value; the producer is named
    if constexpr (kObserved) {
      if (reads != nullptr) reads(input, value);
    }
    if (CVPError code = iteratorAdvance<kObserved>(input)) return code;
  }
}

// "Discard": reads every value of its one input and drops it. As the host's
// own sink, it takes its input and walks it through the host's own objects
// and iterator operations rather than the public functions. Under a
// callback observer (corvel-check's), the producer's callbacks it calls are
// told as the producer's, as through the public functions, and every value
// it reads, with the end, to the registry's hostSinkReads, so that a
// checker compares its values as a plugin's sink's.
CVPError discardRun(CVPNode node) {
  CVPIterator_* input = node->inputs[0].get();           // its one input
  if (input == nullptr) return CVP_ERROR_INVALID_STATE;  // the graph connects every input
  if (const Registry& registry = *node->type->context->registry;
      registry.callbackObserver != nullptr) {
    return discardAll<true>(*input, registry.hostSinkReads);
  }
  return discardAll<false>(*input);
}

}  // namespace

const CVPContext_& registerBuiltins(Registry& registry) {
  CVPContext_& context = registry.newContext(std::string(kBuiltInOrigin));
  CVPNodeType discard = nullptr;
  CVPConsumer input = nullptr;
  using Boundary::noAction;
  if (CVPaddSinkNodeType(&context, &discard, "Discard", noAction, Boundary::callback<&discardRun>,
                         noAction, noAction, noAction) != CVP_SUCCESS ||
      CVPaddConsumer(discard, std::string(kAnyValueType).c_str(), &input) != CVP_SUCCESS) {
    throw LoadError("cannot register the built-in node types");
  }
  return context;
}

}  // namespace Corvel::Host
