/*
 * Walks the node's input from its first value to its end, writing and flushing a line per value,
 * and stops at the first host call or write that fails.
 */
#include "Printer.hpp"

#include <cerrno>
#include <iostream>
#include <string>
#include <system_error>

namespace Corvel {

CVPError printerRun(CVPNode node, void** /*unused*/) {
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &input)) return code;
  CVPFlag end = 0;
  if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
  while (end == 0) {
    const void* value = nullptr;
    if (CVPError code = CVPgetIteratorValue(input, &value)) return code;
    errno = 0;  // what the write sets, if it fails
    // std::endl flushes, so a failing write shows in the stream's state at the test below, before
    // another host call could change errno.
    std::cout << *static_cast<const std::string*>(value) << std::endl;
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
