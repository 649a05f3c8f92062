// Writing a whole buffer to a file descriptor, as the programs and their
// children do for files and pipes.
#ifndef CORVEL_WRITE_ALL_HPP
#define CORVEL_WRITE_ALL_HPP

#include <string_view>

namespace Corvel::Host {

// Writes every byte of `bytes` to `fd`, writing again after a short or an
// interrupted write. Returns 0, or the errno of the write that failed
// (ENOSPC for one that wrote nothing). Async-signal-safe, and safe in a
// forked child.
int writeAll(int fd, std::string_view bytes);

}  // namespace Corvel::Host

#endif  // CORVEL_WRITE_ALL_HPP
