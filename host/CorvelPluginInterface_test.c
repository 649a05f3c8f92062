/* Compiled as strict C11 with every warning an error, and never run: the
 * host interface header is valid C on its own, its types have the sizes the
 * boundary promises, and C functions of the exact types are its callbacks
 * and entry points without a cast. */
#include "CorvelPluginInterface.h"

_Static_assert(sizeof(CVPError) == 4, "CVPError is a 32-bit code");
_Static_assert(sizeof(CVPFlag) == 4, "CVPFlag is a 32-bit integer");

static CVPError noAction(void* arg0, void* arg1, void* arg2) {
  (void)arg0;
  (void)arg1;
  (void)arg2;
  return CVP_SUCCESS;
}

static void pluginInfo(const char** name, int32_t* major1, int32_t* minor1, int32_t* patch1,
                       int32_t* major2, int32_t* minor2, int32_t* patch2) {
  *name = "C";
  *major1 = *minor1 = *patch1 = 0;
  *major2 = CVP_INTERFACE_VERSION_MAJOR;
  *minor2 = CVP_INTERFACE_VERSION_MINOR;
  *patch2 = CVP_INTERFACE_VERSION_PATCH;
}

static CVPError loadPlugin(void* reserved, CVPContext context) {
  (void)reserved;
  return CVPcontextSetMethods(context, noAction, noAction);
}

const CVPCallback kCallback = noAction;
const CVPPluginInfoFunction kPluginInfo = pluginInfo;
const CVPLoadPluginFunction kLoadPlugin = loadPlugin;
