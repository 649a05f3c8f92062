// The plugin's two exported entry points, its load callback and the shared
// no-op callback.
#ifndef CORVEL_PLUGIN_ENTRY_HPP
#define CORVEL_PLUGIN_ENTRY_HPP

#include <cstdint>

#include "CorvelPluginInterface.h"

// Marks the only two symbols the plugin exports.
#define CORVEL_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// Writes "Primekit" (a static text) and the triples 1, 0, 0 and 1, 0, 0.
// Reads nothing, checks no pointer; may be called at any time.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the host looks it up by this name
CORVEL_PLUGIN_EXPORT void _CorvelPluginInfo(const char** name, std::int32_t* major1,
                                            std::int32_t* minor1, std::int32_t* patch1,
                                            std::int32_t* major2, std::int32_t* minor2,
                                            std::int32_t* patch2);

// Hands the host pluginLoad and callbackNoOp through CVPcontextSetMethods and
// returns its result unchanged. Registers nothing itself.
CORVEL_PLUGIN_EXPORT CVPError CorvelLoadPlugin(void* reserved, CVPContext context);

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
