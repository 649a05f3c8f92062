// Which node made a failing host call: a transform's calls on its inputs go
// through the same interface functions as a sink's and a source's, so that
// a case's description names the node whose callback made its failing
// call in the run (RunRecord::failedCallBy).
#ifndef CORVEL_CHECK_CALL_NODES_HPP
#define CORVEL_CHECK_CALL_NODES_HPP

#include <string>

#include "Cases.hpp"
#include "RunRecord.hpp"

namespace Corvel::Check {

// c.describe(), with the node that made its failing host call after
// "failing": `CVPadvanceIterator call 2 failing (made by node "Upper0")`;
// none for an allocation, a call the host made itself, one the run did not
// reach, or one of a run whose streams ran on worker threads.
std::string describeWithCaller(const Case& c, const RunRecord& run);

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_CALL_NODES_HPP
