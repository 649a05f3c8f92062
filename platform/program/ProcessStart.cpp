#include "ProcessStart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace Corvel::Host {
namespace {

constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Bit n: signal n was inherited as ignored. Written once, by
// takeOverProcess, before any other thread runs.
std::uint64_t ignoredAtStart = 0;

std::uint64_t bitOf(int signal) {
  return signal > 0 && signal < 64 ? std::uint64_t{1} << signal : 0;
}

// A descriptor that reads as empty and refuses writes: /dev/null read-only,
// or the reading end of a pipe whose writing end is closed. -1 when neither
// can be had.
int placeholder() {
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0) return null;
  int ends[2];
  if (pipe(ends) != 0) return -1;
  close(ends[1]);
  return ends[0];
}

// Gives `fd` a placeholder if it is closed. A placeholder opened elsewhere
// (a lower descriptor was free, which cannot be when 0 to fd-1 are done
// first) is moved there.
bool reserve(int fd) {
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return true;
  const int opened = placeholder();
  if (opened < 0) return false;
  if (opened == fd) return true;
  const bool moved = dup2(opened, fd) == fd;
  const int saved = errno;
  close(opened);
  errno = saved;
  return moved;
}

}  // namespace

bool takeOverProcess() noexcept {
  for (const int signal : kStopSignals) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      ignoredAtStart |= bitOf(signal);
    }
  }
  // In order, so that each placeholder lands where it is meant to.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (!reserve(fd)) return false;
  }
  return true;
}

bool inheritedAsIgnored(int signal) noexcept {
  return (ignoredAtStart & bitOf(signal)) != 0;
}

bool handleStopSignal(int signal, const struct sigaction& action) noexcept {
  if (!inheritedAsIgnored(signal)) return sigaction(signal, &action, nullptr) == 0;
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  sigaction(signal, &ignored, nullptr);
  return false;
}

}  // namespace Corvel::Host
