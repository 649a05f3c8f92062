// The check's reports, for people and as JSON, both written from the same
// fields of the findings and the summary.
#ifndef CORVEL_CHECK_REPORTS_HPP
#define CORVEL_CHECK_REPORTS_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Verdicts.hpp"

namespace Corvel::Check {

struct Summary {
  std::uint64_t hostCallPoints = 0;
  std::uint64_t allocationPoints = 0;
  std::uint64_t schedules = 0;  // walked clean
  std::uint64_t runs = 0;       // every case run
  // Runs whose failure was reached and reported, or absorbed (those of
  // functions whose result may be ignored left out).
  std::uint64_t reported = 0;
  std::uint64_t absorbed = 0;
  std::vector<Finding> findings;
  // The differences from the clean run that a rule allows, each with its
  // rule (Finding::allowedBy): no findings, listed with --all.
  std::vector<Finding> allowed;
  std::chrono::duration<double> time{};
};

// The command that replays a finding's case.
using ReplayCommand = std::function<std::string(const Case&)>;

// `node "X": WHERE: WHAT`.
std::string findingLine(const Finding& finding);

// Findings of one node, one kind and one failing function (or the
// schedules, or the clean run), in the order of their cases: the first
// stands for them all.
struct FindingGroup {
  const Finding* first;
  std::uint64_t cases;
};
// One group per finding with `all`.
std::vector<FindingGroup> groupFindings(const std::vector<Finding>& findings, bool all);

// The findings and the summary, for people: one line a group (a finding,
// with `all`), its first case's, with how many cases it stands for, each
// followed by the command that replays that case (if `replay` is set), then
// the summary; with `all`, every allowed difference after the findings,
// each as `allowed: ` and its finding line, with its rule.
std::string textReport(const Summary& summary, const ReplayCommand& replay = {}, bool all = false);
// The same, as one JSON object (the allowed differences, with `all`, in
// "allowed", each with its "rule"). Strings are valid UTF-8 whatever the
// bytes (jsonString).
std::string jsonReport(const Summary& summary, const ReplayCommand& replay = {}, bool all = false);

// `text` as a JSON string: UTF-8 sequences as they are; '"', '\' and
// control characters escaped; each byte that is not part of a valid UTF-8
// sequence, 0xXY, as the escape \udcXY (a lone low surrogate, as Python's
// "surrogateescape" writes it), so that the bytes can be told back.
std::string jsonString(std::string_view text);

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_REPORTS_HPP
