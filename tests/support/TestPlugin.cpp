// A plugin for the tests, loaded like any other: node types that produce
// known values, values of a type nothing else takes, and sinks that fail.
//   "TextSource"   settings "text" and "repeat" (int, minimum 1); output
//                  "CppString": the parts of text between '|' characters
//                  (none for an empty text), all of them `repeat` times
//   "BlockSource"  as TextSource, its output "ByteBlock": the same parts as
//                  blocks of their bytes, of as many sizes as the parts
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

// BlockSource's dereference: the part as a block over the position's text,
// valid until the iterator moves or is destroyed, as the text is.
CVPError blockDereference(CVPIterator iterator, const void** value) {
  using Source = Corvel::Testing::StringSource<Text>;
  Source::Position* at = nullptr;
  if (CVPError code = Source::positionOf(iterator, at)) return code;
  at->text = at->values->value(at->index);
  at->block = {reinterpret_cast<std::uint8_t*>(at->text.data()), at->text.size(), at->text.size()};
  *value = &at->block;
  return CVP_SUCCESS;
}

CVPError failingRun(CVPNode) {
  return CVP_ERROR_FAILED;
}

CVPError throwingRun(CVPNode) {
  throw std::runtime_error("deliberate failure");
}

CVPError load(CVPContext context) {
  Corvel::Testing::StringSource<Text>::add(context, kPlugin, "TextSource");
  Corvel::Testing::ProducerCallbacks blocks = Corvel::Testing::StringSource<Text>::callbacks();
  blocks.dereference = callback<&blockDereference>;
  Corvel::Testing::StringSource<Text>::add(context, kPlugin, "BlockSource",
                                           CVP_BYTE_BLOCK_TYPE_NAME, blocks);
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
