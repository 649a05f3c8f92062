// ComplexTypeWrapper: a cache element that holds one host value and manages
// it only through the host's four functions for that type. The results of
// those functions are not examined; the cache never copies an element.
#ifndef CORVEL_COMPLEX_TYPE_WRAPPER_HPP
#define CORVEL_COMPLEX_TYPE_WRAPPER_HPP

#include "CorvelPluginInterface.h"

namespace Corvel {

template <class Struct, CVPError (*Construct)(Struct*), CVPError (*Copy)(const Struct*, Struct*),
          CVPError (*Move)(Struct*, Struct*), CVPError (*Destroy)(Struct*)>
class ComplexTypeWrapper {
 public:
  ComplexTypeWrapper() { Construct(&value_); }

  ComplexTypeWrapper(ComplexTypeWrapper&& other) {
    Construct(&value_);
    Move(&other.value_, &value_);
  }

  ComplexTypeWrapper& operator=(ComplexTypeWrapper&& other) {
    Move(&other.value_, &value_);
    return *this;
  }

  // Takes the host value out of `other` (a Struct, or a host class derived
  // from it such as Corvel::ByteBlock), which stays constructed and empty.
  ComplexTypeWrapper& operator=(Struct&& other) {
    Move(&other, &value_);
    return *this;
  }

  ComplexTypeWrapper(const ComplexTypeWrapper&) = delete;
  ComplexTypeWrapper& operator=(const ComplexTypeWrapper&) = delete;

  ~ComplexTypeWrapper() { Destroy(&value_); }

  Struct& get() { return value_; }
  const Struct& get() const { return value_; }

 private:
  Struct value_{};  // zeroed first, in case the host's construct fails
};

// The element type of a byte-block stream.
using ByteBlockElement = ComplexTypeWrapper<CVPByteBlock, &CVPconstructByteBlock, &CVPcopyByteBlock,
                                            &CVPmoveByteBlock, &CVPdestroyByteBlock>;

}  // namespace Corvel

#endif  // CORVEL_COMPLEX_TYPE_WRAPPER_HPP
