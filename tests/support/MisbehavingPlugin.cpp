// A plugin of sinks that misbehave as plugins in the wild do, to find where
// the host's run model lets one consumer harm another. Every sink has one
// input of any type.
//   "Rethrower"  settings "label" and "steps" (int, minimum 1): throws
//                std::runtime_error("thrown by LABEL"), and in its handler
//                reads and steps past `steps` values (the turn may pass)
//                before it rethrows with `throw;`
//   "Skipper"    steps past every value to the end without reading one
//   "Recurser"   setting "frames" (int, minimum 0): recurses that deep, in
//                frames of about 1 KiB, then reads every value
//   "BigFrame"   makes one frame of 8 MiB + 7 KiB and touches its lowest
//                byte (this file is built without stack probes), then reads
//                every value
// and a producing node:
//   "ReentrantSource"  setting "count" (int, minimum 0); output "CppString":
//                `count` empty strings. Its increment callback advances the
//                iterator it was given once more through the host, so that
//                the host's advance runs inside the producer's callback.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "CorvelPlugin.hpp"
#include "CorvelPluginInterface.h"

#define MISBEHAVING_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Settings {
  std::string label;
  std::int32_t steps = 0;
  std::int32_t frames = 0;
};

CVPError noAction(void*, void*, void*) {
  return CVP_SUCCESS;
}

// The create callback of a sink that declares the settings `Read` reads.
template <void (*Read)(const Corvel::Plugin::Settings&, Settings&)>
CVPError sinkCreate(void*, void* settingsHandle, void* node) {
  auto* settings = new Settings;
  Read(Corvel::Plugin::Settings(static_cast<CVPSettings>(settingsHandle)), *settings);
  return CVPsetNodeState(static_cast<CVPNode>(node), settings);
}

void readNothing(const Corvel::Plugin::Settings&, Settings&) {}
void readRethrower(const Corvel::Plugin::Settings& given, Settings& settings) {
  settings.label = given.getString("label");
  settings.steps = given.getInt("steps");
}
void readRecurser(const Corvel::Plugin::Settings& given, Settings& settings) {
  settings.frames = given.getInt("frames");
}

CVPError sinkDestroy(void* node, void*, void*) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(static_cast<CVPNode>(node), &state)) return code;
  delete static_cast<Settings*>(state);
  return CVP_SUCCESS;
}

const Settings& settingsOf(void* node) {
  void* state = nullptr;
  if (CVPgetNodeState(static_cast<CVPNode>(node), &state) != CVP_SUCCESS) {
    throw std::runtime_error("no node state");
  }
  return *static_cast<const Settings*>(state);
}

CVPIterator inputOf(void* node) {
  CVPIterator input = nullptr;
  if (CVPgetConsumerIterator(static_cast<CVPNode>(node), 0, &input) != CVP_SUCCESS) {
    throw std::runtime_error("no input");
  }
  return input;
}

void check(CVPError code) {
  if (code != CVP_SUCCESS) throw std::runtime_error("a host call failed");
}

// Reads and steps past up to `most` values; false at the end.
bool readSome(CVPIterator input, std::int64_t most) {
  for (std::int64_t i = 0; most < 0 || i < most; ++i) {
    CVPFlag end = 0;
    check(CVPisIteratorEnd(input, &end));
    if (end != 0) return false;
    const void* value = nullptr;
    check(CVPgetIteratorValue(input, &value));
    check(CVPadvanceIterator(input));
  }
  return true;
}

CVPError rethrowerRun(void* node, void*, void*) {
  const Settings& settings = settingsOf(node);
  CVPIterator input = inputOf(node);
  try {
    throw std::runtime_error("thrown by " + settings.label);
  } catch (...) {
    readSome(input, settings.steps);
    throw;
  }
}

CVPError skipperRun(void* node, void*, void*) {
  CVPIterator input = inputOf(node);
  for (;;) {
    CVPFlag end = 0;
    check(CVPisIteratorEnd(input, &end));
    if (end != 0) return CVP_SUCCESS;
    check(CVPadvanceIterator(input));
  }
}

// Not a tail call and not a loop: each level keeps a frame of its own.
[[gnu::noinline]] std::int32_t recurse(std::int32_t depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return frame[0];
  return recurse(depth - 1) + frame[0];
}

CVPError recurserRun(void* node, void*, void*) {
  static_cast<void>(recurse(settingsOf(node).frames));
  readSome(inputOf(node), -1);
  return CVP_SUCCESS;
}

[[gnu::noinline]] void bigFrame() {
  [[maybe_unused]] volatile char frame[(std::size_t{8} << 20) + (std::size_t{7} << 10)];
  frame[0] = 1;  // the lowest byte of the frame
}

CVPError bigFrameRun(void* node, void*, void*) {
  bigFrame();
  readSome(inputOf(node), -1);
  return CVP_SUCCESS;
}

// The reentrant source's iterator state: the next value's index.
struct Position {
  std::int32_t index = 0;
  bool inIncrement = false;
};

const std::string kEmpty;

CVPError sourceCreate(void*, void* settingsHandle, void* node) {
  auto* settings = new Settings;
  settings->steps =
      Corvel::Plugin::Settings(static_cast<CVPSettings>(settingsHandle)).getInt("count");
  return CVPsetNodeState(static_cast<CVPNode>(node), settings);
}

CVPError sourceRun(void* node, void* outputs, void*) {
  return CVPgetNodeBegin(static_cast<CVPNode>(node), 0, static_cast<void**>(outputs));
}

Position& positionOf(void* iterator) {
  void* state = nullptr;
  check(CVPgetIteratorState(static_cast<CVPIterator>(iterator), &state));
  return *static_cast<Position*>(state);
}

std::int32_t countOf(void* iterator) {
  CVPNode node = nullptr;
  check(CVPgetIteratorNode(static_cast<CVPIterator>(iterator), &node));
  return settingsOf(node).steps;
}

CVPError sourceBegin(void*, void*, void* iterator) {
  return CVPsetIteratorState(static_cast<CVPIterator>(iterator), new Position);
}

CVPError sourceIncrement(void* iterator, void*, void*) {
  Position& position = positionOf(iterator);
  ++position.index;
  if (position.inIncrement) return CVP_SUCCESS;
  position.inIncrement = true;
  const CVPError code = CVPadvanceIterator(static_cast<CVPIterator>(iterator));
  position.inIncrement = false;
  return code;
}

CVPError sourceDereference(void*, void* value, void*) {
  *static_cast<const void**>(value) = &kEmpty;
  return CVP_SUCCESS;
}

CVPError sourceIsEnd(void* iterator, void* flag, void*) {
  *static_cast<CVPFlag*>(flag) = positionOf(iterator).index >= countOf(iterator) ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError sourceEqual(void* iterator, void* other, void* flag) {
  *static_cast<CVPFlag*>(flag) = positionOf(iterator).index == positionOf(other).index ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError sourceCopy(void* source, void* destination, void*) {
  return CVPsetIteratorState(static_cast<CVPIterator>(destination),
                             new Position(positionOf(source)));
}

CVPError sourceDestroy(void* iterator, void*, void*) {
  void* state = nullptr;
  if (CVPError code = CVPgetIteratorState(static_cast<CVPIterator>(iterator), &state)) return code;
  delete static_cast<Position*>(state);
  return CVP_SUCCESS;
}

void require(CVPError code) {
  if (code != CVP_SUCCESS) throw std::runtime_error("misbehaving plugin registration failed");
}

void addSink(CVPContext context, const char* name, CVPCallback create, CVPCallback run,
             void (*declare)(Corvel::Plugin::Schema&)) {
  CVPNodeType type = nullptr;
  require(CVPaddSinkNodeType(context, &type, name, create, run, noAction, noAction, sinkDestroy));
  CVPSchema schema = nullptr;
  require(CVPgetSchema(type, &schema));
  Corvel::Plugin::Schema declared(schema);
  declare(declared);
  CVPConsumer consumer = nullptr;
  require(CVPaddConsumer(type, "Any", &consumer));
}

CVPError load(void* contextHandle, void*, void*) {
  auto* context = static_cast<CVPContext>(contextHandle);
  addSink(context, "Rethrower", sinkCreate<readRethrower>, rethrowerRun,
          [](Corvel::Plugin::Schema& schema) {
            schema.addString("label");
            schema.addInt("steps").setMinimum(1);
          });
  addSink(context, "Skipper", sinkCreate<readNothing>, skipperRun, [](Corvel::Plugin::Schema&) {});
  addSink(context, "Recurser", sinkCreate<readRecurser>, recurserRun,
          [](Corvel::Plugin::Schema& schema) { schema.addInt("frames").setMinimum(0); });
  addSink(context, "BigFrame", sinkCreate<readNothing>, bigFrameRun,
          [](Corvel::Plugin::Schema&) {});

  CVPNodeType source = nullptr;
  require(CVPaddNodeType(context, &source, "ReentrantSource", sourceCreate, sourceRun, noAction,
                         noAction, sinkDestroy));
  CVPSchema schema = nullptr;
  require(CVPgetSchema(source, &schema));
  Corvel::Plugin::Schema(schema).addInt("count").setMinimum(0);
  CVPProducer producer = nullptr;
  require(CVPaddProducer(source, &producer, CVP_CPP_STRING_TYPE_NAME, sourceBegin, sourceIncrement,
                         sourceDereference, sourceIsEnd, sourceEqual, sourceCopy, noAction,
                         sourceDestroy));
  return CVP_SUCCESS;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier): the host looks it up by this name
MISBEHAVING_PLUGIN_EXPORT void _CorvelPluginInfo(const char** name, std::int32_t* a,
                                                 std::int32_t* b, std::int32_t* c, std::int32_t* d,
                                                 std::int32_t* e, std::int32_t* f) {
  *name = "MisbehavingPlugin";
  *a = 1;
  *b = 0;
  *c = 0;
  *d = 1;
  *e = 0;
  *f = 0;
}

MISBEHAVING_PLUGIN_EXPORT CVPError CorvelLoadPlugin(void*, CVPContext context) {
  return CVPcontextSetMethods(context, load, noAction);
}
