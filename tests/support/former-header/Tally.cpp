// A plugin written against the kit's first 1.0.0 headers, which named the
// host's C++ classes CorvelPlugin.hpp: "Tally", a sink with a "label"
// setting (declared and read through those classes) that counts the values
// of its input and, at its end, writes "Tally LABEL: N values". It must
// build against every 1.x kit, warned of the old name, and run.
#include <cstdint>
#include <iostream>
#include <string>

#include "CorvelBoundary.hpp"
#include "CorvelPlugin.hpp"
#include "CorvelPluginInterface.h"

namespace {

using Corvel::Boundary::callback;
using Corvel::Boundary::noAction;

CVPError tallyCreate(void* /*unused*/, CVPSettings settings, CVPNode node) {
  auto* label = new std::string(Corvel::Plugin::Settings(settings).getString("label"));
  return CVPsetNodeState(node, label);
}

CVPError tallyRun(CVPNode node) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(node, &state)) return code;
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &input)) return code;
  std::uint64_t values = 0;
  for (;;) {
    CVPFlag end = 0;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
    if (end != 0) break;
    ++values;
    if (CVPError code = CVPadvanceIterator(input)) return code;
  }
  std::cout << "Tally " << *static_cast<const std::string*>(state) << ": " << values << " values"
            << std::endl;
  return std::cout ? CVP_SUCCESS : CVP_ERROR_FAILED;
}

CVPError tallyDestroy(CVPNode node) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(node, &state)) return code;
  delete static_cast<std::string*>(state);
  return CVP_SUCCESS;
}

CVPError load(CVPContext context) {
  CVPNodeType type = nullptr;
  if (CVPError code =
          CVPaddSinkNodeType(context, &type, "Tally", callback<&tallyCreate>, callback<&tallyRun>,
                             noAction, noAction, callback<&tallyDestroy>)) {
    return code;
  }
  CVPSchema schema = nullptr;
  if (CVPError code = CVPgetSchema(type, &schema)) return code;
  Corvel::Plugin::Schema(schema).addString("label");
  CVPConsumer input = nullptr;
  return CVPaddConsumer(type, "Any", &input);
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"Tally", {1, 0, 0}}), &load)
