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
#include "CorvelHostClasses.hpp"
#include "CorvelPluginInterface.h"
#include "StringSource.hpp"

namespace {

using Corvel::Boundary::callback;
using Corvel::Boundary::noAction;
using Corvel::Testing::requireRegistered;

const char* const kPlugin = "test plugin";

// TextSource's values: the parts of "text", "repeat" times over.
class Text {
 public:
  explicit Text(const Corvel::Plugin::Settings& settings)
      : parts(split(settings.getString("text"))), repeat(settings.getInt("repeat")) {}

  static void declare(Corvel::Plugin::Schema& schema) {
    schema.addString("text");
    schema.addInt("repeat").setMinimum(1);
  }

  std::int64_t count() const { return static_cast<std::int64_t>(parts.size()) * repeat; }
  std::string value(std::int64_t index) const {
    return parts[static_cast<std::size_t>(index) % parts.size()];
  }

 private:
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t bar = text.find('|', start);
      const std::size_t end = bar == std::string::npos ? text.size() : bar;
      parts.push_back(text.substr(start, end - start));
      start = bar == std::string::npos ? text.size() : bar + 1;
      if (bar != std::string::npos && start == text.size()) parts.emplace_back();
    }
    return parts;
  }

  std::vector<std::string> parts;
  std::int64_t repeat;
};

// NumberSource's values: none.
struct Nothing {
  explicit Nothing(const Corvel::Plugin::Settings& /*settings*/) {}
  static void declare(Corvel::Plugin::Schema& /*schema*/) {}
  static std::int64_t count() { return 0; }
  static std::string value(std::int64_t /*index*/) { return {}; }
};

CVPError failingRun(CVPNode) {
  return CVP_ERROR_FAILED;
}

CVPError throwingRun(CVPNode) {
  throw std::runtime_error("deliberate failure");
}

CVPError load(CVPContext context) {
  Corvel::Testing::StringSource<Text>::add(context, kPlugin, "TextSource");
  Corvel::Testing::StringSource<Nothing>::add(context, kPlugin, "NumberSource", "Number");

  CVPNodeType type = nullptr;
  CVPConsumer consumer = nullptr;
  requireRegistered(CVPaddSinkNodeType(context, &type, "FailingSink", noAction,
                                       callback<&failingRun>, noAction, noAction, noAction),
                    kPlugin);
  requireRegistered(CVPaddConsumer(type, "Any", &consumer), kPlugin);
  requireRegistered(CVPaddSinkNodeType(context, &type, "ThrowingSink", noAction,
                                       callback<&throwingRun>, noAction, noAction, noAction),
                    kPlugin);
  requireRegistered(CVPaddConsumer(type, "Any", &consumer), kPlugin);
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"TestPlugin", {0, 1, 2}, {1, 0, 7}}), &load)
