// A plugin for the soak run: "Pacer", a sink that reads every value of its
// one input and then works a while on it, for a time that changes at random
// every 1024 values, so that consumers of one stream overtake each other.
// Its setting "variation" (int) picks the sequence of times. What it read
// shows in corvel-run's --stats.
#include <cstdint>
#include <stdexcept>

#include "CorvelBoundary.hpp"
#include "CorvelHostClasses.hpp"
#include "CorvelPluginInterface.h"

namespace {

using Corvel::Boundary::callback;
using Corvel::Boundary::noAction;

struct Pace {
  std::uint64_t state;  // of a linear congruential generator
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
};

CVPError pacerCreate(void*, CVPSettings settings, CVPNode node) {
  const Corvel::Plugin::Settings declared(settings);
  return CVPsetNodeState(node, new Pace{static_cast<std::uint64_t>(declared.getInt("variation"))});
}

CVPError pacerDestroy(CVPNode node) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(node, &state)) return code;
  delete static_cast<Pace*>(state);
  return CVP_SUCCESS;
}

CVPError pacerRun(CVPNode node) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(node, &state)) return code;
  Pace& pace = *static_cast<Pace*>(state);
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &input)) return code;
  std::uint64_t work = 0;
  for (std::uint64_t read = 0;; ++read) {
    CVPFlag end = 0;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
    if (end != 0) return CVP_SUCCESS;
    const void* value = nullptr;
    if (CVPError code = CVPgetIteratorValue(input, &value)) return code;
    if (read % 1024 == 0) work = pace.next() % 20000;
    for (std::uint64_t spin = 0; spin < work; ++spin) {
      asm volatile("" ::: "memory");  // work the compiler cannot take away
    }
    if (CVPError code = CVPadvanceIterator(input)) return code;
  }
}

void require(CVPError code) {
  if (code != CVP_SUCCESS) throw std::runtime_error("pacer plugin registration failed");
}

CVPError load(CVPContext context) {
  CVPNodeType type = nullptr;
  CVPConsumer consumer = nullptr;
  require(CVPaddSinkNodeType(context, &type, "Pacer", callback<&pacerCreate>, callback<&pacerRun>,
                             noAction, noAction, callback<&pacerDestroy>));
  require(CVPaddConsumer(type, "Any", &consumer));
  CVPSchema schema = nullptr;
  require(CVPgetSchema(type, &schema));
  Corvel::Plugin::Schema(schema).addInt("variation");
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"Pacer", {1, 0, 0}}), &load)
