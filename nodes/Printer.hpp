// "Printer": a sink that writes each "CppString" value of its one input as
// one line on standard output.
#ifndef CORVEL_PRINTER_HPP
#define CORVEL_PRINTER_HPP

#include "CorvelPluginInterface.h"

namespace Corvel {

// Run callback. Per value: its characters exactly (zero bytes included), a
// newline, a flush. Returns 0 after the whole input, else the first failing
// host call's code at once (lines already written stay written). A value
// that cannot be written stops the run: std::system_error leaves with the
// reason the operating system gave, and no more input is read.
CVPError printerRun(CVPNode node, void** unused);

}  // namespace Corvel

#endif  // CORVEL_PRINTER_HPP
