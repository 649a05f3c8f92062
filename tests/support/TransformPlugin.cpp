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
//   Last      CppString to CppString: the last value of its input alone,
//             which it reads to its end for its first value
//   Faulty at=N how=fail|throw|crash|null
//             Upper, but producing its Nth value (from 1) fails with code 7,
//             throws, stores through null or gives a null value
// with the planted faults of a transform, each of which the check finds:
//   LeakyUpper    Upper, but a failed advance of its input leaks a copy of
//                 the value it was past
//   FailureAsEnd  Upper, but a failed call on its input is taken for the
//                 input's end: the values after it are lost, unreported
//   Dedupe        CppString to CppString, a value equal to the one before
//                 it dropped; it compares with the one before through its
//                 address, kept past the input's next call
// and a sink of two inputs, to join a transform's output with its input:
//   Zip       CppString and CppString: writes "A|B" for each pair of
//             values, reading input 0 then input 1, until either ends
// Every callback but the planted faults' returns a failing host call's
// code unchanged.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <iostream>
#include <memory>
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

enum class Kind : std::uint8_t { Upper, Head, Faulty, Last, LeakyUpper, FailureAsEnd, Dedupe };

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
  bool pastValue = false;                 // the input's current value was taken
  const std::string* previous = nullptr;  // Dedupe: the input's value before, by its address
  std::vector<std::int64_t*> positions;   // of its live iterators

  // Produces the next value, pulling one from the input; at the input's end
  // (or Head's), `ended`.
  CVPError produce() {
    if (kind == Kind::Head && produced >= most) {
      ended = true;
      return CVP_SUCCESS;
    }
    if (kind == Kind::Last) return produceLast();
    // The input moves past a value only when the next one is needed, so
    // that a Head reads nothing beyond its last value.
    if (pastValue) {
      // LeakyUpper's planted fault: a scratch copy of the value it is past,
      // not freed when the advance fails.
      auto* scratch =
          kind == Kind::LeakyUpper ? new std::string(cache.empty() ? "" : cache.back()) : nullptr;
      if (CVPError code = CVPadvanceIterator(input)) return failedInput(code);
      delete scratch;
      pastValue = false;
    }
    CVPFlag end = 0;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return failedInput(code);
    if (end != 0) {
      ended = true;
      return CVP_SUCCESS;
    }
    const void* value = nullptr;
    if (CVPError code = CVPgetIteratorValue(input, &value)) return failedInput(code);
    const auto* current = static_cast<const std::string*>(value);
    std::string text = *current;
    pastValue = true;
    if (kind == Kind::Dedupe) {
      // Its planted fault: the value before is read through its address,
      // which the input's advance since made unreadable.
      const bool repeated = previous != nullptr && *previous == text;
      previous = current;
      if (repeated) return CVP_SUCCESS;  // the next call produces the next one
    }
    if (kind == Kind::Faulty && produced + 1 == faultAt) {
      if (how == "fail") return CVP_ERROR_FAILED;
      if (how == "throw") throw std::runtime_error("the planted fault of a transform");
      if (how == "crash") {
        *static_cast<volatile int*>(nullptr) = 1;  // the planted crash
      }
    }
    if (kind == Kind::Upper || kind == Kind::Faulty || kind == Kind::LeakyUpper ||
        kind == Kind::FailureAsEnd) {
      std::transform(text.begin(), text.end(), text.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    cache.push_back(std::move(text));
    ++produced;
    return CVP_SUCCESS;
  }

  // What a failed call on the input returns: its code unchanged, but for
  // FailureAsEnd's planted fault, which takes it for the input's end.
  CVPError failedInput(CVPError code) {
    if (kind != Kind::FailureAsEnd) return code;
    ended = true;
    return CVP_SUCCESS;
  }

  // Last's one value: its input read to the end, the last value kept.
  CVPError produceLast() {
    std::string last;
    bool any = false;
    for (;;) {
      CVPFlag end = 0;
      if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
      if (end != 0) break;
      const void* value = nullptr;
      if (CVPError code = CVPgetIteratorValue(input, &value)) return code;
      last = *static_cast<const std::string*>(value);
      any = true;
      if (CVPError code = CVPadvanceIterator(input)) return code;
    }
    if (any && produced == 0) {
      cache.push_back(std::move(last));
      ++produced;
    }
    ended = true;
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

// Each node's state is the host's to keep (CVPsetNodeState): a plugin's
// global data is no place for it, as streams may run on threads of their own.
template <class State>
CVPError stateOf(CVPNode node, State*& state) {
  void* stored = nullptr;
  if (CVPError code = CVPgetNodeState(node, &stored)) return code;
  state = static_cast<State*>(stored);
  return state != nullptr ? CVP_SUCCESS : CVP_ERROR_INVALID_STATE;
}

// Hands `state` to the host for `node`; freed at once if the host refuses it.
template <class State>
CVPError keep(CVPNode node, std::unique_ptr<State> state) {
  if (CVPError code = CVPsetNodeState(node, state.get())) return code;
  static_cast<void>(state.release());
  return CVP_SUCCESS;
}

// Frees `node`'s state, if it has one.
template <class State>
CVPError forget(CVPNode node) {
  void* stored = nullptr;
  if (CVPError code = CVPgetNodeState(node, &stored)) return code;
  delete static_cast<State*>(stored);
  return CVP_SUCCESS;
}

struct StringPosition {
  StringNode* node;
  std::int64_t index;
};

CVPError stringCreate(void* /*reserved*/, CVPSettings settings, CVPNode node, Kind kind) {
  auto state = std::make_unique<StringNode>();
  state->kind = kind;
  const Corvel::Plugin::Settings read(settings);
  if (kind == Kind::Head) state->most = read.getInt("n");
  if (kind == Kind::Faulty) {
    state->faultAt = read.getInt("at");
    state->how = read.getString("how");
  }
  return keep(node, std::move(state));
}

template <Kind kKind>
CVPError createOf(void* reserved, CVPSettings settings, CVPNode node) {
  return stringCreate(reserved, settings, node, kKind);
}

CVPError stringRun(CVPNode node, void** outputs) {
  StringNode* state = nullptr;
  if (CVPError code = stateOf(node, state)) return code;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &state->input)) return code;
  return CVPgetNodeBegin(node, 0, outputs);
}

CVPError stringDestroyNode(CVPNode node) {
  return forget<StringNode>(node);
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
  StringNode* state = nullptr;
  if (CVPError code = stateOf(node, state)) return code;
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

CVPError blockCreate(void* /*reserved*/, CVPSettings /*settings*/, CVPNode node) {
  return keep(node, std::make_unique<BlockNode>());
}

CVPError blockRun(CVPNode node, void** outputs) {
  BlockNode* state = nullptr;
  if (CVPError code = stateOf(node, state)) return code;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &state->input)) return code;
  return CVPgetNodeBegin(node, 0, outputs);
}

CVPError blockDestroyNode(CVPNode node) {
  return forget<BlockNode>(node);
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
  BlockNode* state = nullptr;
  if (CVPError code = stateOf(node, state)) return code;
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

// One value of `input` into `text`, and past it; `ended` at the end.
CVPError take(CVPIterator input, std::string& text, bool& ended) {
  CVPFlag end = 0;
  if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
  ended = end != 0;
  if (ended) return CVP_SUCCESS;
  const void* value = nullptr;
  if (CVPError code = CVPgetIteratorValue(input, &value)) return code;
  text = *static_cast<const std::string*>(value);
  return CVPadvanceIterator(input);
}

CVPError zipRun(CVPNode node) {
  CVPIterator first = nullptr;
  CVPIterator second = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &first)) return code;
  if (CVPError code = CVPgetConsumerIterator(node, 1, &second)) return code;
  for (;;) {
    std::string a;
    std::string b;
    bool ended = false;
    if (CVPError code = take(first, a, ended)) return code;
    if (ended) return CVP_SUCCESS;
    if (CVPError code = take(second, b, ended)) return code;
    if (ended) return CVP_SUCCESS;
    std::cout << a << '|' << b << std::endl;
  }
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
  addStringTransform(context, "Last", callback<&createOf<Kind::Last>>,
                     [](Corvel::Plugin::Schema&) {});
  addStringTransform(context, "Head", callback<&createOf<Kind::Head>>,
                     [](Corvel::Plugin::Schema& schema) { schema.addInt("n").setMinimum(0); });
  addStringTransform(context, "LeakyUpper", callback<&createOf<Kind::LeakyUpper>>,
                     [](Corvel::Plugin::Schema&) {});
  addStringTransform(context, "FailureAsEnd", callback<&createOf<Kind::FailureAsEnd>>,
                     [](Corvel::Plugin::Schema&) {});
  addStringTransform(context, "Dedupe", callback<&createOf<Kind::Dedupe>>,
                     [](Corvel::Plugin::Schema&) {});
  addStringTransform(context, "Faulty", callback<&createOf<Kind::Faulty>>,
                     [](Corvel::Plugin::Schema& schema) {
                       schema.addInt("at").setMinimum(1);
                       schema.addString("how");
                     });
  requireRegistered(CVPaddSinkNodeType(context, &type, "Zip", noAction, callback<&zipRun>, noAction,
                                       noAction, noAction),
                    kPlugin);
  requireRegistered(CVPaddConsumer(type, CVP_CPP_STRING_TYPE_NAME, &consumer), kPlugin);
  requireRegistered(CVPaddConsumer(type, CVP_CPP_STRING_TYPE_NAME, &consumer), kPlugin);
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"TransformPlugin", {1, 0, 0}}), &load)
