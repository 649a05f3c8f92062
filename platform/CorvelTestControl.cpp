/*
 * Counts the calls of each host function and can make a chosen one fail. enterHostFunction() does
 * the counting, recording and failing, on one process-wide state that the Testing functions set up
 * and read by function name. resetHostCalls() begins a new count and drops the failures set before
 * it.
 */
#include "CorvelTestControl.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "HostCalls.hpp"
#include "HostObjects.hpp"

namespace Corvel::Host {
namespace {

// The function list is expanded twice, first as 0 +1 +1 and so on for the size, then as the names,
// so the two cannot disagree. enterHostFunction() uses the enum's value as index, so the enum must
// keep the list's order.
constexpr std::array<std::string_view, 0
#define CORVEL_COUNT(id, name) +1
    CORVEL_HOST_FUNCTIONS(CORVEL_COUNT)
#undef CORVEL_COUNT
    >
    kFunctionNames = {
#define CORVEL_NAME(id, name) name,
        CORVEL_HOST_FUNCTIONS(CORVEL_NAME)
#undef CORVEL_NAME
};

struct Injection {
  std::uint64_t nth = 0;  // 0: none
  CVPError code = CVP_SUCCESS;
  std::optional<std::string> message;
};

struct CallState {
  std::array<std::uint64_t, kFunctionNames.size()> counts{};
  std::array<Injection, kFunctionNames.size()> injections{};
  bool recording = false;
  std::vector<std::string_view> record;
};

CallState& callState() {
  static CallState state;
  return state;
}

// An unknown name throws, so a misspelt one cannot pass for a function that was not called.
std::size_t indexOf(std::string_view function) {
  auto found = std::find(kFunctionNames.begin(), kFunctionNames.end(), function);
  if (found == kFunctionNames.end()) {
    throw std::invalid_argument("unknown host function \"" + std::string(function) + "\"");
  }
  return static_cast<std::size_t>(found - kFunctionNames.begin());
}

}  // namespace

CVPError enterHostFunction(HostFunction function) {
  CallState& state = callState();
  const auto index = static_cast<std::size_t>(function);
  const std::uint64_t count = ++state.counts[index];
  if (state.recording) [[unlikely]] state.record.push_back(kFunctionNames[index]);
  const Injection& injection = state.injections[index];
  // Equality makes a failure strike once: with nth 2, calls 1 and 3 go through. Counts start at 1,
  // so an nth of 0 matches no call.
  if (injection.nth != count) [[likely]] return CVP_SUCCESS;
  if (injection.message) setLastErrorMessage(*injection.message);
  return injection.code;
}

}  // namespace Corvel::Host

namespace Corvel::Testing {

using Host::callState;
using Host::indexOf;

std::span<const std::string_view> hostFunctionNames() { return Host::kFunctionNames; }

void failCall(std::string_view function, std::uint64_t nth, CVPError code,
              std::optional<std::string> message) {
  if (nth == 0) throw std::invalid_argument("calls are counted from 1");
  // One failure is held per function; a second failCall() for the same function replaces the
  // first. The number counts from the last reset, not from here.
  callState().injections[indexOf(function)] = {nth, code, std::move(message)};
}

std::uint64_t callCount(std::string_view function) { return callState().counts[indexOf(function)]; }

void recordCalls(bool on) { callState().recording = on; }

const std::vector<std::string_view>& recordedCalls() { return callState().record; }

// The recording switch keeps its setting; only the recorded names are dropped.
void resetHostCalls() {
  Host::CallState& state = callState();
  state.counts.fill(0);
  state.injections.fill({});
  state.record.clear();
}

}  // namespace Corvel::Testing
