// Must not link: a plugin that calls the test control, which the interface
// library it links against neither contains nor exports.
#include "CorvelPluginInterface.h"

namespace Corvel::CheckControl {
void resetHostCalls();
}

extern "C" CVP_EXPORT CVPError CorvelLoadPlugin(void*, CVPContext) {
  Corvel::CheckControl::resetHostCalls();
  return CVP_SUCCESS;
}
