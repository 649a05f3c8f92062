/*
 * Pins down the escaping that quote() and printable() share, by comparing whole output strings
 * byte for byte. One parameterised test runs quote() over a table of inputs that sit on both sides
 * of each range limit, so a bound moved by one in the UTF-8, C1 or bidirectional checks fails a
 * named case. A separate test covers printable(), which differs only in leaving quotes and
 * backslashes alone.
 */
#include "Quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace Corvel::Host {
namespace {

struct QuoteCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // A std::string because a literal alone would end at its first zero byte; such a case passes its
  // length, as in 4 for a, NUL, b, DEL.
  std::string text;
  // The full result, enclosing quotes included.
  std::string shown;
};

class Quoting : public ::testing::TestWithParam<QuoteCase> {};

// A rejected sequence is escaped one byte at a time: for E6 97 the lead byte asks for three bytes,
// so E6 is escaped alone, then 97 is tried as a lead byte and escaped too.
TEST_P(Quoting, LetsNoInputReachATerminalRaw) {
  EXPECT_EQ(quote(GetParam().text), GetParam().shown);
}

// NOLINTBEGIN(misc-misleading-bidirectional): the controls are what is tested
INSTANTIATE_TEST_SUITE_P(
    Texts, Quoting,
    ::testing::Values(
        QuoteCase{"Plain", "my file.txt", "\"my file.txt\""}, QuoteCase{"Empty", "", "\"\""},
        QuoteCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        QuoteCase{"NamedControls", "\t\n\r", "\"\\t\\n\\r\""},
        QuoteCase{"TerminalTitleEscape", "x\x1b]0;T\a", "\"x\\x1b]0;T\\x07\""},
        QuoteCase{"ZeroByteAndDelete", std::string("a\0b\x7f", 4), "\"a\\x00b\\x7f\""},
        QuoteCase{"Utf8StaysAsItIs", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82",
                  "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82\""},
        QuoteCase{"C1Control",
                  "\xc2\x9b"
                  "31m",
                  "\"\\xc2\\x9b"
                  "31m\""},
        // The C1 range is U+0080..U+009F; U+00A0 is printable.
        QuoteCase{"FirstC1Control", "\xc2\x80", "\"\\xc2\\x80\""},
        QuoteCase{"LastC1Control", "\xc2\x9f", "\"\\xc2\\x9f\""},
        QuoteCase{"NoBreakSpace", "\xc2\xa0", "\"\xc2\xa0\""},
        QuoteCase{"StrayBytes", "\xff\x80", "\"\\xff\\x80\""},
        QuoteCase{"Overlong", "\xc0\xaf", "\"\\xc0\\xaf\""},
        QuoteCase{"Surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        QuoteCase{"BeyondUnicode", "\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
        QuoteCase{"CutShort", "\xe6\x97", "\"\\xe6\\x97\""},
        // Lead bytes F5 to F7 would start a code point beyond U+10FFFF.
        QuoteCase{"LeadByteF5", "\xf5\x80\x80\x80", "\"\\xf5\\x80\\x80\\x80\""},
        QuoteCase{"LeadByteF7", "\xf7\xbf\xbf\xbf", "\"\\xf7\\xbf\\xbf\\xbf\""},
        // Bidirectional controls reorder what follows them.
        QuoteCase{"RightToLeftOverride",
                  "a\xe2\x80\xae"
                  "b",
                  "\"a\\xe2\\x80\\xaeb\""},
        QuoteCase{"FirstEmbedding", "\xe2\x80\xaa", "\"\\xe2\\x80\\xaa\""},
        QuoteCase{"LeftToRightMark", "\xe2\x80\x8e", "\"\\xe2\\x80\\x8e\""},
        QuoteCase{"RightToLeftMark", "\xe2\x80\x8f", "\"\\xe2\\x80\\x8f\""},
        QuoteCase{"FirstIsolate", "\xe2\x81\xa6", "\"\\xe2\\x81\\xa6\""},
        QuoteCase{"PopDirectionalIsolate", "\xe2\x81\xa9", "\"\\xe2\\x81\\xa9\""},
        QuoteCase{"ArabicLetterMark", "\xd8\x9c", "\"\\xd8\\x9c\""},
        // Their neighbours are printable.
        QuoteCase{"BesideTheEmbeddings", "\xe2\x80\xa9\xe2\x80\xaf",
                  "\"\xe2\x80\xa9\xe2\x80\xaf\""},
        QuoteCase{"BesideTheIsolates", "\xe2\x81\xa5\xe2\x81\xaa", "\"\xe2\x81\xa5\xe2\x81\xaa\""}),
    [](const auto& test) { return test.param.name; });
// NOLINTEND(misc-misleading-bidirectional)

// Without the quotes, a text shows `"` and `\` as they are, and escapes the
// rest as quote() does.
TEST(Printable, EscapesWhatATerminalWouldActOn) {
  EXPECT_EQ(printable(R"(cannot open "a\b")"), R"(cannot open "a\b")");
  // C2 9B is well-formed UTF-8 but a C1 control, so both its bytes are escaped, while [31m is
  // plain ASCII and stays.
  EXPECT_EQ(printable("red \x1b[31m\xc2\x9b\xff\n"), "red \\x1b[31m\\xc2\\x9b\\xff\\n");
}

}  // namespace
}  // namespace Corvel::Host
