// Must not build: a plugin source that includes the stand-in host's object
// model. The plugin's targets give it the host interface only.
#include "HostObjects.hpp"

int reachesIn() {
  return static_cast<int>(sizeof(CVPNode_));
}
