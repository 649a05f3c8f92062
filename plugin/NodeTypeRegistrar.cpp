#include "NodeTypeRegistrar.hpp"

#include "CorvelBoundary.hpp"
#include "CorvelPlugin.hpp"
#include "PluginEntry.hpp"
#include "PluginError.hpp"
#include "StreamNodeCallbacks.hpp"

namespace Corvel {
namespace {

// The name under which the host knows CVPByteBlock values.
const char* const kByteBlockValueType = CVP_BYTE_BLOCK_TYPE_NAME;

}  // namespace

void NodeTypeRegistrar::addStreamNodeType(const std::string& name) {
  using Boundary::callback;
  CVPNodeType nodeType = nullptr;
  throwOnError(CVPaddNodeType(context, &nodeType, name.c_str(), callback<&streamNodeCreate>,
                              callback<&streamNodeRun>, &callbackNoOp, &callbackNoOp,
                              callback<&streamNodeDestroy>));
  CVPSchema schemaHandle = nullptr;
  throwOnError(CVPgetSchema(nodeType, &schemaHandle));

  Plugin::Schema schema(schemaHandle);
  schema.addString("filename");
  schema.addInt("blocksize").setMinimum(1);
  CVPProducer producer = nullptr;  // not kept
  throwOnError(CVPaddProducer(nodeType, &producer, kByteBlockValueType,
                              callback<&streamIteratorBegin>, callback<&streamIteratorIncrement>,
                              callback<&streamIteratorDereference>, callback<&streamIteratorIsEnd>,
                              callback<&streamIteratorEqual>, callback<&streamIteratorCopy>,
                              &callbackNoOp, callback<&streamIteratorDestroy>));
}

}  // namespace Corvel
