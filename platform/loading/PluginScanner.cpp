#include "PluginScanner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "HostObjects.hpp"
#include "PluginLibrary.hpp"
#include "Quote.hpp"
#include "ScopeExit.hpp"
#include "WriteAll.hpp"

namespace Corvel::Host {
namespace {

// The most the scanner keeps of what the child says on standard error, and
// of its result.
constexpr std::size_t kMostSaid = std::size_t{64} << 10;
constexpr std::size_t kMostResult = std::size_t{16} << 20;

ScanResult unusable(ScanResult::Outcome outcome, std::string failure) {
  ScanResult result;
  result.outcome = outcome;
  result.failure = std::move(failure);
  return result;
}

// The scanner's child: loads the plugin, writes what it showed to `result`
// (a line of appendScanFields' fields) and ends with 0, the plugin left
// loaded: its unload callback is no part of loading. What it says on
// standard error (the fault handler's or terminate handler's report) comes
// through `report`.
[[noreturn]] void loadInChild(const std::string& path, int report, int result) {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);  // what a static constructor prints goes nowhere
  }
  dup2(report, STDERR_FILENO);
  std::string line;
  // Kept to the end, as the plugin is, by variables that a leak checker
  // sees.
  static Registry* registry = nullptr;
  static std::unique_ptr<PluginLibrary>* library = nullptr;
  try {
    registry = new Registry;
    library = new std::unique_ptr<PluginLibrary>(openPluginLibrary(*registry, path));
    (*library)->load();
    ScanResult loaded;
    loaded.outcome = ScanResult::Outcome::Loaded;
    loaded.info = (*library)->info();
    for (const auto& type : (*library)->context().nodeTypes) {
      loaded.nodeTypes.push_back(type->name);
    }
    appendScanFields(line, loaded);
  } catch (const LoadError& error) {
    appendScanFields(line, unusable(ScanResult::Outcome::Refused, error.what()));
  } catch (...) {  // no result: the program says how the child ended
    _exit(1);
  }
  line += '\n';
  writeAll(result, line);
  _exit(0);
}

// The last line of `text` that the program's own handlers wrote (the fault
// handler's, the terminate handler's: they begin with the program's name),
// without that prefix; empty if there is none. Other lines, such as a
// sanitizer's report of the plugin's exit, do not say why the load failed.
std::string lastOwnLine(std::string_view text) {
  const std::string prefix = std::string(program_invocation_short_name) + ": ";
  while (!text.empty()) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const std::size_t start = text.rfind('\n') + 1;  // npos + 1 is 0
    const std::string_view line = text.substr(start);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    text.remove_suffix(line.size());
  }
  return {};
}

std::string signalText(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

// The result the child wrote: one line of fields.
std::optional<ScanResult> parseResult(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  const auto fields = splitFields(text);
  if (!fields) return std::nullopt;
  auto result = parseScanFields(*fields);
  if (result && result->outcome != ScanResult::Outcome::Loaded &&
      result->outcome != ScanResult::Outcome::Refused) {
    return std::nullopt;
  }
  return result;
}

}  // namespace

std::optional<ScanResult> scanPlugin(const std::string& path, std::chrono::milliseconds limit) {
  int reportEnds[2];
  int resultEnds[2];
  if (pipe2(reportEnds, O_CLOEXEC) != 0) return std::nullopt;
  const Util::ScopeExit closeReport([&] { close(reportEnds[0]); });
  if (pipe2(resultEnds, O_CLOEXEC) != 0) {
    close(reportEnds[1]);
    return std::nullopt;
  }
  const Util::ScopeExit closeResult([&] { close(resultEnds[0]); });
  const pid_t child = fork();
  if (child == 0) {
    close(reportEnds[0]);
    close(resultEnds[0]);
    loadInChild(path, reportEnds[1], resultEnds[1]);
  }
  close(reportEnds[1]);
  close(resultEnds[1]);
  if (child < 0) return std::nullopt;

  // Both pipes are read until the child has ended, or the time is up. A
  // process the plugin started while it loaded may hold the pipes' write
  // ends past the child's end, so the child's own end is watched (through a
  // pidfd, where the kernel has them; else the pipes' closing is): what is
  // in the pipes then is all the child said.
  // (glibc 2.36 declares pidfd_open without C linkage, hence the syscall)
  const int childEnd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  const Util::ScopeExit closeChildEnd([&] {
    if (childEnd >= 0) close(childEnd);
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<std::string, 2> received;  // what it said, its result
  std::array<pollfd, 3> waits{pollfd{reportEnds[0], POLLIN, 0}, pollfd{resultEnds[0], POLLIN, 0},
                              pollfd{childEnd, POLLIN, 0}};
  const std::array<std::size_t, 2> most{kMostSaid, kMostResult};
  // Reads what pipe `i` has now; false once it is closed or, with `drain`,
  // empty.
  const auto readPipe = [&](std::size_t i, bool drain) {
    char buffer[4096];
    const ssize_t got = read(waits[i].fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {
      if (!drain || got == 0 || errno != EAGAIN) waits[i].fd = -1;  // closed: poll skips it
      return false;
    }
    if (received[i].size() < most[i]) received[i].append(buffer, static_cast<std::size_t>(got));
    return true;
  };
  bool hung = false;
  while (waits[0].fd >= 0 || waits[1].fd >= 0) {
    int timeout = -1;
    if (limit > std::chrono::milliseconds::zero()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        hung = true;
        break;
      }
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    }
    const int ready = poll(waits.data(), waits.size(), timeout);
    if (ready <= 0) continue;                         // EINTR; the deadline is checked above
    if (waits[2].fd >= 0 && waits[2].revents != 0) {  // the child has ended
      for (std::size_t i = 0; i < 2; ++i) {
        if (waits[i].fd < 0) continue;
        fcntl(waits[i].fd, F_SETFL, O_NONBLOCK);
        // Bounded, as another process may go on writing.
        while (received[i].size() < most[i] && readPipe(i, true)) {
        }
      }
      break;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (waits[i].fd >= 0 && waits[i].revents != 0) readPipe(i, false);
    }
  }
  if (hung) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (hung) {
    ScanResult result =
        unusable(ScanResult::Outcome::Hung,
                 "did not finish loading within " + std::to_string(limit.count()) + " ms");
    result.limit = limit;
    return result;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (auto result = parseResult(received[1])) return result;
  }
  // What the process said last tells why (the fault handler's report, the
  // terminate handler's), else how it ended: a plugin that ends the process
  // while it loads, even with status 0, has failed.
  const std::string last = lastOwnLine(received[0]);
  std::string why = printable(last);
  if (last.empty()) {
    why = WIFSIGNALED(status) ? "ended by " + signalText(WTERMSIG(status))
                              : "ended with exit status " + std::to_string(WEXITSTATUS(status)) +
                                    " before it finished loading";
  }
  return unusable(ScanResult::Outcome::Failed,
                  "failed while it loaded, in a process of its own: " + why);
}

}  // namespace Corvel::Host
