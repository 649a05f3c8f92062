// The callbacks through which the host drives the nodes of a stream node
// type and the iterators of their output, for any StreamNode type `Node`
// (plugin/ instantiates them for "FileStreamer"). Each turns the host's handles into
// the library's objects, calls one operation and returns a CVPError: 0, or
// the unchanged code of the first failing host function. Exceptions pass
// through to the host. Out-parameters are written only on success.
//
// States: a node's StreamNodeState is made by streamNodeCreate and freed by
// streamNodeDestroy; an iterator's heap RefCountedIterator is made by
// streamIteratorBegin (or streamIteratorCopy into an iterator without one)
// and freed by streamIteratorDestroy. A state the host refuses to store is
// freed at once. The host destroys a node's iterators before the node.
//
// Misuse: a callback given a node or iterator whose state was never set (or
// whose node was never built), or asked to dereference an iterator at the
// end, returns CVP_ERROR_INVALID_STATE and touches nothing. The destroy
// callbacks, and streamIteratorCopy for its destination, accept a missing
// state instead: there is nothing to free, or a state is made.
//
// Transforms (a Node with inputs): the run connects the algorithm's inputs
// before it sets up the outputs; isEnd, dereference, increment and equal may
// run the algorithm's produce step, which reads the inputs, and return the
// code of a failed host call on an input unchanged (InputFailure). A source
// node's callbacks are the same code as before transforms existed.
//
// Value addresses from streamIteratorDereference, and which calls may
// overlap, follow the host's rule: "Addresses handed out" and "Threads" in
// CorvelPluginInterface.h.
#ifndef CORVEL_STREAM_NODE_CALLBACKS_HPP
#define CORVEL_STREAM_NODE_CALLBACKS_HPP

#include <cstdint>
#include <memory>
#include <utility>

#include "ComplexTypeWrapper.hpp"
#include "CorvelHostClasses.hpp"
#include "CorvelPluginInterface.h"
#include "HolderList.hpp"
#include "StreamInput.hpp"
#include "StreamNode.hpp"

namespace Corvel {

// What the host stores for each node of a stream node type.
template <class Node>
struct StreamNodeState {
  std::unique_ptr<Node> node;  // null until the node is built
};

namespace StreamNodeHandles {

// The one place where host handles become library objects.
template <class Node>
CVPError nodeOf(CVPNode handle, StreamNodeState<Node>*& state) {
  void* stored = nullptr;
  if (CVPError code = CVPgetNodeState(handle, &stored)) return code;
  state = static_cast<StreamNodeState<Node>*>(stored);
  return CVP_SUCCESS;
}

template <class Node>
CVPError builtNodeOf(CVPNode handle, Node*& node) {
  StreamNodeState<Node>* state = nullptr;
  if (CVPError code = nodeOf(handle, state)) return code;
  if (state == nullptr || state->node == nullptr) return CVP_ERROR_INVALID_STATE;
  node = state->node.get();
  return CVP_SUCCESS;
}

template <class Iterator>
CVPError iteratorOf(CVPIterator handle, Iterator*& iterator) {
  void* stored = nullptr;
  if (CVPError code = CVPgetIteratorState(handle, &stored)) return code;
  iterator = static_cast<Iterator*>(stored);
  return CVP_SUCCESS;
}

template <class Iterator>
CVPError setIteratorOf(CVPIterator handle, Iterator*& iterator) {
  if (CVPError code = iteratorOf(handle, iterator)) return code;
  return iterator != nullptr ? CVP_SUCCESS : CVP_ERROR_INVALID_STATE;
}

// Hands `iterator` to the host as `handle`'s state; frees it if refused.
template <class Iterator>
CVPError adopt(CVPIterator handle, std::unique_ptr<Iterator> iterator) {
  const CVPError code = CVPsetIteratorState(handle, iterator.get());
  if (code == CVP_SUCCESS) static_cast<void>(iterator.release());  // the host holds it now
  return code;
}

// Runs `step`, a transform's producer callback body, which may read the
// node's inputs: a failed host call on one becomes that call's code.
template <class Step>
CVPError readingInputs(Step step) {
  try {
    return step();
  } catch (const InputFailure& failure) {
    return failure.code();
  }
}

}  // namespace StreamNodeHandles

// Node type slots 1, 2 and 5.
template <class Node>
CVPError streamNodeCreate(void* /*unused*/, CVPSettings settings, CVPNode node) {
  auto state = std::make_unique<StreamNodeState<Node>>();
  if (CVPError code = CVPsetNodeState(node, state.get())) return code;
  StreamNodeState<Node>& kept = *state.release();
  Plugin::Settings nodeSettings(settings);
  Node local(nodeSettings);
  kept.node = std::make_unique<Node>(std::move(local));
  return CVP_SUCCESS;
}

template <class Node>
CVPError streamNodeRun(CVPNode node, void** outputs) {
  Node* streamNode = nullptr;
  if (CVPError code = StreamNodeHandles::builtNodeOf(node, streamNode)) return code;
  if constexpr (Node::kInputCount > 0) {
    if (CVPError code = streamNode->connectInputs(node)) return code;
  }
  HolderList held;
  streamNode->initialize(held);
  for (std::uint32_t output = 0; output < Node::kOutputCount; ++output) {
    if (CVPError code = CVPgetNodeBegin(node, output, &outputs[output])) return code;
  }
  return CVP_SUCCESS;
}

template <class Node>
CVPError streamNodeDestroy(CVPNode node) {
  StreamNodeState<Node>* state = nullptr;
  if (CVPError code = StreamNodeHandles::nodeOf(node, state)) return code;
  delete state;
  return CVP_SUCCESS;
}

// Producer slots 1 to 6 and 8.
template <class Node>
CVPError streamIteratorBegin(CVPNode node, void* /*unused*/, CVPIterator iterator) {
  Node* streamNode = nullptr;
  if (CVPError code = StreamNodeHandles::builtNodeOf(node, streamNode)) return code;
  return StreamNodeHandles::adopt(iterator,
                                  std::make_unique<typename Node::Iterator>(streamNode->begin()));
}

template <class Node>
CVPError streamIteratorIncrement(CVPIterator iterator) {
  typename Node::Iterator* state = nullptr;
  if (CVPError code = StreamNodeHandles::setIteratorOf(iterator, state)) return code;
  if constexpr (Node::kInputCount > 0) {
    return StreamNodeHandles::readingInputs([&] {
      state->increment();
      return CVP_SUCCESS;
    });
  } else {
    state->increment();
    return CVP_SUCCESS;
  }
}

template <class Node>
CVPError streamIteratorDereference(CVPIterator iterator, const void** value) {
  typename Node::Iterator* state = nullptr;
  if (CVPError code = StreamNodeHandles::setIteratorOf(iterator, state)) return code;
  if constexpr (Node::kInputCount > 0) {
    return StreamNodeHandles::readingInputs([&] {
      const auto* element = state->dereference();
      if (element == nullptr) return CVP_ERROR_INVALID_STATE;
      *value = valueAddress(*element);
      return CVP_SUCCESS;
    });
  } else {
    const auto* element = state->dereference();
    if (element == nullptr) return CVP_ERROR_INVALID_STATE;
    *value = valueAddress(*element);
    return CVP_SUCCESS;
  }
}

template <class Node>
CVPError streamIteratorIsEnd(CVPIterator iterator, CVPFlag* isEnd) {
  typename Node::Iterator* state = nullptr;
  if (CVPError code = StreamNodeHandles::setIteratorOf(iterator, state)) return code;
  CVPNode node = nullptr;
  if (CVPError code = CVPgetIteratorNode(iterator, &node)) return code;
  Node* streamNode = nullptr;
  if (CVPError code = StreamNodeHandles::builtNodeOf(node, streamNode)) return code;
  const typename Node::Iterator end = streamNode->end();
  if constexpr (Node::kInputCount > 0) {
    return StreamNodeHandles::readingInputs([&] {
      *isEnd = state->equals(end) ? 1 : 0;
      return CVP_SUCCESS;
    });
  } else {
    *isEnd = state->equals(end) ? 1 : 0;
    return CVP_SUCCESS;
  }
}

template <class Node>
CVPError streamIteratorEqual(CVPIterator iterator, CVPIterator other, CVPFlag* isEqual) {
  typename Node::Iterator* first = nullptr;
  typename Node::Iterator* second = nullptr;
  if (CVPError code = StreamNodeHandles::setIteratorOf(iterator, first)) return code;
  if (CVPError code = StreamNodeHandles::setIteratorOf(other, second)) return code;
  if constexpr (Node::kInputCount > 0) {
    return StreamNodeHandles::readingInputs([&] {
      *isEqual = first->equals(*second) ? 1 : 0;
      return CVP_SUCCESS;
    });
  } else {
    *isEqual = first->equals(*second) ? 1 : 0;
    return CVP_SUCCESS;
  }
}

template <class Node>
CVPError streamIteratorCopy(CVPIterator source, CVPIterator destination) {
  typename Node::Iterator* from = nullptr;
  typename Node::Iterator* to = nullptr;
  if (CVPError code = StreamNodeHandles::setIteratorOf(source, from)) return code;
  if (CVPError code = StreamNodeHandles::iteratorOf(destination, to)) return code;
  if (to == nullptr)
    return StreamNodeHandles::adopt(destination, std::make_unique<typename Node::Iterator>(*from));
  *to = *from;
  return CVP_SUCCESS;
}

template <class Node>
CVPError streamIteratorDestroy(CVPIterator iterator) {
  typename Node::Iterator* state = nullptr;
  if (CVPError code = StreamNodeHandles::iteratorOf(iterator, state)) return code;
  delete state;
  return CVP_SUCCESS;
}

}  // namespace Corvel

#endif  // CORVEL_STREAM_NODE_CALLBACKS_HPP
