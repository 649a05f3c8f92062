// Corvel::addStreamNodeType: registers a node type whose nodes are stream
// nodes of type Node (a StreamNode over an algorithm), from a plugin's load
// callback. It registers, in the order the host asks (CorvelPluginInterface.h):
// the node type with the stream node callbacks (StreamNodeCallbacks.hpp),
// one input per input type of the algorithm, in order, and Node::kOutputCount
// outputs of the algorithm's output type, all walking the one cache. The
// node type's settings are the caller's to declare afterwards, through
// CVPgetSchema and Plugin::Schema.
#ifndef CORVEL_STREAM_NODE_TYPE_HPP
#define CORVEL_STREAM_NODE_TYPE_HPP

#include <cstddef>
#include <tuple>
#include <utility>

#include "CorvelBoundary.hpp"
#include "CorvelPluginInterface.h"
#include "StreamInput.hpp"
#include "StreamNode.hpp"
#include "StreamNodeCallbacks.hpp"

namespace Corvel {

namespace StreamNodeHandles {

template <class Inputs, std::size_t... I>
CVPError addInputs([[maybe_unused]] CVPNodeType type, std::index_sequence<I...> /*unused*/) {
  CVPError code = CVP_SUCCESS;
  static_cast<void>(((
                         code =
                             [&] {
                               CVPConsumer consumer = nullptr;  // not kept
                               return CVPaddConsumer(
                                   type, ValueTypeName<std::tuple_element_t<I, Inputs>>::value,
                                   &consumer);
                             }(),
                         code == CVP_SUCCESS) &&
                     ...));
  return code;
}

}  // namespace StreamNodeHandles

// Writes *nodeType only on success; the host's code of the first failing
// registration call otherwise.
template <class Node>
CVPError addStreamNodeType(CVPContext context, const char* name, CVPNodeType* nodeType) {
  using Boundary::callback;
  using Boundary::noAction;
  using Inputs = typename InputsOf<typename Node::AlgorithmType>::type;
  CVPNodeType type = nullptr;
  if (CVPError code = CVPaddNodeType(context, &type, name, callback<&streamNodeCreate<Node>>,
                                     callback<&streamNodeRun<Node>>, noAction, noAction,
                                     callback<&streamNodeDestroy<Node>>)) {
    return code;
  }
  if (CVPError code = StreamNodeHandles::addInputs<Inputs>(
          type, std::make_index_sequence<std::tuple_size_v<Inputs>>{})) {
    return code;
  }
  for (std::size_t output = 0; output < Node::kOutputCount; ++output) {
    CVPProducer producer = nullptr;  // not kept
    if (CVPError code = CVPaddProducer(
            type, &producer, ValueTypeName<typename Node::Output>::value,
            callback<&streamIteratorBegin<Node>>, callback<&streamIteratorIncrement<Node>>,
            callback<&streamIteratorDereference<Node>>, callback<&streamIteratorIsEnd<Node>>,
            callback<&streamIteratorEqual<Node>>, callback<&streamIteratorCopy<Node>>, noAction,
            callback<&streamIteratorDestroy<Node>>)) {
      return code;
    }
  }
  *nodeType = type;
  return CVP_SUCCESS;
}

}  // namespace Corvel

#endif  // CORVEL_STREAM_NODE_TYPE_HPP
