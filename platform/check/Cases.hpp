// The cases a check runs, and how each is named: a case is its description,
// and the description is the command line that runs it alone
// (`--fail CVPgetIteratorValue:3`, `--fail-allocation 79`,
// `--schedule 0,1,1,0`), so that a replay needs nothing but it.
#ifndef CORVEL_CHECK_CASES_HPP
#define CORVEL_CHECK_CASES_HPP

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CorvelPluginInterface.h"

namespace Corvel::Check {

inline constexpr std::size_t kAllocation = std::numeric_limits<std::size_t>::max();
// An allocation failure that lasts: every allocation from the nth on fails.
inline constexpr std::uint64_t kEveryLaterAllocation = std::numeric_limits<std::uint64_t>::max();

// Every host function the check can fail (CheckControl::hostFunctionNames()).
std::span<const std::string_view> hostFunctions();
// The index of `name` among them; their count for a name that is none.
std::size_t hostFunctionIndex(std::string_view name);

// Whether the interface lets a plugin ignore the result of host function
// `function`: construct, move and destroy of a byte block and the
// error-text functions, which do not fail on valid arguments
// (CorvelPluginInterface.h). The check never fails them; a replay that
// fails one (--fail) asks only that the run end clean. CVPcopyByteBlock
// allocates and can fail: it is none of them.
bool resultMayBeIgnored(std::string_view function);

// Whether `function` is one of the C functions (which return a code), not a
// C++ method (which throws).
bool isCFunction(std::string_view function);

// One injected failure.
struct FailurePoint {
  std::size_t function = kAllocation;  // into hostFunctions(), or kAllocation
  std::uint64_t nth = 0;               // 1-based, counted from the graph's making
  std::uint64_t inARow = 1;  // allocations: how many fail, from the nth on (kEveryLaterAllocation)
  bool withMessage = false;  // host calls: a message is left pending too
  bool persistent = false;   // host calls: every later call fails too
  CVPError code = CVP_ERROR_INVALID_STATE;  // C host functions: what the failing call returns
  // The stream (from 1, in pipeline order) whose calls or allocations nth
  // counts, so that it is the same one whatever other streams do at the
  // same time; 0: every one of the run.
  std::uint32_t stream = 0;

  bool allocation() const { return function == kAllocation; }
  std::string_view functionName() const;
  // "CVPgetIteratorValue call 3", "allocation 17", "allocations 17 to 18",
  // "CVPgetIteratorValue call 3 in stream 2".
  std::string describe() const;
  // The options that make it: "--fail CVPgetIteratorValue:3+" (with
  // "--code N" for a code other than 2), "--fail-allocation 17" (none for
  // runs of allocations the command line cannot name), then "--in-stream S"
  // for a point counted in a stream.
  std::vector<std::string> options() const;
  friend bool operator==(const FailurePoint&, const FailurePoint&) = default;
};

// The codes a failing C host function returns in turn, from one failure
// point to the next, when no code is chosen: so that a plugin that returns
// one of them on its own cannot pass for one that gives the injected code on.
inline constexpr CVPError kVariedCodes[] = {CVP_ERROR_INVALID_STATE, CVP_ERROR_OUT_OF_MEMORY,
                                            CVP_ERROR_INVALID_ARGUMENT};

// "CVPgetIteratorValue:3", with a "+" for a failure that lasts. Throws
// std::invalid_argument naming what is wrong.
FailurePoint parseHostCallFailure(std::string_view text);
// "79", with a "+" for every allocation from the 79th on.
FailurePoint parseAllocationFailure(std::string_view text);
// "0,1,1,0": the walk's options for the first steps.
std::vector<std::uint32_t> parseSchedule(std::string_view text);

// One case: a failure point or none, in the host's schedule or one of the
// walk's.
struct Case {
  std::optional<FailurePoint> failure;
  bool scheduled = false;              // through the walk's chooser
  std::size_t point = 0;               // the failure point's index, while they run
  std::vector<std::uint32_t> choices;  // the walk's options for the first steps

  bool clean() const { return !failure && !scheduled; }
  // "CVPgetIteratorValue call 3 failing, schedule 0,1", "the clean run".
  std::string describe() const;
  // The options that run it alone (none for the clean run).
  std::vector<std::string> options() const;
  // The same as bytes, and back (for a run's process).
  std::string serialize() const;
  static Case deserialize(std::string_view bytes);
  friend bool operator==(const Case&, const Case&) = default;
};

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_CASES_HPP
