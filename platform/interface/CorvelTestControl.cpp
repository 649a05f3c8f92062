#include "CorvelTestControl.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "BlockStorage.hpp"
#include "HostCalls.hpp"
#include "HostObjects.hpp"

namespace Corvel::Host {
namespace {

constexpr std::array<std::string_view, kHostFunctionCount> kFunctionNames = {
#define CORVEL_NAME(id, name) name,
    CORVEL_HOST_FUNCTIONS(CORVEL_NAME)
#undef CORVEL_NAME
};

// What an injected failure returns; the call it hits is in callCounters.
struct Injection {
  CVPError code = CVP_SUCCESS;
  std::optional<std::string> message;
};

std::array<Injection, kHostFunctionCount> injections;
std::vector<std::string_view> record;

std::size_t indexOf(std::string_view function) {
  auto found = std::find(kFunctionNames.begin(), kFunctionNames.end(), function);
  if (found == kFunctionNames.end()) {
    throw std::invalid_argument("unknown host function \"" + std::string(function) + "\"");
  }
  return static_cast<std::size_t>(found - kFunctionNames.begin());
}

}  // namespace

CallCounters callCounters{};

CVPError injectedFailure(HostFunction function) {
  const auto index = static_cast<std::size_t>(function);
  if (callCounters.recording) record.push_back(kFunctionNames[index]);
  if (callCounters.failAt[index] != callCounters.calls[index]) return CVP_SUCCESS;
  const Injection& injection = injections[index];
  if (injection.message) setLastErrorMessage(*injection.message);
  return injection.code;
}

}  // namespace Corvel::Host

namespace Corvel::Testing {

using Host::callCounters;
using Host::indexOf;

std::span<const std::string_view> hostFunctionNames() {
  return Host::kFunctionNames;
}

void failCall(std::string_view function, std::uint64_t nth, CVPError code,
              std::optional<std::string> message) {
  if (nth == 0) throw std::invalid_argument("calls are counted from 1");
  const std::size_t index = indexOf(function);
  callCounters.failAt[index] = nth;
  Host::injections[index] = {code, std::move(message)};
}

std::uint64_t callCount(std::string_view function) {
  return callCounters.calls[indexOf(function)];
}

void recordCalls(bool on) {
  callCounters.recording = on;
}

const std::vector<std::string_view>& recordedCalls() {
  return Host::record;
}

std::uint64_t outParameterViolations() {
  return callCounters.outParameterViolations;
}

std::uint64_t byteBlockSelfMoves() {
  return callCounters.byteBlockSelfMoves;
}

void releasePooledBlockStorage() {
  Host::releasePooledBlockStorage();
}

void resetHostCalls() {
  callCounters = {};
  Host::injections.fill({});
  Host::record.clear();
}

}  // namespace Corvel::Testing
