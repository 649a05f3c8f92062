// An example plugin for the corvel-run host: "ByteCounter", a sink that
// counts the blocks and bytes of a "ByteBlock" stream and, at its end,
// writes one line: "ByteCounter: 17 bytes in 5 blocks".
//
// Every callback is written with its exact types and registered through
// Corvel::Boundary::callback, and CVP_DEFINE_PLUGIN defines the two entry
// points the host looks up (see CorvelBoundary.hpp).
#include <cstdint>
#include <iostream>

#include "CorvelBoundary.hpp"
#include "CorvelPluginInterface.h"

namespace {

using Corvel::Boundary::callback;
using Corvel::Boundary::noAction;

// The run callback of a sink: walks its one input to the end. Every host
// call's code is returned unchanged on failure, so the host can name it.
CVPError countRun(CVPNode node) {
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &input)) return code;
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    CVPFlag end = 0;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
    if (end != 0) break;
    const void* value = nullptr;
    if (CVPError code = CVPgetIteratorValue(input, &value)) return code;
    // The address is valid until this consumer's next call on `input`.
    bytes += static_cast<const CVPByteBlock*>(value)->length;
    ++blocks;
    if (CVPError code = CVPadvanceIterator(input)) return code;
  }
  std::cout << "ByteCounter: " << bytes << " bytes in " << blocks << " blocks" << std::endl;
  return std::cout ? CVP_SUCCESS : CVP_ERROR_FAILED;
}

// The load callback: registers the node type and its input.
CVPError load(CVPContext context) {
  CVPNodeType type = nullptr;
  if (CVPError code = CVPaddSinkNodeType(context, &type, "ByteCounter", noAction,
                                         callback<&countRun>, noAction, noAction, noAction)) {
    return code;
  }
  CVPConsumer input = nullptr;
  return CVPaddConsumer(type, CVP_BYTE_BLOCK_TYPE_NAME, &input);
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"ByteCounter", {1, 0, 0}}), &load)
