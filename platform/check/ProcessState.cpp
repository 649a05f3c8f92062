#include "ProcessState.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "HostObjects.hpp"
#include "RunContext.hpp"

namespace Corvel::Check {
namespace {

// The resources of getrlimit, by name.
constexpr std::array<const char*, 16> kLimitNames = {
    "RLIMIT_CPU",      "RLIMIT_FSIZE", "RLIMIT_DATA",   "RLIMIT_STACK",
    "RLIMIT_CORE",     "RLIMIT_RSS",   "RLIMIT_NPROC",  "RLIMIT_NOFILE",
    "RLIMIT_MEMLOCK",  "RLIMIT_AS",    "RLIMIT_LOCKS",  "RLIMIT_SIGPENDING",
    "RLIMIT_MSGQUEUE", "RLIMIT_NICE",  "RLIMIT_RTPRIO", "RLIMIT_RTTIME"};

// One call noted: what it changes, of which (a range of descriptors), and
// the node whose callback made it. Fixed storage: noting allocates nothing.
struct Noted {
  ProcessCall call;
  int first;
  int last;
  char node[128];
};
constexpr std::size_t kNotedCalls = 64;
// Noted from any thread (streams on workers): each call takes its own slot.
std::array<Noted, kNotedCalls> noted;
std::atomic<std::size_t> notedCount = 0;  // slots taken, kNotedCalls and beyond: none
std::atomic<bool> noting = false;
// The descriptors open when the noting started, below kKnownDescriptors:
// only a call on one of them is noted.
constexpr int kKnownDescriptors = 1024;
std::array<bool, kKnownDescriptors> openBefore{};

// The node noted last for a change of `which` by `call` (the one whose
// call left it so), or "".
std::string nodeOf(ProcessCall call, int which) {
  for (std::size_t i = std::min(notedCount.load(), kNotedCalls); i-- > 0;) {
    const Noted& n = noted[i];
    if (n.call == call && which >= n.first && which <= n.last) return n.node;
  }
  return "";
}

// Whether a call on descriptors `first` to `last` touches one open before.
bool touchesOpenBefore(int first, int last) {
  for (int fd = std::max(first, 0); fd <= last && fd < kKnownDescriptors; ++fd) {
    if (openBefore[static_cast<std::size_t>(fd)]) return true;
  }
  return false;
}

std::string limitText(std::uint64_t limit) {
  return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
}

std::string signalText(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? "SIG" + std::string(abbreviation)
                                 : "signal " + std::to_string(signal);
}

std::string handlerText(std::uintptr_t handler) {
  if (handler == reinterpret_cast<std::uintptr_t>(SIG_DFL)) return "its default";
  if (handler == reinterpret_cast<std::uintptr_t>(SIG_IGN)) return "ignored";
  return "a handler";
}

}  // namespace

ProcessState ProcessState::now() {
  ProcessState state;
  const auto add = [&](int fd) {
    struct stat status {};
    if (fstat(fd, &status) == 0) state.descriptors.push_back({fd, status.st_dev, status.st_ino});
  };
  if (DIR* listed = opendir("/proc/self/fd")) {
    const int own = dirfd(listed);
    while (const dirent* entry = readdir(listed)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == own) continue;
      add(static_cast<int>(fd));
    }
    closedir(listed);
  } else {
    // No descriptor to list them with (a limit a plugin lowered): each asked.
    for (int fd = 0; fd < kKnownDescriptors; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) add(fd);
    }
  }
  std::sort(state.descriptors.begin(), state.descriptors.end(),
            [](const Descriptor& a, const Descriptor& b) { return a.fd < b.fd; });
  for (std::size_t resource = 0; resource < kLimitNames.size(); ++resource) {
    rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
    getrlimit(static_cast<__rlimit_resource>(resource), &limit);
    state.limits.push_back(limit.rlim_cur);
    state.limits.push_back(limit.rlim_max);
  }
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (signal == SIGKILL || signal == SIGSTOP || sigaction(signal, nullptr, &action) != 0) {
      state.handlers.push_back(0);
      continue;
    }
    state.handlers.push_back(reinterpret_cast<std::uintptr_t>(action.sa_handler));
  }
  return state;
}

void noteProcessCall(ProcessCall call, int which) {
  if (call == ProcessCall::Descriptor) {
    noteDescriptorRange(which, which);
    return;
  }
  if (!noting || notedCount >= kNotedCalls) return;
  const CVPNode_* node = nodeRunningNow();
  if (node == nullptr) return;  // the host's own, or a plugin's load
  const std::size_t slot = notedCount++;
  if (slot >= kNotedCalls) return;
  Noted& n = noted[slot];
  n.call = call;
  n.first = which;
  n.last = which;
  copyName(n.node, node->name);
}

void noteDescriptorRange(int first, int last) {
  if (!noting || notedCount >= kNotedCalls || !touchesOpenBefore(first, last)) return;
  const CVPNode_* node = nodeRunningNow();
  if (node == nullptr) return;
  const std::size_t slot = notedCount++;
  if (slot >= kNotedCalls) return;
  Noted& n = noted[slot];
  n.call = ProcessCall::Descriptor;
  n.first = first;
  n.last = last;
  copyName(n.node, node->name);
}

void startNotingProcessCalls(const ProcessState& before) {
  openBefore.fill(false);
  for (const ProcessState::Descriptor& d : before.descriptors) {
    if (d.fd >= 0 && d.fd < kKnownDescriptors) openBefore[static_cast<std::size_t>(d.fd)] = true;
  }
  notedCount = 0;
  noting = true;
}

void stopNotingProcessCalls() {
  noting = false;
}

std::vector<SideEffect> changesBetween(const ProcessState& before, const ProcessState& after) {
  std::vector<SideEffect> changes;
  for (const ProcessState::Descriptor& was : before.descriptors) {
    const auto is = std::find_if(after.descriptors.begin(), after.descriptors.end(),
                                 [&](const ProcessState::Descriptor& d) { return d.fd == was.fd; });
    if (is == after.descriptors.end()) {
      changes.push_back(
          {nodeOf(ProcessCall::Descriptor, was.fd),
           "closed descriptor " + std::to_string(was.fd) + ", which it had not opened"});
    } else if (is->device != was.device || is->inode != was.inode) {
      changes.push_back({nodeOf(ProcessCall::Descriptor, was.fd),
                         "put another file in the place of descriptor " + std::to_string(was.fd) +
                             ", which it had not opened"});
    }
  }
  // One change a resource: its soft limit's, else its hard one's.
  for (std::size_t resource = 0;
       2 * resource + 1 < std::min(before.limits.size(), after.limits.size()); ++resource) {
    std::size_t i = 2 * resource;
    if (before.limits[i] == after.limits[i]) ++i;
    if (before.limits[i] == after.limits[i]) continue;
    changes.push_back({nodeOf(ProcessCall::Limit, static_cast<int>(resource)),
                       std::string(after.limits[i] < before.limits[i] ? "lowered" : "raised") +
                           " the " + (i % 2 == 0 ? "soft" : "hard") + " limit " +
                           kLimitNames[resource] + " from " + limitText(before.limits[i]) + " to " +
                           limitText(after.limits[i])});
  }
  for (std::size_t i = 0; i < std::min(before.handlers.size(), after.handlers.size()); ++i) {
    if (before.handlers[i] == after.handlers[i]) continue;
    const int signal = static_cast<int>(i + 1);
    changes.push_back(
        {nodeOf(ProcessCall::Signal, signal), "changed the disposition of " + signalText(signal) +
                                                  " from " + handlerText(before.handlers[i]) +
                                                  " to " + handlerText(after.handlers[i])});
  }
  // What no node's callback did is the host's own first use (its fault
  // handler's signals, say), or a plugin's load: neither a node's.
  std::erase_if(changes, [](const SideEffect& change) { return change.node.empty(); });
  return changes;
}

}  // namespace Corvel::Check
