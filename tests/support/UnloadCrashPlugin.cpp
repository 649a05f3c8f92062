// A plugin whose unload callback crashes: it registers nothing, and its
// second callback writes through a null pointer; with
// CORVEL_TEST_UNLOAD_HANGS set, it waits for ever instead. For
// corvel-check, whose report must survive it, and name it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "CorvelBoundary.hpp"
#include "CorvelPluginInterface.h"

namespace {

CVPError load(CVPContext /*context*/) {
  return CVP_SUCCESS;
}

CVPError unload(CVPContext /*context*/) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the run is on one thread
  if (std::getenv("CORVEL_TEST_UNLOAD_HANGS") != nullptr) {
    for (;;) pause();  // the planted fault
  }
  volatile std::int32_t* nowhere = nullptr;
  *nowhere = 1;  // the planted fault
  return CVP_SUCCESS;
}

}  // namespace

CVP_PLUGIN_ENTRY void _CorvelPluginInfo(const char** name, std::int32_t* major1,
                                        std::int32_t* minor1, std::int32_t* patch1,
                                        std::int32_t* major2, std::int32_t* minor2,
                                        std::int32_t* patch2) {
  Corvel::Boundary::writePluginInfo(
      Corvel::Boundary::PluginInfo{"UnloadCrash", {1, 0, 0}, {1, 0, 0}}, name, major1, minor1,
      patch1, major2, minor2, patch2);
}

CVP_PLUGIN_ENTRY CVPError CorvelLoadPlugin(void* /*host*/, CVPContext context) {
  return CVPcontextSetMethods(context, Corvel::Boundary::callback<&load>,
                              Corvel::Boundary::callback<&unload>);
}
