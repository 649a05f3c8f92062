// The plugin's load callback. Its two exported entry points, declared in
// CorvelBoundary.hpp, are defined beside it by CVP_DEFINE_PLUGIN:
// _CorvelPluginInfo writes "Primekit" (a static text), its version 1, 0, 0
// and the version of CorvelPluginInterface.h it was built with; it reads
// nothing, checks no pointer and may be called at any time.
// CorvelLoadPlugin hands the host pluginLoad and Boundary::noAction through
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
