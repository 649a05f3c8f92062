// The pieces the host's messages are made of, in one place: a list joined
// by a separator, and a count with its noun.
#ifndef CORVEL_MESSAGE_TEXT_HPP
#define CORVEL_MESSAGE_TEXT_HPP

#include <cstdint>
#include <functional>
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

}  // namespace Corvel::Host

#endif  // CORVEL_MESSAGE_TEXT_HPP
