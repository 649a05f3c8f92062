#include "CallNodes.hpp"

#include <cstdint>

#include "Quote.hpp"

namespace Corvel::Check {

std::string callerOf(const FailurePoint& failure, const RunRecord& clean) {
  if (failure.allocation()) return "";
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < clean.callOrder.size(); ++i) {
    if (clean.callOrder[i] != failure.function) continue;
    if (failure.stream != 0 &&
        (i >= clean.callStreams.size() || clean.callStreams[i] != failure.stream)) {
      continue;
    }
    if (++seen != failure.nth) continue;
    const std::uint16_t tag = i < clean.callNodes.size() ? clean.callNodes[i] : 0;
    return tag != 0 && tag <= clean.nodeNames.size() ? clean.nodeNames[tag - 1] : "";
  }
  return "";
}

std::string describeWithCaller(const Case& c, const RunRecord& clean) {
  std::string text = c.describe();
  if (!c.failure || c.scheduled) return text;
  const std::string caller = callerOf(*c.failure, clean);
  if (!caller.empty()) text += " (made by node " + Host::quote(caller) + ")";
  return text;
}

}  // namespace Corvel::Check
