// Must not build: a client of the interface library, as the runner is, that
// includes one of the library's own headers by its name. Only the library
// has their folder on its include path.
#include "HostCalls.hpp"

int includesIt() {
  return static_cast<int>(Corvel::Host::kHostFunctionCount);
}
