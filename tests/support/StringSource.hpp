// StringSource<Values>: a producing node type for the test plugins, written
// once: its create, run and destroy callbacks and the eight callbacks of its
// one output, a stream of std::string values ("CppString", or another value
// type name). Values is the node's state and says what the stream holds:
//   explicit Values(const Corvel::Plugin::Settings&);  reads the settings
//   static void declare(Corvel::Plugin::Schema&);      declares them
//   std::int64_t count() const;                        how many values
//   std::string value(std::int64_t index) const;       0 <= index < count()
// Every callback returns a failed host call's code unchanged, after freeing
// what it made, so that a source holds up under corvel-check; an exception
// (a failed allocation, a settings method's) leaves the callback.
#ifndef CORVEL_TESTING_STRING_SOURCE_HPP
#define CORVEL_TESTING_STRING_SOURCE_HPP

#include <cstdint>
#include <stdexcept>
#include <string>

#include "CorvelBoundary.hpp"
#include "CorvelHostClasses.hpp"
#include "CorvelPluginInterface.h"

namespace Corvel::Testing {

// Throws std::runtime_error("PLUGIN registration failed") unless `code` is
// CVP_SUCCESS: a test plugin that cannot register has nothing to test.
inline void requireRegistered(CVPError code, const char* plugin) {
  if (code != CVP_SUCCESS) throw std::runtime_error(std::string(plugin) + " registration failed");
}

// The callbacks of a producer, in CVPaddProducer's order.
struct ProducerCallbacks {
  CVPCallback begin;
  CVPCallback increment;
  CVPCallback dereference;
  CVPCallback isEnd;
  CVPCallback equal;
  CVPCallback copy;
  CVPCallback slot7;
  CVPCallback destroy;
};

template <class Values>
class StringSource {
 public:
  // An iterator's state: where it stands, and the value there once it was
  // read (the address dereference hands out, valid until the iterator
  // moves or is destroyed).
  struct Position {
    const Values* values;
    std::int64_t index;
    std::string text;
    CVPByteBlock block{};  // over `text`, for a dereference that hands out blocks
  };

  // The output's callbacks; a plugin replaces one to plant a fault or a
  // quirk, and registers the rest as they are.
  static ProducerCallbacks callbacks() {
    using Boundary::callback;
    return {callback<&begin>, callback<&increment>, callback<&dereference>, callback<&isEnd>,
            callback<&equal>, callback<&copy>,      Boundary::noAction,     callback<&destroy>};
  }

  // Registers node type `name`: its settings and one output of `valueType`
  // with `output`'s callbacks. Throws std::runtime_error naming `plugin`
  // when a registration call fails, or a schema method's exception.
  static void add(CVPContext context, const char* plugin, const char* name,
                  const char* valueType = CVP_CPP_STRING_TYPE_NAME,
                  const ProducerCallbacks& output = callbacks()) {
    using Boundary::callback;
    using Boundary::noAction;
    CVPNodeType type = nullptr;
    requireRegistered(CVPaddNodeType(context, &type, name, callback<&create>, callback<&run>,
                                     noAction, noAction, callback<&destroyNode>),
                      plugin);
    CVPSchema schema = nullptr;
    requireRegistered(CVPgetSchema(type, &schema), plugin);
    Plugin::Schema declared(schema);
    Values::declare(declared);
    CVPProducer producer = nullptr;
    requireRegistered(CVPaddProducer(type, &producer, valueType, output.begin, output.increment,
                                     output.dereference, output.isEnd, output.equal, output.copy,
                                     output.slot7, output.destroy),
                      plugin);
  }

  // The state of `iterator`, for a plugin's own callbacks.
  static CVPError positionOf(CVPIterator iterator, Position*& position) {
    void* state = nullptr;
    if (CVPError code = CVPgetIteratorState(iterator, &state)) return code;
    position = static_cast<Position*>(state);
    return CVP_SUCCESS;
  }

  // The callbacks themselves, public for Boundary::callback and for a
  // plugin's own callback that does more around one of them.
  static CVPError create(void* /*reserved*/, CVPSettings settings, CVPNode node) {
    auto* values = new Values(Plugin::Settings(settings));  // freed by destroyNode
    if (CVPError code = CVPsetNodeState(node, values)) {
      delete values;
      return code;
    }
    return CVP_SUCCESS;
  }

  static CVPError run(CVPNode node, void** outputs) { return CVPgetNodeBegin(node, 0, outputs); }

  static CVPError destroyNode(CVPNode node) {
    void* state = nullptr;
    if (CVPError code = CVPgetNodeState(node, &state)) return code;
    delete static_cast<Values*>(state);
    return CVP_SUCCESS;
  }

  static CVPError begin(CVPNode node, void* /*reserved*/, CVPIterator iterator) {
    void* state = nullptr;
    if (CVPError code = CVPgetNodeState(node, &state)) return code;
    return adopt(iterator, new Position{static_cast<const Values*>(state), 0, {}});
  }

  static CVPError increment(CVPIterator iterator) {
    Position* at = nullptr;
    if (CVPError code = positionOf(iterator, at)) return code;
    ++at->index;
    return CVP_SUCCESS;
  }

  static CVPError dereference(CVPIterator iterator, const void** value) {
    Position* at = nullptr;
    if (CVPError code = positionOf(iterator, at)) return code;
    at->text = at->values->value(at->index);
    *value = &at->text;
    return CVP_SUCCESS;
  }

  static CVPError isEnd(CVPIterator iterator, CVPFlag* flag) {
    Position* at = nullptr;
    if (CVPError code = positionOf(iterator, at)) return code;
    *flag = at->index >= at->values->count() ? 1 : 0;
    return CVP_SUCCESS;
  }

  static CVPError equal(CVPIterator iterator, CVPIterator other, CVPFlag* flag) {
    Position* at = nullptr;
    Position* otherAt = nullptr;
    if (CVPError code = positionOf(iterator, at)) return code;
    if (CVPError code = positionOf(other, otherAt)) return code;
    *flag = at->index == otherAt->index ? 1 : 0;
    return CVP_SUCCESS;
  }

  // Into a destination that has a state already, the position is copied
  // over it; otherwise the destination gets a copy of its own.
  static CVPError copy(CVPIterator source, CVPIterator destination) {
    Position* from = nullptr;
    if (CVPError code = positionOf(source, from)) return code;
    Position* to = nullptr;
    if (CVPError code = positionOf(destination, to)) return code;
    if (to != nullptr) {
      *to = *from;
      return CVP_SUCCESS;
    }
    return adopt(destination, new Position(*from));
  }

  // Makes `position` the state of `iterator`, freed by destroy; frees it
  // at once when the host refuses it.
  static CVPError adopt(CVPIterator iterator, Position* position) {
    if (CVPError code = CVPsetIteratorState(iterator, position)) {
      delete position;
      return code;
    }
    return CVP_SUCCESS;
  }

  static CVPError destroy(CVPIterator iterator) {
    Position* at = nullptr;
    if (CVPError code = positionOf(iterator, at)) return code;
    delete at;
    return CVP_SUCCESS;
  }
};

}  // namespace Corvel::Testing

#endif  // CORVEL_TESTING_STRING_SOURCE_HPP
