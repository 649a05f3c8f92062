#include "Printer.hpp"

#include <cerrno>
#include <ios>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <system_error>

namespace Corvel {
namespace {

// Writes `text`, a newline and a flush to std::cout, as `std::cout << text
// << std::endl` does. While the stream is in its plain state (good, no
// width, no unitbuf, nothing tied, no exceptions asked for) it goes
// straight to the stream's buffer, with the same effect on it and on the
// stream's state: the stream's checks around each of those three calls
// were most of a line's cost when standard output is collected
// (--output-buffer). In any other state the stream itself writes.
void writeLine(const std::string& text) {
  std::ostream& out = std::cout;
  std::streambuf* buffer = out.rdbuf();
  if (buffer == nullptr || out.rdstate() != std::ios_base::goodbit || out.width() != 0 ||
      out.tie() != nullptr || (out.flags() & std::ios_base::unitbuf) != 0 ||
      out.exceptions() != std::ios_base::goodbit) [[unlikely]] {
    out << text << std::endl;
    return;
  }
  using Traits = std::ostream::traits_type;
  const auto size = static_cast<std::streamsize>(text.size());
  try {
    // As the stream does: each step only after the one before succeeded.
    if (buffer->sputn(text.data(), size) != size ||
        Traits::eq_int_type(buffer->sputc('\n'), Traits::eof()) || buffer->pubsync() == -1) {
      out.setstate(std::ios_base::badbit);
    }
  } catch (...) {  // as the stream takes a throwing buffer: failed, not thrown
    out.setstate(std::ios_base::badbit);
  }
}

}  // namespace

CVPError printerRun(CVPNode node, void** /*unused*/) {
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &input)) return code;
  CVPFlag end = 0;
  if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
  while (end == 0) {
    const void* value = nullptr;
    if (CVPError code = CVPgetIteratorValue(input, &value)) return code;
    errno = 0;  // what the write sets, if it fails
    writeLine(*static_cast<const std::string*>(value));
    if (!std::cout) [[unlikely]] {
      const int reason = errno != 0 ? errno : EIO;
      throw std::system_error(reason, std::generic_category(), "cannot write to standard output");
    }
    if (CVPError code = CVPadvanceIterator(input)) return code;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
  }
  return CVP_SUCCESS;
}

}  // namespace Corvel
