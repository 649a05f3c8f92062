/*
 * Lets the host run a FileStreamerNode and walk its output through plain callbacks. Each callback
 * fetches the state pointer stored behind a handle, casts it back to its type and forwards one
 * operation. A node must be created before it can run or give out iterators. Iterators live on the
 * heap as separate host states, and the end test goes back from an iterator to its node.
 */
#include "StreamNodeCallbacks.hpp"

#include <cstdint>

namespace Corvel {
namespace {

using Iterator = FileStreamerNode::Iterator;

// The one place where host handles become library objects.
CVPError nodeOf(CVPNode handle, StreamNodeState*& state) {
  void* stored = nullptr;
  if (CVPError code = CVPgetNodeState(handle, &stored)) return code;
  // The cast is unchecked, so it relies on streamNodeCreate storing exactly a StreamNodeState
  // pointer. A state never set comes back as null with a success code, which callers must handle.
  state = static_cast<StreamNodeState*>(stored);
  return CVP_SUCCESS;
}

CVPError builtNodeOf(CVPNode handle, FileStreamerNode*& node) {
  StreamNodeState* state = nullptr;
  if (CVPError code = nodeOf(handle, state)) return code;
  // Two cases fail here: no state was stored, or the state exists but its node was not built.
  if (state == nullptr || state->node == nullptr) return CVP_ERROR_INVALID_STATE;
  node = state->node.get();
  return CVP_SUCCESS;
}

CVPError iteratorOf(CVPIterator handle, Iterator*& iterator) {
  void* stored = nullptr;
  if (CVPError code = CVPgetIteratorState(handle, &stored)) return code;
  iterator = static_cast<Iterator*>(stored);
  return CVP_SUCCESS;
}

CVPError setIteratorOf(CVPIterator handle, Iterator*& iterator) {
  if (CVPError code = iteratorOf(handle, iterator)) return code;
  return iterator != nullptr ? CVP_SUCCESS : CVP_ERROR_INVALID_STATE;
}

// Hands `iterator` to the host as `handle`'s state; frees it if refused.
CVPError adopt(CVPIterator handle, std::unique_ptr<Iterator> iterator) {
  // The host gets a borrowed pointer first. Ownership moves only after it accepts, so on a refusal
  // the unique_ptr still frees the iterator on return.
  const CVPError code = CVPsetIteratorState(handle, iterator.get());
  if (code == CVP_SUCCESS) static_cast<void>(iterator.release());  // the host holds it now
  return code;
}

}  // namespace

CVPError streamNodeCreate(void* /*unused*/, CVPSettings settings, CVPNode node) {
  auto state = std::make_unique<StreamNodeState>();
  if (CVPError code = CVPsetNodeState(node, state.get())) return code;
  // Ownership passes to the host before the node is built. If a constructor below throws, the
  // state stays with the host holding a null node: builtNodeOf then reports an invalid state, and
  // streamNodeDestroy can still free it.
  StreamNodeState& kept = *state.release();
  Plugin::Settings nodeSettings(settings);
  FileStreamerNode local(nodeSettings);
  kept.node = std::make_unique<FileStreamerNode>(std::move(local));
  return CVP_SUCCESS;
}

CVPError streamNodeRun(CVPNode node, void** outputs) {
  FileStreamerNode* streamNode = nullptr;
  if (CVPError code = builtNodeOf(node, streamNode)) return code;
  HolderList held;
  streamNode->initialize(held);
  for (std::uint32_t output = 0; output < FileStreamerNode::kOutputCount; ++output) {
    if (CVPError code = CVPgetNodeBegin(node, output, &outputs[output])) return code;
  }
  return CVP_SUCCESS;
}

CVPError streamNodeDestroy(CVPNode node) {
  StreamNodeState* state = nullptr;
  if (CVPError code = nodeOf(node, state)) return code;
  // Deleting the state also destroys the node it owns; a null state makes this a no-op.
  delete state;
  return CVP_SUCCESS;
}

CVPError streamIteratorBegin(CVPNode node, void* /*unused*/, CVPIterator iterator) {
  FileStreamerNode* streamNode = nullptr;
  if (CVPError code = builtNodeOf(node, streamNode)) return code;
  return adopt(iterator, std::make_unique<Iterator>(streamNode->begin()));
}

CVPError streamIteratorIncrement(CVPIterator iterator) {
  Iterator* state = nullptr;
  if (CVPError code = setIteratorOf(iterator, state)) return code;
  state->increment();
  return CVP_SUCCESS;
}

CVPError streamIteratorDereference(CVPIterator iterator, const void** value) {
  Iterator* state = nullptr;
  if (CVPError code = setIteratorOf(iterator, state)) return code;
  const ByteBlockElement* element = state->dereference();
  if (element == nullptr) return CVP_ERROR_INVALID_STATE;
  *value = &element->get();
  return CVP_SUCCESS;
}

CVPError streamIteratorIsEnd(CVPIterator iterator, CVPFlag* isEnd) {
  Iterator* state = nullptr;
  if (CVPError code = setIteratorOf(iterator, state)) return code;
  CVPNode node = nullptr;
  if (CVPError code = CVPgetIteratorNode(iterator, &node)) return code;
  FileStreamerNode* streamNode = nullptr;
  if (CVPError code = builtNodeOf(node, streamNode)) return code;
  // The end position comes from the node, not the iterator, hence the lookup of the owning node
  // above.
  const Iterator end = streamNode->end();
  *isEnd = state->equals(end) ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError streamIteratorEqual(CVPIterator iterator, CVPIterator other, CVPFlag* isEqual) {
  Iterator* first = nullptr;
  Iterator* second = nullptr;
  if (CVPError code = setIteratorOf(iterator, first)) return code;
  if (CVPError code = setIteratorOf(other, second)) return code;
  *isEqual = first->equals(*second) ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError streamIteratorCopy(CVPIterator source, CVPIterator destination) {
  Iterator* from = nullptr;
  Iterator* to = nullptr;
  if (CVPError code = setIteratorOf(source, from)) return code;
  // The plain lookup is used because a destination without state is valid: it gets a new iterator,
  // while an existing one is assigned in place and keeps its address.
  if (CVPError code = iteratorOf(destination, to)) return code;
  if (to == nullptr) return adopt(destination, std::make_unique<Iterator>(*from));
  *to = *from;
  return CVP_SUCCESS;
}

CVPError streamIteratorDestroy(CVPIterator iterator) {
  Iterator* state = nullptr;
  if (CVPError code = iteratorOf(iterator, state)) return code;
  delete state;
  return CVP_SUCCESS;
}

}  // namespace Corvel
