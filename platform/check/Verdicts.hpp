// The verdicts on one run against the clean run, each a function of the
// run's record and nothing else: every verdict compares fields, none reads
// a message. (A crash's finding quotes the last line the run wrote on
// standard error, and decides nothing by it; a sanitizer's end is told by
// its death callback, not by its words.)
//
// Every run must end: within a bound of host calls, within the time limit,
// without a crash and without ending the process. Then:
//   - A failure is reported by the run protocol (a node's failed step) or
//     by a plugin's load; one of a C host function gives the injected code
//     unchanged. Or it is absorbed: the run succeeds and its output and
//     every consumer's values are the clean run's, whole.
//   - A consumer the report names read a beginning of the clean run's
//     values, in order; every other one that ran read all of them. Outside
//     the host's schedule, output is compared as lines in any order.
//   - Nothing outlives the run: no allocation made during it, no byte-block
//     buffer, no file descriptor, no process. A run in which a destroy step
//     failed may leave what that step was to free: the host does not call
//     it again.
//   - The protocol was kept as far as the host saw it (ProtocolBreach), in
//     the clean run and in every case; a case is not asked again what the
//     clean run did, and a read of a consumer's copy of a value after its
//     next call on the iterator ends the run as a finding of its own.
// A failing call whose result the interface lets a plugin ignore is asked
// only to end clean.
#ifndef CORVEL_CHECK_VERDICTS_HPP
#define CORVEL_CHECK_VERDICTS_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Cases.hpp"
#include "CorvelPluginInterface.h"
#include "RunRecord.hpp"

namespace Corvel::Check {

struct Finding {
  Case c;             // the case that found it, which its replay runs
  std::string node;   // the node at fault, if one is known
  std::string kind;   // what kind of fault (kFindingKinds)
  std::string where;  // c.describe()
  std::string what;
  // For a difference from the clean run that a rule allows (no finding,
  // but listed with --all): the rule; "" for a finding.
  std::string allowedBy{};
};

// What the checks of one run need besides its record.
struct CheckContext {
  const RunRecord& clean;
  std::uint64_t callLimit;
  std::chrono::milliseconds timeLimit;
  bool compareOutput;  // false: the consumers' values only (Options::compareOutput)
};

// The findings of the run of `c` that left `run`; the differences of its
// output or values from the clean run's that a rule allows go to
// `allowed`, if set, each with its rule (Finding::allowedBy), so that no
// difference passes unsaid.
std::vector<Finding> checkRun(const CheckContext& context, const Case& c, const RunRecord& run,
                              std::vector<Finding>* allowed = nullptr);

// A consumer's values against the clean run's: the same, a beginning of
// them (without its input's end), or neither, and then the producer whose
// output made them differ ("" when the difference is the consumer's own).
struct TraceComparison {
  bool same = false;
  bool beginning = false;
  std::string producer;
};
// Of `sink`'s values against `clean`'s (that sink's in the clean run), from
// their traces, or as the run's process compared them (traceCompared).
TraceComparison compareTraces(const SinkRecord& sink, const SinkRecord& clean);

// Who wrote the byte of a run's output at an offset: the node whose callback
// was running then, or "".
using OutputWriter = std::function<std::string(std::size_t offset)>;

// How a run's output compares with the clean run's; `writerAt`, if set,
// names who wrote what the clean run does not have.
OutputComparison compareOutput(const std::string& clean, const std::string& output,
                               const OutputWriter& writerAt = {});

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_VERDICTS_HPP
