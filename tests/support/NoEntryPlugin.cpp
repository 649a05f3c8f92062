// A library that looks like a plugin but lacks CorvelLoadPlugin.
#include <cstdint>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the host looks it up by this name
extern "C" __attribute__((visibility("default"))) void _CorvelPluginInfo(
    const char** name, std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*,
    std::int32_t*) {
  *name = "NoEntry";
}
