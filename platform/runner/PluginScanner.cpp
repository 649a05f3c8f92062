#include "PluginScanner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "HostObjects.hpp"
#include "PluginLibrary.hpp"
#include "Quote.hpp"
#include "ScopeExit.hpp"
#include "StepFailure.hpp"

namespace Corvel::Host {
namespace {

// The scanner's child: loads the plugin and ends; what it says on standard
// error (the fault handler's or terminate handler's report) comes through
// `report`. Ends with 0 when the plugin loaded or the loader reported why
// not, the program's own load then saying it again.
[[noreturn]] void loadInChild(const std::string& path, int report) {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);  // what a static constructor prints goes nowhere
  }
  dup2(report, STDERR_FILENO);
  try {
    Registry registry;
    openPluginLibrary(registry, path)->load();
  } catch (...) {  // reported again when the program loads it
  }
  _exit(0);
}

// The last line of `text` that is not empty, without the program's prefix.
std::string lastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text.erase(0, text.rfind('\n') + 1);  // npos + 1 is 0
  if (const std::size_t colon = text.find(": "); colon != std::string::npos) {
    text.erase(0, colon + 2);
  }
  return text;
}

std::string signalText(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

}  // namespace

std::optional<std::string> scanPlugin(const std::string& path, std::chrono::milliseconds limit) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;  // no scan: loaded as without one
  const pid_t child = fork();
  if (child < 0) {
    close(ends[0]);
    close(ends[1]);
    return std::nullopt;
  }
  if (child == 0) {
    close(ends[0]);
    loadInChild(path, ends[1]);
  }
  close(ends[1]);
  const Util::ScopeExit closeReport([&] { close(ends[0]); });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string said;
  bool hung = false;
  for (;;) {
    int timeout = -1;
    if (limit > std::chrono::milliseconds::zero()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        hung = true;
        break;
      }
      timeout = static_cast<int>(left.count());
    }
    pollfd wait{ends[0], POLLIN, 0};
    const int ready = poll(&wait, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline is checked above
    char buffer[4096];
    const ssize_t got = read(ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // it ended, or closed standard error
    if (said.size() < (std::size_t{64} << 10)) said.append(buffer, static_cast<std::size_t>(got));
  }
  if (hung) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (hung) {
    return "did not finish loading within " + std::to_string(limit.count()) + " ms";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  // What the process said last tells why (the fault handler's report, the
  // terminate handler's), else how it ended.
  const std::string last = lastLine(said);
  std::string why = printable(last);
  if (last.empty()) {
    why = WIFSIGNALED(status) ? "ended by " + signalText(WTERMSIG(status))
                              : "ended with exit status " + std::to_string(WEXITSTATUS(status));
  }
  return "failed while it loaded, in a process of its own: " + why;
}

}  // namespace Corvel::Host
