// The host's own node types: "Discard", a sink that takes values of any type
// and drops them.
#ifndef CORVEL_BUILTINS_HPP
#define CORVEL_BUILTINS_HPP

#include "HostObjects.hpp"

namespace Corvel::Host {

// Registers the host's own node types in a context of their own, which it
// returns.
const CVPContext_& registerBuiltins(Registry& registry);

}  // namespace Corvel::Host

#endif  // CORVEL_BUILTINS_HPP
