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
    CVPclearLastErrorMessage();
  }
  return described;
}

}  // namespace Corvel::Host
