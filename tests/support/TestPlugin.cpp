// A plugin for the tests, loaded like any other: node types that produce
// known values, values of a type nothing else takes, and sinks that fail.
//   "TextSource"   settings "text" and "repeat" (int, minimum 1); output
//                  "CppString": the parts of text between '|' characters
//                  (none for an empty text), all of them `repeat` times
//   "NumberSource" output "Number", an empty stream
//   "FailingSink"  input "Any"; its run returns CVP_ERROR_FAILED
//   "ThrowingSink" input "Any"; its run throws std::runtime_error
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvelBoundary.hpp"
#include "CorvelPlugin.hpp"
#include "CorvelPluginInterface.h"

namespace {

using Corvel::Boundary::callback;
using Corvel::Boundary::noAction;

struct TextPosition {
  const std::vector<std::string>* values;
  std::size_t index;
};

CVPError textCreate(void*, CVPSettings settingsHandle, CVPNode node) {
  const Corvel::Plugin::Settings settings(settingsHandle);
  const std::string text = settings.getString("text");
  std::vector<std::string> parts;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t bar = text.find('|', start);
    const std::size_t end = bar == std::string::npos ? text.size() : bar;
    parts.push_back(text.substr(start, end - start));
    start = bar == std::string::npos ? text.size() : bar + 1;
    if (bar != std::string::npos && start == text.size()) parts.emplace_back();
  }
  auto* values = new std::vector<std::string>;
  for (int i = settings.getInt("repeat"); i > 0; --i) {
    values->insert(values->end(), parts.begin(), parts.end());
  }
  return CVPsetNodeState(node, values);
}

CVPError emptyCreate(void*, CVPSettings, CVPNode node) {
  return CVPsetNodeState(node, new std::vector<std::string>);
}

CVPError sourceRun(CVPNode node, void** outputs) {
  return CVPgetNodeBegin(node, 0, outputs);
}

CVPError sourceDestroy(CVPNode node) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(node, &state)) return code;
  delete static_cast<std::vector<std::string>*>(state);
  return CVP_SUCCESS;
}

TextPosition* position(CVPIterator iterator) {
  void* state = nullptr;
  if (CVPgetIteratorState(iterator, &state) != CVP_SUCCESS) {
    throw std::runtime_error("no iterator state");
  }
  return static_cast<TextPosition*>(state);
}

CVPError textBegin(CVPNode node, void*, CVPIterator iterator) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(node, &state)) return code;
  return CVPsetIteratorState(iterator,
                             new TextPosition{static_cast<std::vector<std::string>*>(state), 0});
}

CVPError textIncrement(CVPIterator iterator) {
  ++position(iterator)->index;
  return CVP_SUCCESS;
}

CVPError textDereference(CVPIterator iterator, const void** value) {
  const TextPosition* at = position(iterator);
  *value = &(*at->values)[at->index];
  return CVP_SUCCESS;
}

CVPError textIsEnd(CVPIterator iterator, CVPFlag* flag) {
  const TextPosition* at = position(iterator);
  *flag = at->index >= at->values->size() ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError textEqual(CVPIterator iterator, CVPIterator other, CVPFlag* flag) {
  *flag = position(iterator)->index == position(other)->index ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError textCopy(CVPIterator source, CVPIterator destination) {
  void* state = nullptr;
  if (CVPError code = CVPgetIteratorState(destination, &state)) {
    return code;
  }
  if (state != nullptr) {
    *static_cast<TextPosition*>(state) = *position(source);
    return CVP_SUCCESS;
  }
  return CVPsetIteratorState(destination, new TextPosition(*position(source)));
}

CVPError textDestroy(CVPIterator iterator) {
  void* state = nullptr;
  if (CVPError code = CVPgetIteratorState(iterator, &state)) return code;
  delete static_cast<TextPosition*>(state);
  return CVP_SUCCESS;
}

CVPError failingRun(CVPNode) {
  return CVP_ERROR_FAILED;
}

CVPError throwingRun(CVPNode) {
  throw std::runtime_error("deliberate failure");
}

void require(CVPError code) {
  if (code != CVP_SUCCESS) throw std::runtime_error("test plugin registration failed");
}

// The positions over a node's list of texts, as an output of `valueType`.
void addTextProducer(CVPNodeType type, const char* valueType) {
  CVPProducer producer = nullptr;
  require(CVPaddProducer(type, &producer, valueType, callback<&textBegin>, callback<&textIncrement>,
                         callback<&textDereference>, callback<&textIsEnd>, callback<&textEqual>,
                         callback<&textCopy>, noAction, callback<&textDestroy>));
}

CVPError load(CVPContext context) {
  CVPNodeType type = nullptr;
  CVPConsumer consumer = nullptr;

  require(CVPaddNodeType(context, &type, "TextSource", callback<&textCreate>, callback<&sourceRun>,
                         noAction, noAction, callback<&sourceDestroy>));
  CVPSchema schema = nullptr;
  require(CVPgetSchema(type, &schema));
  {
    Corvel::Plugin::Schema declared(schema);
    declared.addString("text");
    declared.addInt("repeat").setMinimum(1);
  }
  addTextProducer(type, CVP_CPP_STRING_TYPE_NAME);

  require(CVPaddNodeType(context, &type, "NumberSource", callback<&emptyCreate>,
                         callback<&sourceRun>, noAction, noAction, callback<&sourceDestroy>));
  addTextProducer(type, "Number");

  require(CVPaddSinkNodeType(context, &type, "FailingSink", noAction, callback<&failingRun>,
                             noAction, noAction, noAction));
  require(CVPaddConsumer(type, "Any", &consumer));
  require(CVPaddSinkNodeType(context, &type, "ThrowingSink", noAction, callback<&throwingRun>,
                             noAction, noAction, noAction));
  require(CVPaddConsumer(type, "Any", &consumer));
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"TestPlugin", {0, 1, 2}, {1, 0, 7}}), &load)
