/*
 * Picks the candidates that lie near a mistyped name and formats them for a message; closeTo
 * filters by distance(), keeps the candidates' order and leaves the formatting to quotedList.
 */
#include "Suggestions.hpp"

#include <algorithm>
#include <cstddef>

#include "MessageText.hpp"
#include "Quote.hpp"

namespace Corvel::Host {
namespace {

// Edit distance of two names, ignoring case.
std::size_t distance(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // One row is enough: `diagonal` keeps the entry of the previous row that the last step
    // overwrote.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string closeTo(std::string_view name, const std::vector<std::string_view>& candidates) {
  std::vector<std::string_view> close;
  for (const std::string_view candidate : candidates) {
    // Two swapped letters cost 2, so "Pritner" still finds "Printer"; any two names of at most two
    // letters are close as well.
    if (distance(candidate, name) <= 2) close.push_back(candidate);
  }
  return quotedList(close);
}

std::string quotedList(const std::vector<std::string_view>& names) {
  return joined(names, ", ", [](std::string_view name) { return quote(name); });
}

}  // namespace Corvel::Host
