// How the runner reports a failed call into a plugin: "code N (its
// description)", then ": " and the calling thread's pending message, which
// this reads and clears through the interface's public functions, as any
// client of the library does.
#ifndef CORVEL_FAILURE_HPP
#define CORVEL_FAILURE_HPP

#include <string>

#include "CorvelPluginInterface.h"

namespace Corvel::Host {

std::string describeFailure(CVPError code);

}  // namespace Corvel::Host

#endif  // CORVEL_FAILURE_HPP
