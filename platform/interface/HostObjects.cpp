/*
 * Keeps the name index of node types and makes the plugin calls that take a node from creation to
 * destruction. A node is built by newNode without touching the plugin, then createNode and runNode
 * call its type, and destroyNode frees its begin iterators before the node's own plugin state.
 * Begin and copy share one path that hands out an iterator only once its callback has succeeded.
 * Each plugin call here sits inside an ObservedCallback, so an observer or tracer learns of its
 * end even when it throws.
 */
#include "HostObjects.hpp"

#include <iterator>
#include <utility>

#include "Quote.hpp"
#include "ScopeExit.hpp"

namespace Corvel::Host {

Registry::Registry() = default;
Registry::~Registry() = default;

CVPContext_& Registry::newContext(std::string origin) {
  auto context = std::make_unique<CVPContext_>();
  context->registry = this;
  context->origin = std::move(origin);
  contexts_.push_back(std::move(context));
  // Contexts are held by pointer, so this reference stays valid when the vector grows.
  return *contexts_.back();
}

void Registry::removeContext(CVPContext_& context) {
  for (const auto& type : context.nodeTypes) {
    // A shadowed type has no index entry of its own: erasing by its name would drop the type that
    // shadows it. The erasing comes before the context is freed, because the index keys view the
    // names its types own.
    if (!type->shadowed) byName_.erase(type->name);
  }
  std::erase_if(contexts_, [&](const auto& owned) { return owned.get() == &context; });
}

CVPNodeType_& Registry::addNodeType(std::unique_ptr<CVPNodeType_> type) {
  CVPNodeType_& added = *type;
  std::vector<std::unique_ptr<CVPNodeType_>>& types = added.context->nodeTypes;
  types.push_back(std::move(type));
  if (!added.shadowed) {
    // If the index cannot grow, the type is taken out of its context again, so a failed
    // registration leaves neither half behind.
    try {
      byName_.emplace(added.name, &added);
    } catch (...) {
      types.pop_back();
      throw;
    }
  }
  return added;
}

CVPNodeType_* Registry::find(std::string_view name) {
  const auto found = byName_.find(name);
  return found != byName_.end() ? found->second : nullptr;
}

const CVPNodeType_* Registry::find(std::string_view name) const {
  return const_cast<Registry*>(this)->find(name);
}

std::string describeNode(std::string_view name, const CVPNodeType_& type) {
  std::string described;  // one allocation, for every node of a pipeline
  // The fixed text takes 10 of the 12 extra bytes: 5 for "node ", 2 for the quotes, 2 for " (" and
  // 1 for ")". Escapes in the name may need more, and then the string just grows.
  described.reserve(name.size() + type.name.size() + 12);
  described += "node ";
  described += quote(name);
  described += " (";
  described += printable(type.name);
  described += ')';
  return described;
}

std::string describeNode(const CVPNode_& node) {
  return describeNode(node.name, *node.type);
}

std::string_view describedByName(const CVPNode_& node) noexcept {
  // "node " and the quoted name, in which a `\` escapes the byte after it,
  // so the first `"` that no `\` escapes ends the name.
  const std::string_view described = node.described;
  constexpr std::size_t kNameStart = std::string_view("node \"").size();
  // For `node "a\"b" (T)` the scan starts at index 6, skips the escaped quote at 8 and stops at
  // the quote at 10, giving the first 11 bytes. Text without a closing quote is returned whole.
  for (std::size_t i = kNameStart; i < described.size(); ++i) {
    if (described[i] == '\\') {
      ++i;
    } else if (described[i] == '"') {
      return described.substr(0, i + 1);
    }
  }
  return described;
}

std::unique_ptr<CVPNode_> newNode(CVPNodeType_& type, std::string name, CVPSettings_ settings) {
  auto node = std::make_unique<CVPNode_>();
  node->type = &type;
  node->name = std::move(name);
  // Needs the type and name set above, since it reads both from the node.
  node->described = describeNode(*node);
  node->settings = std::move(settings);
  // One null slot per output and per input, so later code can index them by position.
  node->beginIterators.resize(type.producers.size());
  node->inputs.resize(type.consumers.size());
  return node;
}

CVPError createNode(CVPNode_& node) {
  ObservedCallback observed(node, "create");
  return observed.done(node.type->callbacks[NodeCreate](nullptr, &node.settings, &node));
}

CVPError runNode(CVPNode_& node) {
  std::vector<void*> outputs(node.type->producers.size(), nullptr);
  ObservedCallback observed(node, "run");
  return observed.done(node.type->callbacks[NodeRun](&node, outputs.data(), nullptr));
}

CVPError destroyNode(CVPNode_& node) {
  CVPError first = CVP_SUCCESS;
  for (auto& iterator : node.beginIterators) {
    // A failing iterator does not stop the loop; the earliest non-zero code is kept. Codes 0, 5, 7
    // give 5, even if the node's destroy callback then succeeds.
    if (CVPError code = destroyIterator(iterator); first == CVP_SUCCESS) first = code;
  }
  ObservedCallback observed(node, "destroy");
  CVPError code = observed.done(node.type->callbacks[NodeDestroy](&node, nullptr, nullptr));
  return first != CVP_SUCCESS ? first : code;
}

namespace {

// Lets the plugin free whatever state a failed begin or copy left on a host
// iterator that will never be handed out.
void discardIterator(std::unique_ptr<CVPIterator_>& iterator) {
  // A null state means the callback left nothing to free, so the plugin is not called. The code of
  // this cleanup is dropped, as the caller is to see the original failure.
  if (iterator->state != nullptr) destroyIterator(iterator);
  iterator.reset();
}

// Calls `callback` on a fresh iterator; on a non-zero code or an exception
// the iterator is discarded, else it is returned in `result`.
template <class Call>
CVPError setUpIterator(std::unique_ptr<CVPIterator_> iterator, Call call,
                       std::unique_ptr<CVPIterator_>& result) {
  CVPError code;
  try {
    code = call(*iterator);
  } catch (...) {
    discardIterator(iterator);
    throw;
  }
  if (code != CVP_SUCCESS) {
    discardIterator(iterator);
    return code;
  }
  result = std::move(iterator);
  return CVP_SUCCESS;
}

}  // namespace

CVPError beginIterator(CVPNode_& node, std::uint32_t output) {
  // The old iterator goes first; if its destroy callback fails, that code is returned and no new
  // one is begun, leaving the slot null. An output out of range throws from at() before any
  // callback runs.
  if (CVPError code = destroyIterator(node.beginIterators.at(output))) return code;
  const CVPProducer_* producer = node.type->producers.at(output).get();
  return setUpIterator(
      std::make_unique<CVPIterator_>(&node, producer, ValueView::AsProduced),
      [&](CVPIterator_& iterator) {
        ObservedCallback observed(node, "begin");
        return observed.done(producer->callbacks[ProducerBegin](&node, nullptr, &iterator));
      },
      node.beginIterators[output]);
}

// On success the assignment frees any iterator still in `destination` without calling its plugin's
// destroy callback, so a caller must destroy that one beforehand.
CVPError copyIterator(const CVPIterator_& source, ValueView view,
                      std::unique_ptr<CVPIterator_>& destination) {
  return setUpIterator(
      std::make_unique<CVPIterator_>(source.node, source.producer, view),
      [&](CVPIterator_& iterator) {
        ObservedCallback observed(*source.node, "copy");
        return observed.done(source.producer->callbacks[ProducerCopy](
            const_cast<CVPIterator_*>(&source), &iterator, nullptr));
      },
      destination);
}

CVPError destroyIterator(std::unique_ptr<CVPIterator_>& iterator) {
  if (iterator == nullptr) return CVP_SUCCESS;
  // Ownership moves to a local before the callback, so the caller's pointer is already null and
  // the object is freed even if the callback throws.
  std::unique_ptr<CVPIterator_> owned = std::move(iterator);
  // Checked before the node is touched, since a released iterator may outlive its node.
  if (owned->released) return CVP_SUCCESS;
  ObservedCallback observed(*owned->node, "destroy iterator");
  return observed.done(owned->producer->callbacks[ProducerDestroy](owned.get(), nullptr, nullptr));
}

CVPError releaseIterator(CVPIterator_& iterator) {
  // The plugin's state is gone with the callback, whatever it returns; the
  // callback itself may still read it.
  const Util::ScopeExit forget([&] {
    iterator.state = nullptr;
    iterator.released = true;
  });
  ObservedCallback observed(*iterator.node, "destroy iterator");
  return observed.done(iterator.producer->callbacks[ProducerDestroy](&iterator, nullptr, nullptr));
}

const char* producerCallbackName(std::size_t slot) noexcept {
  // Indexed by ProducerSlot, so the order must match that enum.
  static constexpr const char* kNames[] = {"begin", "increment", "dereference", "isEnd",
                                           "equal", "copy",      "slot 7",      "destroy iterator"};
  return slot < std::size(kNames) ? kNames[slot] : "callback";
}

ValueKind valueKindOf(std::string_view valueType) {
  if (valueType == CVP_BYTE_BLOCK_TYPE_NAME) return ValueKind::ByteBlock;
  if (valueType == CVP_CPP_STRING_TYPE_NAME) return ValueKind::CppString;
  return ValueKind::Other;
}

std::optional<ValueView> viewFor(std::string_view produced, std::string_view consumed) {
  // "Any" is tested first, so a byte block reaches such a consumer unconverted. Conversion goes
  // one way: a string output cannot feed a byte block input.
  if (consumed == kAnyValueType || produced == consumed) return ValueView::AsProduced;
  if (produced == CVP_BYTE_BLOCK_TYPE_NAME && consumed == CVP_CPP_STRING_TYPE_NAME) {
    return ValueView::ByteBlockAsString;
  }
  return std::nullopt;
}

}  // namespace Corvel::Host
