#include "Quote.hpp"

#include <cstddef>
#include <cstdint>

namespace Corvel::Host {
namespace {

// The length of the well-formed UTF-8 sequence of two or more bytes at the
// start of `text` (no overlong form, surrogate or code point above
// U+10FFFF), or 0 when there is none.
std::size_t sequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint8_t low = 0x80;  // the range of the second byte
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// Whether the well-formed sequence at the start of `text` is a
// bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), which would reorder what a terminal shows after it.
bool isBidiControl(std::string_view text, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  if (length == 2) return byte(0) == 0xd8 && byte(1) == 0x9c;
  if (length != 3 || byte(0) != 0xe2) return false;
  if (byte(1) == 0x80)
    return byte(2) == 0x8e || byte(2) == 0x8f || (byte(2) >= 0xaa && byte(2) <= 0xae);
  return byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9;
}

void appendEscaped(std::string& out, std::uint8_t byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

// Appends `text` to `out` with control characters and bytes that are not
// UTF-8 escaped, and `"` and `\` too if `quotes`.
void appendEscapedText(std::string& out, std::string_view text, bool quotes) {
  // The printable ASCII before the first byte to look at closer, at once:
  // most names are nothing else.
  std::size_t plain = 0;
  for (; plain < text.size(); ++plain) {
    const auto byte = static_cast<std::uint8_t>(text[plain]);
    if (byte < 0x20 || byte >= 0x7f || (quotes && (byte == '"' || byte == '\\'))) break;
  }
  out.append(text.substr(0, plain));
  for (std::size_t i = plain; i < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      if (quotes && (byte == '"' || byte == '\\')) out += '\\';
      out += static_cast<char>(byte);
      ++i;
    } else if (byte == '\t' || byte == '\n' || byte == '\r') {
      out += byte == '\t' ? "\\t" : byte == '\n' ? "\\n" : "\\r";
      ++i;
    } else if (const std::size_t length = byte >= 0x80 ? sequenceLength(text.substr(i)) : 0;
               length != 0 && !(byte == 0xc2 && static_cast<std::uint8_t>(text[i + 1]) < 0xa0) &&
               !isBidiControl(text.substr(i), length)) {
      out.append(text.substr(i, length));  // printable UTF-8; C1 controls are C2 80..9F
      i += length;
    } else {
      appendEscaped(out, byte);
      ++i;
    }
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  appendEscapedText(out, text, true);
  out += '"';
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedText(out, text, false);
  return out;
}

}  // namespace Corvel::Host
