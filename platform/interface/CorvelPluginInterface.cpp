// The stand-in host's C functions. Each one counts itself and honours an
// injected failure first, then checks its arguments, then acts. A failure
// found here leaves a message naming what was wrong pending for the thread.
#include "CorvelPluginInterface.h"

#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "BlockStorage.hpp"
#include "HostCalls.hpp"
#include "HostIterators.hpp"
#include "HostObjects.hpp"
#include "MessageText.hpp"
#include "Quote.hpp"

using Corvel::Host::counted;
using Corvel::Host::enterHostFunction;
using Corvel::Host::HostFunction;
using Corvel::Host::quote;
using Corvel::Host::setLastErrorMessage;

namespace {

// Absent means that nothing is pending, which differs from an empty message.
// CVPgetLastErrorMessage hands out a pointer into this string, so that pointer holds only until
// the thread sets, takes or clears a message.
thread_local std::optional<std::string> pendingMessage;

using Corvel::Host::kUnwrittenFlag;

// The failure paths are kept out of line, so that the host functions' common
// paths stay short.
[[gnu::cold, gnu::noinline]] CVPError fail(CVPError code, std::string message) {
  // Noted before the move on the next line, which leaves `message` without its text.
  Corvel::Host::noteHostFailure(code, message);
  setLastErrorMessage(std::move(message));
  return code;
}

// `what` carries its own article, as it starts the message: "the node" gives "the node is null".
[[gnu::cold, gnu::noinline]] CVPError invalid(const char* what) {
  return fail(CVP_ERROR_INVALID_ARGUMENT, std::string(what) + " is null");
}

// An input iterator whose consumer's run is over: its producer is never
// called again, and nothing it points to is read.
template <HostFunction function>
[[gnu::cold, gnu::noinline]] CVPError released() {
  // The handle itself must still exist, since callers read its `released` flag to get here. They
  // do so after the null check and before they touch its state, node or producer.
  Corvel::Host::noteReleasedIteratorCall(function);
  return fail(CVP_ERROR_INVALID_STATE,
              "the iterator was released: the run of the sink that read it is over");
}

// Callers pass the slots with plain numbers in their names too, so a plugin has to fill each slot,
// even one it has no use for.
bool anyNull(std::span<const CVPCallback> callbacks) {
  for (CVPCallback callback : callbacks) {
    if (callback == nullptr) return true;
  }
  return false;
}

// Registers a node type for both CVPaddSinkNodeType and CVPaddNodeType, which differ here only in
// `sink`. The checks all come before the type is made, so a refused call leaves the registry and
// `*nodeType` as they were.
CVPError addNodeType(CVPContext context, CVPNodeType* nodeType, const char* name, bool sink,
                     std::array<CVPCallback, 5> callbacks) {
  if (context == nullptr) return invalid("the context");
  if (nodeType == nullptr) return invalid("the node type out-parameter");
  if (name == nullptr || *name == '\0') {
    return fail(CVP_ERROR_INVALID_ARGUMENT, "a node type needs a name");
  }
  if (anyNull(callbacks)) {
    return fail(CVP_ERROR_INVALID_ARGUMENT, "node type " + quote(name) + ": a callback is null");
  }
  const CVPNodeType_* first = context->registry->find(name);
  // Only a type found under this name in the same context is an error. If plugin A adds "Sum" and
  // adds it again, the second call gets CVP_ERROR_DUPLICATE. If plugin B adds "Sum" after A, its
  // call succeeds, but its type is marked shadowed and a warning is kept.
  if (first != nullptr && first->context == context) {
    return fail(CVP_ERROR_DUPLICATE, "node type " + quote(name) + " is already registered");
  }
  auto type = std::make_unique<CVPNodeType_>();
  type->context = context;
  type->name = name;
  type->sink = sink;
  type->callbacks = callbacks;
  if (first != nullptr) {
    // Another plugin's: the first one stays, and this plugin's other node
    // types still load.
    type->shadowed = true;
    // The warning names both sides, the plugin whose type goes unused and the one that holds the
    // name. A built-in holder is called "the host", as its origin is a marker and not a plugin to
    // quote.
    context->registry->warnings.push_back(
        "node type " + quote(name) + " of " + quote(context->origin) + " is not used: " +
        (first->context->origin == Corvel::Host::kBuiltInOrigin
             ? std::string("the host has one of that name")
             : quote(first->context->origin) + " registered it first"));
  }
  *nodeType = &context->registry->addNodeType(std::move(type));
  // A shadowed type reports success as well, and its handle is a real one, so the plugin can go on
  // to add inputs and outputs to it as usual.
  return CVP_SUCCESS;
}

}  // namespace

// Replaces whatever was pending: only the latest message of a thread is kept.
void Corvel::Host::setLastErrorMessage(std::string message) {
  pendingMessage = std::move(message);
}

// Hands the message over and leaves none pending. The reset is needed because an optional that was
// moved from still holds a value, so without it the next reader would find a message of
// unspecified text.
std::optional<std::string> Corvel::Host::takeLastErrorMessage() {
  std::optional<std::string> taken = std::move(pendingMessage);
  pendingMessage.reset();
  return taken;
}

// The texts are string literals, so CVPgetErrorCodeDescription can hand the pointer on and nobody
// frees it. The default case answers for codes outside this list, which a plugin's callback may
// return.
const char* Corvel::Host::codeDescription(CVPError code) {
  switch (code) {
    case CVP_SUCCESS:
      return "success";
    case CVP_ERROR_INVALID_ARGUMENT:
      return "invalid argument";
    case CVP_ERROR_INVALID_STATE:
      return "invalid state";
    case CVP_ERROR_NOT_FOUND:
      return "not found";
    case CVP_ERROR_DUPLICATE:
      return "duplicate name";
    case CVP_ERROR_TYPE_MISMATCH:
      return "value type mismatch";
    case CVP_ERROR_OUT_OF_MEMORY:
      return "out of memory";
    case CVP_ERROR_FAILED:
      return "operation failed";
    default:
      return "unknown error";
  }
}

// Writes the block without reading it, so the memory may be uninitialised. For the same reason it
// must not be used on a block that owns storage: the bytes would be lost, not given back.
void Corvel::Host::constructBlock(CVPByteBlock& block) {
  block = CVPByteBlock{nullptr, 0, 0};
}

// Storage goes back under its capacity, not its length, because giveBlockStorage needs the size it
// was taken with. Emptying the block afterwards makes a second destroy harmless, as null bytes are
// ignored there.
void Corvel::Host::destroyBlock(CVPByteBlock& block) {
  Corvel::Host::giveBlockStorage(block.bytes, block.capacity);
  block = CVPByteBlock{nullptr, 0, 0};
}

extern "C" {

// Either callback may be null, as neither is checked, so code that calls them has to test first. A
// later call replaces both.
CVPError CVPcontextSetMethods(CVPContext context, CVPCallback load, CVPCallback unload) {
  // CVP_SUCCESS converts to false, so this returns only for an injected failure. The arguments
  // have not been looked at by then, and the out-parameters of a function that has them stay
  // untouched.
  if (CVPError injected = enterHostFunction(HostFunction::CVPcontextSetMethods)) return injected;
  if (context == nullptr) return invalid("the context");
  context->load = load;
  context->unload = unload;
  return CVP_SUCCESS;
}

CVPError CVPaddSinkNodeType(CVPContext context, CVPNodeType* nodeType, const char* name,
                            CVPCallback create, CVPCallback run, CVPCallback slot3,
                            CVPCallback slot4, CVPCallback destroy) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPaddSinkNodeType)) return injected;
  // The order in this list is the order in which CVPNodeType_ keeps its callbacks; CVPaddNodeType
  // below must use the same one.
  return addNodeType(context, nodeType, name, true, {create, run, slot3, slot4, destroy});
}

CVPError CVPaddNodeType(CVPContext context, CVPNodeType* nodeType, const char* name,
                        CVPCallback create, CVPCallback run, CVPCallback slot3, CVPCallback slot4,
                        CVPCallback destroy) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPaddNodeType)) return injected;
  return addNodeType(context, nodeType, name, false, {create, run, slot3, slot4, destroy});
}

CVPError CVPaddConsumer(CVPNodeType nodeType, const char* valueType, CVPConsumer* consumer) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPaddConsumer)) return injected;
  if (nodeType == nullptr) return invalid("the node type");
  if (consumer == nullptr) return invalid("the consumer out-parameter");
  if (valueType == nullptr || *valueType == '\0') {
    return fail(CVP_ERROR_INVALID_ARGUMENT,
                "node type " + quote(nodeType->name) + ": an input needs a value type");
  }
  // Each consumer is allocated on its own, so the handle given out stays valid when a later call
  // makes the vector grow. The node type owns it.
  nodeType->consumers.push_back(std::make_unique<CVPConsumer_>(CVPConsumer_{nodeType, valueType}));
  *consumer = nodeType->consumers.back().get();
  return CVP_SUCCESS;
}

CVPError CVPaddProducer(CVPNodeType nodeType, CVPProducer* producer, const char* valueType,
                        CVPCallback begin, CVPCallback increment, CVPCallback dereference,
                        CVPCallback isEnd, CVPCallback equal, CVPCallback copy, CVPCallback slot7,
                        CVPCallback destroy) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPaddProducer)) return injected;
  if (nodeType == nullptr) return invalid("the node type");
  if (producer == nullptr) return invalid("the producer out-parameter");
  if (valueType == nullptr || *valueType == '\0') {
    return fail(CVP_ERROR_INVALID_ARGUMENT,
                "node type " + quote(nodeType->name) + ": an output needs a value type");
  }
  // Only outputs depend on the kind of node type. CVPaddConsumer has no such test, because a sink
  // and a transform both take inputs.
  if (nodeType->sink) {
    return fail(CVP_ERROR_INVALID_STATE,
                "node type " + quote(nodeType->name) + " is a sink and has no outputs");
  }
  // The position in this array is what tells the callbacks apart later, so it has to match the
  // order CVPProducer_ expects.
  const std::array<CVPCallback, 8> callbacks{begin, increment, dereference, isEnd,
                                             equal, copy,      slot7,       destroy};
  if (anyNull(callbacks)) {
    return fail(CVP_ERROR_INVALID_ARGUMENT,
                "node type " + quote(nodeType->name) + ": a producer callback is null");
  }
  // The value kind is worked out once, here, from the type's name, so that code which handles each
  // value can compare a kind instead of a string. As with consumers, the separate allocation keeps
  // the handle valid as the vector grows.
  nodeType->producers.push_back(std::make_unique<CVPProducer_>(
      CVPProducer_{nodeType, valueType, Corvel::Host::valueKindOf(valueType), callbacks}));
  *producer = nodeType->producers.back().get();
  return CVP_SUCCESS;
}

// The schema is a member of the node type, so the pointer lives as long as the type does and the
// plugin has nothing to free.
CVPError CVPgetSchema(CVPNodeType nodeType, CVPSchema* schema) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPgetSchema)) return injected;
  if (nodeType == nullptr) return invalid("the node type");
  if (schema == nullptr) return invalid("the schema out-parameter");
  *schema = &nodeType->schema;
  return CVP_SUCCESS;
}

// Only the pointer is stored. An earlier state is overwritten without being freed, so the plugin
// has to free it itself.
CVPError CVPsetNodeState(CVPNode node, void* state) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPsetNodeState)) return injected;
  if (node == nullptr) return invalid("the node");
  node->state = state;
  return CVP_SUCCESS;
}

// Gives back the very pointer that CVPsetNodeState stored last.
CVPError CVPgetNodeState(CVPNode node, void** state) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPgetNodeState)) return injected;
  if (node == nullptr) return invalid("the node");
  if (state == nullptr) return invalid("the state out-parameter");
  *state = node->state;
  return CVP_SUCCESS;
}

// As with a node's state, the pointer is stored and the one it replaces is not freed.
CVPError CVPsetIteratorState(CVPIterator iterator, void* state) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPsetIteratorState)) return injected;
  if (iterator == nullptr) return invalid("the iterator");
  if (iterator->released) [[unlikely]] {
    return released<HostFunction::CVPsetIteratorState>();
  }
  iterator->state = state;
  return CVP_SUCCESS;
}

CVPError CVPgetIteratorState(CVPIterator iterator, void** state) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPgetIteratorState)) return injected;
  if (iterator == nullptr) return invalid("the iterator");
  if (state == nullptr) return invalid("the state out-parameter");
  if (iterator->released) [[unlikely]] {
    return released<HostFunction::CVPgetIteratorState>();
  }
  *state = iterator->state;
  return CVP_SUCCESS;
}

CVPError CVPgetIteratorNode(CVPIterator iterator, CVPNode* node) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPgetIteratorNode)) return injected;
  if (iterator == nullptr) return invalid("the iterator");
  if (node == nullptr) return invalid("the node out-parameter");
  if (iterator->released) [[unlikely]] {
    return released<HostFunction::CVPgetIteratorNode>();
  }
  *node = iterator->node;
  return CVP_SUCCESS;
}

// Gives the iterator at the start of one output. beginIterator has to succeed first, as the slot
// in the node's beginIterators is read only after it. The node owns the iterator and the caller
// gets a plain pointer; on failure `*entry` keeps its old value.
CVPError CVPgetNodeBegin(CVPNode node, uint32_t outputIndex, void** entry) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPgetNodeBegin)) return injected;
  if (node == nullptr) return invalid("the node");
  if (entry == nullptr) return invalid("the output entry");
  // The index counts the type's producers from 0: with two of them, 0 and 1 pass and 2 is refused.
  if (outputIndex >= node->type->producers.size()) {
    return fail(CVP_ERROR_INVALID_ARGUMENT,
                "node " + quote(node->name) + " has no output " + std::to_string(outputIndex));
  }
  if (CVPError code = Corvel::Host::beginIterator(*node, outputIndex)) return code;
  *entry = node->beginIterators[outputIndex].get();
  return CVP_SUCCESS;
}

// Gives the iterator the node already holds for that input, not a fresh one. Asking twice for the
// same input gives the same iterator, with whatever progress has been made on it.
CVPError CVPgetConsumerIterator(CVPNode node, uint32_t consumerIndex, CVPIterator* iterator) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPgetConsumerIterator)) return injected;
  if (node == nullptr) return invalid("the node");
  if (iterator == nullptr) return invalid("the iterator out-parameter");
  // Checked before the slot is read below, which would otherwise be out of bounds. A node without
  // inputs refuses every index.
  if (consumerIndex >= node->inputs.size()) {
    return fail(CVP_ERROR_INVALID_ARGUMENT, "node " + quote(node->name) + " has no input " +
                                                std::to_string(consumerIndex) + ": it has " +
                                                counted(node->inputs.size(), "input"));
  }
  // Every input of a planned node is connected, once every node of its
  // stream is created: before that (in create) there is none to give.
  if (node->inputs[consumerIndex] == nullptr) {
    return fail(CVP_ERROR_INVALID_ARGUMENT,
                "node " + quote(node->name) + " asked for input " + std::to_string(consumerIndex) +
                    " before its stream runs: inputs are connected once every node of the "
                    "stream is created, so take them in the run callback, not in create");
  }
  *iterator = node->inputs[consumerIndex].get();
  return CVP_SUCCESS;
}

CVPError CVPisIteratorEnd(CVPIterator iterator, CVPFlag* isEnd) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPisIteratorEnd)) return injected;
  if (iterator == nullptr) return invalid("the iterator");
  if (isEnd == nullptr) return invalid("the flag out-parameter");
  if (iterator->released) [[unlikely]] {
    return released<HostFunction::CVPisIteratorEnd>();
  }
  Corvel::Host::walkingCall(*iterator, HostFunction::CVPisIteratorEnd);
  // The flag starts as a marker, so that a callback which wrote to it can be told from one which
  // did not. `answer` is kept apart from it and is the only one the caller ever sees.
  CVPFlag flag = kUnwrittenFlag;
  CVPFlag answer = 0;
  if (CVPError code = Corvel::Host::iteratorIsEnd(*iterator, flag, answer)) {
    // A producer must leave its out-parameter alone when it fails. A flag that no longer holds the
    // marker shows that it was written, which is recorded, while the caller still gets the
    // producer's code.
    if (flag != kUnwrittenFlag) {
      Corvel::Host::noteOutParameterViolation(iterator->node, HostFunction::CVPisIteratorEnd);
    }
    return code;
  }
  // A callback that reported success can still fail the call here, since its flag is examined
  // before the answer is passed on.
  if (CVPError code = Corvel::Host::answeredEnd(*iterator, flag, answer)) return code;
  *isEnd = answer;  // written only on success
  return CVP_SUCCESS;
}

CVPError CVPgetIteratorValue(CVPIterator iterator, const void** value) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPgetIteratorValue)) return injected;
  if (iterator == nullptr) return invalid("the iterator");
  if (value == nullptr) return invalid("the value out-parameter");
  if (iterator->released) [[unlikely]] {
    return released<HostFunction::CVPgetIteratorValue>();
  }
  Corvel::Host::walkingCall(*iterator, HostFunction::CVPgetIteratorValue);
  // `produced` is the pointer as the producer's callback left it, `presented` the one meant for
  // the reader.
  const void* produced = nullptr;
  const void* presented = nullptr;
  if (CVPError code = Corvel::Host::iteratorValue(*iterator, produced, presented)) {
    // Null is not the marker here. iteratorValue has to leave kUnwrittenValue in `produced` when
    // the callback wrote nothing, or a plain failure would be recorded as a violation.
    if (produced != Corvel::Host::kUnwrittenValue) {
      Corvel::Host::noteOutParameterViolation(iterator->node, HostFunction::CVPgetIteratorValue);
    }
    return code;
  }
  // Two mistakes end up here, and `produced` tells them apart: null means that the callback wrote
  // a null pointer, anything else that it reported success and wrote nothing.
  if (presented == nullptr) [[unlikely]] {
    return fail(CVP_ERROR_FAILED, "node " + quote(iterator->node->name) +
                                      (produced == nullptr ? " gave a null value"
                                                           : " gave no value: its dereference "
                                                             "succeeded without writing one"));
  }
  // Notes the producer's own pointer, and does so before presentValue, so a value that
  // presentValue then refuses has still been noted as read.
  Corvel::Host::noteValueRead(*iterator, produced);
  if (CVPError code = Corvel::Host::presentValue(*iterator, presented)) return code;
  *value = presented;
  return CVP_SUCCESS;
}

CVPError CVPadvanceIterator(CVPIterator iterator) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPadvanceIterator)) return injected;
  if (iterator == nullptr) return invalid("the iterator");
  if (iterator->released) [[unlikely]] {
    return released<HostFunction::CVPadvanceIterator>();
  }
  Corvel::Host::walkingCall(*iterator, HostFunction::CVPadvanceIterator);
  // There is no out-parameter to check, so the result goes to the caller as it is.
  return Corvel::Host::iteratorAdvance(*iterator);
}

CVPError CVPgetLastErrorMessage(const char** message) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPgetLastErrorMessage)) return injected;
  // Returned bare, not through invalid(), which would replace the very message the caller is
  // asking for. With nothing pending the call succeeds and gives null.
  if (message == nullptr) return CVP_ERROR_INVALID_ARGUMENT;
  *message = pendingMessage ? pendingMessage->c_str() : nullptr;
  return CVP_SUCCESS;
}

CVPError CVPclearLastErrorMessage(void) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPclearLastErrorMessage))
    return injected;
  // A pointer obtained earlier from CVPgetLastErrorMessage is no longer valid after this. Clearing
  // when nothing is pending succeeds too.
  pendingMessage.reset();
  return CVP_SUCCESS;
}

CVPError CVPgetErrorCodeDescription(CVPError code, const char** description) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPgetErrorCodeDescription)) {
    return injected;
  }
  // Returned without a message, so one that is already pending survives.
  if (description == nullptr) return CVP_ERROR_INVALID_ARGUMENT;
  *description = Corvel::Host::codeDescription(code);
  return CVP_SUCCESS;
}

// For raw memory that holds no block yet; the other block functions read the fields of the block
// they replace or destroy, so this has to come first.
CVPError CVPconstructByteBlock(CVPByteBlock* block) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPconstructByteBlock)) return injected;
  if (block == nullptr) return invalid("the block");
  Corvel::Host::constructBlock(*block);
  return CVP_SUCCESS;
}

// Passes ownership on without copying bytes. If the source owns p with capacity 8 and the
// destination owns q with capacity 4, q is given back as 4 bytes, the destination takes over p
// with its length and capacity, and the source ends up empty.
CVPError CVPmoveByteBlock(CVPByteBlock* source, CVPByteBlock* destination) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPmoveByteBlock)) return injected;
  if (source == nullptr || destination == nullptr) [[unlikely]]
    return invalid("a block");
  if (source == destination) [[unlikely]] {
    // Harmless here, but a host that frees the destination first would lose
    // the block: recorded as misuse, not refused (its result goes unread).
    Corvel::Host::noteByteBlockSelfMove();
    return CVP_SUCCESS;
  }
  // The destination must be a constructed block, since its old bytes and capacity are read here.
  // An empty one is fine, as null storage is ignored.
  Corvel::Host::giveBlockStorage(destination->bytes, destination->capacity);
  *destination = *source;
  *source = CVPByteBlock{nullptr, 0, 0};
  return CVP_SUCCESS;
}

// Gives the destination storage of its own, sized by the source's length and not its capacity: 5
// bytes held in a 4096-byte buffer become a 5-byte buffer.
CVPError CVPcopyByteBlock(const CVPByteBlock* source, CVPByteBlock* destination) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPcopyByteBlock)) return injected;
  if (source == nullptr || destination == nullptr) return invalid("a block");
  if (source == destination) return CVP_SUCCESS;
  std::uint8_t* bytes = nullptr;
  // takeBlockStorage requires a capacity above 0, so an empty source takes no storage and the
  // copy's bytes stay null.
  if (source->length != 0) {
    // The caller sits behind a C interface, so running out of memory has to become an error code
    // here and not travel on as an exception.
    try {
      bytes = Corvel::Host::takeBlockStorage(source->length);
    } catch (const std::bad_alloc&) {
      return fail(CVP_ERROR_OUT_OF_MEMORY, "cannot copy a byte block");
    }
    std::memcpy(bytes, source->bytes, source->length);
  }
  // The old storage goes back only once the copy is complete, so a failed allocation leaves the
  // destination as it was.
  Corvel::Host::giveBlockStorage(destination->bytes, destination->capacity);
  *destination = CVPByteBlock{bytes, source->length, source->length};
  return CVP_SUCCESS;
}

CVPError CVPdestroyByteBlock(CVPByteBlock* block) {
  if (CVPError injected = enterHostFunction(HostFunction::CVPdestroyByteBlock)) return injected;
  if (block == nullptr) return invalid("the block");
  // The block is left empty, not unusable: it can be destroyed again or serve as the destination
  // of a move or copy.
  Corvel::Host::destroyBlock(*block);
  return CVP_SUCCESS;
}

}  // extern "C"
