// Corvel::Input: one input of a transform's algorithm, read through the
// host's iterator of that input; Corvel::InputFailure: a failed host call on
// it, carrying the host's code out of the algorithm's produce step to the
// stream node's callback, which returns it unchanged.
//
// Value types. An input of T reads values of the host's value type named by
// ValueTypeName<T>: CVPByteBlock is "ByteBlock", std::string is "CppString".
//
// Addresses. The reference value() returns is the host's, valid until the
// next call on this input (atEnd, value or advance): copy what must outlive
// it.
//
// Threads: none of its own; it is called on the turn of the consumer whose
// read led to the produce step (see "Threads" in CorvelPluginInterface.h).
#ifndef CORVEL_STREAM_INPUT_HPP
#define CORVEL_STREAM_INPUT_HPP

#include <cstdint>
#include <exception>
#include <string>

#include "CorvelPluginInterface.h"

namespace Corvel {

// The host's name of the value type of T.
template <class T>
struct ValueTypeName;
template <>
struct ValueTypeName<CVPByteBlock> {
  static constexpr const char* value = CVP_BYTE_BLOCK_TYPE_NAME;
};
template <>
struct ValueTypeName<std::string> {
  static constexpr const char* value = CVP_CPP_STRING_TYPE_NAME;
};

// A host call on an input failed with `code()` (never CVP_SUCCESS). The
// stream node's producer callbacks catch it and return the code unchanged;
// the host's pending message, if any, is left as the host set it.
class InputFailure : public std::exception {
 public:
  InputFailure(CVPError code, std::uint32_t input) : code_(code), input_(input) {}
  CVPError code() const { return code_; }
  std::uint32_t input() const { return input_; }
  const char* what() const noexcept override { return "a host call on a transform's input failed"; }

 private:
  CVPError code_;
  std::uint32_t input_;
};

template <class T>
class Input {
 public:
  Input() = default;

  // Takes the node's iterator of input `index`, from the node's run. The
  // host's code on failure (the input is left unconnected).
  CVPError connect(CVPNode node, std::uint32_t index) {
    CVPIterator handle = nullptr;
    if (CVPError code = CVPgetConsumerIterator(node, index, &handle)) return code;
    iterator_ = handle;
    index_ = index;
    return CVP_SUCCESS;
  }

  // Whether the input has no more values. Throws InputFailure.
  bool atEnd() const {
    CVPFlag flag = 0;
    check(CVPisIteratorEnd(iterator_, &flag));
    return flag != 0;
  }

  // The current value. Requires: not atEnd(). Throws InputFailure.
  const T& value() const {
    const void* address = nullptr;
    check(CVPgetIteratorValue(iterator_, &address));
    return *static_cast<const T*>(address);
  }

  // Moves on to the next value. Requires: not atEnd(). Throws InputFailure.
  void advance() const { check(CVPadvanceIterator(iterator_)); }

  CVPIterator handle() const { return iterator_; }

 private:
  void check(CVPError code) const {
    if (code != CVP_SUCCESS) [[unlikely]] {
      throw InputFailure(code, index_);
    }
  }

  CVPIterator iterator_ = nullptr;  // the host's; null until connected
  std::uint32_t index_ = 0;
};

}  // namespace Corvel

#endif  // CORVEL_STREAM_INPUT_HPP
