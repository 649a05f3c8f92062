// What loading a plugin in the scanner's child showed, and its text form:
// the scanner's child hands it to the program in that form, and the plugin
// cache keeps it so.
//
// The text form is a sequence of fields, each ended by a tab; a field holds
// any bytes, with a backslash, a tab and a newline written as "\\", "\t"
// and "\n", so that a record never spans a line.
#ifndef CORVEL_SCAN_RECORD_HPP
#define CORVEL_SCAN_RECORD_HPP

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PluginLibrary.hpp"

namespace Corvel::Host {

struct ScanResult {
  enum class Outcome : std::uint8_t {
    Loaded,   // it loaded: `info` and `nodeTypes` say what it is
    Refused,  // the loader refused it (a missing export, a failed load callback): `failure`
    Failed,   // it crashed, aborted or threw while it loaded: `failure`
    Hung,     // it did not finish loading within `limit`: `failure`
  };
  Outcome outcome = Outcome::Failed;
  PluginInfo info;                     // Loaded
  std::vector<std::string> nodeTypes;  // Loaded: every node type it registered, in order
  // Refused: the loader's message, which names the plugin; Failed, Hung:
  // what happened, to follow the plugin's path.
  std::string failure;
  std::chrono::milliseconds limit{0};  // Hung: the time it was given, above zero
};

// Appends `result`'s fields to `text`.
void appendScanFields(std::string& text, const ScanResult& result);

// The result that `fields` (appendScanFields' fields, unescaped) describe;
// nothing for fields that describe none.
std::optional<ScanResult> parseScanFields(std::span<const std::string> fields);

// The line of a Failed result of `failure` (appendScanFields' fields, and
// a newline), into `line`, the failure cut short to fit; returns its size,
// 0 when `line` holds less than the record around the failure.
// Async-signal-safe: the scanner's child writes it from its crash handler.
std::size_t failedRecordLine(std::span<char> line, std::string_view failure) noexcept;

// Appends `field` to `text`, escaped, and its tab.
void appendField(std::string& text, std::string_view field);

// The escape that stands for `c` in a field (see above); empty when `c`
// stands for itself. Async-signal-safe, for a record written from a
// signal handler.
constexpr std::string_view fieldEscape(char c) noexcept {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    default:
      return {};
  }
}

// The fields of `line` (no newline in it), unescaped; nothing when one is
// not ended by a tab or holds a backslash that escapes nothing.
std::optional<std::vector<std::string>> splitFields(std::string_view line);

// `text` as a whole decimal number in [least, most]; nothing otherwise.
template <class Number>
std::optional<Number> parseNumber(std::string_view text, Number least, Number most) {
  Number number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number < least || number > most) {
    return std::nullopt;
  }
  return number;
}

}  // namespace Corvel::Host

#endif  // CORVEL_SCAN_RECORD_HPP
