// Names close to one a user typed, for the messages about unknown node types
// and settings: those within an edit distance of 2, ignoring case.
#ifndef CORVEL_SUGGESTIONS_HPP
#define CORVEL_SUGGESTIONS_HPP

#include <string>
#include <string_view>
#include <vector>

namespace Corvel::Host {

// The candidates close to `name`, each quoted, joined by ", "; empty when
// none is.
std::string closeTo(std::string_view name, const std::vector<std::string_view>& candidates);

// Every name quoted, joined by ", ".
std::string quotedList(const std::vector<std::string_view>& names);

}  // namespace Corvel::Host

#endif  // CORVEL_SUGGESTIONS_HPP
