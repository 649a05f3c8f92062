// walkValues: the walk of a consumer's input that the test plugins' sinks
// share. At each value it asks CVPisIteratorEnd, reads the value with
// CVPgetIteratorValue (unless told not to), hands it to a visitor, and
// steps past it with CVPadvanceIterator: those host calls, in that order,
// and no other, so that a test that counts host calls or fails the nth one
// sees the same calls from every sink that walks. A sink that breaks that
// order on purpose, as a planted fault, writes its own loop.
#ifndef CORVEL_TESTING_WALK_VALUES_HPP
#define CORVEL_TESTING_WALK_VALUES_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "CorvelPluginInterface.h"

namespace Corvel::Testing {

// As walkValues' Value: step past each value without reading it.
struct Unread {};

// A visitor that does nothing with what it is given.
struct Ignore {
  template <class... Arguments>
  void operator()(const Arguments&... /*arguments*/) const {}
};

namespace Detail {

// Calls `visit`: nothing to go on when it returns void, else what it
// returned.
template <class Visit, class... Arguments>
std::optional<CVPError> callVisit(Visit& visit, const Arguments&... arguments) {
  if constexpr (std::is_void_v<std::invoke_result_t<Visit&, const Arguments&...>>) {
    visit(arguments...);
    return std::nullopt;
  } else {
    return visit(arguments...);
  }
}

// Reads the value `input` stands at, as Value says, and visits it: nothing
// to go on, or the code to end the walk with.
template <class Value, class Visit>
std::optional<CVPError> visitValue(CVPIterator input, Visit& visit) {
  if constexpr (std::is_same_v<Value, Unread>) {
    return callVisit(visit);
  } else {
    const void* value = nullptr;
    if (CVPError code = CVPgetIteratorValue(input, &value)) return code;
    if constexpr (std::is_void_v<Value>) {
      return callVisit(visit, value);
    } else {
      return callVisit(visit, *static_cast<const Value*>(value));
    }
  }
}

}  // namespace Detail

// Walks `input` from where it stands to its end, or past `most` values at
// the most (no limit when negative). What `visit` is given at each value:
//   a value type  the value read, as `const Value&`
//   void          the address read, as it came (`const void*`, null when
//                 the producer left it so), for a sink that does not look
//   Unread        nothing, and nothing is read
// `visit` returns void to go on, or a std::optional<CVPError>: empty to go
// on, or the code to end the walk with, before it steps past that value.
// Returns CVP_SUCCESS at the end or after `most` values, a failed host
// call's code unchanged, or the code `visit` ended it with.
template <class Value = std::string, class Visit = Ignore>
CVPError walkValues(CVPIterator input, Visit visit = {}, std::int64_t most = -1) {
  for (std::int64_t at = 0; most < 0 || at < most; ++at) {
    CVPFlag end = 0;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
    if (end != 0) return CVP_SUCCESS;
    if (const std::optional<CVPError> code = Detail::visitValue<Value>(input, visit)) return *code;
    if (CVPError code = CVPadvanceIterator(input)) return code;
  }
  return CVP_SUCCESS;
}

// The same over `node`'s first input, from CVPgetConsumerIterator called
// before anything else: that call's code unchanged when it fails.
template <class Value = std::string, class Visit = Ignore>
CVPError walkValues(CVPNode node, Visit visit = {}) {
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &input)) return code;
  return walkValues<Value>(input, std::move(visit));
}

}  // namespace Corvel::Testing

#endif  // CORVEL_TESTING_WALK_VALUES_HPP
