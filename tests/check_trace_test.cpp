// corvel-check --trace: a replay writes its case's run as a Chrome trace
// (JSON) that parses however the case ends, with the injected failure at
// the node that made the call, every node's callbacks, and a track per
// consumer; --trace without a replay is a command-line error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestHost.hpp"

namespace Corvel {
namespace {

// A JSON value, as far as the trace's checks need one.
struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  double number = 0;
  std::string text;         // a string's, as UTF-8 (an escape \uXXXX of one unit as its code point)
  std::vector<Json> items;  // an array's, or an object's values
  std::vector<std::string> keys;  // an object's, beside its values

  // The member `key` of an object, or null.
  const Json* at(const std::string& key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &items[i];
    }
    return nullptr;
  }
  std::string string(const std::string& key) const {
    const Json* value = at(key);
    return value != nullptr && value->kind == Kind::String ? value->text : std::string();
  }
  std::optional<double> numberAt(const std::string& key) const {
    const Json* value = at(key);
    if (value == nullptr || value->kind != Kind::Number) return std::nullopt;
    return value->number;
  }
};

// A strict parser of RFC 8259 JSON: the whole text is one value, with
// blanks around it. Throws std::runtime_error with the offset of the fault.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  Json parseWhole() {
    Json value = parseValue();
    skipBlanks();
    if (at_ != text_.size()) fail("text after the value");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + " at offset " + std::to_string(at_));
  }
  void skipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }
  bool take(char c) {
    skipBlanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail(std::string("expected '") + c + "'");
  }
  void word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) fail("unknown word");
    at_ += w.size();
  }

  Json parseValue() {
    skipBlanks();
    if (at_ >= text_.size()) fail("end of text");
    Json value;
    const char c = text_[at_];
    if (c == '{') {
      value.kind = Json::Kind::Object;
      ++at_;
      if (take('}')) return value;
      do {
        skipBlanks();
        if (at_ >= text_.size() || text_[at_] != '"') fail("expected a key");
        value.keys.push_back(parseString());
        expect(':');
        value.items.push_back(parseValue());
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      value.kind = Json::Kind::Array;
      ++at_;
      if (take(']')) return value;
      do {
        value.items.push_back(parseValue());
      } while (take(','));
      expect(']');
    } else if (c == '"') {
      value.kind = Json::Kind::String;
      value.text = parseString();
    } else if (c == 't') {
      word("true");
      value.kind = Json::Kind::Bool;
    } else if (c == 'f') {
      word("false");
      value.kind = Json::Kind::Bool;
    } else if (c == 'n') {
      word("null");
    } else {
      value.kind = Json::Kind::Number;
      value.number = parseNumber();
    }
    return value;
  }

  double parseNumber() {
    const std::size_t start = at_;
    const auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      if (at_ == from) fail("expected a digit");
    };
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else {
      digits();
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      digits();
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      digits();
    }
    return std::strtod(std::string(text_.substr(start, at_ - start)).c_str(), nullptr);
  }

  std::string parseString() {
    ++at_;  // the opening quote
    std::string out;
    while (true) {
      if (at_ >= text_.size()) fail("an unterminated string");
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return out;
      if (c < 0x20) fail("a control character in a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) fail("an unterminated escape");
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (at_ + 4 > text_.size()) fail("a short \\u escape");
          unsigned point = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = text_[at_++];
            point <<= 4;
            if (h >= '0' && h <= '9') {
              point |= static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
              point |= static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
              point |= static_cast<unsigned>(h - 'A' + 10);
            } else {
              fail("a bad \\u escape");
            }
          }
          if (point < 0x80) {
            out += static_cast<char>(point);
          } else if (point < 0x800) {
            out += static_cast<char>(0xc0 | (point >> 6));
            out += static_cast<char>(0x80 | (point & 0x3f));
          } else {
            out += static_cast<char>(0xe0 | (point >> 12));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (point & 0x3f));
          }
          break;
        }
        default:
          fail("an unknown escape");
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::string contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream read;
  read << file.rdbuf();
  return read.str();
}

// A folder of its own for the trace, removed with what it holds.
class TraceFolder {
 public:
  TraceFolder() {
    if (mkdtemp(path_.data()) == nullptr) throw std::runtime_error("mkdtemp");
  }
  ~TraceFolder() {
    const std::string remove = "rm -rf '" + path_ + "'";
    static_cast<void>(std::system(remove.c_str()));  // NOLINT(concurrency-mt-unsafe)
  }
  TraceFolder(const TraceFolder&) = delete;
  TraceFolder& operator=(const TraceFolder&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_ = "/tmp/corvel-check-trace-XXXXXX";
};

// Whose node types a replay loads.
enum class Plugins { PlantedFaults, Primekit, PlantedFaultsAndMisbehaving };

struct TracedReplay {
  const char* name;
  Plugins plugins;
  std::vector<std::string> options;  // the case, beside --trace
  std::string pipeline;
  int exitCode;                                            // of the replay
  std::string failedFunction;                              // the failing call's
  std::string failedNode;                                  // the node that made it
  std::string failedConsumer;                              // whose turn it was
  std::map<std::string, std::set<std::string>> callbacks;  // by node: at least these
  std::set<std::string> consumers;                         // each a track of its own
  std::string endsIn{};  // the node whose run the case ended in, if it did
  // The one event that marks the failing call.
  std::string marker{"injected failure"};
};

class TracedReplays : public testing::TestWithParam<TracedReplay> {};

TEST_P(TracedReplays, WriteEveryCallbackAndHostCallPerConsumer) {
  const TracedReplay& expected = GetParam();
  const TraceFolder folder;
  const std::string trace = folder.file("replay's trace.json");
  std::vector<std::string> arguments{"--time-limit",
                                     "2",
                                     "--trace",
                                     trace,
                                     "--plugin",
                                     expected.plugins == Plugins::Primekit
                                         ? Testing::primekitPath()
                                         : Testing::plantedFaultPluginPath()};
  if (expected.plugins == Plugins::PlantedFaultsAndMisbehaving) {
    arguments.insert(arguments.end(), {"--plugin", Testing::misbehavingPluginPath()});
  }
  arguments.insert(arguments.end(), expected.options.begin(), expected.options.end());
  // "@" stands for a file of 17 bytes.
  std::optional<Testing::TempFile> input;
  std::string pipeline = expected.pipeline;
  if (const std::size_t at = pipeline.find('@'); at != std::string::npos) {
    input.emplace("abcdefghijklmnopq");
    pipeline.replace(at, 1, input->path());
  }
  arguments.push_back(pipeline);
  const Testing::ProcessResult result = Testing::runCorvelCheck(arguments);
  EXPECT_EQ(result.exitCode, expected.exitCode) << result.err;

  Json whole;
  const std::string text = contents(trace);
  ASSERT_NO_THROW(whole = JsonParser(text).parseWhole()) << text.substr(0, 2000);
  ASSERT_EQ(whole.kind, Json::Kind::Object);
  const Json* events = whole.at("traceEvents");
  ASSERT_NE(events, nullptr);
  ASSERT_EQ(events->kind, Json::Kind::Array);

  using TrackId = std::pair<double, double>;  // pid, tid
  std::map<TrackId, std::string> trackNames;
  // The callbacks begun and not ended, and their nodes.
  std::map<TrackId, std::vector<std::pair<std::string, std::string>>> open;
  std::map<std::string, std::set<std::string>> callbacks;
  std::map<std::string, std::set<TrackId>> tracksOfConsumer;  // where its callbacks ran
  std::vector<const Json*> marked;
  std::size_t injected = 0;
  for (const Json& event : events->items) {
    ASSERT_EQ(event.kind, Json::Kind::Object);
    const std::string phase = event.string("ph");
    const std::optional<double> pid = event.numberAt("pid");
    const std::optional<double> tid = event.numberAt("tid");
    ASSERT_TRUE(pid && tid) << phase;
    const TrackId track{*pid, *tid};
    const Json* args = event.at("args");
    ASSERT_NE(args, nullptr);
    if (phase == "M") {
      if (event.string("name") == "thread_name") trackNames[track] = args->string("name");
      continue;
    }
    ASSERT_TRUE(event.numberAt("ts")) << event.string("name");
    if (phase == "B") {
      open[track].emplace_back(event.string("name"), args->string("node"));
      callbacks[args->string("node")].insert(event.string("name"));
      if (!args->string("consumer").empty()) {
        tracksOfConsumer[args->string("consumer")].insert(track);
      }
    } else if (phase == "E") {
      // Each track's callbacks nest: an end is that of the last one begun.
      ASSERT_FALSE(open[track].empty()) << event.string("name");
      EXPECT_EQ(open[track].back(), std::make_pair(event.string("name"), args->string("node")));
      open[track].pop_back();
      EXPECT_TRUE(args->numberAt("result") || args->string("result") == "threw");
    } else {
      ASSERT_EQ(phase, "i");
      const std::string name = event.string("name");
      if (name == expected.marker) marked.push_back(&event);
      if (name == "injected failure") ++injected;
      // A failure of the host's own says what failed, with its code and
      // the message it left.
      if (name.ends_with(" failed")) {
        EXPECT_EQ(name, args->string("function") + " failed");
        EXPECT_TRUE(args->numberAt("result"));
        EXPECT_FALSE(args->string("message").empty());
      }
    }
  }

  EXPECT_EQ(injected, expected.marker == "injected failure" ? 1u : 0u);
  ASSERT_EQ(marked.size(), 1u);
  const Json& failure = *marked.front()->at("args");
  EXPECT_EQ(failure.string("function"), expected.failedFunction);
  EXPECT_EQ(failure.string("node"), expected.failedNode);
  EXPECT_EQ(failure.string("consumer"), expected.failedConsumer);
  EXPECT_NE(failure.numberAt("result").value_or(0), 0);
  const TrackId markedOn{*marked.front()->numberAt("pid"), *marked.front()->numberAt("tid")};
  EXPECT_EQ(trackNames[markedOn], "consumer " + expected.failedConsumer);

  for (const auto& [node, names] : expected.callbacks) {
    for (const std::string& name : names) {
      EXPECT_TRUE(callbacks[node].contains(name)) << node << " " << name;
    }
  }
  // One track per consumer, named by it: what ran in its turn is there.
  std::set<TrackId> distinct;
  for (const std::string& consumer : expected.consumers) {
    ASSERT_EQ(tracksOfConsumer[consumer].size(), 1u) << consumer;
    const TrackId track = *tracksOfConsumer[consumer].begin();
    EXPECT_EQ(trackNames[track], "consumer " + consumer);
    distinct.insert(track);
  }
  EXPECT_EQ(distinct.size(), expected.consumers.size());

  // Only the callbacks the case ended in are left open.
  std::vector<std::string> left;
  for (const auto& [track, begun] : open) {
    for (const auto& [name, node] : begun) left.emplace_back(name).append(" of ").append(node);
  }
  if (expected.endsIn.empty()) {
    EXPECT_TRUE(left.empty()) << left.front();
  } else {
    EXPECT_EQ(left, std::vector<std::string>{"run of " + expected.endsIn});
  }
}

std::map<std::string, std::set<std::string>> counterAndSink(const std::string& sink) {
  return {{"Counter0", {"create", "run", "begin", "isEnd"}}, {sink, {"create", "run"}}};
}

const TracedReplay kFanOut{"AFanOutOfTwoConsumers",
                           Plugins::Primekit,
                           {"--fail", "CVPgetIteratorValue:3"},
                           "FileStreamer name=f filename=@ blocksize=4 ! Printer f. ! Discard",
                           0,
                           "CVPgetIteratorValue",
                           "Printer0",
                           "Printer0",
                           {{"f",
                             {"create", "run", "begin", "copy", "isEnd", "dereference", "increment",
                              "destroy iterator", "destroy"}},
                            {"Printer0", {"create", "run", "destroy"}},
                            {"Discard0", {"create", "run", "destroy"}}},
                           {"Printer0", "Discard0"}};

TracedReplay variant(TracedReplay replay, const char* name, std::vector<std::string> options) {
  replay.name = name;
  replay.options.insert(replay.options.begin(), options.begin(), options.end());
  return replay;
}

INSTANTIATE_TEST_SUITE_P(
    Check, TracedReplays,
    testing::Values(
        // The failure hits the sink, which then reads a null value: the
        // trace ends in its run.
        TracedReplay{"ACrashAfterTheInjectedFailure",
                     Plugins::PlantedFaults,
                     {"--fail", "CVPgetIteratorValue:1"},
                     "Counter count=3 ! NullReader",
                     1,
                     "CVPgetIteratorValue",
                     "NullReader0",
                     "NullReader0",
                     counterAndSink("NullReader0"),
                     {"NullReader0"},
                     "NullReader0"},
        TracedReplay{"AnExitAfterTheInjectedFailure",
                     Plugins::PlantedFaults,
                     {"--fail", "CVPgetIteratorValue:1"},
                     "Counter count=3 ! QuickExiter",
                     1,
                     "CVPgetIteratorValue",
                     "QuickExiter0",
                     "QuickExiter0",
                     counterAndSink("QuickExiter0"),
                     {"QuickExiter0"},
                     "QuickExiter0"},
        TracedReplay{"AHangKilledAtTheTimeLimit",
                     Plugins::PlantedFaults,
                     {"--fail", "CVPgetIteratorValue:1"},
                     "Counter count=3 ! Hanger",
                     1,
                     "CVPgetIteratorValue",
                     "Hanger0",
                     "Hanger0",
                     counterAndSink("Hanger0"),
                     {"Hanger0"},
                     "Hanger0"},
        // A call the producer makes in its callback under the sink's read
        // is the producer's, in the sink's turn.
        TracedReplay{"AFailureInAProducerUnderAConsumersRead",
                     Plugins::PlantedFaults,
                     {"--fail", "CVPgetIteratorState:4"},
                     "Counter count=3 ! Careful",
                     0,
                     "CVPgetIteratorState",
                     "Counter0",
                     "Careful0",
                     {{"Counter0", {"create", "run", "begin", "isEnd", "destroy"}},
                      {"Careful0", {"create", "run", "destroy"}}},
                     {"Careful0"}},
        // Streams on worker threads: a process each, a track per consumer.
        TracedReplay{"TwoStreamsOnWorkerThreads",
                     Plugins::PlantedFaults,
                     {"--threads", "2", "--fail", "CVPgetConsumerIterator:1", "--in-stream", "2"},
                     "Counter count=3 ! Careful Counter count=2 ! Absorber",
                     1,
                     "CVPgetConsumerIterator",
                     "Absorber0",
                     "Absorber0",
                     {{"Counter0", {"create", "run", "begin", "isEnd", "dereference", "increment"}},
                      {"Careful0", {"create", "run", "destroy"}},
                      {"Absorber0", {"create", "run", "destroy"}}},
                     {"Careful0", "Absorber0"}},
        // The host fails a call for a reason of its own: the producer gave
        // a null value.
        TracedReplay{"AFailureOfTheHostsOwn",
                     Plugins::PlantedFaultsAndMisbehaving,
                     {"--replay"},
                     "NullSource count=2 ! Careful",
                     1,
                     "CVPgetIteratorValue",
                     "Careful0",
                     "Careful0",
                     {{"NullSource0", {"create", "run", "begin", "isEnd", "dereference"}},
                      {"Careful0", {"create", "run", "destroy"}}},
                     {"Careful0"},
                     "",
                     "CVPgetIteratorValue failed"},
        kFanOut, variant(kFanOut, "AFanOutOfTwoConsumersInProcess", {"--in-process"}),
        // The consumers take turns within their runs: each one's callbacks
        // stay on its track.
        variant(kFanOut, "AFanOutOfTwoConsumersTakingTurns",
                {"--schedule", "1,0,1,0,1,0,1,0,1,0"})),
    [](const testing::TestParamInfo<TracedReplay>& replay) { return replay.param.name; });

// --trace pictures a replay: alone, or with no file, it is a command-line
// error that names it, and writes nothing; a file that cannot be written
// fails the replay before it runs.
TEST(Check, ATraceNeedsAReplayAndAFile) {
  const TraceFolder folder;
  const std::string trace = folder.file("trace.json");
  struct Wrong {
    std::vector<std::string> arguments;
    int exitCode;
    std::string says;
  };
  for (const Wrong& wrong : std::vector<Wrong>{
           {{"--trace", trace}, 2, "--trace writes the trace of a replay"},
           {{"--trace", trace, "--no-failures"}, 2, "--trace writes the trace of a replay"},
           {{"--replay", "--trace", ""}, 2, "--trace takes a file name"},
           {{"--replay", "--trace", folder.file("none/trace.json")}, 1, "--trace "},
       }) {
    std::vector<std::string> arguments{"--plugin", Testing::plantedFaultPluginPath()};
    arguments.insert(arguments.end(), wrong.arguments.begin(), wrong.arguments.end());
    arguments.emplace_back("Counter count=3 ! Careful");
    const Testing::ProcessResult result = Testing::runCorvelCheck(arguments);
    EXPECT_EQ(result.exitCode, wrong.exitCode) << result.err;
    EXPECT_NE(result.err.find("corvel-check: " + wrong.says), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::ifstream(trace).is_open());
  }
}

}  // namespace
}  // namespace Corvel
