// Whose values they were: a consumer's values that differ from the clean
// run's are blamed on the node that produced them, through any transforms
// between it and the source. A transform's reads of its inputs are recorded
// as a sink's are (RunRecord::transforms), so that a transform named for
// its output is followed up its input while what it read differed there
// too: at a producer that gave it other values or its end early, the blame
// goes on upstream; a transform whose input matched the clean run's, or
// that stopped reading it on its own (a failure on its input taken for the
// end), made the difference itself.
#ifndef CORVEL_CHECK_TRANSFORM_BLAME_HPP
#define CORVEL_CHECK_TRANSFORM_BLAME_HPP

#include <optional>
#include <string>

#include "RunRecord.hpp"

namespace Corvel::Check {

// For values of `run` that differ at the output of `producer` (by the rule
// of Verdicts.cpp; "" for none): the node to blame instead, when `producer`
// is a transform whose input differed, or none to keep `producer`.
std::optional<std::string> producerThroughTransforms(const RunRecord& run, const RunRecord& clean,
                                                     const std::string& producer);

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_TRANSFORM_BLAME_HPP
