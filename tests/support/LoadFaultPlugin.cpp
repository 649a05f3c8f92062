// A plugin that goes wrong while it loads, as LOAD_FAULT says:
//   1  a static constructor throws std::runtime_error("thrown at load")
//   2  its load callback never returns
//   3  its load callback writes through a null pointer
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

CVPError load(CVPContext /*context*/) {
#if LOAD_FAULT == 2
  for (;;) pause();
#elif LOAD_FAULT == 3
  volatile std::int32_t* nowhere = nullptr;
  *nowhere = 1;  // the planted fault
#endif
  return CVP_SUCCESS;
}

}  // namespace

CVP_PLUGIN_ENTRY void _CorvelPluginInfo(const char** name, std::int32_t* major1,
                                        std::int32_t* minor1, std::int32_t* patch1,
                                        std::int32_t* major2, std::int32_t* minor2,
                                        std::int32_t* patch2) {
  Corvel::Boundary::writePluginInfo(Corvel::Boundary::PluginInfo{"LoadFault", {1, 0, 0}, {1, 0, 0}},
                                    name, major1, minor1, patch1, major2, minor2, patch2);
}

CVP_PLUGIN_ENTRY CVPError CorvelLoadPlugin(void* /*host*/, CVPContext context) {
  return CVPcontextSetMethods(context, Corvel::Boundary::callback<&load>,
                              Corvel::Boundary::noAction);
}
