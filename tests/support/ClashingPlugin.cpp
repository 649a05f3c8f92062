// A plugin whose names and texts would act on a terminal, and that clashes
// with Primekit: named "Evil\x1b[31mPlugin", it registers
//   "Printer"            a sink of "CppString" that reads nothing, under the
//                        name Primekit registers too
//   "Bad\x1b[2JType"     a sink of any value type with the setting
//                        "s\x07" (string), which does nothing
//   "Thrower"            a sink of any value type whose run throws an
//                        exception whose text holds a terminal escape
#include <cstdint>
#include <stdexcept>

#include "CorvelBoundary.hpp"
#include "CorvelHostClasses.hpp"
#include "CorvelPluginInterface.h"

namespace {

using Corvel::Boundary::callback;
using Corvel::Boundary::noAction;

CVPError throwingRun(CVPNode) {
  throw std::runtime_error("title \x1b]0;owned\x07 set");
}

void require(CVPError code) {
  if (code != CVP_SUCCESS) throw std::runtime_error("clashing plugin registration failed");
}

CVPError load(CVPContext context) {
  CVPNodeType type = nullptr;
  CVPConsumer consumer = nullptr;
  require(CVPaddSinkNodeType(context, &type, "Printer", noAction, noAction, noAction, noAction,
                             noAction));
  require(CVPaddConsumer(type, CVP_CPP_STRING_TYPE_NAME, &consumer));
  require(CVPaddSinkNodeType(context, &type, "Bad\x1b[2JType", noAction, noAction, noAction,
                             noAction, noAction));
  CVPSchema schema = nullptr;
  require(CVPgetSchema(type, &schema));
  Corvel::Plugin::Schema(schema).addString("s\x07");
  require(CVPaddConsumer(type, "Any", &consumer));
  require(CVPaddSinkNodeType(context, &type, "Thrower", noAction, callback<&throwingRun>, noAction,
                             noAction, noAction));
  require(CVPaddConsumer(type, "Any", &consumer));
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"Evil\x1b[31mPlugin", {6, 6, 6}}), &load)
