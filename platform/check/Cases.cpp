/*
 * Turns a case, meaning an optional failure to inject plus an optional schedule, into text for
 * people, into command-line options and into bytes, and reads the last two forms back. A host
 * function is held as its index in the name list of CheckControl: the parser looks a name up to
 * get the index, and the describing and option methods turn the index back into the name.
 * Malformed option text ends in std::invalid_argument with a message that quotes the offending
 * part or says what was wrong.
 */
#include "Cases.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "CheckControl.hpp"
#include "MessageText.hpp"
#include "RunRecord.hpp"

namespace Corvel::Check {
namespace {

// std::from_chars takes neither a sign nor leading space for an unsigned type, so "+3", "-3" and "
// 3" are refused; comparing `end` refuses trailing text such as "3x", and a number past 64 bits
// comes back as an error.
std::uint64_t wholeNumber(std::string_view text, std::string_view what, std::uint64_t least) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || number < least) {
    throw std::invalid_argument(std::string(what) + " must be a whole number of at least " +
                                std::to_string(least) + ", not \"" + std::string(text) + "\"");
  }
  return number;
}

// "3,1,4": the numbers of a case option.
std::string joined(const std::vector<std::uint32_t>& options) {
  return Host::joined(options, ",", [](std::uint32_t option) { return std::to_string(option); });
}

}  // namespace

std::span<const std::string_view> hostFunctions() {
  return CheckControl::hostFunctionNames();
}

// An unknown name gives the size of the list, one past the last valid index, so compare the result
// with that size before indexing.
std::size_t hostFunctionIndex(std::string_view name) {
  const auto all = hostFunctions();
  return static_cast<std::size_t>(std::find(all.begin(), all.end(), name) - all.begin());
}

bool resultMayBeIgnored(std::string_view function) {
  return function == "CVPconstructByteBlock" || function == "CVPmoveByteBlock" ||
         function == "CVPdestroyByteBlock" || function == "CVPgetLastErrorMessage" ||
         function == "CVPclearLastErrorMessage" || function == "CVPgetErrorCodeDescription";
}

bool isCFunction(std::string_view function) {
  return function.find("::") == std::string_view::npos;
}

// The allocation test comes first because `function` is used as an unchecked index otherwise.
std::string_view FailurePoint::functionName() const {
  return allocation() ? std::string_view("allocation") : hostFunctions()[function];
}

std::string FailurePoint::describe() const {
  const std::string inStream = stream != 0 ? " in stream " + std::to_string(stream) : "";
  if (allocation()) {
    // Tested before the range below, whose last number is a sum that means nothing for this
    // marker. With nth 5 and inARow 3 the range reads "allocations 5 to 7".
    if (inARow == kEveryLaterAllocation) {
      return "allocation " + std::to_string(nth) + inStream + " and later";
    }
    if (inARow <= 1) return "allocation " + std::to_string(nth) + inStream;
    return "allocations " + std::to_string(nth) + " to " + std::to_string(nth + inARow - 1) +
           inStream;
  }
  return std::string(functionName()) + " call " + std::to_string(nth) + inStream +
         (persistent ? " and later" : "") + (withMessage ? " (with a message)" : "") +
         (isCFunction(functionName()) && code != CVP_ERROR_INVALID_STATE
              ? " with code " + std::to_string(static_cast<int>(code))
              : "");
}

std::vector<std::string> FailurePoint::options() const {
  if (allocation()) {
    // No option can express a run of limited length, so the list is empty; parseAllocationFailure
    // reads only "N" and "N+".
    if (inARow != 1 && inARow != kEveryLaterAllocation) return {};
    std::vector<std::string> options{
        "--fail-allocation", std::to_string(nth) + (inARow == kEveryLaterAllocation ? "+" : "")};
    if (stream != 0) options.insert(options.end(), {"--in-stream", std::to_string(stream)});
    return options;
  }
  std::vector<std::string> options{
      "--fail", std::string(functionName()) + ":" + std::to_string(nth) + (persistent ? "+" : "")};
  // The code is left out under the same condition as in describe(), so both forms mention it for
  // the same failures.
  if (isCFunction(functionName()) && code != CVP_ERROR_INVALID_STATE) {
    options.emplace_back("--code");
    options.push_back(std::to_string(static_cast<int>(code)));
  }
  if (stream != 0) options.insert(options.end(), {"--in-stream", std::to_string(stream)});
  return options;
}

FailurePoint parseHostCallFailure(std::string_view text) {
  // The last colon separates the number, since a C++ function's name has "::" in it: "A::b:3"
  // splits into "A::b" and "3".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    throw std::invalid_argument("a host call to fail is FUNCTION:N, not \"" + std::string(text) +
                                "\"");
  }
  FailurePoint point;
  const std::string_view name = text.substr(0, colon);
  const auto all = hostFunctions();
  const auto found = std::find(all.begin(), all.end(), name);
  if (found == all.end()) {
    throw std::invalid_argument("there is no host function \"" + std::string(name) + "\"");
  }
  point.function = static_cast<std::size_t>(found - all.begin());
  std::string_view nth = text.substr(colon + 1);
  // The plus sign has to go before wholeNumber sees the text, which would refuse it:
  // "CVPadvanceIterator:2+" gives nth 2 and persistent.
  point.persistent = nth.ends_with('+');
  if (point.persistent) nth.remove_suffix(1);
  point.nth = wholeNumber(nth, "the call's number", 1);
  return point;
}

FailurePoint parseAllocationFailure(std::string_view text) {
  FailurePoint point;
  if (text.ends_with('+')) {
    point.inARow = kEveryLaterAllocation;
    text.remove_suffix(1);
  }
  point.nth = wholeNumber(text, "the allocation's number", 1);
  return point;
}

// "3,1,4" gives {3, 1, 4} and empty text an empty list. An empty item before a comma throws, while
// a single trailing comma is accepted.
std::vector<std::uint32_t> parseSchedule(std::string_view text) {
  std::vector<std::uint32_t> options;
  while (!text.empty()) {
    // The minimum turns "no comma found" into the end of the text, which also keeps `comma + 1`
    // below from wrapping round.
    const std::size_t comma = std::min(text.find(','), text.size());
    const std::uint64_t option = wholeNumber(text.substr(0, comma), "a schedule's option", 0);
    if (option > std::numeric_limits<std::uint32_t>::max()) {
      throw std::invalid_argument("a schedule's option is too large: " + std::to_string(option));
    }
    options.push_back(static_cast<std::uint32_t>(option));
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  return options;
}

// describeWithCaller searches this text for " failing" and inserts the node's name right after it,
// so that word must stay directly behind the failure.
std::string Case::describe() const {
  std::string text;
  if (failure) text = failure->describe() + " failing";
  if (scheduled) {
    text += (text.empty() ? "" : ", ") + std::string("schedule ") +
            (choices.empty() ? std::string("0") : joined(choices));
  }
  return text.empty() ? "the clean run" : text;
}

std::vector<std::string> Case::options() const {
  std::vector<std::string> options;
  if (failure) options = failure->options();
  if (scheduled) {
    options.emplace_back("--schedule");
    // An empty list of choices is written as "0", which parseSchedule reads back as {0}.
    options.push_back(choices.empty() ? std::string("0") : joined(choices));
  }
  return options;
}

// The bytes carry no field names, so deserialize must read in exactly this order. The failure's
// fields are present only when the leading flag is 1.
std::string Case::serialize() const {
  Writer w;
  w.number(failure ? 1 : 0);
  if (failure) {
    w.number(failure->function);
    w.number(failure->nth);
    w.number(failure->inARow);
    w.number(failure->withMessage ? 1 : 0);
    w.number(failure->persistent ? 1 : 0);
    w.number(static_cast<std::uint64_t>(failure->code));
    w.number(failure->stream);
  }
  w.number(scheduled ? 1 : 0);
  w.number(point);
  w.numbers(choices);
  return w.bytes();
}

Case Case::deserialize(std::string_view bytes) {
  Reader in(bytes);
  Case c;
  if (in.number() != 0) {
    FailurePoint& point = c.failure.emplace();
    point.function = static_cast<std::size_t>(in.number());
    point.nth = in.number();
    point.inARow = in.number();
    point.withMessage = in.number() != 0;
    point.persistent = in.number() != 0;
    point.code = static_cast<CVPError>(in.number());
    point.stream = static_cast<std::uint32_t>(in.number());
  }
  c.scheduled = in.number() != 0;
  c.point = static_cast<std::size_t>(in.number());
  c.choices = in.numbers<std::uint32_t>();
  return c;
}

}  // namespace Corvel::Check
