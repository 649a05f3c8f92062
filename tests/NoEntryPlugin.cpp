// A library that looks like a plugin but lacks CorvelLoadPlugin.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) void _CorvelPluginInfo(
    const char** name, std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*,
    std::int32_t*) {
  *name = "NoEntry";
}
