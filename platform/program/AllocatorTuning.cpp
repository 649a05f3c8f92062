/*
 * Sets glibc's mmap threshold to 64 MiB and trim threshold to 128 MiB.
 */
#include "AllocatorTuning.hpp"

#include <malloc.h>

namespace Corvel::Host {

void tuneAllocatorForStreaming() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

}  // namespace Corvel::Host
