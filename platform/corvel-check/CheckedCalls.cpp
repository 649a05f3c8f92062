// corvel-check's own definitions of the process calls that change what a
// run leaves its process with: descriptors closed or replaced, resource
// limits and signal dispositions. The program exports them, so that the
// dynamic loader binds plugins to them ahead of the C library's; each tells
// the check who makes it (ProcessState.hpp), then makes the C library's.
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "ProcessState.hpp"
#include "SanitizerDetection.hpp"

// The sanitizers' runtimes define some of these in the program too, to
// follow descriptors and signals; a definition here would take their place.
// Their builds go without: a change is then reported without its node.
#if !defined(CORVEL_ASAN) && !defined(CORVEL_TSAN)

namespace {

using Corvel::Check::noteDescriptorRange;
using Corvel::Check::noteProcessCall;
using Corvel::Check::ProcessCall;

// The next definition of `name` after the program's: the C library's.
template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The C library's declarations name their parameters in its own reserved
// words, and mark some noexcept.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" int close(int fd) {
  static const auto call = next<int (*)(int)>("close");
  noteProcessCall(ProcessCall::Descriptor, fd);
  return call(fd);
}

extern "C" int dup2(int from, int to) noexcept {
  static const auto call = next<int (*)(int, int)>("dup2");
  if (from != to) noteProcessCall(ProcessCall::Descriptor, to);
  return call(from, to);
}

extern "C" int dup3(int from, int to, int flags) noexcept {
  static const auto call = next<int (*)(int, int, int)>("dup3");
  noteProcessCall(ProcessCall::Descriptor, to);
  return call(from, to, flags);
}

extern "C" int close_range(unsigned first, unsigned last, int flags) noexcept {
  static const auto call = next<int (*)(unsigned, unsigned, int)>("close_range");
  noteDescriptorRange(static_cast<int>(first), last > INT_MAX ? INT_MAX : static_cast<int>(last));
  return call(first, last, flags);
}

extern "C" void closefrom(int lowest) noexcept {
  static const auto call = next<void (*)(int)>("closefrom");
  noteDescriptorRange(lowest, INT_MAX);
  call(lowest);
}

extern "C" int setrlimit(__rlimit_resource_t resource, const struct rlimit* limit) noexcept {
  static const auto call = next<int (*)(__rlimit_resource_t, const struct rlimit*)>("setrlimit");
  noteProcessCall(ProcessCall::Limit, static_cast<int>(resource));
  return call(resource, limit);
}

extern "C" int prlimit(pid_t pid, __rlimit_resource resource, const struct rlimit* limit,
                       struct rlimit* old) noexcept {
  static const auto call =
      next<int (*)(pid_t, __rlimit_resource, const struct rlimit*, struct rlimit*)>("prlimit");
  if (limit != nullptr && (pid == 0 || pid == getpid())) {
    noteProcessCall(ProcessCall::Limit, static_cast<int>(resource));
  }
  return call(pid, resource, limit, old);
}

extern "C" int sigaction(int signal, const struct sigaction* action,
                         struct sigaction* old) noexcept {
  static const auto call =
      next<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
  if (action != nullptr) noteProcessCall(ProcessCall::Signal, signal);
  return call(signal, action, old);
}

extern "C" __sighandler_t signal(int signal, __sighandler_t handler) noexcept {
  static const auto call = next<__sighandler_t (*)(int, __sighandler_t)>("signal");
  noteProcessCall(ProcessCall::Signal, signal);
  return call(signal, handler);
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)

#endif
