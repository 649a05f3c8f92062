#include "Printer.hpp"

#include <iostream>
#include <string>

namespace Corvel {

CVPError printerRun(CVPNode node, void** /*unused*/) {
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &input)) return code;
  CVPFlag end = 0;
  if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
  while (end == 0) {
    const void* value = nullptr;
    if (CVPError code = CVPgetIteratorValue(input, &value)) return code;
    std::cout << *static_cast<const std::string*>(value) << std::endl;
    if (CVPError code = CVPadvanceIterator(input)) return code;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
  }
  return CVP_SUCCESS;
}

}  // namespace Corvel
