// Which node made a failing host call: a transform's calls on its inputs go
// through the same interface functions as a sink's and a source's, so that
// a case's description names the node whose callback made the call in the
// clean run (RunRecord::callNodes), which the walk of failure points
// followed.
#ifndef CORVEL_CHECK_CALL_NODES_HPP
#define CORVEL_CHECK_CALL_NODES_HPP

#include <string>

#include "Cases.hpp"
#include "RunRecord.hpp"

namespace Corvel::Check {

// The node that made the host call `failure` fails, in `clean` (the clean
// run's record); "" for an allocation, a call the host made itself, or one
// the clean run did not make.
std::string callerOf(const FailurePoint& failure, const RunRecord& clean);

// c.describe(), with the node that made its failing host call after
// "failing": `CVPadvanceIterator call 2 failing (made by node "Upper0")`.
// A case in another schedule may make its nth call elsewhere: none is named.
std::string describeWithCaller(const Case& c, const RunRecord& clean);

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_CALL_NODES_HPP
