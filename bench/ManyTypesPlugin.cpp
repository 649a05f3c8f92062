// A plugin for bench/registration.sh: "ManyTypes", which registers
// $CORVEL_BENCH_NODE_TYPES sink node types (default 1000), "Type0",
// "Type1", ..., each with one input of any type, so that the host's cost of
// registering many node types shows in a run that loads it. The count comes
// from the environment, which a plugin found by search may not do
// (CorvelPluginInterface.h); this one is given with --plugin alone.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "CorvelBoundary.hpp"
#include "CorvelPluginInterface.h"

namespace {

using Corvel::Boundary::noAction;

void require(CVPError code) {
  if (code != CVP_SUCCESS) throw std::runtime_error("many-types plugin registration failed");
}

CVPError load(CVPContext context) {
  const char* count = std::getenv("CORVEL_BENCH_NODE_TYPES");
  const long types = count != nullptr ? std::strtol(count, nullptr, 10) : 1000;
  for (long i = 0; i < types; ++i) {
    const std::string name = "Type" + std::to_string(i);
    CVPNodeType type = nullptr;
    CVPConsumer consumer = nullptr;
    require(CVPaddSinkNodeType(context, &type, name.c_str(), noAction, noAction, noAction, noAction,
                               noAction));
    require(CVPaddConsumer(type, "Any", &consumer));
  }
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"ManyTypes", {1, 0, 0}}), &load)
