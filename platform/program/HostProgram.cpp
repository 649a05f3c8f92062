/*
 * Holds the message output and option parsing that the command-line programs share. Messages go
 * through report(), which prefixes and cleans each line by itself, while bad option values are
 * thrown as UsageError for the caller to show.
 */
#include "HostProgram.hpp"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>

#include "Pipeline.hpp"
#include "Quote.hpp"

namespace Corvel::Host {

void report(std::string_view program, const std::string& text, const char* label) {
  std::size_t start = 0;
  // Runs at least once, so an empty text still prints one line; a text ending in a newline prints
  // an empty last line.
  do {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::cerr << program << ": " << label
              << printable(std::string_view(text).substr(start, end - start)) << "\n";
    start = end + 1;
  } while (start <= text.size());
}

void warn(std::string_view program, const std::string& text) {
  report(program, text, "warning: ");
}

LoadingProgram loadingProgram(std::string_view program) {
  // The lambda holds a view, so the characters of `program` must outlive the result.
  return {program, [program](const std::string& text) { warn(program, text); }};
}

std::string pluginOption(const char* path) {
  if (*path == '\0') throw UsageError("--plugin needs a path, and an empty one names no file");
  return path;
}

std::uint64_t parseSize(const char* option, std::string_view text) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  const std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
  std::optional<unsigned> shift;
  if (suffix.empty()) {
    shift = 0;
  } else if (suffix == "K" || suffix == "k") {
    shift = 10;
  } else if (suffix == "M" || suffix == "m") {
    shift = 20;
  } else if (suffix == "G" || suffix == "g") {
    shift = 30;
  }
  // Compares before shifting, so that no bits are lost: with G the largest number is 2^34 - 1. On
  // overflow from_chars leaves `number` at 0, which is why the zero test below skips that case.
  const bool tooLarge = error == std::errc::result_out_of_range ||
                        (error == std::errc() && shift && number > (~0ULL >> *shift));
  if (end == text.data() || !shift || (error != std::errc() && !tooLarge) ||
      (!tooLarge && number == 0)) {
    throw UsageError(std::string(option) +
                     " takes a size of at least 1 byte, such as 4096, 64K or 1M, not " +
                     quote(text));
  }
  if (tooLarge) {
    throw UsageError(std::string(option) + " " + quote(text) +
                     " is too large: the largest size is 18446744073709551615 bytes (16 EiB less "
                     "one byte)");
  }
  return number << *shift;
}

}  // namespace Corvel::Host
