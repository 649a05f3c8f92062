// How every host message shows text that came from outside (settings,
// paths, names, option values, plugins' texts): in double quotes, with `"` and `\` escaped,
// control characters (C0, DEL, C1 and the bidirectional controls, which
// would reorder the rest of a line) and bytes that are not UTF-8 written
// as escapes, so that no input can reach a terminal raw. Valid UTF-8 text,
// spaces included, stays as it is.
#ifndef CORVEL_QUOTE_HPP
#define CORVEL_QUOTE_HPP

#include <string>
#include <string_view>

namespace Corvel::Host {

// `text` in double quotes: \" \\ \t \n \r, and \xNN for every other byte of
// a control character or of a sequence that is not UTF-8.
std::string quote(std::string_view text);

// `text` with control characters and bytes that are not UTF-8 escaped as
// quote() escapes them, `"` and `\` left as they are: for a text that came
// from outside whole (a plugin's exception, a message of the dynamic loader,
// a name in a listing) and is shown without quotes.
std::string printable(std::string_view text);

}  // namespace Corvel::Host

#endif  // CORVEL_QUOTE_HPP
