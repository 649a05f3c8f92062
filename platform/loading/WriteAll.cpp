/*
 * Loops over write() until the view is empty, dropping from its front what each call took.
 */
#include "WriteAll.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace Corvel::Host {

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno;
    // Without this, a write that takes nothing would be repeated forever.
    if (wrote == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

}  // namespace Corvel::Host
