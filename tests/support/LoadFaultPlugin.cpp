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
// For the tests of the plugin search, which must name it and go on, and of
// the signal state the host puts back after a load.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "CorvelBoundary.hpp"
#include "CorvelPluginInterface.h"

namespace {

#if LOAD_FAULT == 1
struct ThrowsAtLoad {
  ThrowsAtLoad() { throw std::runtime_error("thrown at load"); }
};
const ThrowsAtLoad throwsAtLoad;
#endif

// The null store of fault 3 must reach the processor: exempt from the
// check of UndefinedBehaviorSanitizer (GCC's) that would stop on it first.
__attribute__((no_sanitize("null"))) CVPError load(CVPContext /*context*/) {
#if LOAD_FAULT == 2
  for (;;) pause();
#elif LOAD_FAULT == 3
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
#endif
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"LoadFault", {1, 0, 0}, {1, 0, 0}}), &load)
