// The plugin's one callback for every slot that needs no action: the second
// callback of CorvelLoadPlugin, Printer's create, two no-action slots and
// destroy, FileStreamer's two no-action node slots and one producer slot.
#ifndef CORVEL_CALLBACK_NO_OP_HPP
#define CORVEL_CALLBACK_NO_OP_HPP

#include "CorvelPluginInterface.h"

namespace Corvel {

// Reads none of its arguments and returns 0, whenever it is called.
CVPError callbackNoOp(void* arg0, void* arg1, void* arg2);

}  // namespace Corvel

#endif  // CORVEL_CALLBACK_NO_OP_HPP
