/*
 * Builds one stream node type on the host in a fixed order: the type, its two settings, then its
 * producer. The node handle filled by the first call is what the schema lookup and the producer
 * call work on. A failing host call leaves through throwOnError, so the later steps do not run.
 */
#include "NodeTypeRegistrar.hpp"

#include "CallbackNoOp.hpp"
#include "CorvelBoundary.hpp"
#include "CorvelHostClasses.hpp"
#include "FileStreamerNode.hpp"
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
  // Only the name varies: the callbacks are bound to FileStreamerNode whatever it is, so two names
  // give two types that behave alike.
  throwOnError(CVPaddNodeType(context, &nodeType, name.c_str(),
                              callback<&streamNodeCreate<FileStreamerNode>>,
                              callback<&streamNodeRun<FileStreamerNode>>, &callbackNoOp,
                              &callbackNoOp, callback<&streamNodeDestroy<FileStreamerNode>>));
  CVPSchema schemaHandle = nullptr;
  throwOnError(CVPgetSchema(nodeType, &schemaHandle));

  Plugin::Schema schema(schemaHandle);
  schema.addString("filename");
  schema.addInt("blocksize").setMinimum(1);
  CVPProducer producer = nullptr;  // not kept
  // Comes last, so a failure here leaves a type with both settings but no producer.
  throwOnError(CVPaddProducer(nodeType, &producer, kByteBlockValueType,
                              callback<&streamIteratorBegin<FileStreamerNode>>,
                              callback<&streamIteratorIncrement<FileStreamerNode>>,
                              callback<&streamIteratorDereference<FileStreamerNode>>,
                              callback<&streamIteratorIsEnd<FileStreamerNode>>,
                              callback<&streamIteratorEqual<FileStreamerNode>>,
                              callback<&streamIteratorCopy<FileStreamerNode>>, &callbackNoOp,
                              callback<&streamIteratorDestroy<FileStreamerNode>>));
}

}  // namespace Corvel
