// A library that looks like a plugin but lacks CorvelLoadPlugin.
#include <cstdint>

#include "CorvelBoundary.hpp"

CVP_PLUGIN_ENTRY void _CorvelPluginInfo(const char** name, std::int32_t*, std::int32_t*,
                                        std::int32_t*, std::int32_t*, std::int32_t*,
                                        std::int32_t*) {
  *name = "NoEntry";
}
