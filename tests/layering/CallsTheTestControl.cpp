// Must not link: a plugin that calls the test control, which the interface
// library it links against neither contains nor exports.
#include "CorvelPluginInterface.h"

namespace Corvel::Testing {
void resetHostCalls();
}

extern "C" CVP_EXPORT CVPError CorvelLoadPlugin(void*, CVPContext) {
  Corvel::Testing::resetHostCalls();
  return CVP_SUCCESS;
}
