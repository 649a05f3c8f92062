// A plugin with faults planted where plugins in the wild have them, for
// corvel-check to find, beside node types that hold up. Sinks take one
// "CppString" input and read every value to the end.
//   "Counter"       setting "count" (int, minimum 0); output "CppString":
//                   "0", "1", ... up to count - 1
//   "LeakyCounter"  the same, but its iterator destroy callback forgets to
//                   free the iterator's state
//   "LeakingCounter"  the same, but its increment callback allocates 16
//                   bytes at every step and forgets them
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
//   "SanitizerMimic" writes a line in a sanitizer's words on standard
//                   error, then ends its process with status 3
//   "Daemonizer"    starts a process that starts one that sleeps for a
//                   minute, and ends at once (it is waited for), then walks
//   "Timer"         a correct sink that writes how long its walk took, in
//                   nanoseconds, as a line
//   "AbsorbingCounter" the same, but when its dereference's host call
//                   fails, it gives an empty string as the value
//   "Complainer"    after a failed host call, writes a line to standard
//                   output, then returns the code unchanged
//   "MallocLeaker"  copies its first value into a block from malloc, and
//                   forgets to free it
//   "MallocCareful" a correct sink that keeps the values it read in a
//                   buffer grown with realloc and copies each one with
//                   malloc, handling the null either returns
//   "MallocRetrier" copies each value with malloc, tries once more when
//                   that fails, and when it fails again stops reading and
//                   returns success
//   "TurnLeaker"    makes a block with operator new for each value it reads,
//                   and never frees it: beside another consumer, with a small
//                   window, right after the turn came back to it
//   "LatePusher"    the same values as Counter, but once it has reported its
//                   end, it reports one value more when asked again
//   "KeepsPrevious" a sink that keeps the previous value's address and reads
//                   it after advancing (and reading the next)
//   "KeepsPreviousBlock" the same over a "ByteBlock" input, reading the
//                   previous block's bytes
//   "ReadsAtEnd"    a sink that reads one value more where its input
//                   reported the end
//   "GlobalCounter" a sink that counts the values it reads in a static,
//                   non-atomic counter that all its nodes share
//   "Exiter"        after a failed host call, ends its process with exit(0)
//   "QuickExiter"   after a failed host call, ends its process with _exit(0)
//   "Stopper"       stops its process (SIGSTOP) before it reads anything
//   "CpuHog"        lowers its process's CPU-time limit to 1 s and spins
//   "Sleeper"       waits for ever before it reads anything
//   "ParentKiller"  kills its parent process (SIGKILL), then waits
//   "Hanger"        after a failed host call, waits for ever
//   "HelperForker"  starts a process that sleeps for a minute on its first
//                   run in a process, then walks
//   "ThreadLeaver"  starts a helper thread on its first run in a process,
//                   which runs for ever, then walks
//   "FirstUseCache" a correct sink that, on its first run in a process,
//                   makes a block and opens a file it keeps for the
//                   process's life, then walks
//   "UseAfterFree"  keeps each value's name in a block it frees, then reads
//                   the name through the freed block
//   "WrongByteCounter" the same values as Counter, but when its
//                   dereference's host call fails, it gives "X", a value of
//                   the same length as the right one
//   "CrashingCounter" the same, but its dereference of the second value
//                   stores through a null pointer
//   "LongCounter"   setting "count"; values of 40 characters or more, so
//                   that making one allocates: "value 0 ...", "value 1 ..."
//   "EarlyEnder"    LongCounter's values, but its increment reads the next
//                   value ahead, and when that allocation fails, it reports
//                   its end at the next isEnd
//   "Repeater"      the same, but when that allocation fails, it stays
//                   where it is: its value comes twice
//   "SharingCounter" LongCounter's values, but an iterator's copy shares
//                   the original's position: a consumer that advances moves
//                   every other consumer's iterator along
//   "CopySwallower" LongCounter's values, but when its copy's allocation
//                   fails, it gives a copy at the end and returns success
//   "DescriptorCloser" a sink that closes standard input, which it did not
//                   open, then walks its input
//   "LimitLowerer"  a sink that lowers the soft limit of open files to 3,
//                   then walks
//   "SignalTaker"   a sink that makes SIGUSR1 ignored, then walks
//   "BlockUser"     a correct sink that copies each value into a byte block
//                   of its own, handling the copy's failure, moves it into
//                   another and destroys both, and names a code, ignoring the
//                   results of the calls that cannot fail
//   "CopyIgnorer"   the same, but it ignores the copy's result too, and
//                   writes the length of its copy of the first value
//   "LateLeaker"    a sink that keeps a copy of each value it reads, made
//                   with operator new, and frees them all at the end; when a
//                   copy from the fourth value on cannot be made, it returns
//                   the failure and forgets to free them
//   "ArgumentCounter" Counter's values, but its begin callback returns
//                   CVP_ERROR_INVALID_ARGUMENT whatever host call failed
//   "FailedCounter" the same, with CVP_ERROR_FAILED
//   "LocaltimeOnFailure", "GetpwuidOnFailure", "SetlocaleOnFailure",
//   "StrerrorOnFailure" correct sinks that, when a host call fails, first
//                   call localtime, getpwuid, setlocale (to C.UTF-8 and back)
//                   or strerror of a code no error has, whose first use fills
//                   a cache the C library keeps, then return the code
//   "LocaltimeLeaker" the same as LocaltimeOnFailure, but it also leaks a
//                   block from malloc there
//   "BlockLeaker"   a sink that copies its first value into a byte block
//                   of its own with CVPcopyByteBlock, and never destroys it
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "CorvelBoundary.hpp"
#include "CorvelHostClasses.hpp"
#include "CorvelPluginInterface.h"
#include "StringSource.hpp"
#include "WalkValues.hpp"

namespace {

using Corvel::Boundary::callback;
using Corvel::Boundary::noAction;
using Corvel::Testing::requireRegistered;
using Corvel::Testing::walkValues;

// --- The sources.

// Counter's values: "0", "1", ... up to "count" - 1.
class Numbers {
 public:
  explicit Numbers(const Corvel::Plugin::Settings& settings) : count_(settings.getInt("count")) {}
  static void declare(Corvel::Plugin::Schema& schema) { schema.addInt("count").setMinimum(0); }
  std::int64_t count() const { return count_; }
  static std::string value(std::int64_t index) { return std::to_string(index); }

 private:
  std::int64_t count_;
};

using Counter = Corvel::Testing::StringSource<Numbers>;

// LongCounter's values: too long for a string's own buffer, so that
// making one allocates.
class LongNumbers : public Numbers {
 public:
  using Numbers::Numbers;
  static std::string value(std::int64_t index) {
    return "value " + std::to_string(index) + " of a counter whose values allocate";
  }
};

using LongCounter = Corvel::Testing::StringSource<LongNumbers>;

// The planted fault: the state is looked up, and then forgotten.
CVPError leakyIteratorDestroy(CVPIterator iterator) {
  Counter::Position* at = nullptr;
  return Counter::positionOf(iterator, at);
}

// The planted fault: memory allocated at every step, and never freed.
CVPError leakingIncrement(CVPIterator iterator) {
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks): the leak is the fault
  static_cast<void>(::operator new(16));
  return Counter::increment(iterator);
}

// The planted fault: a failed host call is absorbed, and the value is
// wrong.
CVPError absorbingDereference(CVPIterator iterator, const void** value) {
  static const std::string kNothing;
  void* state = nullptr;  // its own call site, apart from the other callbacks'
  if (CVPgetIteratorState(iterator, &state) != CVP_SUCCESS) {
    *value = &kNothing;
    return CVP_SUCCESS;
  }
  return Counter::dereference(iterator, value);
}

// The planted fault: a failed host call is absorbed, and the value has
// the right length and the wrong bytes.
CVPError wrongByteDereference(CVPIterator iterator, const void** value) {
  static const std::string kWrong = "X";
  void* state = nullptr;  // its own call site, apart from the other callbacks'
  if (CVPgetIteratorState(iterator, &state) != CVP_SUCCESS) {
    *value = &kWrong;
    return CVP_SUCCESS;
  }
  return Counter::dereference(iterator, value);
}

// The planted fault: a store through null at the second value, in every
// run.
__attribute__((no_sanitize("null"))) CVPError crashingDereference(CVPIterator iterator,
                                                                  const void** value) {
  Counter::Position* at = nullptr;
  if (CVPError code = Counter::positionOf(iterator, at)) return code;
  if (at->index == 1) *static_cast<volatile int*>(nullptr) = 1;  // NOLINT: the planted fault
  return Counter::dereference(iterator, value);
}

// Reads the value after the iterator's ahead, as a source that prepares
// its next value does; `onBadAlloc` is what it does when that fails.
template <void (*onBadAlloc)(LongCounter::Position&)>
CVPError readingAheadIncrement(CVPIterator iterator) {
  LongCounter::Position* at = nullptr;
  if (CVPError code = LongCounter::positionOf(iterator, at)) return code;
  try {
    at->text = LongNumbers::value(at->index + 1);
  } catch (const std::bad_alloc&) {
    onBadAlloc(*at);  // the planted fault
    return CVP_SUCCESS;
  }
  ++at->index;
  return CVP_SUCCESS;
}

void endHere(LongCounter::Position& at) {
  at.index = at.values->count();
}
void stayHere(LongCounter::Position& /*at*/) {}

// SharingCounter's iterator state: one position that every copy of an
// iterator shares (the planted fault), freed with its last iterator.
struct SharedPosition {
  LongCounter::Position position;  // first: the state is a Position too
  int iterators;
};

CVPError sharingBegin(CVPNode node, void* /*reserved*/, CVPIterator iterator) {
  void* state = nullptr;
  if (CVPError code = CVPgetNodeState(node, &state)) return code;
  auto* shared = new SharedPosition{{static_cast<const LongNumbers*>(state), 0, {}}, 1};
  if (CVPError code = CVPsetIteratorState(iterator, shared)) {
    delete shared;
    return code;
  }
  return CVP_SUCCESS;
}

CVPError sharingCopy(CVPIterator source, CVPIterator destination) {
  void* from = nullptr;
  if (CVPError code = CVPgetIteratorState(source, &from)) return code;
  void* to = nullptr;
  if (CVPError code = CVPgetIteratorState(destination, &to)) return code;
  if (to == from) return CVP_SUCCESS;
  if (to != nullptr) {  // it drops its own position for the source's
    if (--static_cast<SharedPosition*>(to)->iterators == 0) delete static_cast<SharedPosition*>(to);
  }
  if (CVPError code = CVPsetIteratorState(destination, from)) return code;
  ++static_cast<SharedPosition*>(from)->iterators;
  return CVP_SUCCESS;
}

CVPError sharingDestroy(CVPIterator iterator) {
  void* state = nullptr;
  if (CVPError code = CVPgetIteratorState(iterator, &state)) return code;
  auto* shared = static_cast<SharedPosition*>(state);
  if (shared != nullptr && --shared->iterators == 0) delete shared;
  return CVP_SUCCESS;
}

// The planted fault: a copy whose allocation failed is handed out at the
// end, and the copy succeeds.
CVPError swallowingCopy(CVPIterator source, CVPIterator destination) {
  LongCounter::Position* from = nullptr;
  if (CVPError code = LongCounter::positionOf(source, from)) return code;
  LongCounter::Position* to = nullptr;
  if (CVPError code = LongCounter::positionOf(destination, to)) return code;
  if (to == nullptr) {
    to = new LongCounter::Position{from->values, from->index, {}};
    if (CVPError code = CVPsetIteratorState(destination, to)) {
      delete to;
      return code;
    }
  }
  to->values = from->values;
  to->index = from->index;
  try {
    to->text = LongNumbers::value(from->index);  // the copy's value, made ready
  } catch (const std::bad_alloc&) {
    to->index = from->values->count();
  }
  return CVP_SUCCESS;
}

// What a LatePusher position's text holds once it has reported its end.
const char* const kEndReported = "end reported";

// The planted fault: the end is reported once, then a value after it.
CVPError latePusherIsEnd(CVPIterator iterator, CVPFlag* flag) {
  Counter::Position* at = nullptr;
  if (CVPError code = Counter::positionOf(iterator, at)) return code;
  const std::int64_t count = at->values->count();
  if (at->index == count && at->text != kEndReported) {
    at->text = kEndReported;
    *flag = 1;
  } else {
    *flag = at->index > count ? 1 : 0;
  }
  return CVP_SUCCESS;
}

// The planted fault: one code for every failure, in a callback that runs
// once.
template <CVPError kCode>
CVPError oneCodeBegin(CVPNode node, void* reserved, CVPIterator iterator) {
  if (Counter::begin(node, reserved, iterator) != CVP_SUCCESS) return kCode;
  return CVP_SUCCESS;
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

// The planted fault: output the clean run does not have.
CVPError complain(CVPError code) {
  std::printf("a host call failed with code %d\n", static_cast<int>(code));
  return code;
}

// The planted faults: the process ends, as if all went well.
CVPError exitZero(CVPError) {
  std::exit(0);  // NOLINT(concurrency-mt-unsafe): the run is on one thread
}
CVPError quickExitZero(CVPError) {
  _exit(0);
}
CVPError waitForEver(CVPError) {
  for (;;) pause();
}

// Reads every value without looking at it; a failed host call's code goes
// through `onFailure`.
template <Fault onFailure>
CVPError walkRun(CVPNode node) {
  if (CVPError code = walkValues<void>(node)) return onFailure(code);
  return CVP_SUCCESS;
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

CVPError daemonizerRun(CVPNode node) {
  const pid_t between = fork();
  if (between == 0) {
    if (fork() == 0) {
      sleep(60);  // the planted fault: orphaned, it outlives the run
    }
    _exit(0);
  }
  if (between > 0) waitpid(between, nullptr, 0);
  return walkRun<&returnUnchanged>(node);
}

CVPError groupKillerRun(CVPNode node) {
  kill(0, SIGTERM);  // the planted fault: every process of its group, its host's too
  return walkRun<&returnUnchanged>(node);
}

CVPError sanitizerMimicRun(CVPNode /*node*/) {
  std::fputs("==1==ERROR: AddressSanitizer: words of a plugin, not of a sanitizer\n", stderr);
  std::fflush(stderr);
  _exit(3);  // the planted fault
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

CVPError keepsPreviousRun(CVPNode node) {
  const std::string* previous = nullptr;
  std::size_t characters = 0;
  const CVPError code = walkValues(node, [&](const std::string& text) {
    // The planted fault: the previous value's address is no longer valid.
    if (previous != nullptr) characters += previous->size();
    previous = &text;
  });
  if (code == CVP_SUCCESS) std::printf("%zu characters before the last value\n", characters);
  return code;
}

CVPError keepsPreviousBlockRun(CVPNode node) {
  const CVPByteBlock* previous = nullptr;
  unsigned sum = 0;
  const CVPError code = walkValues<CVPByteBlock>(node, [&](const CVPByteBlock& block) {
    // The planted fault: the previous block's address is no longer valid.
    if (previous != nullptr && previous->length != 0) sum += previous->bytes[0];
    previous = &block;
  });
  if (code == CVP_SUCCESS) std::printf("%u\n", sum);
  return code;
}

// The planted faults that keep a run from ending, each before the walk.
CVPError stopperRun(CVPNode node) {
  raise(SIGSTOP);
  return walkRun<&returnUnchanged>(node);
}

CVPError parentKillerRun(CVPNode /*node*/) {
  // The planted fault: its host, as far as it knows (its first parent
  // alone: never the process it is handed to once that one has ended).
  static const pid_t parent = getppid();
  if (getppid() == parent) kill(parent, SIGKILL);
  for (;;) pause();
}

CVPError helperForkerRun(CVPNode node) {
  static const bool started = [] {
    if (fork() == 0) {
      sleep(60);  // the planted fault: once per process, it outlives the run
      _exit(0);
    }
    return true;
  }();
  static_cast<void>(started);
  return walkRun<&returnUnchanged>(node);
}

CVPError threadLeaverRun(CVPNode node) {
  // The planted fault: a helper started once, never stopped, not even at
  // the plugin's unload.
  static const bool started = [] {
    std::thread([] {
      for (;;) pause();
    }).detach();
    return true;
  }();
  static_cast<void>(started);
  return walkRun<&returnUnchanged>(node);
}

CVPError firstUseCacheRun(CVPNode node) {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): kept for the process's life
  static const std::string* const cache = new std::string(100, 'x');
  static const int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (cache->empty() || kept < 0) return CVP_ERROR_FAILED;
  return walkRun<&returnUnchanged>(node);
}

CVPError sleeperRun(CVPNode /*node*/) {
  for (;;) pause();
}

CVPError readsAtEndRun(CVPNode node) {
  CVPIterator input = nullptr;
  if (CVPError code = CVPgetConsumerIterator(node, 0, &input)) return code;
  for (;;) {
    CVPFlag end = 0;
    if (CVPError code = CVPisIteratorEnd(input, &end)) return code;
    const void* value = nullptr;
    if (CVPError code = CVPgetIteratorValue(input, &value)) return code;
    if (end != 0) return CVP_SUCCESS;  // the planted fault: it read there first
    if (CVPError code = CVPadvanceIterator(input)) return code;
  }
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

// The C allocator, used as C code in a plugin uses it.
// NOLINTBEGIN(cppcoreguidelines-no-malloc,hicpp-no-malloc)

// Where each copy is seen, so that the compiler cannot leave out a block
// that nothing else reads; per thread, so that it is no global data of the
// plugin's that its callbacks write.
thread_local void* volatile seen = nullptr;
thread_local const void* volatile seenBlock = nullptr;

CVPError mallocLeakerRun(CVPNode node) {
  bool first = true;
  return walkValues(node, [&](const std::string& text) -> std::optional<CVPError> {
    if (!std::exchange(first, false)) return std::nullopt;
    void* copy = std::malloc(text.size() + 1);
    if (copy == nullptr) return CVP_ERROR_OUT_OF_MEMORY;
    std::memcpy(copy, text.c_str(), text.size() + 1);  // the planted fault: never freed
    return std::nullopt;
  });
}

CVPError mallocCarefulRun(CVPNode node) {
  char* read = nullptr;  // every value read, end to end
  std::size_t size = 0;
  const CVPError code = walkValues(node, [&](const std::string& text) -> std::optional<CVPError> {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return CVP_ERROR_OUT_OF_MEMORY;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    // A failed realloc leaves `read` as it was, and still ours to free.
    void* grown = std::realloc(read, size + text.size());
    if (grown == nullptr) {
      std::free(copy);
      return CVP_ERROR_OUT_OF_MEMORY;
    }
    read = static_cast<char*>(grown);
    std::memcpy(read + size, copy, text.size());
    size += text.size();
    seen = read;
    std::free(copy);
    return std::nullopt;
  });
  std::free(read);
  return code;
}

// Memory that is short for a moment passes; memory that ran out shows it.
CVPError mallocRetrierRun(CVPNode node) {
  return walkValues(node, [](const std::string& text) -> std::optional<CVPError> {
    void* copy = std::malloc(text.size() + 1);
    if (copy == nullptr) copy = std::malloc(text.size() + 1);
    if (copy == nullptr) return CVP_SUCCESS;  // the planted fault: the rest is lost
    std::memcpy(copy, text.c_str(), text.size() + 1);
    seen = copy;
    std::free(copy);
    return std::nullopt;
  });
}
// NOLINTEND(cppcoreguidelines-no-malloc,hicpp-no-malloc)

CVPError cpuHogRun(CVPNode /*node*/) {
  const rlimit second{1, RLIM_INFINITY};
  setrlimit(RLIMIT_CPU, &second);
  for (;;) seen = nullptr;
}

// A block whose third word the C library's allocator leaves as it was
// once freed: only a scribble over freed memory shows the fault.
struct Named {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  const char* name = "value";
};

CVPError useAfterFreeRun(CVPNode node) {
  std::size_t characters = 0;
  const CVPError code = walkValues(node, [&](const std::string&) {
    const Named* named = new Named;
    delete named;
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDelete): the use after free is the fault
    characters += std::strlen(named->name);
  });
  if (code == CVP_SUCCESS) std::printf("%zu characters\n", characters);
  return code;
}

CVPError turnLeakerRun(CVPNode node) {
  return walkValues(node, [](const std::string&) {
    seen = new int(0);  // the planted fault: never freed
  });
}

// The values every GlobalCounter node read, in one count that they all
// share: the planted fault, data that every node's run writes, which races
// on a host that runs streams on several threads.
std::uint64_t valuesCounted = 0;

CVPError globalCounterRun(CVPNode node) {
  return walkValues(node, [](const std::string&) -> std::optional<CVPError> {
    if (++valuesCounted == 0) return CVP_ERROR_FAILED;
    return std::nullopt;
  });
}

// The planted faults: what a run leaves its process with, which every
// later run in the process starts with.
CVPError descriptorCloserRun(CVPNode node) {
  close(STDIN_FILENO);
  return walkRun<&returnUnchanged>(node);
}

CVPError limitLowererRun(CVPNode node) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = 3;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  return walkRun<&returnUnchanged>(node);
}

CVPError signalTakerRun(CVPNode node) {
  std::signal(SIGUSR1, SIG_IGN);
  return walkRun<&returnUnchanged>(node);
}

// A value's bytes as a block that views them.
CVPByteBlock viewOf(const std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(text.data())), text.size(),
          text.size()};
}

// Ignores the results of the calls the interface says cannot fail, as the
// interface lets it; `copyChecked` says whether it handles the copy's.
template <bool copyChecked>
CVPError blockUserRun(CVPNode node) {
  const char* description = nullptr;
  CVPgetErrorCodeDescription(CVP_ERROR_OUT_OF_MEMORY, &description);
  seenBlock = description + std::strlen(description);  // a null would fault here
  bool first = true;
  return walkValues(node, [&](const std::string& text) -> std::optional<CVPError> {
    CVPByteBlock copy;  // NOLINT(cppcoreguidelines-pro-type-member-init): construct sets it
    CVPconstructByteBlock(&copy);
    const CVPByteBlock view = viewOf(text);
    const CVPError copied = CVPcopyByteBlock(&view, &copy);
    if constexpr (copyChecked) {
      if (copied != CVP_SUCCESS) {
        CVPdestroyByteBlock(&copy);
        return copied;
      }
    }
    if (std::exchange(first, false)) std::printf("%zu\n", static_cast<std::size_t>(copy.length));
    CVPByteBlock moved;  // NOLINT(cppcoreguidelines-pro-type-member-init): construct sets it
    CVPconstructByteBlock(&moved);
    CVPmoveByteBlock(&copy, &moved);
    seenBlock = moved.bytes;
    CVPdestroyByteBlock(&moved);
    CVPdestroyByteBlock(&copy);
    CVPclearLastErrorMessage();
    return std::nullopt;
  });
}

// The plugin's loads, counted where its load alone writes: global data
// that a load sets up is no node's.
std::uint64_t loads = 0;

CVPError lateLeakerRun(CVPNode node) {
  constexpr std::size_t kKept = 64;
  std::array<std::string*, kKept> kept{};
  std::size_t count = 0;
  bool forgotten = false;
  const CVPError code = walkValues(node, [&](const std::string& text) -> std::optional<CVPError> {
    if (count == kKept) return std::nullopt;
    try {
      kept[count] = new std::string(text);
    } catch (const std::bad_alloc&) {
      forgotten = count >= 3;  // the planted fault: from the fourth on, they are forgotten
      return CVP_ERROR_OUT_OF_MEMORY;
    }
    ++count;
    return std::nullopt;
  });
  if (!forgotten) {
    for (std::size_t i = 0; i < count; ++i) delete kept[i];
  }
  return code;
}

// What a sink looks up when a host call fails, as a message of its own
// would: each fills a cache of the C library on its first use.
void touchLocaltime() {
  const std::time_t now = std::time(nullptr);
  seen = std::localtime(&now);  // NOLINT(concurrency-mt-unsafe): one thread
}
void touchGetpwuid() {
  seen = getpwuid(getuid());  // NOLINT(concurrency-mt-unsafe): one thread
}
void touchSetlocale() {
  std::setlocale(LC_ALL, "C.UTF-8");  // NOLINT(concurrency-mt-unsafe): one thread
  std::setlocale(LC_ALL, "C");        // NOLINT(concurrency-mt-unsafe)
}
void touchStrerror() {
  seen = std::strerror(98765);  // NOLINT(concurrency-mt-unsafe): one thread
}

// Walks as Careful does; when a host call fails, `touch` first, and with
// `leak` the planted fault: a block from malloc never freed.
template <void (*touch)(), bool leak>
CVPError cacheToucherRun(CVPNode node) {
  const CVPError code = walkValues<void>(node);
  if (code == CVP_SUCCESS) return code;
  touch();
  if constexpr (leak) {
    // The planted fault: a block no one can free.
    void* copy = std::malloc(16);  // NOLINT(cppcoreguidelines-no-malloc,hicpp-no-malloc)
    if (copy != nullptr) std::memcpy(copy, "a failure noted", 16);
  }
  return code;
}

CVPError blockLeakerRun(CVPNode node) {
  bool first = true;
  return walkValues(node, [&](const std::string& text) -> std::optional<CVPError> {
    if (!std::exchange(first, false)) return std::nullopt;
    CVPByteBlock copy{};
    if (CVPError code = CVPconstructByteBlock(&copy)) return code;
    const CVPByteBlock view = viewOf(text);
    // The planted fault: the copy is never destroyed.
    if (CVPError code = CVPcopyByteBlock(&view, &copy)) return code;
    seenBlock = copy.bytes;
    return std::nullopt;
  });
}

const char* const kPlugin = "planted-fault plugin";

void addSink(CVPContext context, const char* name, CVPCallback run,
             const char* valueType = CVP_CPP_STRING_TYPE_NAME) {
  CVPNodeType type = nullptr;
  requireRegistered(
      CVPaddSinkNodeType(context, &type, name, noAction, run, noAction, noAction, noAction),
      kPlugin);
  CVPConsumer input = nullptr;
  requireRegistered(CVPaddConsumer(type, valueType, &input), kPlugin);
}

CVPError load(CVPContext context) {
  if (++loads == 0) return CVP_ERROR_FAILED;
  Counter::add(context, kPlugin, "Counter");
  Corvel::Testing::ProducerCallbacks leaky = Counter::callbacks();
  leaky.destroy = callback<&leakyIteratorDestroy>;
  Counter::add(context, kPlugin, "LeakyCounter", CVP_CPP_STRING_TYPE_NAME, leaky);
  Corvel::Testing::ProducerCallbacks leaking = Counter::callbacks();
  leaking.increment = callback<&leakingIncrement>;
  Counter::add(context, kPlugin, "LeakingCounter", CVP_CPP_STRING_TYPE_NAME, leaking);
  Corvel::Testing::ProducerCallbacks absorbing = Counter::callbacks();
  absorbing.dereference = callback<&absorbingDereference>;
  Counter::add(context, kPlugin, "AbsorbingCounter", CVP_CPP_STRING_TYPE_NAME, absorbing);
  Corvel::Testing::ProducerCallbacks latePusher = Counter::callbacks();
  latePusher.isEnd = callback<&latePusherIsEnd>;
  Counter::add(context, kPlugin, "LatePusher", CVP_CPP_STRING_TYPE_NAME, latePusher);
  Corvel::Testing::ProducerCallbacks wrongByte = Counter::callbacks();
  wrongByte.dereference = callback<&wrongByteDereference>;
  Counter::add(context, kPlugin, "WrongByteCounter", CVP_CPP_STRING_TYPE_NAME, wrongByte);
  Corvel::Testing::ProducerCallbacks crashing = Counter::callbacks();
  crashing.dereference = callback<&crashingDereference>;
  Counter::add(context, kPlugin, "CrashingCounter", CVP_CPP_STRING_TYPE_NAME, crashing);
  LongCounter::add(context, kPlugin, "LongCounter");
  Corvel::Testing::ProducerCallbacks argument = Counter::callbacks();
  argument.begin = callback<&oneCodeBegin<CVP_ERROR_INVALID_ARGUMENT>>;
  Counter::add(context, kPlugin, "ArgumentCounter", CVP_CPP_STRING_TYPE_NAME, argument);
  Corvel::Testing::ProducerCallbacks failed = Counter::callbacks();
  failed.begin = callback<&oneCodeBegin<CVP_ERROR_FAILED>>;
  Counter::add(context, kPlugin, "FailedCounter", CVP_CPP_STRING_TYPE_NAME, failed);
  Corvel::Testing::ProducerCallbacks earlyEnder = LongCounter::callbacks();
  earlyEnder.increment = callback<&readingAheadIncrement<&endHere>>;
  LongCounter::add(context, kPlugin, "EarlyEnder", CVP_CPP_STRING_TYPE_NAME, earlyEnder);
  Corvel::Testing::ProducerCallbacks repeater = LongCounter::callbacks();
  repeater.increment = callback<&readingAheadIncrement<&stayHere>>;
  LongCounter::add(context, kPlugin, "Repeater", CVP_CPP_STRING_TYPE_NAME, repeater);
  Corvel::Testing::ProducerCallbacks sharing = LongCounter::callbacks();
  sharing.begin = callback<&sharingBegin>;
  sharing.copy = callback<&sharingCopy>;
  sharing.destroy = callback<&sharingDestroy>;
  LongCounter::add(context, kPlugin, "SharingCounter", CVP_CPP_STRING_TYPE_NAME, sharing);
  Corvel::Testing::ProducerCallbacks swallowing = LongCounter::callbacks();
  swallowing.copy = callback<&swallowingCopy>;
  LongCounter::add(context, kPlugin, "CopySwallower", CVP_CPP_STRING_TYPE_NAME, swallowing);
  addSink(context, "Careful", callback<&walkRun<&returnUnchanged>>);
  addSink(context, "Absorber", callback<&walkRun<&returnSuccess>>);
  addSink(context, "CodeChanger", callback<&walkRun<&returnFailed>>);
  addSink(context, "Retrier", callback<&retrierRun>);
  addSink(context, "NullReader", callback<&nullReaderRun>);
  addSink(context, "ToInvalidState", callback<&walkRun<&returnInvalidState>>);
  addSink(context, "Forker", callback<&forkerRun>);
  addSink(context, "GroupKiller", callback<&groupKillerRun>);
  addSink(context, "SanitizerMimic", callback<&sanitizerMimicRun>);
  addSink(context, "Daemonizer", callback<&daemonizerRun>);
  addSink(context, "Timer", callback<&timerRun>);
  addSink(context, "Complainer", callback<&walkRun<&complain>>);
  addSink(context, "MallocLeaker", callback<&mallocLeakerRun>);
  addSink(context, "MallocCareful", callback<&mallocCarefulRun>);
  addSink(context, "MallocRetrier", callback<&mallocRetrierRun>);
  addSink(context, "TurnLeaker", callback<&turnLeakerRun>);
  addSink(context, "KeepsPrevious", callback<&keepsPreviousRun>);
  addSink(context, "KeepsPreviousBlock", callback<&keepsPreviousBlockRun>,
          CVP_BYTE_BLOCK_TYPE_NAME);
  addSink(context, "ReadsAtEnd", callback<&readsAtEndRun>);
  addSink(context, "GlobalCounter", callback<&globalCounterRun>);
  addSink(context, "Exiter", callback<&walkRun<&exitZero>>);
  addSink(context, "QuickExiter", callback<&walkRun<&quickExitZero>>);
  addSink(context, "Stopper", callback<&stopperRun>);
  addSink(context, "CpuHog", callback<&cpuHogRun>);
  addSink(context, "Sleeper", callback<&sleeperRun>);
  addSink(context, "UseAfterFree", callback<&useAfterFreeRun>);
  addSink(context, "ParentKiller", callback<&parentKillerRun>);
  addSink(context, "ThreadLeaver", callback<&threadLeaverRun>);
  addSink(context, "HelperForker", callback<&helperForkerRun>);
  addSink(context, "FirstUseCache", callback<&firstUseCacheRun>);
  addSink(context, "Hanger", callback<&walkRun<&waitForEver>>);
  addSink(context, "BlockLeaker", callback<&blockLeakerRun>);
  addSink(context, "LateLeaker", callback<&lateLeakerRun>);
  addSink(context, "LocaltimeOnFailure", callback<&cacheToucherRun<&touchLocaltime, false>>);
  addSink(context, "GetpwuidOnFailure", callback<&cacheToucherRun<&touchGetpwuid, false>>);
  addSink(context, "SetlocaleOnFailure", callback<&cacheToucherRun<&touchSetlocale, false>>);
  addSink(context, "StrerrorOnFailure", callback<&cacheToucherRun<&touchStrerror, false>>);
  addSink(context, "LocaltimeLeaker", callback<&cacheToucherRun<&touchLocaltime, true>>);
  addSink(context, "BlockUser", callback<&blockUserRun<true>>);
  addSink(context, "CopyIgnorer", callback<&blockUserRun<false>>);
  addSink(context, "DescriptorCloser", callback<&descriptorCloserRun>);
  addSink(context, "LimitLowerer", callback<&limitLowererRun>);
  addSink(context, "SignalTaker", callback<&signalTakerRun>);
  return CVP_SUCCESS;
}

}  // namespace

CVP_DEFINE_PLUGIN((Corvel::Boundary::PluginInfo{"PlantedFaults", {1, 0, 0}, {1, 0, 0}}), &load)
