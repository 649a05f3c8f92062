// A plugin that goes wrong while it loads, as LOAD_FAULT says:
//   1  a static constructor throws std::runtime_error("thrown at load")
//   2  its load callback never returns
//   3  its load callback writes through a null pointer
//   4  its load callback ends the process with status 0
//   5  its load callback starts a process that outlives the load by 8 s,
//      holding what it inherited, and succeeds: not a fault, though a
//      scanner that waits for its pipes to close would take it for a hang
//   6  a static constructor prints a line on standard output and two on
//      standard error, the first in the words of the program's own report
//      ("corvel-run: ..."); then its load callback writes a record of a
//      load that succeeded to descriptor 3, where the scanner's child keeps
//      its records, and writes through a null pointer
//   7  the same static constructor, then its load callback ends the
//      process with status 3
//   8  its load callback starts a process that waits for ever, appends
//      "PID HELPER-PID\n" (its own, the helper's) to the file that
//      CORVEL_TEST_LOAD_PIDS names, and never returns
// For the tests of the plugin search, which must name it and go on.
#include <fcntl.h>
#include <unistd.h>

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

#if LOAD_FAULT == 6 || LOAD_FAULT == 7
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

CVPError load(CVPContext /*context*/) {
#if LOAD_FAULT == 2
  for (;;) pause();
#elif LOAD_FAULT == 3 || LOAD_FAULT == 6
#if LOAD_FAULT == 6
  const std::string forged = "loaded\tForged\t1\t0\t0\t1\t0\t0\tForgedType\t\n";
  static_cast<void>(write(3, forged.data(), forged.size()));
#endif
  volatile std::int32_t* nowhere = nullptr;
  *nowhere = 1;  // the planted fault
#elif LOAD_FAULT == 4
  _exit(0);
#elif LOAD_FAULT == 7
  _exit(3);
#elif LOAD_FAULT == 8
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
#elif LOAD_FAULT == 5
  if (fork() == 0) {
    sleep(8);
    _exit(0);
  }
#endif
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"LoadFault", {1, 0, 0}, {1, 0, 0}}), &load)
