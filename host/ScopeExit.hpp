// Corvel::Util::ScopeExit: runs a callable when the scope is left, unless
// dismissed; for state that must be put right when an exception leaves.
#ifndef CORVEL_SCOPE_EXIT_HPP
#define CORVEL_SCOPE_EXIT_HPP

#include <utility>

namespace Corvel::Util {

template <class Action>
class ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  // Requires: the action does not throw.
  ~ScopeExit() {
    if (armed_) action_();
  }
  void dismiss() { armed_ = false; }

 private:
  Action action_;
  bool armed_ = true;
};

}  // namespace Corvel::Util

#endif  // CORVEL_SCOPE_EXIT_HPP
