// The callbacks through which the host drives "FileStreamer" nodes and the
// iterators of their "ByteBlock" output. Each turns the host's handles into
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
// Value addresses from streamIteratorDereference, and which calls may
// overlap, follow the host's rule: "Addresses handed out" and "Threads" in
// CorvelPluginInterface.h.
#ifndef CORVEL_STREAM_NODE_CALLBACKS_HPP
#define CORVEL_STREAM_NODE_CALLBACKS_HPP

#include <memory>
#include <tuple>

#include "CorvelPluginInterface.h"
#include "FileStreamer.hpp"
#include "StreamNode.hpp"

namespace Corvel {

using FileStreamerNode = StreamNode<FileStreamer<std::tuple<>>, DefaultObserver, 1>;

// What the host stores for each "FileStreamer" node.
struct StreamNodeState {
  std::unique_ptr<FileStreamerNode> node;  // null until the node is built
};

// Node type slots 1, 2 and 5.
CVPError streamNodeCreate(void* unused, CVPSettings settings, CVPNode node);
CVPError streamNodeRun(CVPNode node, void** outputs);
CVPError streamNodeDestroy(CVPNode node);

// Producer slots 1 to 6 and 8.
CVPError streamIteratorBegin(CVPNode node, void* unused, CVPIterator iterator);
CVPError streamIteratorIncrement(CVPIterator iterator);
CVPError streamIteratorDereference(CVPIterator iterator, const void** value);
CVPError streamIteratorIsEnd(CVPIterator iterator, CVPFlag* isEnd);
CVPError streamIteratorEqual(CVPIterator iterator, CVPIterator other, CVPFlag* isEqual);
CVPError streamIteratorCopy(CVPIterator source, CVPIterator destination);
CVPError streamIteratorDestroy(CVPIterator iterator);

}  // namespace Corvel

#endif  // CORVEL_STREAM_NODE_CALLBACKS_HPP
