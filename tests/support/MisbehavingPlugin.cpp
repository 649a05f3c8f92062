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

#include "CorvelBoundary.hpp"
#include "CorvelPlugin.hpp"
#include "CorvelPluginInterface.h"

namespace {

using Corvel::Boundary::callback;
using Corvel::Boundary::noAction;

struct Settings {
  std::string label;
  std::int32_t steps = 0;
  std::int32_t frames = 0;
};

// The create callback of a sink that declares the settings `Read` reads.
template <void (*Read)(const Corvel::Plugin::Settings&, Settings&)>
CVPError sinkCreate(void*, CVPSettings given, CVPNode node) {
  auto* settings = new Settings;
  Read(Corvel::Plugin::Settings(given), *settings);
  return CVPsetNodeState(node, settings);
}

void readNothing(const Corvel::Plugin::Settings&, Settings&) {}
void readRethrower(const Corvel::Plugin::Settings& given, Settings& settings) {
  settings.label = given.getString("label");
  settings.steps = given.getInt("steps");
}
void readRecurser(const Corvel::Plugin::Settings& given, Settings& settings) {
  settings.frames = given.getInt("frames");
}

CVPError sinkDestroy(CVPNode node) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(node, &state)) return code;
  delete static_cast<Settings*>(state);
  return CVP_SUCCESS;
}

const Settings& settingsOf(CVPNode node) {
  void* state = nullptr;
  if (CVPgetNodeState(node, &state) != CVP_SUCCESS) {
    throw std::runtime_error("no node state");
  }
  return *static_cast<const Settings*>(state);
}

CVPIterator inputOf(CVPNode node) {
  CVPIterator input = nullptr;
  if (CVPgetConsumerIterator(node, 0, &input) != CVP_SUCCESS) {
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

CVPError rethrowerRun(CVPNode node) {
  const Settings& settings = settingsOf(node);
  CVPIterator input = inputOf(node);
  try {
    throw std::runtime_error("thrown by " + settings.label);
  } catch (...) {
    readSome(input, settings.steps);
    throw;
  }
}

CVPError skipperRun(CVPNode node) {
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

CVPError recurserRun(CVPNode node) {
  static_cast<void>(recurse(settingsOf(node).frames));
  readSome(inputOf(node), -1);
  return CVP_SUCCESS;
}

[[gnu::noinline]] void bigFrame() {
  [[maybe_unused]] volatile char frame[(std::size_t{8} << 20) + (std::size_t{7} << 10)];
  frame[0] = 1;  // the lowest byte of the frame
}

CVPError bigFrameRun(CVPNode node) {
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

CVPError sourceCreate(void*, CVPSettings given, CVPNode node) {
  auto* settings = new Settings;
  settings->steps = Corvel::Plugin::Settings(given).getInt("count");
  return CVPsetNodeState(node, settings);
}

CVPError sourceRun(CVPNode node, void** outputs) {
  return CVPgetNodeBegin(node, 0, outputs);
}

Position& positionOf(CVPIterator iterator) {
  void* state = nullptr;
  check(CVPgetIteratorState(iterator, &state));
  return *static_cast<Position*>(state);
}

std::int32_t countOf(CVPIterator iterator) {
  CVPNode node = nullptr;
  check(CVPgetIteratorNode(iterator, &node));
  return settingsOf(node).steps;
}

CVPError sourceBegin(CVPNode, void*, CVPIterator iterator) {
  return CVPsetIteratorState(iterator, new Position);
}

CVPError sourceIncrement(CVPIterator iterator) {
  Position& position = positionOf(iterator);
  ++position.index;
  if (position.inIncrement) return CVP_SUCCESS;
  position.inIncrement = true;
  const CVPError code = CVPadvanceIterator(iterator);
  position.inIncrement = false;
  return code;
}

CVPError sourceDereference(CVPIterator, const void** value) {
  *value = &kEmpty;
  return CVP_SUCCESS;
}

CVPError sourceIsEnd(CVPIterator iterator, CVPFlag* flag) {
  *flag = positionOf(iterator).index >= countOf(iterator) ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError sourceEqual(CVPIterator iterator, CVPIterator other, CVPFlag* flag) {
  *flag = positionOf(iterator).index == positionOf(other).index ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError sourceCopy(CVPIterator source, CVPIterator destination) {
  return CVPsetIteratorState(destination, new Position(positionOf(source)));
}

CVPError sourceDestroy(CVPIterator iterator) {
  void* state = nullptr;
  if (CVPError code = CVPgetIteratorState(iterator, &state)) return code;
  delete static_cast<Position*>(state);
  return CVP_SUCCESS;
}

void require(CVPError code) {
  if (code != CVP_SUCCESS) throw std::runtime_error("misbehaving plugin registration failed");
}

void addSink(CVPContext context, const char* name, CVPCallback create, CVPCallback run,
             void (*declare)(Corvel::Plugin::Schema&)) {
  CVPNodeType type = nullptr;
  require(CVPaddSinkNodeType(context, &type, name, create, run, noAction, noAction,
                             callback<&sinkDestroy>));
  CVPSchema schema = nullptr;
  require(CVPgetSchema(type, &schema));
  Corvel::Plugin::Schema declared(schema);
  declare(declared);
  CVPConsumer consumer = nullptr;
  require(CVPaddConsumer(type, "Any", &consumer));
}

CVPError load(CVPContext context) {
  addSink(context, "Rethrower", callback<&sinkCreate<readRethrower>>, callback<&rethrowerRun>,
          [](Corvel::Plugin::Schema& schema) {
            schema.addString("label");
            schema.addInt("steps").setMinimum(1);
          });
  addSink(context, "Skipper", callback<&sinkCreate<readNothing>>, callback<&skipperRun>,
          [](Corvel::Plugin::Schema&) {});
  addSink(context, "Recurser", callback<&sinkCreate<readRecurser>>, callback<&recurserRun>,
          [](Corvel::Plugin::Schema& schema) { schema.addInt("frames").setMinimum(0); });
  addSink(context, "BigFrame", callback<&sinkCreate<readNothing>>, callback<&bigFrameRun>,
          [](Corvel::Plugin::Schema&) {});

  CVPNodeType source = nullptr;
  require(CVPaddNodeType(context, &source, "ReentrantSource", callback<&sourceCreate>,
                         callback<&sourceRun>, noAction, noAction, callback<&sinkDestroy>));
  CVPSchema schema = nullptr;
  require(CVPgetSchema(source, &schema));
  Corvel::Plugin::Schema(schema).addInt("count").setMinimum(0);
  CVPProducer producer = nullptr;
  require(CVPaddProducer(source, &producer, CVP_CPP_STRING_TYPE_NAME, callback<&sourceBegin>,
                         callback<&sourceIncrement>, callback<&sourceDereference>,
                         callback<&sourceIsEnd>, callback<&sourceEqual>, callback<&sourceCopy>,
                         noAction, callback<&sourceDestroy>));
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"MisbehavingPlugin", {1, 0, 0}}), &load)
