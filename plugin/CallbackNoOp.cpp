#include "CallbackNoOp.hpp"

namespace Corvel {

CVPError callbackNoOp(void* /*arg0*/, void* /*arg1*/, void* /*arg2*/) {
  return CVP_SUCCESS;
}

}  // namespace Corvel
