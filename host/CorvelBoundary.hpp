// The plugin side of the host boundary, for every plugin of this host:
//   - Boundary::callback<F>: every callback a plugin registers is written
//     with its exact parameter types, and Boundary::callback<F> is the
//     CVPCallback the host calls. It converts the three untyped arguments to
//     F's parameter types in this one place and calls F directly, so no call
//     goes through a function-pointer type other than the callee's own;
//   - Boundary::noAction, for the slots that need no action;
//   - CVP_PLUGIN_ENTRY, which exports a plugin's two entry points, declared
//     here with the interface's exact types: a definition of another type
//     does not compile.
#ifndef CORVEL_BOUNDARY_HPP
#define CORVEL_BOUNDARY_HPP

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "CorvelPluginInterface.h"

// Marks a plugin's two entry points, the only symbols a plugin exports.
#define CVP_PLUGIN_ENTRY extern "C" CVP_EXPORT

// Writes the plugin's name (a static text) and its two version triples: its
// own, and the plugin interface's it was built for.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the host looks it up by this name
CVP_PLUGIN_ENTRY void _CorvelPluginInfo(const char** name, std::int32_t* major1,
                                        std::int32_t* minor1, std::int32_t* patch1,
                                        std::int32_t* major2, std::int32_t* minor2,
                                        std::int32_t* patch2);
// Hands the host the plugin's load callback and its second callback,
// through CVPcontextSetMethods. `reserved` is null.
CVP_PLUGIN_ENTRY CVPError CorvelLoadPlugin(void* reserved, CVPContext context);

static_assert(std::is_same_v<decltype(&_CorvelPluginInfo), CVPPluginInfoFunction>);
static_assert(std::is_same_v<decltype(&CorvelLoadPlugin), CVPLoadPluginFunction>);

// Defines both entry points of a plugin: _CorvelPluginInfo reports INFO (a
// Corvel::Boundary::PluginInfo, in parentheses), and CorvelLoadPlugin hands
// the host LOAD, a CVPError (*)(CVPContext), as the load callback and
// Boundary::noAction as the second one.
#define CVP_DEFINE_PLUGIN(INFO, LOAD)                                                       \
  CVP_PLUGIN_ENTRY void _CorvelPluginInfo(                                                  \
      const char** name, std::int32_t* major1, std::int32_t* minor1, std::int32_t* patch1,  \
      std::int32_t* major2, std::int32_t* minor2, std::int32_t* patch2) {                   \
    ::Corvel::Boundary::writePluginInfo(INFO, name, major1, minor1, patch1, major2, minor2, \
                                        patch2);                                            \
  }                                                                                         \
  CVP_PLUGIN_ENTRY CVPError CorvelLoadPlugin(void*, CVPContext context) {                   \
    return CVPcontextSetMethods(context, ::Corvel::Boundary::callback<LOAD>,                \
                                ::Corvel::Boundary::noAction);                              \
  }

namespace Corvel::Boundary {

template <auto Function>
struct Adapter;

template <class... Params, CVPError (*Function)(Params...)>
struct Adapter<Function> {
  static_assert(sizeof...(Params) <= 3, "a callback takes at most three arguments");
  static_assert((std::is_pointer_v<Params> && ...), "callback arguments are handles or pointers");

  static CVPError call(void* arg0, void* arg1, void* arg2) {
    void* const arguments[3] = {arg0, arg1, arg2};
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return Function(static_cast<Params>(arguments[I])...);
    }
    (std::index_sequence_for<Params...>{});
  }
};

template <auto Function>
inline constexpr CVPCallback callback = &Adapter<Function>::call;

// For the slots that need no action: reads nothing, returns 0.
inline CVPError noAction(void* /*arg0*/, void* /*arg1*/, void* /*arg2*/) {
  return CVP_SUCCESS;
}

// What a plugin's _CorvelPluginInfo reports.
struct PluginInfo {
  const char* name;  // static text
  std::int32_t version[3];
  std::int32_t interfaceVersion[3] = {CVP_INTERFACE_VERSION_MAJOR, CVP_INTERFACE_VERSION_MINOR,
                                      CVP_INTERFACE_VERSION_PATCH};
};

inline void writePluginInfo(const PluginInfo& info, const char** name, std::int32_t* major1,
                            std::int32_t* minor1, std::int32_t* patch1, std::int32_t* major2,
                            std::int32_t* minor2, std::int32_t* patch2) {
  *name = info.name;
  *major1 = info.version[0];
  *minor1 = info.version[1];
  *patch1 = info.version[2];
  *major2 = info.interfaceVersion[0];
  *minor2 = info.interfaceVersion[1];
  *patch2 = info.interfaceVersion[2];
}

}  // namespace Corvel::Boundary

#endif  // CORVEL_BOUNDARY_HPP
