// corvel-check's own definitions of C library functions, which the program
// exports, so that the dynamic loader binds plugins to them ahead of the C
// library's; each calls the C library's.
//   - The process calls that change what a run leaves its process with:
//     descriptors closed or replaced, resource limits and signal
//     dispositions. Each tells the check who makes it (ProcessState.hpp).
//   - The functions whose first use fills a cache the C library keeps for
//     the process's life (the time zone, the user and group databases, the
//     locale, the texts of unknown error codes and signals): what they
//     allocate is neither counted nor failed, so that a plugin that first
//     calls one in a failing run is not taken for leaking it.
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstring>
#include <ctime>

#include "AllocationCounting.hpp"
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

// The C library's function of that name, called with its allocations left
// out of the count. (A type or a parameter list cannot take parentheses.)
// NOLINTBEGIN(bugprone-macro-parentheses)
#define CORVEL_UNCOUNTED(returns, name, parameters, arguments, exceptions) \
  extern "C" returns name parameters exceptions {                          \
    static const auto call = next<returns(*) parameters>(#name);           \
    const Corvel::CheckControl::UncountedAllocations processCache;         \
    return call arguments;                                                 \
  }

CORVEL_UNCOUNTED(struct tm*, localtime, (const time_t* time), (time), noexcept)
CORVEL_UNCOUNTED(struct tm*, localtime_r, (const time_t* time, struct tm* into), (time, into),
                 noexcept)
CORVEL_UNCOUNTED(time_t, mktime, (struct tm * time), (time), noexcept)
CORVEL_UNCOUNTED(char*, ctime, (const time_t* time), (time), noexcept)
CORVEL_UNCOUNTED(void, tzset, (void), (), noexcept)
CORVEL_UNCOUNTED(struct passwd*, getpwuid, (uid_t user), (user), )
CORVEL_UNCOUNTED(struct passwd*, getpwnam, (const char* name), (name), )
CORVEL_UNCOUNTED(int, getpwuid_r,
                 (uid_t user, struct passwd* into, char* buffer, size_t size,
                  struct passwd** result),
                 (user, into, buffer, size, result), )
CORVEL_UNCOUNTED(int, getpwnam_r,
                 (const char* name, struct passwd* into, char* buffer, size_t size,
                  struct passwd** result),
                 (name, into, buffer, size, result), )
CORVEL_UNCOUNTED(struct group*, getgrgid, (gid_t group), (group), )
CORVEL_UNCOUNTED(struct group*, getgrnam, (const char* name), (name), )
CORVEL_UNCOUNTED(char*, setlocale, (int category, const char* locale), (category, locale), noexcept)
CORVEL_UNCOUNTED(char*, strerror, (int code), (code), noexcept)
CORVEL_UNCOUNTED(char*, strerror_l, (int code, locale_t locale), (code, locale), noexcept)
CORVEL_UNCOUNTED(char*, strsignal, (int signal), (signal), noexcept)

#undef CORVEL_UNCOUNTED
// NOLINTEND(bugprone-macro-parentheses)
// NOLINTEND(readability-inconsistent-declaration-parameter-name)

#endif
