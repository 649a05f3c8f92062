// The stand-in host's object model behind the opaque handles of the plugin
// interface, and the host-side operations on it that the interface library,
// the runner and the tests share (the corvel_host_model library, of which
// each binary has its own hidden copy). Plugins never see this header.
//
// Ownership: a Registry owns its contexts; a context owns the node types
// registered through it; a node type owns its schema, consumers and
// producers. Nodes are owned by whoever runs a graph (the runner or a test);
// a node owns the host iterators of its outputs' begin positions and of its
// inputs. Destroying a host iterator or node object does not call the plugin:
// destroyIterator and destroyNode do that first.
//
// Callback errors: every function here that calls into a plugin returns the
// callback's code and lets a callback's exception propagate; partly built host
// objects are freed on the way out.
#ifndef CORVEL_HOST_OBJECTS_HPP
#define CORVEL_HOST_OBJECTS_HPP

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ConsumerRecord.hpp"
#include "CorvelPluginInterface.h"

namespace Corvel::Host {

enum class SettingKind { String, Int };

struct SettingDeclaration {
  std::string name;
  SettingKind kind;
  std::optional<int> minimum;  // Int only
};

// How a host iterator presents the producer's values to its consumer.
enum class ValueView {
  AsProduced,        // the producer's value address, unchanged
  ByteBlockAsString  // a std::string holding the block's bytes
};

// The value types the host itself knows how to measure and convert.
enum class ValueKind { ByteBlock, CppString, Other };
ValueKind valueKindOf(std::string_view valueType);

// Slot order of node type callbacks and producer callbacks.
enum NodeSlot : std::size_t { NodeCreate, NodeRun, NodeSlot3, NodeSlot4, NodeDestroy };
enum ProducerSlot : std::size_t {
  ProducerBegin,
  ProducerIncrement,
  ProducerDereference,
  ProducerIsEnd,
  ProducerEqual,
  ProducerCopy,
  ProducerSlot7,
  ProducerDestroy
};

// The origin of the host's own node types' context.
inline constexpr std::string_view kBuiltInOrigin = "built-in";

// The value type name of a consumer that accepts any value type.
inline constexpr std::string_view kAnyValueType = "Any";

class Registry;

}  // namespace Corvel::Host

struct CVPSchema_ {
  std::vector<Corvel::Host::SettingDeclaration> settings;  // declaration order
};

struct CVPConsumer_ {
  CVPNodeType_* nodeType;
  std::string valueType;
};

struct CVPProducer_ {
  CVPNodeType_* nodeType;
  std::string valueType;
  Corvel::Host::ValueKind kind;          // of valueType
  std::array<CVPCallback, 8> callbacks;  // ProducerSlot order
};

struct CVPNodeType_ {
  CVPContext_* context;
  std::string name;
  bool sink;
  // Another plugin registered a node type of this name first: this one is
  // kept for its plugin, but the host finds and lists the first.
  bool shadowed = false;
  std::array<CVPCallback, 5> callbacks;  // NodeSlot order
  CVPSchema_ schema;
  std::vector<std::unique_ptr<CVPConsumer_>> consumers;  // input order
  std::vector<std::unique_ptr<CVPProducer_>> producers;  // output order
};

struct CVPContext_ {
  Corvel::Host::Registry* registry;
  std::string origin;  // the plugin's path, or kBuiltInOrigin
  CVPCallback load = nullptr;
  CVPCallback unload = nullptr;
  std::vector<std::unique_ptr<CVPNodeType_>> nodeTypes;  // registration order
};

struct CVPSettings_ {
  std::map<std::string, std::variant<std::string, std::int32_t>, std::less<>> values;
};

struct CVPIterator_ {
  CVPIterator_(CVPNode_* walked, const CVPProducer_* output, Corvel::Host::ValueView seenAs)
      : node(walked), producer(output), view(seenAs) {}

  CVPNode_* node;                // the node whose output this walks
  const CVPProducer_* producer;  // that output
  Corvel::Host::ValueView view;
  void* state = nullptr;  // the plugin's
  std::string text;       // the current value, for ByteBlockAsString
  // The consumer that walks it, while its stream runs; null for a begin
  // iterator and for one a harness walks by hand (nothing is counted).
  Corvel::Host::ConsumerRecord* consumer = nullptr;
  // The producer's destroy callback has run (releaseIterator): every host
  // function refuses it from then on, and touches nothing it points to (its
  // node and consumer may be gone). The object stays until the graph that
  // ran it ends, so that a handle a plugin kept stays safe to pass.
  bool released = false;
  // Steps it made, counted for a transform's output alone (--stats).
  std::uint64_t steps = 0;
};

struct CVPNode_ {
  CVPNodeType_* type;
  std::string name;
  CVPSettings_ settings;
  void* state = nullptr;  // the plugin's
  // Per output: the begin iterator that CVPgetNodeBegin set up, or null.
  std::vector<std::unique_ptr<CVPIterator_>> beginIterators;
  // Per input: the consumer's iterator, or null while unconnected.
  std::vector<std::unique_ptr<CVPIterator_>> inputs;
  // Calls into this node's producer callbacks now running, and the consumer
  // they run for: what the debug build's contract check reads (calls into
  // one node never overlap). Kept in every build, so that the layout does
  // not depend on it.
  int callsRunning = 0;
  const Corvel::Host::ConsumerRecord* callsFor = nullptr;
  std::string described;  // describeNode(*this) (newNode), for reports that may not allocate
  // A transform's (a node with inputs and outputs) record of its inputs,
  // while its stream runs; null for any other node. Calls into its
  // producer callbacks go through callTransform (HostIterators.hpp).
  Corvel::Host::ConsumerRecord* reads = nullptr;
};

namespace Corvel::Host {

// Told, for a checker that blames allocations and crashes on a node, that
// a callback of `node` starts (`starts`) or is over: around every plugin
// callback the host calls, the producer callbacks under a consumer's read
// included (through the public functions, in the interface library's
// test-control variant only; under the host's own sink, whenever an
// observer is set). Called on the thread that runs the stream. When
// consumers take turns, the callbacks of two nodes may be over in another
// order than they started.
using CallbackObserver = void (*)(const CVPNode_* node, bool starts);
// Told the same, for a trace of the run (corvel-check --trace), with the
// callback's name ("run", "isEnd", ...: static text) and, once it is over,
// its code; `result` is null as it starts and when it threw.
using CallbackTracer = void (*)(const CVPNode_* node, const char* callback, bool starts,
                                const CVPError* result);

// Told, for a checker that compares every consumer's values, of each value
// a sink of the host's own reads through `iterator` (`value`, as the sink
// sees it), and of the end once its input reports it (`value` null). A
// plugin's sink's reads are traced inside the public functions instead.
using HostSinkReadObserver = void (*)(const CVPIterator_& iterator, const void* value);

// Every node type known to one host, across the contexts of its plugins.
class Registry {
 public:
  // For a trace of the run; null, the default, tells nothing. Set while
  // no run is going on.
  CallbackTracer callbackTracer = nullptr;
  // Null, the default, tells nothing. Set while no run is going on.
  CallbackObserver callbackObserver = nullptr;
  // Null, the default, tells nothing; looked at only with a callback observer.
  HostSinkReadObserver hostSinkReads = nullptr;

  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  CVPContext_& newContext(std::string origin);
  // Drops a context and its node types; no node of them may remain. A node
  // type that one of them shadowed stays shadowed.
  void removeContext(CVPContext_& context);
  // Appends `type` to its context's node types; unless it is shadowed, it
  // is the one find() gives for its name, which no other unshadowed node
  // type may have. Its name may not change while it is registered.
  CVPNodeType_& addNodeType(std::unique_ptr<CVPNodeType_> type);
  // The node type of that name that was registered first (none shadowed),
  // in constant time on average.
  const CVPNodeType_* find(std::string_view name) const;
  CVPNodeType_* find(std::string_view name);
  // In registration order, and each context's node types in theirs.
  const std::vector<std::unique_ptr<CVPContext_>>& contexts() const { return contexts_; }

  // What the user should know of the registrations (a node type shadowed
  // by another plugin's), in order; the host program shows and clears them.
  std::vector<std::string> warnings;

 private:
  std::vector<std::unique_ptr<CVPContext_>> contexts_;
  // The unshadowed node types by name, the keys viewing their names.
  std::unordered_map<std::string_view, CVPNodeType_*> byName_;
};

// "node "N" (Type)": how messages name a node, planned (by its name and
// type) or built.
std::string describeNode(std::string_view name, const CVPNodeType_& type);
std::string describeNode(const CVPNode_& node);
// The start of `node.described` that names the node without its type,
// `node "NAME"`, as a view into it, for a report that may not allocate
// (empty when it was not described). Async-signal-safe.
std::string_view describedByName(const CVPNode_& node) noexcept;

// A node of `type` named `name`, not yet created in the plugin.
std::unique_ptr<CVPNode_> newNode(CVPNodeType_& type, std::string name, CVPSettings_ settings);

// While it lives, a plugin callback of `node` runs: its registry's callback
// observer and tracer, if set, are told when it starts and when it is over,
// the tracer with the code handed to done(). `callback` is static text.
class ObservedCallback {
 public:
  ObservedCallback(const CVPNode_& node, const char* callback)
      : node_(node),
        callback_(callback),
        observer_(node.type->context->registry->callbackObserver),
        tracer_(node.type->context->registry->callbackTracer) {
    if (observer_ != nullptr) [[unlikely]] {
      observer_(&node, true);
    }
    if (tracer_ != nullptr) [[unlikely]] {
      tracer_(&node, callback_, true, nullptr);
    }
  }
  ~ObservedCallback() {
    if (tracer_ != nullptr) [[unlikely]] {
      tracer_(&node_, callback_, false, over_ ? &result_ : nullptr);
    }
    if (observer_ != nullptr) [[unlikely]] {
      observer_(&node_, false);
    }
  }
  ObservedCallback(const ObservedCallback&) = delete;
  ObservedCallback& operator=(const ObservedCallback&) = delete;

  // The callback returned `code`, which is handed back.
  CVPError done(CVPError code) {
    result_ = code;
    over_ = true;
    return code;
  }

 private:
  const CVPNode_& node_;
  const char* callback_;
  CallbackObserver observer_;
  CallbackTracer tracer_;
  CVPError result_ = CVP_SUCCESS;
  bool over_ = false;
};

// The name of the producer callback in `slot`, for a trace.
const char* producerCallbackName(std::size_t slot) noexcept;

// The node type's create, run and destroy callbacks. run passes one entry
// per output; destroy first destroys any begin iterators still held.
CVPError createNode(CVPNode_& node);
CVPError runNode(CVPNode_& node);
CVPError destroyNode(CVPNode_& node);

// Sets up the begin iterator of `output` through the producer's begin
// callback, replacing (and destroying) one from an earlier run.
CVPError beginIterator(CVPNode_& node, std::uint32_t output);

// A new iterator presented as `view`, a copy of `source` through the copy
// callback. On failure `destination` is left unchanged.
CVPError copyIterator(const CVPIterator_& source, ValueView view,
                      std::unique_ptr<CVPIterator_>& destination);

// The producer's destroy callback (unless the iterator was released), then
// frees the host object; `iterator` is null afterwards whatever the callback
// returned or threw.
CVPError destroyIterator(std::unique_ptr<CVPIterator_>& iterator);

// The producer's destroy callback, once, for an iterator its consumer is
// done with, so that it holds nothing of the stream any more; the host
// object, and its counts, stay until destroyIterator. It may not be walked
// again.
CVPError releaseIterator(CVPIterator_& iterator);

// Can values of `produced` feed an input of `consumed`, and seen how?
std::optional<ValueView> viewFor(std::string_view produced, std::string_view consumed);

}  // namespace Corvel::Host

#endif  // CORVEL_HOST_OBJECTS_HPP
