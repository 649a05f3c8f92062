/*
 * Works in two stages: CorvelLoadPlugin only installs the callbacks, and node types appear later,
 * when the host runs pluginLoad. Inside pluginLoad, Printer's steps report failure by returned
 * code, while the registrar reports it by exception.
 */
#include "PluginEntry.hpp"

#include "CallbackNoOp.hpp"
#include "CorvelBoundary.hpp"
#include "NodeTypeRegistrar.hpp"
#include "Printer.hpp"

void _CorvelPluginInfo(const char** name, std::int32_t* major1, std::int32_t* minor1,
                       std::int32_t* patch1, std::int32_t* major2, std::int32_t* minor2,
                       std::int32_t* patch2) {
  *name = "Primekit";
  *major1 = 1;
  *minor1 = 0;
  *patch1 = 0;
  *major2 = 1;
  *minor2 = 0;
  *patch2 = 0;
}

CVPError CorvelLoadPlugin(void* /*reserved*/, CVPContext context) {
  return CVPcontextSetMethods(context, Corvel::Boundary::callback<&Corvel::pluginLoad>,
                              &Corvel::callbackNoOp);
}

namespace Corvel {

CVPError pluginLoad(CVPContext context) {
  CVPNodeType printer = nullptr;
  // CVP_SUCCESS is 0, so the condition holds just for a failure, and the code is returned before
  // the null handle could be used.
  if (CVPError code = CVPaddSinkNodeType(context, &printer, "Printer", &callbackNoOp,
                                         Boundary::callback<&printerRun>, &callbackNoOp,
                                         &callbackNoOp, &callbackNoOp)) {
    return code;
  }
  CVPConsumer input = nullptr;  // not kept: printerRun reaches its input by index
  // A failure here leaves "Printer" registered without an input, and "FileStreamer" is not
  // attempted.
  if (CVPError code = CVPaddConsumer(printer, CVP_CPP_STRING_TYPE_NAME, &input)) return code;
  NodeTypeRegistrar registrar(context);
  registrar.addStreamNodeType("FileStreamer");
  return CVP_SUCCESS;
}

}  // namespace Corvel
