#include "ChildPool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <system_error>
#include <utility>

#include "ProcessStart.hpp"
#include "ScopeExit.hpp"
#include "WriteAll.hpp"

// A sanitizer's runtime defines these (a plain build, none: the callback's
// setter is then null). The summary of each report goes through the
// program's own function when it has one, which prints it as the
// runtime's does.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));
extern "C" void __sanitizer_report_error_summary(const char* summary);
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)

namespace Corvel::Check {
namespace {

// A run's child's shared page, for the sanitizer's callbacks; null in the
// checker.
SharedPage* runsPage = nullptr;

void noteSanitizerEnd() {
  if (runsPage != nullptr) runsPage->sanitizerEnded = 1;
}

}  // namespace
}  // namespace Corvel::Check

extern "C" void __sanitizer_report_error_summary(
    const char*
        summary) {  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
  if (Corvel::Check::runsPage != nullptr) {
    Corvel::Check::copyName(Corvel::Check::runsPage->sanitizerSummary, summary);
  }
  Corvel::Host::writeAll(STDERR_FILENO, summary);
  Corvel::Host::writeAll(STDERR_FILENO, "\n");
}

namespace Corvel::Check {
namespace {

// The signals that stop the check, the first one that came, and the pipe
// through which its handler wakes the pool's wait.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM};
std::atomic<int> stoppedBy = 0;
int stopPipe[2] = {-1, -1};

void onStopSignal(int signal) {
  const int saved = errno;
  int none = 0;
  stoppedBy.compare_exchange_strong(none, signal);
  const char byte = 1;
  if (stopPipe[1] >= 0) static_cast<void>(write(stopPipe[1], &byte, 1));
  errno = saved;
}

// The stop signals blocked while it lives, as they are around a fork, so
// that no handler runs in a child before it has its own dispositions.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : kStopSignals) sigaddset(&stops, signal);
    pthread_sigmask(SIG_BLOCK, &stops, &saved_);
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;
  const sigset_t& saved() const { return saved_; }

 private:
  sigset_t saved_;
};

// In a run's process: the stop signals as they were inherited, and no end
// of the checker's pipe.
void inheritedStopSignals() {
  for (const int signal : kStopSignals) {
    std::signal(signal, Host::inheritedAsIgnored(signal) ? SIG_IGN : SIG_DFL);
  }
  for (int& end : stopPipe) {
    if (end >= 0) close(end);
    end = -1;
  }
}

}  // namespace

void ChildPool::stopOnSignals() {
  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  struct sigaction action {};
  action.sa_handler = &onStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : kStopSignals) Host::handleStopSignal(signal, action);
}

int ChildPool::stopSignal() {
  return stoppedBy.load();
}

int memoryFile(const char* name) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  return fd;
}

void rewind(int fd) {
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot empty a memory file");
  }
}

namespace {

std::string bytesAt(int fd, off_t from, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got =
        pread(fd, bytes.data() + done, length - done, from + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

std::size_t sizeOf(int fd) {
  const off_t size = lseek(fd, 0, SEEK_END);
  return size < 0 ? 0 : static_cast<std::size_t>(size);
}

}  // namespace

std::string contents(int fd, std::size_t most) {
  return bytesAt(fd, 0, std::min(sizeOf(fd), most));
}

std::string headAndTail(int fd, std::size_t kept) {
  const std::size_t size = sizeOf(fd);
  if (size <= 2 * kept) return bytesAt(fd, 0, size);
  return bytesAt(fd, 0, kept) + "\n[... " + std::to_string(size - 2 * kept) +
         " bytes left out ...]\n" + bytesAt(fd, static_cast<off_t>(size - kept), kept);
}

std::int64_t openFileCount() {
  std::int64_t count = 0;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(folder)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(folder);
  }
  return count - 1;  // the listing's own
}

// One child at a time per slot, with what it reports through: a pipe of
// messages, files for the standard output and error of the run it is in,
// and a shared page.
struct ChildPool::Slot {
  Slot() : output(memoryFile("corvel-check output")) {
    Util::ScopeExit closeOutput([&] { close(output); });
    errors = memoryFile("corvel-check errors");
    Util::ScopeExit closeErrors([&] { close(errors); });
    void* page = mmap(nullptr, sizeof(SharedPage), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    shared = static_cast<SharedPage*>(page);
    Util::ScopeExit unmapShared([&] { munmap(shared, sizeof(SharedPage)); });
    page =
        mmap(nullptr, sizeof(WorkerEnd), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    worker = static_cast<WorkerEnd*>(page);
    unmapShared.dismiss();
    closeErrors.dismiss();
    closeOutput.dismiss();
  }
  ~Slot() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (messages >= 0) close(messages);
    if (exited >= 0) close(exited);
    munmap(shared, sizeof(SharedPage));
    munmap(worker, sizeof(WorkerEnd));
    close(output);
    close(errors);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  int output;
  int errors = -1;
  SharedPage* shared = nullptr;
  WorkerEnd* worker = nullptr;  // how the run's process below the child ended
  pid_t pid = -1;               // the intermediate process; also the process group
  int messages = -1;            // the read end of the child's pipe
  int exited = -1;              // the child's pidfd: readable once it has ended
  std::string inbox;            // bytes read, not yet a whole message
  std::deque<Case> given;       // handed to the child or queued by it, not yet started
  std::optional<Case> running;  // started, its record not yet in
  std::size_t started = 0;      // cases its child started
  // Records in, told once the child is reaped (the last one learns whether
  // a process outlived the child).
  std::vector<std::pair<Case, RunRecord>> reported;
  std::chrono::steady_clock::time_point deadline;
};

namespace {

// What a child tells the checker, each message its kind, its length and
// its bytes.
enum class Message : std::uint8_t { Started = 1, Record = 2, Queued = 3 };

void send(int fd, Message kind, const std::string& bytes) {
  std::string framed(1, static_cast<char>(kind));
  const std::uint64_t size = bytes.size();
  framed.append(reinterpret_cast<const char*>(&size), 8);
  framed += bytes;
  Host::writeAll(fd, framed);
}

}  // namespace

ChildPool::ChildPool(unsigned jobs, std::chrono::milliseconds timeLimit, Work work)
    : timeLimit_(timeLimit), work_(std::move(work)) {
  for (unsigned j = 0; j < std::max(1u, jobs); ++j) slots_.push_back(std::make_unique<Slot>());
}

ChildPool::~ChildPool() = default;

std::chrono::steady_clock::time_point ChildPool::deadlineFromNow() const {
  if (timeLimit_ <= std::chrono::milliseconds::zero()) {
    return std::chrono::steady_clock::time_point::max();
  }
  return std::chrono::steady_clock::now() + timeLimit_;
}

void ChildPool::runAll(std::vector<Case> cases, const Done& done) {
  std::deque<Case> queue(std::make_move_iterator(cases.begin()),
                         std::make_move_iterator(cases.end()));
  std::vector<Slot*> idle;
  for (const std::unique_ptr<Slot>& slot : slots_) idle.push_back(slot.get());
  std::vector<Slot*> busy;
  std::vector<pollfd> waiting;
  while (!queue.empty() || !busy.empty()) {
    if (stopSignal() != 0) {
      for (Slot* slot : busy) abandon(*slot, done);
      return;
    }
    while (!idle.empty() && !queue.empty()) {
      Slot* slot = idle.back();
      idle.pop_back();
      // A clean schedule's child walks the schedules below it too; a run
      // under a failure has a process of its own.
      const bool walk = queue.front().scheduled && !queue.front().failure;
      slot->given.clear();
      slot->given.push_back(std::move(queue.front()));
      queue.pop_front();
      startChild(*slot, walk ? kRunsPerChild : 1);
      busy.push_back(slot);
    }
    // Wait for a message or the end of a child, or for the nearest time
    // limit.
    waiting.clear();
    auto soonest = busy.front()->deadline;
    for (const Slot* slot : busy) {
      waiting.push_back({slot->messages, POLLIN, 0});
      waiting.push_back({slot->exited, POLLIN, 0});
      soonest = std::min(soonest, slot->deadline);
    }
    if (stopPipe[0] >= 0) waiting.push_back({stopPipe[0], POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        soonest - std::chrono::steady_clock::now());
    const long wait = std::clamp<long>(left.count() + 1, 0, 60'000);
    poll(waiting.data(), waiting.size(), static_cast<int>(wait));
    if (stopSignal() != 0) continue;
    for (std::size_t b = busy.size(); b-- > 0;) {
      Slot& slot = *busy[b];
      bool open = true;
      if ((waiting[2 * b].revents & (POLLIN | POLLHUP | POLLERR)) != 0) open = readMessages(slot);
      // A child that ended may have left a process holding its pipe: what
      // it sent is read, and the pipe is not waited on.
      if (open && (waiting[2 * b + 1].revents & POLLIN) != 0) {
        while (readMessages(slot)) {
          pollfd more{slot.messages, POLLIN, 0};
          if (poll(&more, 1, 0) <= 0 || (more.revents & POLLIN) == 0) break;
        }
        open = false;
      }
      const bool timedOut = open && std::chrono::steady_clock::now() >= slot.deadline;
      if (open && !timedOut) continue;
      reap(slot, timedOut, done);
      // What it was given or queued and did not start goes to another child.
      for (Case& c : slot.given) queue.push_back(std::move(c));
      slot.given.clear();
      busy.erase(busy.begin() + static_cast<std::ptrdiff_t>(b));
      idle.push_back(&slot);
    }
  }
}

void ChildPool::startChild(Slot& slot, std::size_t budget) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  // Never waited on once the child has ended: a process it left behind may
  // hold the write end open.
  fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::memset(slot.worker, 0, sizeof(WorkerEnd));
  pid_t pid = -1;
  {
    const StopSignalsBlocked blocked;
    pid = fork();
    if (pid == 0) {
      close(pipeEnds[0]);
      inheritedStopSignals();
      intermediateMain(slot, pipeEnds[1], budget, blocked.saved());
    }
  }
  if (pid < 0) {
    const int error = errno;
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  // Its own process group, set on both sides so that neither waits for the
  // other: whatever a run signals in its group stays in it.
  setpgid(pid, pid);
  close(pipeEnds[1]);
  slot.pid = pid;
  slot.messages = pipeEnds[0];
  // Through syscall(2): this C library's header declares pidfd_open
  // without C linkage.
  slot.exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (slot.exited < 0) {
    const int error = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    slot.pid = -1;
    close(slot.messages);
    slot.messages = -1;
    throw std::system_error(error, std::generic_category(), "pidfd_open");
  }
  slot.inbox.clear();
  slot.running.reset();
  slot.started = 0;
  slot.reported.clear();
  slot.deadline = deadlineFromNow();
}

// The intermediate process: in the run's process group, with every signal
// it may block blocked, it forks the run's process and waits for it, so
// that the run's parent is this process and not the checker. The run's
// process gets `mask` back.
void ChildPool::intermediateMain(Slot& slot, int messages, std::size_t budget,
                                 const sigset_t& mask) const {
  setpgid(0, 0);
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  const pid_t worker = fork();
  if (worker == 0) {
    // It goes with this process: a run that killed it does nothing more.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    childMain(slot, messages, budget);
  }
  close(messages);
  if (worker < 0) _exit(71);
  slot.worker->pid = worker;
  int status = 0;
  while (waitpid(worker, &status, 0) < 0 && errno == EINTR) {
  }
  slot.worker->status = status;
  slot.worker->ended = 1;
  _exit(0);
}

// The child: starts (Work::warmUp), then runs the cases it was given, and those it
// goes on with below each, depth first, up to `budget` runs, telling the
// checker of each; it leaves the rest to the checker.
void ChildPool::childMain(Slot& slot, int messages, std::size_t budget) const {
  runsPage = slot.shared;
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(&noteSanitizerEnd);
  const int devNull = open("/dev/null", O_RDONLY);
  if (devNull >= 0) dup2(devNull, STDIN_FILENO);
  dup2(slot.output, STDOUT_FILENO);
  dup2(slot.errors, STDERR_FILENO);
  int status = 0;
  try {
    work_.warmUp(*slot.shared);
    std::deque<Case> cases = std::move(slot.given);
    for (std::size_t runs = 0; runs < budget && !cases.empty(); ++runs) {
      const Case c = std::move(cases.front());
      cases.pop_front();
      rewind(slot.output);
      rewind(slot.errors);
      std::memset(slot.shared, 0, sizeof(SharedPage));
      send(messages, Message::Started, c.serialize());
      RunRecord record = work_.run(c, slot.output, *slot.shared);
      record.errors = headAndTail(slot.errors, kErrorsKept);
      send(messages, Message::Record, serialize(record));
      std::vector<Case> below = work_.below(c, record);
      for (std::size_t i = below.size(); i-- > 0;) {  // so that the first runs first
        send(messages, Message::Queued, below[i].serialize());
        cases.push_front(std::move(below[i]));
      }
      // The sanitizer's report started its symbolizer, which the run killed
      // so as not to leave it behind: a later report here would write to
      // it. The checker hands the rest to another child.
      if (record.sanitizerLeaks) break;
    }
  } catch (const std::exception& error) {
    std::cerr << "corvel-check: the run could not be made: " << error.what() << "\n";
    status = 72;
  }
  std::cout.flush();
  _exit(status);
}

// Kills the processes of `slot`'s run and reaps its child, telling `done`
// of the records already in; the run going is left out.
void ChildPool::abandon(Slot& slot, const Done& done) {
  // The run's process first, which the intermediate one waits for (woken
  // if the run stopped it), so that it has ended once that one has; then
  // the rest of the group.
  if (slot.worker->pid > 0) {
    kill(slot.worker->pid, SIGKILL);
    kill(slot.pid, SIGCONT);
  } else {
    kill(slot.pid, SIGKILL);
  }
  waitpid(slot.pid, nullptr, 0);
  kill(-slot.pid, SIGKILL);
  slot.pid = -1;
  close(slot.messages);
  slot.messages = -1;
  close(slot.exited);
  slot.exited = -1;
  for (auto& [c, record] : slot.reported) done(c, std::move(record));
  slot.reported.clear();
  slot.running.reset();
  slot.given.clear();
}

std::string ChildPool::lastOutput() const {
  return lastReaped_ != nullptr ? contents(lastReaped_->output) : std::string();
}

// Takes in what the child of `slot` has sent so far; false once it has
// closed its end.
bool ChildPool::readMessages(Slot& slot) {
  char buffer[65536];
  const ssize_t got = read(slot.messages, buffer, sizeof buffer);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  slot.inbox.append(buffer, static_cast<std::size_t>(got));
  std::size_t at = 0;
  for (;;) {
    if (slot.inbox.size() - at < 9) break;
    std::uint64_t size = 0;
    std::memcpy(&size, slot.inbox.data() + at + 1, 8);
    if (slot.inbox.size() - at - 9 < size) break;
    const auto kind = static_cast<Message>(slot.inbox[at]);
    const std::string_view bytes = std::string_view(slot.inbox).substr(at + 9, size);
    if (kind == Message::Started) {
      Case c = Case::deserialize(bytes);
      const auto found = std::find(slot.given.begin(), slot.given.end(), c);
      if (found != slot.given.end()) slot.given.erase(found);
      slot.running = std::move(c);
      ++slot.started;
      slot.deadline = deadlineFromNow();
    } else if (kind == Message::Record && slot.running) {
      slot.reported.emplace_back(std::move(*slot.running), deserialize(bytes));
      slot.running.reset();
    } else if (kind == Message::Queued) {
      slot.given.push_back(Case::deserialize(bytes));
    }
    at += 9 + size;
  }
  slot.inbox.erase(0, at);
  return true;
}

// Reaps the child of `slot` (killing it first if `timedOut`), and its
// process group; tells `done` of each record in, and of a run it started
// and did not finish, with how the child ended.
void ChildPool::reap(Slot& slot, bool timedOut, const Done& done) {
  if (timedOut) {
    // The run's process, which the intermediate one then waits for (woken
    // if the run stopped it); before the run's is forked, the intermediate.
    if (slot.worker->pid > 0) {
      kill(slot.worker->pid, SIGKILL);
      kill(slot.pid, SIGCONT);
    } else {
      kill(slot.pid, SIGKILL);
    }
  }
  int status = 0;
  waitpid(slot.pid, &status, 0);
  // The run's process ended as the intermediate one saw it; one that ended
  // without having seen it was killed by the run, its parent.
  const bool parentKilled = slot.worker->ended == 0 && slot.worker->pid > 0;
  if (slot.worker->ended != 0) status = slot.worker->status;
  // A process the run started that is still in its group outlived it (the
  // run's own process did, when it killed its parent).
  const bool outlived = !parentKilled && kill(-slot.pid, 0) == 0;
  kill(-slot.pid, SIGKILL);
  slot.pid = -1;
  close(slot.messages);
  slot.messages = -1;
  close(slot.exited);
  slot.exited = -1;
  // A child that ended before it started a case fails its first one, so
  // that no case is handed out for ever.
  if (!slot.running && slot.started == 0 && !slot.given.empty()) {
    slot.running = std::move(slot.given.front());
    slot.given.pop_front();
  }
  if (slot.running) {
    RunRecord record;
    if (timedOut) {
      record.end = RunRecord::End::TimeLimit;
    } else if (WIFSIGNALED(status)) {
      record.end = RunRecord::End::Signalled;
      record.status = WTERMSIG(status);
      record.parentKilled = parentKilled;
    } else if (slot.shared->end != 0) {
      record.end = static_cast<RunRecord::End>(slot.shared->end);
      record.limitFunction = slot.shared->limitFunction;
    } else {
      record.end = RunRecord::End::Exited;
      record.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    record.runningNode = slot.shared->runningNode;
    record.unloadingPlugin = slot.shared->unloading;
    record.readFor = slot.shared->readFor;
    record.staleValueRead = slot.shared->staleValueRead != 0;
    record.sanitizerEnded =
        record.end == RunRecord::End::Exited && slot.shared->sanitizerEnded != 0;
    record.sanitizerSummary = slot.shared->sanitizerSummary;
    record.errors = headAndTail(slot.errors, kErrorsKept);
    slot.reported.emplace_back(std::move(*slot.running), std::move(record));
    slot.running.reset();
  }
  if (outlived && !slot.reported.empty()) slot.reported.back().second.processesOutlived = true;
  lastReaped_ = &slot;
  for (auto& [c, record] : slot.reported) done(c, std::move(record));
  slot.reported.clear();
}

}  // namespace Corvel::Check
