#include "PluginError.hpp"

#include <sstream>
#include <utility>

namespace Corvel {

PluginError::PluginError(CVPError code) : code_(code) {
  const char* pending = nullptr;
  CVPgetLastErrorMessage(&pending);

  std::ostringstream text;
  text << "Corvel Plugin Error (" << static_cast<int>(code_) << "): ";
  if (pending != nullptr) {
    text << pending;
    detail_ = pending;
    // Only after both copies exist: an allocation failure above leaves the
    // host's message pending.
    CVPclearLastErrorMessage();
  } else {
    const char* description = nullptr;
    CVPgetErrorCodeDescription(code_, &description);
    if (description != nullptr) {
      text << description;
      detail_ = description;
    }
  }
  message_ = std::move(text).str();
}

// Copies the base, then code, message and detail.
PluginError::PluginError(const PluginError& other) = default;

PluginError::~PluginError() = default;

const char* PluginError::what() const noexcept {
  return message_.c_str();
}

}  // namespace Corvel
