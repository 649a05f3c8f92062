// A plugin that goes wrong while it loads, as LOAD_FAULT says:
//   1  a static constructor throws std::runtime_error("thrown at load")
//   2  its load callback never returns
//   3  its load callback writes through a null pointer
//   4  its load callback ends the process with status 0
//   5  its load callback starts a process that outlives the load by 8 s,
//      holding what it inherited, and succeeds: not a fault, though a
//      scanner that waits for its pipes to close would take it for a hang
// For the tests of the plugin search, which must name it and go on.
#include <unistd.h>

#include <cstdint>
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
#endif
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"LoadFault", {1, 0, 0}, {1, 0, 0}}), &load)
