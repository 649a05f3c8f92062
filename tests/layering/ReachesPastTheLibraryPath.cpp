// Must not build: a client of the interface library that reaches one of the
// library's own headers through the path to their folder, which its include
// path does contain; the header's guard stops it.
#include "internal/BlockStorage.hpp"

int reachesIt() {
  return static_cast<int>(Corvel::Host::KeptBuffers::kMaxKept);
}
