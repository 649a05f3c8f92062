// The plugin's two exported entry points, its load callback and the shared
// no-op callback.
#ifndef CORVEL_PLUGIN_ENTRY_HPP
#define CORVEL_PLUGIN_ENTRY_HPP

#include "CorvelBoundary.hpp"
#include "CorvelPluginInterface.h"

// The entry points, declared in CorvelBoundary.hpp:
// _CorvelPluginInfo writes "Primekit" (a static text) and the triples 1, 0, 0
// and 1, 0, 0; it reads nothing, checks no pointer and may be called at any
// time. CorvelLoadPlugin hands the host pluginLoad and callbackNoOp through
// CVPcontextSetMethods and returns its result unchanged; it registers
// nothing itself.

namespace Corvel {

// Registers "Printer" with its "CppString" input, then "FileStreamer".
// Returns the first failing host code of the Printer registration; a failure
// while registering "FileStreamer" leaves as a Corvel::PluginError (or the
// host schema method's exception). Undoes no registration.
CVPError pluginLoad(CVPContext context);

// Fills every callback slot that needs no action; reads nothing, returns 0.
CVPError callbackNoOp(void* arg0, void* arg1, void* arg2);

}  // namespace Corvel

#endif  // CORVEL_PLUGIN_ENTRY_HPP
