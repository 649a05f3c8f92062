// The plugin side of the host boundary: every callback the plugin registers
// is written with its exact parameter types, and Boundary::callback<F> is
// the CVPCallback the host calls. It converts the three untyped arguments to
// F's parameter types in this one place and calls F directly, so no call goes
// through a function-pointer type other than the callee's own.
#ifndef CORVEL_BOUNDARY_HPP
#define CORVEL_BOUNDARY_HPP

#include <cstddef>
#include <type_traits>
#include <utility>

#include "CorvelPluginInterface.h"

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

}  // namespace Corvel::Boundary

#endif  // CORVEL_BOUNDARY_HPP
