// The pool of child processes that make a check's runs: each child is
// forked from this process (which has loaded the plugins), in a process
// group of its own, runs the cases it is given, and reports each through a
// pipe. A child that crashes, hangs or leaves a process behind is a finding,
// not the end of the check.
//
// Threads: one pool runs on one thread; the runs are processes.
#ifndef CORVEL_CHECK_CHILD_POOL_HPP
#define CORVEL_CHECK_CHILD_POOL_HPP

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "Cases.hpp"
#include "RunRecord.hpp"

namespace Corvel::Check {

// What a run's process shares with the checker while it runs: enough to
// tell how it ended if it cannot report.
struct SharedPage {
  char runningNode[256];
  char readFor[256];  // the consumer whose read led to runningNode's callback, if another
  char limitFunction[128];
  int end;             // a RunRecord::End, when the run ended early by itself
  int staleValueRead;  // non-zero: a fault was a read of a consumer's retired copy of a value
  // In a sanitizer build: non-zero once the sanitizer ended the process
  // for a fault it found (its death callback), and the summary line of its
  // last report.
  int sanitizerEnded;
  char sanitizerSummary[256];
  // The plugin whose unload callback runs, as its quoted name and path
  // ("NAME" ("PATH")); "" while none.
  char unloading[512];
};

// Copies `text` into `into`, cut to fit, with its terminating zero.
template <std::size_t N>
void copyName(char (&into)[N], std::string_view text) {
  const std::size_t size = std::min(text.size(), N - 1);
  for (std::size_t i = 0; i < size; ++i) into[i] = text[i];
  into[size] = '\0';
}

// Standard error is kept as its first and its last kErrorsKept bytes.
inline constexpr std::size_t kErrorsKept = 4096;

// How a run's process ended, as the process above it saw it: each run's
// process is the child of an intermediate one, which waits for it, so that
// a run that kills its parent kills that one, not the checker.
struct WorkerEnd {
  int pid;     // the run's process, once forked
  int ended;   // non-zero once the intermediate process has waited for it
  int status;  // then its wait status
};

class ChildPool {
 public:
  // What a child does. All three run in the child.
  struct Work {
    // Once, as the child starts, before its first case, with the child's
    // shared page.
    std::function<void(SharedPage& shared)> warmUp;
    // One case, its standard output in `output` (a file at its start, which
    // `run` may read), with the child's shared page, cleared for it.
    std::function<RunRecord(const Case& c, int output, SharedPage& shared)> run;
    // The schedules below a scheduled case that the same child goes on
    // with; none for the others.
    std::function<std::vector<Case>(const Case& c, const RunRecord& record)> below;
  };
  using Done = std::function<void(const Case& c, RunRecord&& record)>;

  // `timeLimit` bounds each run (zero or less: no bound).
  ChildPool(unsigned jobs, std::chrono::milliseconds timeLimit, Work work);
  ~ChildPool();
  ChildPool(const ChildPool&) = delete;
  ChildPool& operator=(const ChildPool&) = delete;

  // Runs `cases` in children, as many at a time as the pool has slots, and
  // every case a child goes on with (Work::below); tells `done` of each as
  // it ends. A case whose child ends before it reports gets a record of
  // how it ended (RunRecord::End).
  void runAll(std::vector<Case> cases, const Done& done);

  // Makes SIGINT, SIGTERM and SIGHUP (each unless it was inherited as
  // ignored) stop every pool of this process: runAll kills the process
  // groups of the runs it has going, tells `done` of the records already
  // in, and returns, leaving the rest; stopSignal() says which signal. A
  // run's processes get the signals' dispositions back as they were
  // inherited. Once, from the main thread, before any pool runs.
  static void stopOnSignals();
  // The signal that stopped the pools, or 0.
  static int stopSignal();

  // The standard output of the last run of the child reaped last, as it
  // left it.
  std::string lastOutput() const;

  // Runs a clean schedule's child may make, walking the schedules below it.
  static constexpr std::size_t kRunsPerChild = 256;

 private:
  struct Slot;
  std::chrono::steady_clock::time_point deadlineFromNow() const;
  void startChild(Slot& slot, std::size_t budget);
  [[noreturn]] void intermediateMain(Slot& slot, int messages, std::size_t budget,
                                     const sigset_t& mask) const;
  [[noreturn]] void childMain(Slot& slot, int messages, std::size_t budget) const;
  bool readMessages(Slot& slot);
  void reap(Slot& slot, bool timedOut, const Done& done);
  void abandon(Slot& slot, const Done& done);

  std::chrono::milliseconds timeLimit_;
  Work work_;
  std::vector<std::unique_ptr<Slot>> slots_;
  const Slot* lastReaped_ = nullptr;
};

// Files: a memory file, emptied and read back.
int memoryFile(const char* name);
void rewind(int fd);
// The bytes of `fd`, at most `most` of them from its start.
std::string contents(int fd, std::size_t most = std::string::npos);
// Its first and its last `kept` bytes, with a line between them saying
// how much was left out.
std::string headAndTail(int fd, std::size_t kept);
std::int64_t openFileCount();

}  // namespace Corvel::Check

#endif  // CORVEL_CHECK_CHILD_POOL_HPP
