// Corvel::PluginError: carries a failed host call out of code that has no
// error result of its own. Thrown only by node type registration; nothing in
// the plugin catches it, so it reaches the host, which catches it as
// Corvel::PluginError or as std::exception.
#ifndef CORVEL_PLUGIN_ERROR_HPP
#define CORVEL_PLUGIN_ERROR_HPP

#include <exception>
#include <string>

#include "CorvelPluginInterface.h"

namespace Corvel {

class PluginError : public std::exception {
 public:
  // Builds the error for the failed call's `code`, at once and on the thread
  // of that call: `detail` is the host's pending message, which is then
  // cleared, or else the host's description of `code` (the pending state is
  // left alone in that case). Requires: no other host call since the failure.
  explicit PluginError(CVPError code);
  PluginError(const PluginError& other);
  PluginError& operator=(const PluginError&) = delete;
  ~PluginError() override;

  // "Corvel Plugin Error (<code>): <detail>"; valid while the object lives.
  const char* what() const noexcept override;

  CVPError code() const { return code_; }
  const std::string& detail() const { return detail_; }

 private:
  CVPError code_;
  std::string message_;
  std::string detail_;
};

// Throws PluginError(code) when `code` is not CVP_SUCCESS. The one place where
// a failed host call becomes an exception.
inline void throwOnError(CVPError code) {
  if (code != CVP_SUCCESS) throw PluginError(code);
}

}  // namespace Corvel

#endif  // CORVEL_PLUGIN_ERROR_HPP
