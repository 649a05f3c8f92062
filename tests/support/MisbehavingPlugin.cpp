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
//   "Crasher"    writes through a null pointer
//   "NoexceptThrower"  throws std::runtime_error("\x1b[2Jcleared") through a
//                noexcept function
//   "UnwindThrower"  throws, and a destructor throws
//                std::runtime_error("\x1b[2Jcleared") while that unwinds
//   "Printfer"   writes a line with C's stdio (fputs) for every value
//   "Unflushed"  writes a line to std::cout for every value, and never
//                flushes it: the lines wait in the host's buffer
//   "CoutState"  setting "state": leaves std::cout, shared with every other
//                plugin, in another state than its plain one: "width" sets
//                a field width of 6, "failed" sets its badbit; then reads
//                every value
//   "SaysInterrupted"  writes "walking" as a line and flushes it, walks its
//                input to its end, then throws std::runtime_error("its
//                input ended: " + strerror(EINTR)): words of an interrupted
//                call, from a failure that is none
//   "DestroyChecker"  reads every value; its destroy callback asks whether
//                its input is at its end, and returns the host's code
//   "Keeper"     reads every value and keeps its input's handle, for a
//                Reuser that runs after it
//   "Reuser"     advances the handle the last Keeper kept, and returns the
//                host's code
//   "Opener"     setting "path": in create, opens the file at `path` for
//                appending (creating it) and writes "opened\n" to it, so
//                that it takes the lowest free file descriptor; reads every
//                value; closes the file in destroy
//   "Spinner"    writes "spinning\n" to std::cout and flushes it, then runs
//                on for ever without calling the host
//   "SignalRaiser"  reads every value, then sends itself SIGSEGV with
//                raise(): a signal, not a fault
//   "Exiter"     settings "after" and "status" (int, minimum 0): reads
//                `after` values, then calls exit(status); a static
//                destructor of the plugin that runs after that says so on
//                standard error
//   "ThreadCrasher"  setting "fault" (string): starts a std::thread and
//                joins it; the thread writes through a null pointer
//                ("null"), recurses until its stack overflows ("overflow")
//                or calls exit(0) ("exit")
//   "ThreadTeller"  writes "main" as a line when its run runs on the
//                process's main thread, else "worker", then reads every value
//   "EarlyTaker" asks for its input in create, before the host connected
//                it, and returns the host's code
// and a producing node:
//   "ReentrantSource"  setting "count" (int, minimum 0); output "CppString":
//                `count` empty strings. Its increment callback advances the
//                iterator it was given once more through the host, so that
//                the host's advance runs inside the producer's callback.
//   "RecursingSource"  settings "count" and "frames" (int, minimum 0); output
//                "CppString": `count` empty strings. Its increment callback
//                first recurses `frames` deep, as the Recurser does.
//   "ValuelessSource", "NullSource"  setting "count" (int, minimum 0);
//                output "CppString": `count` values, whose dereference
//                succeeds without writing the value / writing a null one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "CorvelBoundary.hpp"
#include "CorvelHostClasses.hpp"
#include "CorvelPluginInterface.h"
#include "StringSource.hpp"
#include "WalkValues.hpp"

namespace {

using Corvel::Boundary::callback;
using Corvel::Boundary::noAction;
using Corvel::Testing::requireRegistered;
using Corvel::Testing::Unread;
using Corvel::Testing::walkValues;

struct Settings {
  std::string label;
  std::int32_t steps = 0;
  std::int32_t frames = 0;
  int fd = -1;  // the Opener's file
  std::int32_t status = 0;
  std::string fault;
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
void readLabel(const Corvel::Plugin::Settings& given, Settings& settings) {
  settings.label = given.getString("state");
}
void readExiter(const Corvel::Plugin::Settings& given, Settings& settings) {
  settings.steps = given.getInt("after");
  settings.status = given.getInt("status");
}
void readThreadCrasher(const Corvel::Plugin::Settings& given, Settings& settings) {
  settings.fault = given.getString("fault");
}

CVPError sinkDestroy(CVPNode node) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(node, &state)) return code;
  delete static_cast<Settings*>(state);
  return CVP_SUCCESS;
}

CVPError openerCreate(void* /*unused*/, CVPSettings given, CVPNode node) {
  auto* settings = new Settings;
  if (CVPError code = CVPsetNodeState(node, settings)) {
    delete settings;
    return code;
  }
  const std::string path = Corvel::Plugin::Settings(given).getString("path");
  settings->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (settings->fd < 0) throw std::runtime_error("cannot open " + path);
  static constexpr char kOpened[] = "opened\n";
  if (write(settings->fd, kOpened, sizeof kOpened - 1) != sizeof kOpened - 1) {
    throw std::runtime_error("cannot write to " + path);
  }
  return CVP_SUCCESS;
}

CVPError openerDestroy(CVPNode node) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(node, &state)) return code;
  auto* settings = static_cast<Settings*>(state);
  if (settings != nullptr && settings->fd >= 0) close(settings->fd);
  delete settings;
  return CVP_SUCCESS;
}

// The handle the last Keeper kept.
CVPIterator kept = nullptr;

CVPError destroyCheckerDestroy(CVPNode node) {
  if (CVPError code = sinkDestroy(node)) return code;
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &input)) return code;
  CVPFlag end = 0;
  return CVPisIteratorEnd(input, &end);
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

// Reads and steps past up to `most` values (all when negative), without
// looking at them: an input of any type, a null value included.
void readSome(CVPIterator input, std::int64_t most) {
  check(walkValues<void>(input, Corvel::Testing::Ignore{}, most));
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

CVPError readAllRun(CVPNode node) {
  readSome(inputOf(node), -1);
  return CVP_SUCCESS;
}

CVPError printferRun(CVPNode node) {
  check(walkValues<Unread>(inputOf(node), [] { std::fputs("a value\n", stdout); }));
  return CVP_SUCCESS;
}

CVPError unflushedRun(CVPNode node) {
  check(walkValues<Unread>(inputOf(node), [] { std::cout << "a value\n"; }));
  return CVP_SUCCESS;
}

CVPError threadTellerRun(CVPNode node) {
  std::cout << (gettid() == getpid() ? "main" : "worker") << std::endl;
  readSome(inputOf(node), -1);
  return CVP_SUCCESS;
}

CVPError coutStateRun(CVPNode node) {
  const std::string& state = settingsOf(node).label;
  if (state == "width") {
    std::cout.width(6);
  } else if (state == "failed") {
    std::cout.setstate(std::ios_base::badbit);
  } else {
    throw std::invalid_argument("no such state: " + state);
  }
  readSome(inputOf(node), -1);
  return CVP_SUCCESS;
}

CVPError saysInterruptedRun(CVPNode node) {
  std::cout << "walking" << std::endl;
  readSome(inputOf(node), -1);
  throw std::runtime_error(std::string("its input ended: ") + std::strerror(EINTR));
}

// A text that clears a terminal that shows it raw.
const char* const kClearing = "\x1b[2Jcleared";

[[noreturn, gnu::noinline]] void throwClearing() {
  throw std::runtime_error(kClearing);
}

// NOLINTNEXTLINE(bugprone-exception-escape): the fault planted
[[gnu::noinline]] void throwThroughNoexcept() noexcept {
  throwClearing();
}

CVPError noexceptThrowerRun(CVPNode /*node*/) {
  throwThroughNoexcept();
  return CVP_SUCCESS;
}

struct ThrowsWhenDestroyed {
  ThrowsWhenDestroyed() = default;
  ThrowsWhenDestroyed(const ThrowsWhenDestroyed&) = delete;
  ThrowsWhenDestroyed& operator=(const ThrowsWhenDestroyed&) = delete;
  // NOLINTNEXTLINE(bugprone-exception-escape): the fault planted
  ~ThrowsWhenDestroyed() noexcept(false) { throwClearing(); }
};

CVPError unwindThrowerRun(CVPNode /*node*/) {
  const ThrowsWhenDestroyed guard;
  throw std::runtime_error("unwinding");
}

CVPError keeperRun(CVPNode node) {
  kept = inputOf(node);
  readSome(kept, -1);
  return CVP_SUCCESS;
}

CVPError reuserRun(CVPNode /*node*/) {
  return kept != nullptr ? CVPadvanceIterator(kept) : CVP_ERROR_FAILED;
}

CVPError earlyTakerCreate(void* /*unused*/, CVPSettings /*settings*/, CVPNode node) {
  CVPIterator input = nullptr;
  return CVPgetConsumerIterator(node, 0, &input);
}

// The null store must reach the processor: exempt from the check of
// UndefinedBehaviorSanitizer (GCC's) that would stop on it first.
__attribute__((no_sanitize("null"))) CVPError crasherRun(CVPNode /*node*/) {
  *static_cast<volatile int*>(nullptr) = 1;  // NOLINT: the fault the host must report
  return CVP_SUCCESS;
}

CVPError spinnerRun(CVPNode /*node*/) {
  std::cout << "spinning" << std::endl;
  volatile bool spinning = true;
  while (spinning) {
  }
  return CVP_SUCCESS;
}

CVPError signalRaiserRun(CVPNode node) {
  readSome(inputOf(node), -1);
  std::raise(SIGSEGV);
  return CVP_SUCCESS;
}

// Set by Exiter as it calls exit(): a static destructor of the plugin that
// runs after that runs in the middle of a run, and says so.
bool exiting = false;
struct SaysWhenDestroyedByAnExit {
  SaysWhenDestroyedByAnExit() = default;
  SaysWhenDestroyedByAnExit(const SaysWhenDestroyedByAnExit&) = delete;
  SaysWhenDestroyedByAnExit& operator=(const SaysWhenDestroyedByAnExit&) = delete;
  ~SaysWhenDestroyedByAnExit() {
    if (exiting) std::fputs("misbehaving plugin: destroyed in the middle of a run\n", stderr);
  }
};
const SaysWhenDestroyedByAnExit saysWhenDestroyed;

CVPError exiterRun(CVPNode node) {
  const Settings& settings = settingsOf(node);
  readSome(inputOf(node), settings.steps);
  exiting = true;
  std::exit(settings.status);
}

CVPError threadCrasherRun(CVPNode node) {
  const std::string fault = settingsOf(node).fault;
  std::thread thread([&fault] {
    if (fault == "null") {
      *static_cast<volatile int*>(nullptr) = 1;  // NOLINT: the fault the host must report
    } else if (fault == "overflow") {
      static_cast<void>(recurse(INT32_MAX));  // 2 TiB of frames: deeper than any stack
    } else if (fault == "exit") {
      std::exit(0);
    }
  });
  thread.join();
  return CVP_SUCCESS;
}

CVPError bigFrameRun(CVPNode node) {
  bigFrame();
  readSome(inputOf(node), -1);
  return CVP_SUCCESS;
}

// The reentrant source's values: "count" empty strings.
class Empties {
 public:
  explicit Empties(const Corvel::Plugin::Settings& settings) : count_(settings.getInt("count")) {}
  static void declare(Corvel::Plugin::Schema& schema) { schema.addInt("count").setMinimum(0); }
  std::int64_t count() const { return count_; }
  static std::string value(std::int64_t /*index*/) { return {}; }

 private:
  std::int64_t count_;
};

using ReentrantSource = Corvel::Testing::StringSource<Empties>;

// Steps once, and from an even index advances the iterator once more
// through the host, whose advance calls this callback again: the host's
// advance runs inside the producer's callback, one level deep.
CVPError reentrantIncrement(CVPIterator iterator) {
  ReentrantSource::Position* at = nullptr;
  if (CVPError code = ReentrantSource::positionOf(iterator, at)) return code;
  if (at->index++ % 2 != 0) return CVP_SUCCESS;
  return CVPadvanceIterator(iterator);
}

// The recursing source's values: "count" empty strings, and how deep its
// increment recurses.
class DeepEmpties : public Empties {
 public:
  explicit DeepEmpties(const Corvel::Plugin::Settings& settings)
      : Empties(settings), frames_(settings.getInt("frames")) {}
  static void declare(Corvel::Plugin::Schema& schema) {
    Empties::declare(schema);
    schema.addInt("frames").setMinimum(0);
  }
  std::int32_t frames() const { return frames_; }

 private:
  std::int32_t frames_;
};

using RecursingSource = Corvel::Testing::StringSource<DeepEmpties>;

CVPError recursingIncrement(CVPIterator iterator) {
  RecursingSource::Position* at = nullptr;
  if (CVPError code = RecursingSource::positionOf(iterator, at)) return code;
  static_cast<void>(recurse(at->values->frames()));
  return RecursingSource::increment(iterator);
}

// Dereferences that succeed and give no value.
CVPError valuelessDereference(CVPIterator /*iterator*/, const void** /*value*/) {
  return CVP_SUCCESS;
}
CVPError nullDereference(CVPIterator /*iterator*/, const void** value) {
  *value = nullptr;
  return CVP_SUCCESS;
}

const char* const kPlugin = "misbehaving plugin";

void addSink(CVPContext context, const char* name, CVPCallback create, CVPCallback run,
             void (*declare)(Corvel::Plugin::Schema&),
             CVPCallback destroy = callback<&sinkDestroy>) {
  CVPNodeType type = nullptr;
  requireRegistered(
      CVPaddSinkNodeType(context, &type, name, create, run, noAction, noAction, destroy), kPlugin);
  CVPSchema schema = nullptr;
  requireRegistered(CVPgetSchema(type, &schema), kPlugin);
  Corvel::Plugin::Schema declared(schema);
  declare(declared);
  CVPConsumer consumer = nullptr;
  requireRegistered(CVPaddConsumer(type, "Any", &consumer), kPlugin);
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

  Corvel::Testing::ProducerCallbacks output = ReentrantSource::callbacks();
  output.increment = callback<&reentrantIncrement>;
  ReentrantSource::add(context, kPlugin, "ReentrantSource", CVP_CPP_STRING_TYPE_NAME, output);
  addSink(context, "Crasher", callback<&sinkCreate<readNothing>>, callback<&crasherRun>,
          [](Corvel::Plugin::Schema&) {});
  addSink(
      context, "DestroyChecker", callback<&sinkCreate<readNothing>>, callback<&readAllRun>,
      [](Corvel::Plugin::Schema&) {}, callback<&destroyCheckerDestroy>);
  addSink(context, "Printfer", callback<&sinkCreate<readNothing>>, callback<&printferRun>,
          [](Corvel::Plugin::Schema&) {});
  addSink(context, "Unflushed", callback<&sinkCreate<readNothing>>, callback<&unflushedRun>,
          [](Corvel::Plugin::Schema&) {});
  addSink(context, "ThreadTeller", callback<&sinkCreate<readNothing>>, callback<&threadTellerRun>,
          [](Corvel::Plugin::Schema&) {});
  addSink(context, "CoutState", callback<&sinkCreate<readLabel>>, callback<&coutStateRun>,
          [](Corvel::Plugin::Schema& schema) { schema.addString("state"); });
  addSink(context, "SaysInterrupted", callback<&sinkCreate<readNothing>>,
          callback<&saysInterruptedRun>, [](Corvel::Plugin::Schema&) {});
  addSink(context, "NoexceptThrower", callback<&sinkCreate<readNothing>>,
          callback<&noexceptThrowerRun>, [](Corvel::Plugin::Schema&) {});
  addSink(context, "UnwindThrower", callback<&sinkCreate<readNothing>>, callback<&unwindThrowerRun>,
          [](Corvel::Plugin::Schema&) {});
  addSink(context, "Keeper", callback<&sinkCreate<readNothing>>, callback<&keeperRun>,
          [](Corvel::Plugin::Schema&) {});
  addSink(context, "Reuser", callback<&sinkCreate<readNothing>>, callback<&reuserRun>,
          [](Corvel::Plugin::Schema&) {});
  addSink(
      context, "Opener", callback<&openerCreate>, callback<&readAllRun>,
      [](Corvel::Plugin::Schema& schema) { schema.addString("path"); }, callback<&openerDestroy>);
  addSink(context, "Spinner", callback<&sinkCreate<readNothing>>, callback<&spinnerRun>,
          [](Corvel::Plugin::Schema&) {});
  addSink(context, "SignalRaiser", callback<&sinkCreate<readNothing>>, callback<&signalRaiserRun>,
          [](Corvel::Plugin::Schema&) {});
  addSink(context, "Exiter", callback<&sinkCreate<readExiter>>, callback<&exiterRun>,
          [](Corvel::Plugin::Schema& schema) {
            schema.addInt("after").setMinimum(0);
            schema.addInt("status").setMinimum(0);
          });
  addSink(context, "ThreadCrasher", callback<&sinkCreate<readThreadCrasher>>,
          callback<&threadCrasherRun>,
          [](Corvel::Plugin::Schema& schema) { schema.addString("fault"); });
  addSink(context, "EarlyTaker", callback<&earlyTakerCreate>, callback<&readAllRun>,
          [](Corvel::Plugin::Schema&) {});
  Corvel::Testing::ProducerCallbacks deep = RecursingSource::callbacks();
  deep.increment = callback<&recursingIncrement>;
  RecursingSource::add(context, kPlugin, "RecursingSource", CVP_CPP_STRING_TYPE_NAME, deep);
  Corvel::Testing::ProducerCallbacks valueless = ReentrantSource::callbacks();
  valueless.dereference = callback<&valuelessDereference>;
  ReentrantSource::add(context, kPlugin, "ValuelessSource", CVP_CPP_STRING_TYPE_NAME, valueless);
  Corvel::Testing::ProducerCallbacks nulls = ReentrantSource::callbacks();
  nulls.dereference = callback<&nullDereference>;
  ReentrantSource::add(context, kPlugin, "NullSource", CVP_CPP_STRING_TYPE_NAME, nulls);
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"MisbehavingPlugin", {1, 0, 0}}), &load)
