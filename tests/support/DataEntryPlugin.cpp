// A plugin that exports the two entry names as data, not as functions: the
// host must refuse it rather than call into it. (It cannot include
// CorvelBoundary.hpp, which declares them as the functions they must be.)
#include "CorvelPluginInterface.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the host looks up
extern "C" CVP_EXPORT const int _CorvelPluginInfo = 1;
extern "C" CVP_EXPORT const int CorvelLoadPlugin = 2;
