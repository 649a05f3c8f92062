#include "PluginEntry.hpp"

#include "CorvelBoundary.hpp"
#include "NodeTypeRegistrar.hpp"
#include "Printer.hpp"

namespace Corvel {

CVPError pluginLoad(CVPContext context) {
  using Boundary::noAction;
  CVPNodeType printer = nullptr;
  if (CVPError code =
          CVPaddSinkNodeType(context, &printer, "Printer", noAction,
                             Boundary::callback<&printerRun>, noAction, noAction, noAction)) {
    return code;
  }
  CVPConsumer input = nullptr;  // not kept: printerRun reaches its input by index
  if (CVPError code = CVPaddConsumer(printer, CVP_CPP_STRING_TYPE_NAME, &input)) return code;
  NodeTypeRegistrar registrar(context);
  registrar.addStreamNodeType("FileStreamer");
  return CVP_SUCCESS;
}

}  // namespace Corvel

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"Primekit", {1, 0, 0}}), &Corvel::pluginLoad)
