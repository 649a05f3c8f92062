#include "CallNodes.hpp"

#include "Quote.hpp"

namespace Corvel::Check {

std::string describeWithCaller(const Case& c, const RunRecord& run) {
  std::string text = c.describe();
  // Streams on worker threads: which node's callback ran is known per
  // stream, not for the call that failed.
  if (!c.failure || c.failure->allocation() || !run.reached || run.failedCallBy.empty() ||
      run.threaded) {
    return text;
  }
  const std::string made = " (made by node " + Host::quote(run.failedCallBy) + ")";
  // After "failing", before a schedule.
  const std::size_t at = text.find(" failing") + 8;
  return text.insert(at, made);
}

}  // namespace Corvel::Check
