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

#include "CorvelPlugin.hpp"
#include "CorvelPluginInterface.h"

#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct TextPosition {
  const std::vector<std::string>* values;
  std::size_t index;
};

CVPError noAction(void*, void*, void*) {
  return CVP_SUCCESS;
}

CVPError textCreate(void*, void* settingsHandle, void* node) {
  const Corvel::Plugin::Settings settings(static_cast<CVPSettings>(settingsHandle));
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
  return CVPsetNodeState(static_cast<CVPNode>(node), values);
}

CVPError emptyCreate(void*, void*, void* node) {
  return CVPsetNodeState(static_cast<CVPNode>(node), new std::vector<std::string>);
}

CVPError sourceRun(void* node, void* outputs, void*) {
  return CVPgetNodeBegin(static_cast<CVPNode>(node), 0, static_cast<void**>(outputs));
}

CVPError sourceDestroy(void* node, void*, void*) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(static_cast<CVPNode>(node), &state)) return code;
  delete static_cast<std::vector<std::string>*>(state);
  return CVP_SUCCESS;
}

TextPosition* position(void* iterator) {
  void* state = nullptr;
  if (CVPgetIteratorState(static_cast<CVPIterator>(iterator), &state) != CVP_SUCCESS) {
    throw std::runtime_error("no iterator state");
  }
  return static_cast<TextPosition*>(state);
}

CVPError textBegin(void* node, void*, void* iterator) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(static_cast<CVPNode>(node), &state)) return code;
  return CVPsetIteratorState(static_cast<CVPIterator>(iterator),
                             new TextPosition{static_cast<std::vector<std::string>*>(state), 0});
}

CVPError textIncrement(void* iterator, void*, void*) {
  ++position(iterator)->index;
  return CVP_SUCCESS;
}

CVPError textDereference(void* iterator, void* value, void*) {
  const TextPosition* at = position(iterator);
  *static_cast<const void**>(value) = &(*at->values)[at->index];
  return CVP_SUCCESS;
}

CVPError textIsEnd(void* iterator, void* flag, void*) {
  const TextPosition* at = position(iterator);
  *static_cast<CVPFlag*>(flag) = at->index >= at->values->size() ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError textEqual(void* iterator, void* other, void* flag) {
  *static_cast<CVPFlag*>(flag) = position(iterator)->index == position(other)->index ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError textCopy(void* source, void* destination, void*) {
  void* state = nullptr;
  if (CVPError code = CVPgetIteratorState(static_cast<CVPIterator>(destination), &state)) {
    return code;
  }
  if (state != nullptr) {
    *static_cast<TextPosition*>(state) = *position(source);
    return CVP_SUCCESS;
  }
  return CVPsetIteratorState(static_cast<CVPIterator>(destination),
                             new TextPosition(*position(source)));
}

CVPError textDestroy(void* iterator, void*, void*) {
  void* state = nullptr;
  if (CVPError code = CVPgetIteratorState(static_cast<CVPIterator>(iterator), &state)) return code;
  delete static_cast<TextPosition*>(state);
  return CVP_SUCCESS;
}

CVPError failingRun(void*, void*, void*) {
  return CVP_ERROR_FAILED;
}

CVPError throwingRun(void*, void*, void*) {
  throw std::runtime_error("deliberate failure");
}

void require(CVPError code) {
  if (code != CVP_SUCCESS) throw std::runtime_error("test plugin registration failed");
}

CVPError load(void* contextHandle, void*, void*) {
  auto* context = static_cast<CVPContext>(contextHandle);
  CVPNodeType type = nullptr;
  CVPProducer producer = nullptr;
  CVPConsumer consumer = nullptr;

  require(CVPaddNodeType(context, &type, "TextSource", textCreate, sourceRun, noAction, noAction,
                         sourceDestroy));
  CVPSchema schema = nullptr;
  require(CVPgetSchema(type, &schema));
  {
    Corvel::Plugin::Schema declared(schema);
    declared.addString("text");
    declared.addInt("repeat").setMinimum(1);
  }
  require(CVPaddProducer(type, &producer, CVP_CPP_STRING_TYPE_NAME, textBegin, textIncrement,
                         textDereference, textIsEnd, textEqual, textCopy, noAction, textDestroy));

  require(CVPaddNodeType(context, &type, "NumberSource", emptyCreate, sourceRun, noAction, noAction,
                         sourceDestroy));
  require(CVPaddProducer(type, &producer, "Number", textBegin, textIncrement, textDereference,
                         textIsEnd, textEqual, textCopy, noAction, textDestroy));

  require(CVPaddSinkNodeType(context, &type, "FailingSink", noAction, failingRun, noAction,
                             noAction, noAction));
  require(CVPaddConsumer(type, "Any", &consumer));
  require(CVPaddSinkNodeType(context, &type, "ThrowingSink", noAction, throwingRun, noAction,
                             noAction, noAction));
  require(CVPaddConsumer(type, "Any", &consumer));
  return CVP_SUCCESS;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier): the host looks it up by this name
TEST_PLUGIN_EXPORT void _CorvelPluginInfo(const char** name, std::int32_t* a, std::int32_t* b,
                                          std::int32_t* c, std::int32_t* d, std::int32_t* e,
                                          std::int32_t* f) {
  *name = "TestPlugin";
  *a = 0;
  *b = 1;
  *c = 2;
  *d = 3;
  *e = 4;
  *f = 5;
}

TEST_PLUGIN_EXPORT CVPError CorvelLoadPlugin(void*, CVPContext context) {
  return CVPcontextSetMethods(context, load, noAction);
}
