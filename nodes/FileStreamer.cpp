#include "FileStreamer.hpp"

#include <stdexcept>

namespace Corvel {

FileStreamer<std::tuple<>>::FileStreamer(Plugin::Settings& settings)
    : filename(settings.getString("filename")), blocksize(settings.getInt("blocksize")) {
  if (blocksize < 1) {
    throw std::invalid_argument(R"(setting "blocksize" = ")" + std::to_string(blocksize) +
                                R"(" is below the minimum 1)");
  }
}

FileStreamer<std::tuple<>>::~FileStreamer() = default;

void FileStreamer<std::tuple<>>::open() {
  stream.open(filename, std::ios_base::in | std::ios_base::binary);
}

}  // namespace Corvel
