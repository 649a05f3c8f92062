// A plugin that goes wrong while it loads, as LOAD_FAULT says:
//   1  a static constructor throws std::runtime_error("thrown at load")
//   2  its load callback never returns
//   3  its load callback writes through a null pointer
//   4  its load callback ends the process with status 0
//   5  its load callback starts a process that outlives the load by 8 s,
//      holding what it inherited, and succeeds: not a fault, though a
//      scanner that waits for its pipes to close would take it for a hang
//   6  its load callback blocks every signal it can
//   7  its load callback disables the alternate signal stack
//   8  its load callback gives SIGSEGV and SIGBUS their default action and
//      ignores SIGINT and SIGTERM
//   9  its load callback calls exit(0)
//  10  a static constructor prints a line on standard output and two on
//      standard error, the first in the words of the program's own report
//      ("corvel-run: ..."); then its load callback writes a record of a
//      load that succeeded to descriptor 3, where the scanner's child keeps
//      its records, and writes through a null pointer
//  11  the same static constructor, then its load callback calls exit(3)
//  12  its load callback starts a process that waits for ever, appends
//      "PID HELPER-PID\n" (its own, the helper's) to the file that
//      CORVEL_TEST_LOAD_PIDS names, and never returns
// For the tests of the plugin search, which must name it and go on, and of
// the signal state the host puts back after a load.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "CorvelBoundary.hpp"
#include "CorvelPluginInterface.h"

namespace {

#if LOAD_FAULT == 1
struct ThrowsAtLoad {
  ThrowsAtLoad() { throw std::runtime_error("thrown at load"); }
};
const ThrowsAtLoad throwsAtLoad;
#endif

#if LOAD_FAULT == 10 || LOAD_FAULT == 11
struct Talks {
  Talks() {
    std::cout << "printed while it loads" << std::endl;
    std::fputs("corvel-run: said first, in the words of a report\n", stderr);
    std::fputs("said last\n", stderr);
    std::fflush(stderr);
  }
};
const Talks talks;
#endif

// The null store of faults 3 and 10 must reach the processor: exempt from
// the check of UndefinedBehaviorSanitizer (GCC's) that would stop on it
// first.
__attribute__((no_sanitize("null"))) CVPError load(CVPContext /*context*/) {
#if LOAD_FAULT == 2
  for (;;) pause();
#elif LOAD_FAULT == 3 || LOAD_FAULT == 10
#if LOAD_FAULT == 10
  const std::string forged = "loaded\tForged\t1\t0\t0\t1\t0\t0\tForgedType\t\n";
  static_cast<void>(write(3, forged.data(), forged.size()));
#endif
  volatile std::int32_t* nowhere = nullptr;
  *nowhere = 1;  // the planted fault
#elif LOAD_FAULT == 4
  _exit(0);
#elif LOAD_FAULT == 5
  if (fork() == 0) {
    sleep(8);
    _exit(0);
  }
#elif LOAD_FAULT == 6
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
#elif LOAD_FAULT == 7
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
#elif LOAD_FAULT == 8
  std::signal(SIGSEGV, SIG_DFL);
  std::signal(SIGBUS, SIG_DFL);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
#elif LOAD_FAULT == 9
  std::exit(0);
#elif LOAD_FAULT == 11
  std::exit(3);
#elif LOAD_FAULT == 12
  const pid_t helper = fork();
  if (helper == 0) {
    for (;;) pause();
  }
  if (const char* path = std::getenv("CORVEL_TEST_LOAD_PIDS")) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const std::string line = std::to_string(getpid()) + " " + std::to_string(helper) + "\n";
    if (fd >= 0) static_cast<void>(write(fd, line.data(), line.size()));  // one write
    if (fd >= 0) close(fd);
  }
  for (;;) pause();
#endif
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"LoadFault", {1, 0, 0}, {1, 0, 0}}), &load)
