// The plugin's two exported entry points, declared in CorvelBoundary.hpp,
// and its load callback.
// _CorvelPluginInfo writes "Primekit" (a static text) and the fixed triples
// 1, 0, 0 (the plugin's version) and 1, 0, 0 (the interface version it was
// written for); it reads nothing, checks no pointer and may be called at any
// time. CorvelLoadPlugin hands the host pluginLoad and callbackNoOp through
// CVPcontextSetMethods and returns its result unchanged; it registers
// nothing itself.
#ifndef CORVEL_PLUGIN_ENTRY_HPP
#define CORVEL_PLUGIN_ENTRY_HPP

#include "CorvelPluginInterface.h"

namespace Corvel {

// Registers "Printer" with its "CppString" input, then "FileStreamer".
// Returns the first failing host code of the Printer registration; a failure
// while registering "FileStreamer" leaves as a Corvel::PluginError (or the
// host schema method's exception). Undoes no registration.
CVPError pluginLoad(CVPContext context);

}  // namespace Corvel

#endif  // CORVEL_PLUGIN_ENTRY_HPP
