// The plugin's one stream node type: FileStreamer's algorithm in a
// StreamNode with one "ByteBlock" output, and the record the host stores for
// each of its nodes. The stream node callbacks (stream/) are instantiated
// for it here.
#ifndef CORVEL_FILE_STREAMER_NODE_HPP
#define CORVEL_FILE_STREAMER_NODE_HPP

#include <tuple>

#include "FileStreamer.hpp"
#include "StreamNode.hpp"
#include "StreamNodeCallbacks.hpp"

namespace Corvel {

using FileStreamerNode = StreamNode<FileStreamer<std::tuple<>>, DefaultObserver, 1>;
using FileStreamerState = StreamNodeState<FileStreamerNode>;

}  // namespace Corvel

#endif  // CORVEL_FILE_STREAMER_NODE_HPP
