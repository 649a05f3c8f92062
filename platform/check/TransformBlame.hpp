// Whose values they were: a consumer's values that differ from the clean
// run's are blamed on the node that produced them, through any transforms
// between it and the source. A transform's reads of its inputs are recorded
// as a sink's are (RunRecord::transforms): a transform whose output differs
// while what it read matched the clean run's, or that ended its output
// without its input's end, made the difference; one whose input differed
// passes the blame upstream.
#ifndef CORVEL_CHECK_TRANSFORM_BLAME_HPP
#define CORVEL_CHECK_TRANSFORM_BLAME_HPP

#include <optional>
#include <string>

#include "RunRecord.hpp"

namespace Corvel::Check {

// For `sink` of `run` (whose clean record is `cleanSink`), whose values
// differ, with `producer` the producer its own rule names ("" for the sink
// itself): the node to blame instead when the difference came through a
// transform, or none to keep that rule's. A sink that read fewer values
// and was told the end came to the end early: its producer's doing.
std::optional<std::string> producerThroughTransforms(const RunRecord& run, const RunRecord& clean,
                                                     const SinkRecord& sink,
                                                     const SinkRecord& cleanSink,
                                                     const std::string& producer);

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_TRANSFORM_BLAME_HPP
