// The pieces the host's messages are made of, in one place: a list joined
// by a separator, a count with its noun, and an amount of bytes.
#ifndef CORVEL_MESSAGE_TEXT_HPP
#define CORVEL_MESSAGE_TEXT_HPP

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

namespace Corvel::Host {

// text(item) for every item of `items`, in order, with `separator` between
// two; empty for no items.
template <class Range, class Text = std::identity>
std::string joined(Range&& items, std::string_view separator, Text text = {}) {
  std::string result;
  bool first = true;
  for (const auto& item : items) {
    if (!first) result += separator;
    first = false;
    result += text(item);
  }
  return result;
}

// "1 element", "2 elements": `count` and `noun`, made plural with an "s"
// unless the count is 1.
inline std::string counted(std::uint64_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// "512 B", "1.5 KiB", "2.3 TiB": `bytes` in the largest binary unit, up
// to TiB, that leaves at least 1 of it, with one decimal beyond bytes. A
// rate is this and "/s".
inline std::string sizeText(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

}  // namespace Corvel::Host

#endif  // CORVEL_MESSAGE_TEXT_HPP
