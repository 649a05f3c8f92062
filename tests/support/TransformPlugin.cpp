// A plugin of transforms for the tests and the benchmark: node types with
// one input and one output, each serving any number of consumers from one
// cache of what it produced, pulling its input only when a consumer needs a
// value it has not produced yet, and dropping a value once no iterator can
// reach it.
//   Identity  ByteBlock to ByteBlock, unchanged: a consumer at the input's
//             position reads the input's own block; a block that another
//             consumer still needs is copied before the input moves on
//   Upper     CppString to CppString, in upper case
//   Head n=N  CppString to CppString: the first N values, then the end,
//             leaving the rest of its input unread
//   Faulty at=N how=fail|throw|crash|null
//             Upper, but producing its Nth value (from 1) fails with code 7,
//             throws, stores through null or gives a null value
// Every callback returns a failing host call's code unchanged.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvelBoundary.hpp"
#include "CorvelHostClasses.hpp"
#include "CorvelPluginInterface.h"
#include "StringSource.hpp"

namespace {

using Corvel::Boundary::callback;
using Corvel::Boundary::noAction;
using Corvel::Testing::requireRegistered;

const char* const kPlugin = "transform plugin";

enum class Kind : std::uint8_t { Upper, Head, Faulty };

// A string transform's node: its input, the values it produced that an
// iterator can still reach, and where its iterators stand.
struct StringNode {
  Kind kind = Kind::Upper;
  std::int64_t most = -1;  // Head: how many values
  std::int64_t faultAt = -1;
  std::string how;
  CVPIterator input = nullptr;
  std::deque<std::string> cache;  // values [base, base + cache.size())
  std::int64_t base = 0;
  std::int64_t produced = 0;
  bool ended = false;
  std::vector<std::int64_t*> positions;  // of its live iterators

  // Produces the next value, pulling one from the input; at the input's end
  // (or Head's), `ended`.
  CVPError produce() {
    if (kind == Kind::Head && produced >= most) {
      ended = true;
      return CVP_SUCCESS;
    }
    CVPFlag end = 0;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
    if (end != 0) {
      ended = true;
      return CVP_SUCCESS;
    }
    const void* value = nullptr;
    if (CVPError code = CVPgetIteratorValue(input, &value)) return code;
    std::string text = *static_cast<const std::string*>(value);
    if (CVPError code = CVPadvanceIterator(input)) return code;
    if (kind == Kind::Faulty && produced + 1 == faultAt) {
      if (how == "fail") return CVP_ERROR_FAILED;
      if (how == "throw") throw std::runtime_error("the planted fault of a transform");
      if (how == "crash") {
        *static_cast<volatile int*>(nullptr) = 1;  // the planted crash
      }
    }
    if (kind != Kind::Head) {
      std::transform(text.begin(), text.end(), text.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    cache.push_back(std::move(text));
    ++produced;
    return CVP_SUCCESS;
  }

  // Produces until `index` is in the cache or the stream ended.
  CVPError reach(std::int64_t index) {
    while (index >= base + static_cast<std::int64_t>(cache.size()) && !ended) {
      if (CVPError code = produce()) return code;
    }
    return CVP_SUCCESS;
  }

  // Drops the values that no iterator can reach any more.
  void trim() {
    std::int64_t least = base + static_cast<std::int64_t>(cache.size());
    for (const std::int64_t* at : positions) least = std::min(least, *at);
    while (base < least && !cache.empty()) {
      cache.pop_front();
      ++base;
    }
  }
};

struct StringPosition {
  StringNode* node;
  std::int64_t index;
};

CVPError stringCreate(void* /*reserved*/, CVPSettings settings, CVPNode node, Kind kind) {
  auto* state = new StringNode;
  state->kind = kind;
  try {
    const Corvel::Plugin::Settings read(settings);
    if (kind == Kind::Head) state->most = read.getInt("n");
    if (kind == Kind::Faulty) {
      state->faultAt = read.getInt("at");
      state->how = read.getString("how");
    }
  } catch (...) {
    delete state;
    throw;
  }
  if (CVPError code = CVPsetNodeState(node, state)) {
    delete state;
    return code;
  }
  return CVP_SUCCESS;
}

template <Kind kKind>
CVPError createOf(void* reserved, CVPSettings settings, CVPNode node) {
  return stringCreate(reserved, settings, node, kKind);
}

StringNode* stringNodeOf(CVPNode node) {
  void* state = nullptr;
  if (CVPgetNodeState(node, &state) != CVP_SUCCESS) return nullptr;
  return static_cast<StringNode*>(state);
}

CVPError stringRun(CVPNode node, void** outputs) {
  StringNode* state = stringNodeOf(node);
  if (state == nullptr) return CVP_ERROR_INVALID_STATE;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &state->input)) return code;
  return CVPgetNodeBegin(node, 0, outputs);
}

CVPError stringDestroyNode(CVPNode node) {
  delete stringNodeOf(node);
  return CVP_SUCCESS;
}

CVPError positionOf(CVPIterator iterator, StringPosition*& position) {
  void* state = nullptr;
  if (CVPError code = CVPgetIteratorState(iterator, &state)) return code;
  position = static_cast<StringPosition*>(state);
  return CVP_SUCCESS;
}

CVPError adopt(CVPIterator iterator, StringNode* node, std::int64_t index) {
  auto* position = new StringPosition{node, index};
  if (CVPError code = CVPsetIteratorState(iterator, position)) {
    delete position;
    return code;
  }
  node->positions.push_back(&position->index);
  return CVP_SUCCESS;
}

CVPError stringBegin(CVPNode node, void* /*reserved*/, CVPIterator iterator) {
  StringNode* state = stringNodeOf(node);
  if (state == nullptr) return CVP_ERROR_INVALID_STATE;
  return adopt(iterator, state, state->base);
}

CVPError stringCopy(CVPIterator source, CVPIterator destination) {
  StringPosition* from = nullptr;
  if (CVPError code = positionOf(source, from)) return code;
  return adopt(destination, from->node, from->index);
}

CVPError stringIsEnd(CVPIterator iterator, CVPFlag* flag) {
  StringPosition* at = nullptr;
  if (CVPError code = positionOf(iterator, at)) return code;
  if (CVPError code = at->node->reach(at->index)) return code;
  *flag = at->index >= at->node->base + static_cast<std::int64_t>(at->node->cache.size()) ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError stringDereference(CVPIterator iterator, const void** value) {
  StringPosition* at = nullptr;
  if (CVPError code = positionOf(iterator, at)) return code;
  if (CVPError code = at->node->reach(at->index)) return code;
  const auto offset = static_cast<std::size_t>(at->index - at->node->base);
  if (offset >= at->node->cache.size()) return CVP_ERROR_INVALID_STATE;
  if (at->node->kind == Kind::Faulty && at->node->how == "null" &&
      at->index + 1 == at->node->faultAt) {
    *value = nullptr;
    return CVP_SUCCESS;
  }
  *value = &at->node->cache[offset];
  return CVP_SUCCESS;
}

CVPError stringIncrement(CVPIterator iterator) {
  StringPosition* at = nullptr;
  if (CVPError code = positionOf(iterator, at)) return code;
  if (CVPError code = at->node->reach(at->index)) return code;
  ++at->index;
  at->node->trim();
  return CVP_SUCCESS;
}

CVPError stringEqual(CVPIterator iterator, CVPIterator other, CVPFlag* flag) {
  StringPosition* at = nullptr;
  StringPosition* otherAt = nullptr;
  if (CVPError code = positionOf(iterator, at)) return code;
  if (CVPError code = positionOf(other, otherAt)) return code;
  *flag = at->index == otherAt->index ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError stringDestroy(CVPIterator iterator) {
  StringPosition* at = nullptr;
  if (CVPError code = positionOf(iterator, at)) return code;
  if (at == nullptr) return CVP_SUCCESS;
  std::erase(at->node->positions, &at->index);
  at->node->trim();
  delete at;
  return CVP_SUCCESS;
}

// Identity's node: the input's current block is read in place by a
// consumer at the input's position; blocks behind it that an iterator
// still needs are copies.
struct BlockNode {
  CVPIterator input = nullptr;
  std::deque<CVPByteBlock> cache;  // copies of blocks [base, inputAt)
  std::int64_t base = 0;
  std::int64_t inputAt = 0;
  std::vector<std::int64_t*> positions;

  ~BlockNode() {
    for (CVPByteBlock& block : cache) CVPdestroyByteBlock(&block);
  }

  bool needed(std::int64_t index, const std::int64_t* except) const {
    return std::any_of(positions.begin(), positions.end(),
                       [&](const std::int64_t* at) { return at != except && *at <= index; });
  }

  void trim() {
    std::int64_t least = inputAt;
    for (const std::int64_t* at : positions) least = std::min(least, *at);
    while (base < least && !cache.empty()) {
      CVPdestroyByteBlock(&cache.front());
      cache.pop_front();
      ++base;
    }
    if (cache.empty()) base = inputAt;
  }
};

struct BlockPosition {
  BlockNode* node;
  std::int64_t index;
};

BlockNode* blockNodeOf(CVPNode node) {
  void* state = nullptr;
  if (CVPgetNodeState(node, &state) != CVP_SUCCESS) return nullptr;
  return static_cast<BlockNode*>(state);
}

CVPError blockCreate(void* /*reserved*/, CVPSettings /*settings*/, CVPNode node) {
  auto* state = new BlockNode;
  if (CVPError code = CVPsetNodeState(node, state)) {
    delete state;
    return code;
  }
  return CVP_SUCCESS;
}

CVPError blockRun(CVPNode node, void** outputs) {
  BlockNode* state = blockNodeOf(node);
  if (state == nullptr) return CVP_ERROR_INVALID_STATE;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &state->input)) return code;
  return CVPgetNodeBegin(node, 0, outputs);
}

CVPError blockDestroyNode(CVPNode node) {
  delete blockNodeOf(node);
  return CVP_SUCCESS;
}

CVPError blockPositionOf(CVPIterator iterator, BlockPosition*& position) {
  void* state = nullptr;
  if (CVPError code = CVPgetIteratorState(iterator, &state)) return code;
  position = static_cast<BlockPosition*>(state);
  return CVP_SUCCESS;
}

CVPError blockAdopt(CVPIterator iterator, BlockNode* node, std::int64_t index) {
  auto* position = new BlockPosition{node, index};
  if (CVPError code = CVPsetIteratorState(iterator, position)) {
    delete position;
    return code;
  }
  node->positions.push_back(&position->index);
  return CVP_SUCCESS;
}

CVPError blockBegin(CVPNode node, void* /*reserved*/, CVPIterator iterator) {
  BlockNode* state = blockNodeOf(node);
  if (state == nullptr) return CVP_ERROR_INVALID_STATE;
  return blockAdopt(iterator, state, state->base);
}

CVPError blockCopy(CVPIterator source, CVPIterator destination) {
  BlockPosition* from = nullptr;
  if (CVPError code = blockPositionOf(source, from)) return code;
  return blockAdopt(destination, from->node, from->index);
}

CVPError blockIsEnd(CVPIterator iterator, CVPFlag* flag) {
  BlockPosition* at = nullptr;
  if (CVPError code = blockPositionOf(iterator, at)) return code;
  if (at->index < at->node->inputAt) {
    *flag = 0;
    return CVP_SUCCESS;
  }
  return CVPisIteratorEnd(at->node->input, flag);
}

CVPError blockDereference(CVPIterator iterator, const void** value) {
  BlockPosition* at = nullptr;
  if (CVPError code = blockPositionOf(iterator, at)) return code;
  BlockNode& node = *at->node;
  if (at->index < node.inputAt) {
    *value = &node.cache[static_cast<std::size_t>(at->index - node.base)];
    return CVP_SUCCESS;
  }
  return CVPgetIteratorValue(node.input, value);
}

CVPError blockIncrement(CVPIterator iterator) {
  BlockPosition* at = nullptr;
  if (CVPError code = blockPositionOf(iterator, at)) return code;
  BlockNode& node = *at->node;
  if (at->index == node.inputAt) {
    if (node.needed(node.inputAt, &at->index)) {  // another iterator still needs it
      const void* value = nullptr;
      if (CVPError code = CVPgetIteratorValue(node.input, &value)) return code;
      CVPByteBlock copy{nullptr, 0, 0};
      if (CVPError code = CVPcopyByteBlock(static_cast<const CVPByteBlock*>(value), &copy)) {
        return code;
      }
      if (node.cache.empty()) node.base = node.inputAt;
      node.cache.push_back(copy);
    }
    if (CVPError code = CVPadvanceIterator(node.input)) return code;
    ++node.inputAt;
  }
  ++at->index;
  node.trim();
  return CVP_SUCCESS;
}

CVPError blockEqual(CVPIterator iterator, CVPIterator other, CVPFlag* flag) {
  BlockPosition* at = nullptr;
  BlockPosition* otherAt = nullptr;
  if (CVPError code = blockPositionOf(iterator, at)) return code;
  if (CVPError code = blockPositionOf(other, otherAt)) return code;
  *flag = at->index == otherAt->index ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError blockDestroy(CVPIterator iterator) {
  BlockPosition* at = nullptr;
  if (CVPError code = blockPositionOf(iterator, at)) return code;
  if (at == nullptr) return CVP_SUCCESS;
  std::erase(at->node->positions, &at->index);
  at->node->trim();
  delete at;
  return CVP_SUCCESS;
}

void addStringTransform(CVPContext context, const char* name, CVPCallback create,
                        void (*declare)(Corvel::Plugin::Schema&)) {
  CVPNodeType type = nullptr;
  requireRegistered(CVPaddNodeType(context, &type, name, create, callback<&stringRun>, noAction,
                                   noAction, callback<&stringDestroyNode>),
                    kPlugin);
  CVPSchema schema = nullptr;
  requireRegistered(CVPgetSchema(type, &schema), kPlugin);
  Corvel::Plugin::Schema declared(schema);
  declare(declared);
  CVPConsumer consumer = nullptr;
  requireRegistered(CVPaddConsumer(type, CVP_CPP_STRING_TYPE_NAME, &consumer), kPlugin);
  CVPProducer producer = nullptr;
  requireRegistered(
      CVPaddProducer(type, &producer, CVP_CPP_STRING_TYPE_NAME, callback<&stringBegin>,
                     callback<&stringIncrement>, callback<&stringDereference>,
                     callback<&stringIsEnd>, callback<&stringEqual>, callback<&stringCopy>,
                     noAction, callback<&stringDestroy>),
      kPlugin);
}

CVPError load(CVPContext context) {
  CVPNodeType type = nullptr;
  requireRegistered(
      CVPaddNodeType(context, &type, "Identity", callback<&blockCreate>, callback<&blockRun>,
                     noAction, noAction, callback<&blockDestroyNode>),
      kPlugin);
  CVPConsumer consumer = nullptr;
  requireRegistered(CVPaddConsumer(type, CVP_BYTE_BLOCK_TYPE_NAME, &consumer), kPlugin);
  CVPProducer producer = nullptr;
  requireRegistered(CVPaddProducer(type, &producer, CVP_BYTE_BLOCK_TYPE_NAME, callback<&blockBegin>,
                                   callback<&blockIncrement>, callback<&blockDereference>,
                                   callback<&blockIsEnd>, callback<&blockEqual>,
                                   callback<&blockCopy>, noAction, callback<&blockDestroy>),
                    kPlugin);
  addStringTransform(context, "Upper", callback<&createOf<Kind::Upper>>,
                     [](Corvel::Plugin::Schema&) {});
  addStringTransform(context, "Head", callback<&createOf<Kind::Head>>,
                     [](Corvel::Plugin::Schema& schema) { schema.addInt("n").setMinimum(0); });
  addStringTransform(context, "Faulty", callback<&createOf<Kind::Faulty>>,
                     [](Corvel::Plugin::Schema& schema) {
                       schema.addInt("at").setMinimum(1);
                       schema.addString("how");
                     });
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"TransformPlugin", {1, 0, 0}}), &load)
