// Registers stream node types with the host: the five node callbacks, the
// settings "filename" (string) and "blocksize" (int, minimum 1), and one
// "ByteBlock" producer with its eight iterator callbacks.
#ifndef CORVEL_NODE_TYPE_REGISTRAR_HPP
#define CORVEL_NODE_TYPE_REGISTRAR_HPP

#include <string>

#include "CorvelPluginInterface.h"

namespace Corvel {

class NodeTypeRegistrar {
 public:
  explicit NodeTypeRegistrar(CVPContext hostContext) : context(hostContext) {}

  // Registers the file-streaming node type (FileStreamerNode, its callbacks
  // and its settings) under `name`; Primekit registers it once, as
  // "FileStreamer".
  // Throws Corvel::PluginError with the code of a failing CVPaddNodeType,
  // CVPgetSchema or CVPaddProducer (built while the schema still exists), or
  // whatever a schema method throws. Undoes no registration: what was added
  // before the failure stays registered.
  void addStreamNodeType(const std::string& name);

 private:
  CVPContext context;
};

}  // namespace Corvel

#endif  // CORVEL_NODE_TYPE_REGISTRAR_HPP
