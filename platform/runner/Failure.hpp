// How the runner reports a failed call into a plugin: "code N (its
// description)", then ": " and the calling thread's pending message, which
// this reads and clears through the interface's public functions, as any
// client of the library does.
#ifndef CORVEL_FAILURE_HPP
#define CORVEL_FAILURE_HPP

#include <string>
#include <vector>

#include "CorvelPluginInterface.h"

namespace Corvel::Host {

std::string describeFailure(CVPError code);

// Failures, one a line, in order.
std::string joinedLines(const std::vector<std::string>& lines);

}  // namespace Corvel::Host

#endif  // CORVEL_FAILURE_HPP
