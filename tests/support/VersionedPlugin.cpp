// A plugin that reports the interface version INTERFACE_VERSION (three
// comma-separated numbers, given when it is built) and registers the sink
// "Versioned", which reads nothing.
#include "CorvelBoundary.hpp"
#include "CorvelPluginInterface.h"

namespace {

CVPError load(CVPContext context) {
  CVPNodeType type = nullptr;
  if (CVPError code = CVPaddSinkNodeType(context, &type, "Versioned", Corvel::Boundary::noAction,
                                         Corvel::Boundary::noAction, Corvel::Boundary::noAction,
                                         Corvel::Boundary::noAction, Corvel::Boundary::noAction)) {
    return code;
  }
  CVPConsumer input = nullptr;
  return CVPaddConsumer(type, "Any", &input);
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"Versioned", {1, 0, 0}, {INTERFACE_VERSION}}),
                  &load)
