#include "PluginScanner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "FaultHandler.hpp"
#include "HostObjects.hpp"
#include "PluginLibrary.hpp"
#include "Quote.hpp"
#include "ScopeExit.hpp"
#include "WriteAll.hpp"

namespace Corvel::Host {
namespace {

// The most the scanner keeps of what the child says on standard error (its
// end), and of its records (their beginning); the most of the child's last
// line on standard error that a failure quotes.
constexpr std::size_t kMostSaid = std::size_t{64} << 10;
constexpr std::size_t kMostResult = std::size_t{16} << 20;
constexpr std::size_t kMostLastWords = 256;

// The child's descriptor of its records, as kScanOption names it.
constexpr int kRecordFd = 3;
constexpr const char* kRecordFdText = "3";

// The exit status of a child that could not set up its descriptors.
constexpr int kCannotSetUp = 127;

std::atomic<bool> freshProcesses{false};

ScanResult unusable(ScanResult::Outcome outcome, std::string failure) {
  ScanResult result;
  result.outcome = outcome;
  result.failure = std::move(failure);
  return result;
}

// In the child: where its records go, for keepAsRecord.
int recordFd = -1;

// The fault and terminate handlers' report, as the child's Failed record.
void keepAsRecord(std::string_view report) noexcept {
  static std::array<char, 2 * 4096 + 64> line;  // every byte of the report escaped
  const std::size_t size = failedRecordLine(line, report);
  if (size != 0) writeAll(recordFd, std::string_view(line.data(), size));
}

// The signals that stop a program.
constexpr std::array<int, 3> kStopSignals{SIGINT, SIGTERM, SIGHUP};

// The child of the scan that runs, for the stop handler; 0 when none does.
std::atomic<pid_t> runningChild{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Kills the child and its group and reaps it; then the program ends by the
// signal, with its default action.
extern "C" void onStopWhileScanning(int signal) {
  const int saved = errno;
  if (const pid_t child = runningChild.load(); child > 0) {
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);  // blocked while this runs: delivered as it returns
  errno = saved;
}

// While it lives, the stop signals that the program does not ignore go to
// onStopWhileScanning; then each gets its own action back. One that the
// program inherited as ignored (nohup, a shell's background job) is still
// ignored when a scan starts, since the program keeps it so and puts it
// back after each load in process (SignalStateKept): it stays ignored.
class StopWatch {
 public:
  StopWatch() {
    struct sigaction action {};
    action.sa_handler = onStopWhileScanning;
    sigemptyset(&action.sa_mask);
    for (const int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      if (sigaction(kStopSignals[i], nullptr, &saved_[i]) != 0) continue;
      // An inherited SIG_IGN (nohup, a background job) stays.
      if ((saved_[i].sa_flags & SA_SIGINFO) == 0 && saved_[i].sa_handler == SIG_IGN) continue;
      watched_[i] = sigaction(kStopSignals[i], &action, nullptr) == 0;
    }
  }
  ~StopWatch() {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      if (watched_[i]) sigaction(kStopSignals[i], &saved_[i], nullptr);
    }
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  // In the child: the watched signals' default actions back.
  // Async-signal-safe.
  void leaveInChild() const noexcept {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      if (watched_[i]) sigaction(kStopSignals[i], &fallback, nullptr);
    }
  }

 private:
  std::array<struct sigaction, kStopSignals.size()> saved_{};
  std::array<bool, kStopSignals.size()> watched_{};
};

// What the child gets from its parent, all of it made before the fork.
struct ChildStart {
  pid_t parent;
  int said;     // the write end of the pipe of its standard error
  int records;  // the write end of the pipe of its records
  // The command line that executes the program again, and the program's
  // file by its name; argv null: none, the child goes on as a copy of its
  // parent.
  char* const* argv;
  const char* self;
  const std::string* path;
  const StopWatch* stops;
};

// `fd` duplicated to a number above kRecordFd, so that placing the child's
// descriptors overwrites none of the others; -1 on failure.
int outOfTheWay(int fd) {
  return fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, kRecordFd + 1) : -1;
}

// The child, between the fork and the exec: only async-signal-safe calls,
// as its parent may have other threads.
[[noreturn]] void startChild(const ChildStart& start) {
  setpgid(0, 0);  // and in the parent, whichever comes first
  // It dies with its parent, also with a parent that died before this.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != start.parent) _exit(kCannotSetUp);
  start.stops->leaveInChild();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Standard input and output are /dev/null (closed, without one): what a
  // static constructor prints goes nowhere. Standard error is the pipe the
  // parent reads.
  const int quiet = outOfTheWay(open("/dev/null", O_RDWR | O_CLOEXEC));
  const int said = outOfTheWay(start.said);
  const int records = outOfTheWay(start.records);
  if (said < 0 || records < 0 || dup2(said, STDERR_FILENO) < 0 || dup2(records, kRecordFd) < 0) {
    _exit(kCannotSetUp);
  }
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    if (quiet < 0 || dup2(quiet, fd) < 0) close(fd);
  }
  if (start.argv != nullptr) {
    // By the name /proc/self/exe gives (under valgrind, /proc/self/exe
    // itself is valgrind's), else, for a program whose file was replaced
    // since it started, /proc/self/exe, which still leads to its file.
    if (*start.self != '\0') execv(start.self, start.argv);
    execv("/proc/self/exe", start.argv);
    // Where /proc/self/exe cannot be read or executed (no /proc), the child
    // goes on as a copy of its parent: the fork alone.
  }
  scanInThisProcess(kRecordFd, *start.path);
}

std::string signalText(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

// The last record the child wrote whole: a Loaded or Refused one counts
// only from a child that then ended with 0 (`endedWell`); a Failed one,
// written by the program's handlers as the child crashed, however it ended.
std::optional<ScanResult> lastRecord(std::string_view text, bool endedWell) {
  std::optional<ScanResult> last;
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;
       text.remove_prefix(end + 1)) {
    const auto fields = splitFields(text.substr(0, end));
    if (!fields) continue;
    auto result = parseScanFields(*fields);
    if (result && result->outcome != ScanResult::Outcome::Hung) last = std::move(result);
  }
  if (last && last->outcome != ScanResult::Outcome::Failed && !endedWell) return std::nullopt;
  return last;
}

// The last line of `text` that is not empty, cut to kMostLastWords bytes;
// empty if there is none.
std::string_view lastLine(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  text.remove_prefix(text.rfind('\n') + 1);  // npos + 1 is 0
  return text.substr(0, kMostLastWords);
}

// The command line that executes the program again as the scanner's child,
// and the program's file by its name (empty if unread). Its pointers lead
// into its own strings: it is neither copied nor moved.
class ChildCommand {
 public:
  explicit ChildCommand(std::string_view path)
      : self_(program_invocation_name),
        option_(kScanOption),
        fdText_(kRecordFdText),
        plugin_(path),
        argv_{self_.data(), option_.data(), fdText_.data(), plugin_.data(), nullptr},
        file_(std::filesystem::read_symlink("/proc/self/exe", unread_).string()) {}
  ChildCommand(const ChildCommand&) = delete;
  ChildCommand& operator=(const ChildCommand&) = delete;

  char* const* argv() const { return argv_.data(); }
  const char* file() const { return file_.c_str(); }

 private:
  std::string self_;
  std::string option_;
  std::string fdText_;
  std::string plugin_;
  std::array<char*, 5> argv_;
  std::error_code unread_;
  std::string file_;
};

// Forks the child that loads `path`, with the write ends `said` and
// `records`, which the parent then closes; the child's process id in a
// group of its own, or -1 if none could be started.
pid_t forkChild(const std::string& path, const ChildCommand& command, const StopWatch& stops,
                int said, int records) {
  const ChildStart start{
      getpid(),       said,  records, freshProcesses.load() ? command.argv() : nullptr,
      command.file(), &path, &stops};
  const pid_t child = fork();
  if (child == 0) startChild(start);
  close(said);
  close(records);
  if (child > 0) setpgid(child, child);
  return child;
}

// Reads the child's pipes of standard error and of records until the child
// has ended, or the time is up. A process the plugin started while it
// loaded may hold the pipes' write ends past the child's end, so the
// child's own end is watched too, through `childEnd` (a pidfd, or -1 where
// the kernel has none: then the pipes' closing is): what is in the pipes
// then is all the child said.
class ChildOutput {
 public:
  ChildOutput(int said, int records, int childEnd)
      : waits_{pollfd{said, POLLIN, 0}, pollfd{records, POLLIN, 0}, pollfd{childEnd, POLLIN, 0}} {}

  // Reads until the child has ended or `limit` (if above zero) has passed;
  // true if it passed.
  bool readUntilEnd(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waits_[0].fd >= 0 || waits_[1].fd >= 0) {
      int timeout = -1;
      if (limit > std::chrono::milliseconds::zero()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) return true;
        timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
      }
      const int ready = poll(waits_.data(), waits_.size(), timeout);
      if (ready <= 0) continue;                           // EINTR; the deadline is checked above
      if (waits_[2].fd >= 0 && waits_[2].revents != 0) {  // the child has ended
        drain();
        return false;
      }
      for (std::size_t i = 0; i < 2; ++i) {
        if (waits_[i].fd >= 0 && waits_[i].revents != 0) readPipe(i, false);
      }
    }
    return false;
  }

  const std::string& said() const { return said_; }
  const std::string& records() const { return records_; }

 private:
  // Once the child has ended: what the pipes still hold.
  void drain() {
    for (std::size_t i = 0; i < 2; ++i) {
      if (waits_[i].fd < 0) continue;
      fcntl(waits_[i].fd, F_SETFL, O_NONBLOCK);
      // Bounded, as another process may go on writing.
      for (std::size_t reads = 0; reads < kMostResult / 4096 && readPipe(i, true); ++reads) {
      }
    }
  }

  // Reads what pipe `i` has now; false once it is closed or, with `drain`,
  // empty.
  bool readPipe(std::size_t i, bool drain) {
    char buffer[4096];
    const ssize_t got = read(waits_[i].fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {
      if (!drain || got == 0 || errno != EAGAIN) waits_[i].fd = -1;  // closed: poll skips it
      return false;
    }
    const std::string_view bytes(buffer, static_cast<std::size_t>(got));
    if (i == 0) {
      said_ += bytes;
      if (said_.size() > 2 * kMostSaid) said_.erase(0, said_.size() - kMostSaid);
    } else if (records_.size() < kMostResult) {
      records_ += bytes;
    }
    return true;
  }

  std::string said_;     // the end of what it wrote on standard error
  std::string records_;  // the beginning of its records
  std::array<pollfd, 3> waits_;
};

// Kills the child and its group if it `hung`, then reaps it: its status.
int reap(pid_t child, bool hung) {
  if (hung) {
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// What the scan showed, from a child that ended with `status` in time.
ScanResult resultOf(int status, const ChildOutput& output) {
  const bool endedWell = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (auto result = lastRecord(output.records(), endedWell)) {
    if (result->outcome != ScanResult::Outcome::Failed) return std::move(*result);
    return unusable(
        ScanResult::Outcome::Failed,
        "failed while it loaded, in a process of its own: " + printable(result->failure));
  }
  // No report: how it ended tells, and what it said last, if anything. A
  // plugin that ends the process while it loads, even with status 0, has
  // failed.
  std::string why = WIFSIGNALED(status)
                        ? "ended by " + signalText(WTERMSIG(status))
                        : "ended with exit status " + std::to_string(WEXITSTATUS(status)) +
                              " before it finished loading";
  if (const std::string_view last = lastLine(output.said()); !last.empty()) {
    why += "; the last line it wrote to standard error: " + quote(last);
  }
  return unusable(ScanResult::Outcome::Failed,
                  "failed while it loaded, in a process of its own: " + why);
}

}  // namespace

void scanInFreshProcesses(bool on) noexcept {
  freshProcesses.store(on);
}

void scanInThisProcess(int fd, const std::string& path) {
  // No activity names the load, and the reports are kept: the exit handler
  // (failExitsFromPlugins) leaves a plugin's exit() to end the process
  // with its status, and a thread the plugin starts is made as any other.
  installFaultHandler();
  recordFd = fd;
  keepReports(&keepAsRecord);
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
  } catch (...) {  // no record: the scanner says how the child ended
    _exit(1);
  }
  line += '\n';
  writeAll(fd, line);
  _exit(0);
}

std::optional<ScanResult> scanPlugin(const std::string& path, std::chrono::milliseconds limit) {
  int saidEnds[2];
  int recordEnds[2];
  if (pipe2(saidEnds, O_CLOEXEC) != 0) return std::nullopt;
  const Util::ScopeExit closeSaid([&] { close(saidEnds[0]); });
  if (pipe2(recordEnds, O_CLOEXEC) != 0) {
    close(saidEnds[1]);
    return std::nullopt;
  }
  const Util::ScopeExit closeRecords([&] { close(recordEnds[0]); });
  const ChildCommand command(path);
  const StopWatch stops;
  const pid_t child = forkChild(path, command, stops, saidEnds[1], recordEnds[1]);
  if (child < 0) return std::nullopt;
  runningChild.store(child);
  const Util::ScopeExit notRunning([] { runningChild.store(0); });

  // (glibc 2.36 declares pidfd_open without C linkage, hence the syscall)
  const int childEnd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  const Util::ScopeExit closeChildEnd([&] {
    if (childEnd >= 0) close(childEnd);
  });
  ChildOutput output(saidEnds[0], recordEnds[0], childEnd);
  const bool hung = output.readUntilEnd(limit);
  const int status = reap(child, hung);
  if (hung) {
    ScanResult result =
        unusable(ScanResult::Outcome::Hung,
                 "did not finish loading within " + std::to_string(limit.count()) + " ms");
    result.limit = limit;
    return result;
  }
  return resultOf(status, output);
}

}  // namespace Corvel::Host
