/*
 * Builds the text of a failed call from its code and the thread's pending message, and joins such
 * texts into one.
 */
#include "Failure.hpp"

#include "Quote.hpp"

namespace Corvel::Host {

std::string describeFailure(CVPError code) {
  const char* description = nullptr;
  if (CVPgetErrorCodeDescription(code, &description) != CVP_SUCCESS || description == nullptr) {
    description = "no description";
  }
  std::string described =
      "code " + std::to_string(static_cast<int>(code)) + " (" + description + ")";
  const char* pending = nullptr;
  if (CVPgetLastErrorMessage(&pending) == CVP_SUCCESS && pending != nullptr) {
    described += ": " + printable(pending);
    // Cleared only after the text is copied, so that the next failure described does not repeat
    // it.
    CVPclearLastErrorMessage();
  }
  return described;
}

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    // Leading empty lines leave no newline: "", "a" gives "a".
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace Corvel::Host
