/*
 * Holds the parts of the file reader that do not depend on the cache type: the constructor takes
 * and checks the settings, open() opens the stream, and the remaining methods build the errors
 * that the header's templates throw. An error number of 0 is reported as EIO, so a system_error
 * from here carries a real reason.
 */
#include "FileStreamer.hpp"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace Corvel {

FileStreamer<std::tuple<>>::FileStreamer(Plugin::Settings& settings)
    : filename(settings.getString("filename")), blocksize(settings.getInt("blocksize")) {
  // The header casts blocksize to an unsigned size for the block and to a stream size for the
  // read, so zero and negative values have to stop here.
  if (blocksize < 1) {
    throw std::invalid_argument(R"(setting "blocksize" = ")" + std::to_string(blocksize) +
                                R"(" is below the minimum 1)");
  }
}

FileStreamer<std::tuple<>>::~FileStreamer() = default;

void FileStreamer<std::tuple<>>::open() {
  // Cleared first, so that a number left by an earlier call is not reported as the reason for this
  // failure.
  errno = 0;
  stream.open(filename, std::ios_base::in | std::ios_base::binary);
  if (!stream.is_open())
    throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(),
                            "cannot open \"" + filename + "\"");
}

void FileStreamer<std::tuple<>>::readFailed(int error) const {
  throw std::system_error(error != 0 ? error : EIO, std::generic_category(),
                          "cannot read \"" + filename + "\"");
}

void FileStreamer<std::tuple<>>::pendingStuck() const {
  throw std::runtime_error("the last block read from \"" + filename +
                           "\" could not be moved out of its keeping; it stays kept");
}

void FileStreamer<std::tuple<>>::allocationFailed() const {
  char size[32];
  const auto bytes = static_cast<double>(blocksize);
  // The largest unit that fits is used, to three significant digits: 1536 gives "1.5 KiB", 1000
  // gives "1000 bytes".
  if (bytes >= double(1 << 30)) {
    std::snprintf(size, sizeof size, "%.3g GiB", bytes / double(1 << 30));
  } else if (bytes >= double(1 << 20)) {
    std::snprintf(size, sizeof size, "%.3g MiB", bytes / double(1 << 20));
  } else if (bytes >= 1024) {
    std::snprintf(size, sizeof size, "%.3g KiB", bytes / 1024);
  } else {
    std::snprintf(size, sizeof size, "%lld bytes", static_cast<long long>(blocksize));
  }
  throw std::runtime_error(R"(setting "blocksize" = ")" + std::to_string(blocksize) +
                           "\": cannot allocate a block of " + size + " (out of memory)");
}

}  // namespace Corvel
