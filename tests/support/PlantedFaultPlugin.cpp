// A plugin with faults planted where plugins in the wild have them, for
// corvel-check to find, beside node types that hold up. Sinks take one
// "CppString" input and read every value to the end.
//   "Counter"       setting "count" (int, minimum 0); output "CppString":
//                   "0", "1", ... up to count - 1
//   "LeakyCounter"  the same, but its iterator destroy callback forgets to
//                   free the iterator's state
//   "Careful"       returns a failed host call's code unchanged
//   "Absorber"      after a failed host call, returns success
//   "CodeChanger"   after a failed host call, returns CVP_ERROR_FAILED
//   "Retrier"       calls a failed host function again until it succeeds
//   "NullReader"    reads a value whether CVPgetIteratorValue succeeded or
//                   not, through the null it left
//   "ToInvalidState" maps every failed host call to CVP_ERROR_INVALID_STATE,
//                   whatever the call returned
//   "Forker"        starts a process that sleeps for a minute, then walks
//                   its input as Careful does
//   "GroupKiller"   sends SIGTERM to its process group, then walks
//   "Timer"         a correct sink that writes how long its walk took, in
//                   nanoseconds, as a line
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "CorvelBoundary.hpp"
#include "CorvelPlugin.hpp"
#include "CorvelPluginInterface.h"

namespace {

using Corvel::Boundary::callback;
using Corvel::Boundary::noAction;

// --- The sources.

struct Position {
  std::int64_t index = 0;
  std::int64_t count = 0;
  std::string text;  // the value at index
};

CVPError counterCreate(void*, CVPSettings given, CVPNode node) {
  auto* count = new std::int64_t(Corvel::Plugin::Settings(given).getInt("count"));
  if (CVPError code = CVPsetNodeState(node, count)) {
    delete count;
    return code;
  }
  return CVP_SUCCESS;
}

CVPError counterRun(CVPNode node, void** outputs) {
  return CVPgetNodeBegin(node, 0, outputs);
}

CVPError counterDestroy(CVPNode node) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(node, &state)) return code;
  delete static_cast<std::int64_t*>(state);
  return CVP_SUCCESS;
}

CVPError positionOf(CVPIterator iterator, Position*& position) {
  void* state = nullptr;
  if (CVPError code = CVPgetIteratorState(iterator, &state)) return code;
  position = static_cast<Position*>(state);
  return CVP_SUCCESS;
}

CVPError counterBegin(CVPNode node, void*, CVPIterator iterator) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(node, &state)) return code;
  auto* position = new Position{0, *static_cast<std::int64_t*>(state), "0"};
  if (CVPError code = CVPsetIteratorState(iterator, position)) {
    delete position;
    return code;
  }
  return CVP_SUCCESS;
}

CVPError counterIncrement(CVPIterator iterator) {
  Position* at = nullptr;
  if (CVPError code = positionOf(iterator, at)) return code;
  at->text = std::to_string(++at->index);
  return CVP_SUCCESS;
}

CVPError counterDereference(CVPIterator iterator, const void** value) {
  Position* at = nullptr;
  if (CVPError code = positionOf(iterator, at)) return code;
  *value = &at->text;
  return CVP_SUCCESS;
}

CVPError counterIsEnd(CVPIterator iterator, CVPFlag* flag) {
  Position* at = nullptr;
  if (CVPError code = positionOf(iterator, at)) return code;
  *flag = at->index >= at->count ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError counterEqual(CVPIterator iterator, CVPIterator other, CVPFlag* flag) {
  Position* at = nullptr;
  Position* otherAt = nullptr;
  if (CVPError code = positionOf(iterator, at)) return code;
  if (CVPError code = positionOf(other, otherAt)) return code;
  *flag = at->index == otherAt->index ? 1 : 0;
  return CVP_SUCCESS;
}

CVPError counterCopy(CVPIterator source, CVPIterator destination) {
  Position* from = nullptr;
  if (CVPError code = positionOf(source, from)) return code;
  void* state = nullptr;
  if (CVPError code = CVPgetIteratorState(destination, &state)) return code;
  if (state != nullptr) {
    *static_cast<Position*>(state) = *from;
    return CVP_SUCCESS;
  }
  auto* copy = new Position(*from);
  if (CVPError code = CVPsetIteratorState(destination, copy)) {
    delete copy;
    return code;
  }
  return CVP_SUCCESS;
}

CVPError counterIteratorDestroy(CVPIterator iterator) {
  Position* at = nullptr;
  if (CVPError code = positionOf(iterator, at)) return code;
  delete at;
  return CVP_SUCCESS;
}

// The planted fault: the state is looked up, and then forgotten.
CVPError leakyIteratorDestroy(CVPIterator iterator) {
  Position* at = nullptr;
  return positionOf(iterator, at);
}

// --- The sinks. Each walks its input to the end; they differ only in what
// they do when a host call fails.

using Fault = CVPError (*)(CVPError code);

CVPError returnUnchanged(CVPError code) {
  return code;
}
CVPError returnSuccess(CVPError) {
  return CVP_SUCCESS;
}
CVPError returnFailed(CVPError) {
  return CVP_ERROR_FAILED;
}
CVPError returnInvalidState(CVPError) {
  return CVP_ERROR_INVALID_STATE;
}

template <Fault onFailure>
CVPError walkRun(CVPNode node) {
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &input)) return onFailure(code);
  for (;;) {
    CVPFlag end = 0;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return onFailure(code);
    if (end != 0) return CVP_SUCCESS;
    const void* value = nullptr;
    if (CVPError code = CVPgetIteratorValue(input, &value)) return onFailure(code);
    if (CVPError code = CVPadvanceIterator(input)) return onFailure(code);
  }
}

// Calls `call` until it succeeds.
template <class Call>
void untilItSucceeds(Call call) {
  while (call() != CVP_SUCCESS) {
  }
}

CVPError retrierRun(CVPNode node) {
  CVPIterator input = nullptr;
  untilItSucceeds([&] { return CVPgetConsumerIterator(node, 0, &input); });
  for (;;) {
    CVPFlag end = 0;
    untilItSucceeds([&] { return CVPisIteratorEnd(input, &end); });
    if (end != 0) return CVP_SUCCESS;
    const void* value = nullptr;
    untilItSucceeds([&] { return CVPgetIteratorValue(input, &value); });
    untilItSucceeds([&] { return CVPadvanceIterator(input); });
  }
}

CVPError forkerRun(CVPNode node) {
  if (fork() == 0) {
    sleep(60);  // the planted fault: it outlives the run
    _exit(0);
  }
  return walkRun<&returnUnchanged>(node);
}

CVPError groupKillerRun(CVPNode node) {
  kill(0, SIGTERM);  // the planted fault: every process of its group, its host's too
  return walkRun<&returnUnchanged>(node);
}

CVPError timerRun(CVPNode node) {
  const auto start = std::chrono::steady_clock::now();
  const CVPError code = walkRun<&returnUnchanged>(node);
  if (code != CVP_SUCCESS) return code;
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("took %lld ns\n", static_cast<long long>(took.count()));
  return CVP_SUCCESS;
}

CVPError nullReaderRun(CVPNode node) {
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &input)) return code;
  for (;;) {
    CVPFlag end = 0;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
    if (end != 0) return CVP_SUCCESS;
    const void* value = nullptr;
    CVPgetIteratorValue(input, &value);  // the planted fault: its result is not looked at
    if (static_cast<const std::string*>(value)->size() > 1000) return CVP_ERROR_FAILED;
    if (CVPError code = CVPadvanceIterator(input)) return code;
  }
}

void require(CVPError code) {
  if (code != CVP_SUCCESS) throw std::runtime_error("planted-fault plugin registration failed");
}

void addCounter(CVPContext context, const char* name, CVPCallback iteratorDestroy) {
  CVPNodeType type = nullptr;
  require(CVPaddNodeType(context, &type, name, callback<&counterCreate>, callback<&counterRun>,
                         noAction, noAction, callback<&counterDestroy>));
  CVPSchema schema = nullptr;
  require(CVPgetSchema(type, &schema));
  Corvel::Plugin::Schema(schema).addInt("count").setMinimum(0);
  CVPProducer producer = nullptr;
  require(CVPaddProducer(type, &producer, CVP_CPP_STRING_TYPE_NAME, callback<&counterBegin>,
                         callback<&counterIncrement>, callback<&counterDereference>,
                         callback<&counterIsEnd>, callback<&counterEqual>, callback<&counterCopy>,
                         noAction, iteratorDestroy));
}

void addSink(CVPContext context, const char* name, CVPCallback run) {
  CVPNodeType type = nullptr;
  require(CVPaddSinkNodeType(context, &type, name, noAction, run, noAction, noAction, noAction));
  CVPConsumer input = nullptr;
  require(CVPaddConsumer(type, CVP_CPP_STRING_TYPE_NAME, &input));
}

CVPError load(CVPContext context) {
  addCounter(context, "Counter", callback<&counterIteratorDestroy>);
  addCounter(context, "LeakyCounter", callback<&leakyIteratorDestroy>);
  addSink(context, "Careful", callback<&walkRun<&returnUnchanged>>);
  addSink(context, "Absorber", callback<&walkRun<&returnSuccess>>);
  addSink(context, "CodeChanger", callback<&walkRun<&returnFailed>>);
  addSink(context, "Retrier", callback<&retrierRun>);
  addSink(context, "NullReader", callback<&nullReaderRun>);
  addSink(context, "ToInvalidState", callback<&walkRun<&returnInvalidState>>);
  addSink(context, "Forker", callback<&forkerRun>);
  addSink(context, "GroupKiller", callback<&groupKillerRun>);
  addSink(context, "Timer", callback<&timerRun>);
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"PlantedFaults", {1, 0, 0}, {1, 0, 0}}), &load)
