// joined: the one way the host's messages list things, each item's text
// after the separator that follows the one before.
#ifndef CORVEL_JOINED_HPP
#define CORVEL_JOINED_HPP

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

}  // namespace Corvel::Host

#endif  // CORVEL_JOINED_HPP
