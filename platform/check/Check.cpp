#include "Check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "AllocationCounting.hpp"
#include "CorvelTestControl.hpp"
#include "PluginLibrary.hpp"
#include "Quote.hpp"
#include "ScopeExit.hpp"

namespace Corvel::Check {
namespace {

using Testing::UncountedAllocations;

// --- Failure points.

std::span<const std::string_view> functions() {
  return Testing::hostFunctionNames();
}

std::size_t functionIndex(std::string_view name) {
  const auto all = functions();
  return static_cast<std::size_t>(std::find(all.begin(), all.end(), name) - all.begin());
}

bool isCFunction(std::string_view function) {
  return function.find("::") == std::string_view::npos;
}

// --- The record's transfer: fields in order, numbers as 8 bytes, strings
// and lists with their length first.

class Writer {
 public:
  void number(std::uint64_t value) { bytes_.append(reinterpret_cast<const char*>(&value), 8); }
  void text(std::string_view value) {
    number(value.size());
    bytes_.append(value);
  }
  template <class T>
  void numbers(const std::vector<T>& values) {
    number(values.size());
    for (const T value : values) number(static_cast<std::uint64_t>(value));
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t number() {
    if (bytes_.size() < 8) throw std::runtime_error("the run's record is cut short");
    std::uint64_t value = 0;
    std::memcpy(&value, bytes_.data(), 8);
    bytes_.remove_prefix(8);
    return value;
  }
  std::string text() {
    const std::uint64_t size = number();
    if (bytes_.size() < size) throw std::runtime_error("the run's record is cut short");
    std::string value(bytes_.substr(0, size));
    bytes_.remove_prefix(size);
    return value;
  }
  template <class T>
  std::vector<T> numbers() {
    const std::uint64_t count = number();
    if (count > bytes_.size() / 8) throw std::runtime_error("the run's record is cut short");
    std::vector<T> values(count);
    for (T& value : values) value = static_cast<T>(number());
    return values;
  }

 private:
  std::string_view bytes_;
};

std::string serialize(const RunRecord& r) {
  Writer w;
  w.number(static_cast<std::uint64_t>(r.end));
  w.number(static_cast<std::uint64_t>(r.status));
  w.text(r.limitFunction);
  w.text(r.runningNode);
  w.text(r.report);
  w.number(r.reportedByProtocol ? 1 : 0);
  w.text(r.output);
  w.number(r.sinks.size());
  for (const SinkRecord& sink : r.sinks) {
    w.text(sink.node);
    w.number(sink.values);
    w.number(sink.bytes);
    w.numbers(sink.trace);
  }
  w.number(r.consumersTogether ? 1 : 0);
  w.numbers(r.calls);
  w.numbers(r.callOrder);
  w.number(r.allocations);
  w.number(r.reached ? 1 : 0);
  w.number(static_cast<std::uint64_t>(r.allocationsLeft));
  w.number(static_cast<std::uint64_t>(r.blockBuffersLeft));
  w.number(static_cast<std::uint64_t>(r.filesLeft));
  w.number(r.outParameterViolations);
  w.number(r.selfMoves);
  w.numbers(r.taken);
  w.numbers(r.widths);
  w.text(r.hookFinding);
  return w.bytes();
}

RunRecord deserialize(std::string_view bytes) {
  Reader in(bytes);
  RunRecord r;
  r.end = static_cast<RunRecord::End>(in.number());
  r.status = static_cast<int>(in.number());
  r.limitFunction = in.text();
  r.runningNode = in.text();
  r.report = in.text();
  r.reportedByProtocol = in.number() != 0;
  r.output = in.text();
  r.sinks.resize(in.number());
  for (SinkRecord& sink : r.sinks) {
    sink.node = in.text();
    sink.values = in.number();
    sink.bytes = in.number();
    sink.trace = in.numbers<std::uint64_t>();
  }
  r.consumersTogether = in.number() != 0;
  r.calls = in.numbers<std::uint64_t>();
  r.callOrder = in.numbers<std::uint16_t>();
  r.allocations = in.number();
  r.reached = in.number() != 0;
  r.allocationsLeft = static_cast<std::int64_t>(in.number());
  r.blockBuffersLeft = static_cast<std::int64_t>(in.number());
  r.filesLeft = static_cast<std::int64_t>(in.number());
  r.outParameterViolations = in.number();
  r.selfMoves = in.number();
  r.taken = in.numbers<std::uint32_t>();
  r.widths = in.numbers<std::uint32_t>();
  r.hookFinding = in.text();
  return r;
}

// --- Files.

int memoryFile(const char* name) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  return fd;
}

void rewind(int fd) {
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot empty a memory file");
  }
}

std::string contents(int fd, std::size_t most = std::string::npos) {
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) return {};
  auto length = static_cast<std::size_t>(size);
  off_t from = 0;
  if (length > most) {
    from = static_cast<off_t>(length - most);
    length = most;
  }
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got =
        pread(fd, bytes.data() + done, length - done, from + static_cast<off_t>(done));
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

std::int64_t openFileCount() {
  std::int64_t count = 0;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(folder)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(folder);
  }
  return count - 1;  // the listing's own
}

// --- What a run's process shares with the checker while it runs: enough to
// tell how it ended if it cannot report.
struct Shared {
  char runningNode[256];
  char limitFunction[128];
  int end;  // a RunRecord::End, when the run ended early by itself
};

void copyName(char (&into)[256], std::string_view name) {
  const std::size_t size = std::min(name.size(), sizeof into - 1);
  std::memcpy(into, name.data(), size);
  into[size] = '\0';
}

// The run in this process, for the call-limit handler (a plain function).
Shared* sharedOfThisRun = nullptr;
// In a replay: reports a run that ends early, as its findings.
std::function<void(RunRecord::End)> endedEarlyHere;

[[noreturn]] void endEarly(RunRecord::End end) {
  sharedOfThisRun->end = static_cast<int>(end);
  std::cout.flush();
  if (endedEarlyHere) {
    endedEarlyHere(end);
    _exit(1);
  }
  _exit(70);
}

void onCallLimit(std::string_view function) {
  const std::size_t size = std::min(function.size(), sizeof sharedOfThisRun->limitFunction - 1);
  std::memcpy(sharedOfThisRun->limitFunction, function.data(), size);
  sharedOfThisRun->limitFunction[size] = '\0';
  endEarly(RunRecord::End::CallLimit);
}

// Tells the record of each stream's consumers, and who runs.
class Recorder final : public Host::RunObserver {
 public:
  Recorder(RunRecord& record, Shared& shared, ScheduleFollower* follower)
      : record_(record), shared_(shared), follower_(follower) {}

  void streamStarted(const Host::Stream& stream) override {
    const UncountedAllocations ours;
    stream_ = &stream;
    if (follower_ != nullptr) follower_->streamStarted();
    const auto consumers = stream.consumers();
    if (consumers.size() > 1) record_.consumersTogether = true;
    // With several, the walk's chooser tells who runs (running()).
    if (consumers.size() == 1) copyName(shared_.runningNode, consumers.front().sink->name);
  }
  void streamFinished() override {
    const UncountedAllocations ours;
    for (const Host::Consumer& consumer : stream_->consumers()) {
      if (!consumer.finished) continue;
      record_.sinks.push_back({consumer.sink->name, consumer.valuesRead, consumer.bytesRead.get(),
                               Testing::takeValueTrace(consumer)});
    }
    shared_.runningNode[0] = '\0';
    stream_ = nullptr;
  }
  // The sink about to run, chosen by the walk.
  void running(std::size_t consumer) {
    if (stream_ != nullptr && consumer < stream_->consumers().size()) {
      copyName(shared_.runningNode, stream_->consumers()[consumer].sink->name);
    }
  }

 private:
  RunRecord& record_;
  Shared& shared_;
  ScheduleFollower* follower_;
  const Host::Stream* stream_ = nullptr;
};

// Lines of `text`, sorted: output compared without its order.
std::vector<std::string_view> sortedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size() - 1);
    lines.push_back(text.substr(0, end + 1));
    text.remove_prefix(end + 1);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool named(const std::string& report, std::string_view node) {
  return report.find("node " + Host::quote(node)) != std::string::npos;
}

// The node a report's first line names: its first `node "X"`.
std::string firstNamedNode(const std::string& report) {
  const std::string_view first = std::string_view(report).substr(0, report.find('\n'));
  if (!first.starts_with("node \"")) return {};
  std::string name;
  for (std::size_t i = 6; i < first.size() && first[i] != '"'; ++i) {
    if (first[i] == '\\' && i + 1 < first.size()) ++i;
    name += first[i];
  }
  return name;
}

// The code a report's first line gives ("failed with code N ("), if any.
std::optional<long> reportedCode(const std::string& report) {
  const std::string_view first = std::string_view(report).substr(0, report.find('\n'));
  const std::size_t at = first.find("failed with code ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::strtol(first.data() + at + 17, nullptr, 10);
}

std::string signalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? "SIG" + std::string(abbreviation)
                                 : "signal " + std::to_string(signal);
}

std::string counted(std::uint64_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace

bool resultMayBeIgnored(std::string_view function) {
  return function == "CVPconstructByteBlock" || function == "CVPmoveByteBlock" ||
         function == "CVPcopyByteBlock" || function == "CVPdestroyByteBlock" ||
         function == "CVPgetLastErrorMessage" || function == "CVPclearLastErrorMessage" ||
         function == "CVPgetErrorCodeDescription";
}

std::string_view FailurePoint::functionName() const {
  return allocation() ? std::string_view("allocation") : functions()[function];
}

std::string FailurePoint::describe() const {
  if (allocation()) {
    if (inARow <= 1) return "allocation " + std::to_string(nth);
    return "allocations " + std::to_string(nth) + " to " + std::to_string(nth + inARow - 1);
  }
  return std::string(functionName()) + " call " + std::to_string(nth) +
         (persistent ? " and later" : "") + (withMessage ? " (with a message)" : "");
}

std::string Case::describe() const {
  std::string text;
  if (failure) text = failure->describe() + " failing";
  if (scheduled) {
    text += (text.empty() ? "" : ", ") + std::string("schedule ") + std::to_string(schedule);
  }
  return text.empty() ? "the clean run" : text;
}

// One child at a time per slot, with what it reports through: a pipe of
// messages, files for the standard output and error of the run it is in,
// and a shared page.
struct Checker::Slot {
  Slot() : output(memoryFile("corvel-check output")) {
    Util::ScopeExit closeOutput([&] { close(output); });
    errors = memoryFile("corvel-check errors");
    Util::ScopeExit closeErrors([&] { close(errors); });
    void* page =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    shared = static_cast<Shared*>(page);
    closeErrors.dismiss();
    closeOutput.dismiss();
  }
  ~Slot() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (messages >= 0) close(messages);
    munmap(shared, sizeof(Shared));
    close(output);
    close(errors);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  int output;
  int errors = -1;
  Shared* shared = nullptr;
  pid_t pid = -1;
  int messages = -1;            // the read end of the child's pipe
  std::string inbox;            // bytes read, not yet a whole message
  std::deque<Case> given;       // handed to the child or queued by it, not yet started
  std::optional<Case> running;  // started, its record not yet in
  std::size_t started = 0;      // cases its child started
  std::chrono::steady_clock::time_point deadline;
};

namespace {

// What a child tells the checker, each message its kind, its length and
// its bytes.
enum class Message : std::uint8_t { Started = 1, Record = 2, Queued = 3 };

void send(int fd, Message kind, const std::string& bytes) {
  std::string framed(1, static_cast<char>(kind));
  const std::uint64_t size = bytes.size();
  framed.append(reinterpret_cast<const char*>(&size), 8);
  framed += bytes;
  writeAll(fd, framed);
}

std::string serializeCase(const Case& c) {
  Writer w;
  w.number(c.failure ? 1 : 0);
  if (c.failure) {
    w.number(c.failure->function);
    w.number(c.failure->nth);
    w.number(c.failure->inARow);
    w.number(c.failure->withMessage ? 1 : 0);
    w.number(c.failure->persistent ? 1 : 0);
  }
  w.number(c.scheduled ? 1 : 0);
  w.number(c.point);
  w.numbers(c.choices);
  return w.bytes();
}

Case deserializeCase(std::string_view bytes) {
  Reader in(bytes);
  Case c;
  if (in.number() != 0) {
    FailurePoint& point = c.failure.emplace();
    point.function = static_cast<std::size_t>(in.number());
    point.nth = in.number();
    point.inARow = in.number();
    point.withMessage = in.number() != 0;
    point.persistent = in.number() != 0;
  }
  c.scheduled = in.number() != 0;
  c.point = static_cast<std::size_t>(in.number());
  c.choices = in.numbers<std::uint32_t>();
  return c;
}

bool sameCase(const Case& a, const Case& b) {
  return serializeCase(a) == serializeCase(b);
}

}  // namespace

Checker::Checker(Host::Registry& registry, Host::PipelineSpec pipeline, Options options,
                 Hooks hooks)
    : registry_(registry),
      pipeline_(std::move(pipeline)),
      options_(std::move(options)),
      hooks_(std::move(hooks)) {
  const Host::Graph checked(registry_, pipeline_);  // UsageError now, not in every run
  for (unsigned j = 0; j < std::max(1u, options_.jobs); ++j) {
    slots_.push_back(std::make_unique<Slot>());
  }
}

Checker::~Checker() = default;

std::uint64_t Checker::callLimit() const {
  if (!clean_) return 0;
  std::uint64_t calls = 0;
  for (const std::uint64_t count : clean_->calls) calls += count;
  return std::max<std::uint64_t>(10 * calls, 10'000);
}

// The registry a run uses: the checker's, or, when plugins are to be loaded
// in every run, one of the run's own with the host's node types and the
// hook's; the plugins are loaded by load(), after the run is armed.
class RunRegistry {
 public:
  RunRegistry(Host::Registry& shared, const std::vector<std::string>& plugins,
              const std::function<void(Host::Registry&)>& registerTypes)
      : plugins_(plugins) {
    if (plugins.empty() && !registerTypes) {
      registry_ = &shared;
      return;
    }
    registry_ = &own_.emplace();
    Host::registerBuiltins(*registry_);
    if (registerTypes) registerTypes(*registry_);
  }
  // Throws LoadError.
  void load() {
    for (const std::string& path : plugins_) {
      libraries_.push_back(std::make_unique<Host::PluginLibrary>(*registry_, path));
      libraries_.back()->load();
    }
  }
  Host::Registry& get() { return *registry_; }

 private:
  const std::vector<std::string>& plugins_;
  std::optional<Host::Registry> own_;
  Host::Registry* registry_;
  std::vector<std::unique_ptr<Host::PluginLibrary>> libraries_;  // unloaded before own_ goes
};

// A run with its output thrown away, so that what the C++ runtime and the
// plugins allocate on first use is not taken for a run's.
void Checker::warmUp() {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int savedOutput = dup(STDOUT_FILENO);
  if (devNull >= 0 && savedOutput >= 0) {
    std::cout.flush();
    dup2(devNull, STDOUT_FILENO);
    try {
      RunRegistry registry(registry_, options_.plugins, hooks_.registerTypes);
      registry.load();
      Host::Graph graph(registry.get(), pipeline_);
      graph.run({.window = options_.window});
    } catch (...) {  // the case will tell
    }
    std::cout.flush();
    std::fflush(stdout);
    dup2(savedOutput, STDOUT_FILENO);
  }
  if (devNull >= 0) close(devNull);
  if (savedOutput >= 0) close(savedOutput);
}

// The case itself, in this process, armed, with the record filled in.
RunRecord Checker::runCase(const Case& c) {
  RunRecord record;
  std::optional<ScheduleFollower> follower;
  if (c.scheduled) {
    const std::uint64_t limit = callLimit();
    follower.emplace(c.choices, options_.switches, limit != 0 ? limit : 100'000);
  }
  Recorder recorder(record, *sharedOfThisRun, follower ? &*follower : nullptr);
  std::optional<RunRegistry> registry;
  std::optional<Host::Graph> graph;
  const Host::StreamSchedule::Chooser chooser = [&](const std::vector<std::size_t>& runnable) {
    const UncountedAllocations ours;
    if (runnable.empty()) endEarly(RunRecord::End::Stuck);
    if (hooks_.atStep) hooks_.atStep(*graph);
    const std::size_t chosen = follower->choose(runnable);
    recorder.running(chosen);
    return chosen;
  };

  std::string report;
  report.reserve(4096);
  if (hooks_.beforeRun) {
    const UncountedAllocations harness;
    hooks_.beforeRun();
  }
  Testing::releasePooledBlockStorage();
  const std::int64_t liveBefore = Testing::liveAllocations();
  registry.emplace(registry_, options_.plugins, hooks_.registerTypes);
  const std::int64_t buffersBefore = Testing::blockBuffersOut();
  const std::int64_t filesBefore = openFileCount();
  Testing::resetHostCalls();
  Testing::traceValues(true);
  if (!clean_) Testing::recordCalls(true);
  if (const std::uint64_t limit = callLimit()) Testing::limitCalls(limit, &onCallLimit);
  const std::optional<FailurePoint>& failure = c.failure;
  if (failure && !failure->allocation()) {
    Testing::failCall(functions()[failure->function], failure->nth, options_.code,
                      failure->withMessage
                          ? std::optional<std::string>("injected failure of " +
                                                       std::string(functions()[failure->function]))
                          : std::nullopt,
                      failure->persistent);
  }
  Testing::failAllocation(failure && failure->allocation() ? failure->nth : 0,
                          failure ? failure->inARow : 1);
  try {
    registry->load();
    graph.emplace(registry->get(), pipeline_);
    graph->run({.window = options_.window,
                .observer = &recorder,
                .choose = follower ? &chooser : nullptr});
  } catch (const Host::RunError& error) {
    report.assign(error.what());
  } catch (const Host::LoadError& error) {
    report.assign(error.what());
  } catch (const std::exception& error) {
    report.assign(error.what());
    record.reportedByProtocol = false;
  } catch (...) {
    report.assign("an exception that is not a std::exception");
    record.reportedByProtocol = false;
  }
  graph.reset();
  registry.reset();
  const std::uint64_t allocations = Testing::allocationsSinceArmed();
  const bool allocationFailed = Testing::allocationFailed();
  Testing::failAllocation(0);
  const UncountedAllocations ours;
  Testing::limitCalls(0, nullptr);
  Testing::traceValues(false);
  Testing::recordCalls(false);
  std::cout.flush();
  std::fflush(stdout);

  record.end = RunRecord::End::Finished;
  record.report = std::move(report);
  record.allocations = allocations;
  for (const std::string_view function : functions()) {
    record.calls.push_back(Testing::callCount(function));
  }
  if (!clean_) {
    for (const std::string_view function : Testing::recordedCalls()) {
      record.callOrder.push_back(static_cast<std::uint16_t>(functionIndex(function)));
    }
  }
  if (failure) {
    record.reached =
        failure->allocation() ? allocationFailed : record.calls[failure->function] >= failure->nth;
  }
  record.outParameterViolations = Testing::outParameterViolations();
  record.selfMoves = Testing::byteBlockSelfMoves();
  if (follower) {
    record.taken = follower->taken();
    record.widths = follower->widths();
  }
  Testing::resetHostCalls();
  CVPclearLastErrorMessage();
  Testing::releasePooledBlockStorage();
  record.allocationsLeft = Testing::liveAllocations() - liveBefore;
  record.blockBuffersLeft = Testing::blockBuffersOut() - buffersBefore;
  record.filesLeft = openFileCount() - filesBefore;
  if (hooks_.afterRun) record.hookFinding = hooks_.afterRun(c, record);
  return record;
}

void Checker::startChild(Slot& slot, std::size_t budget) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (pid == 0) {
    close(pipeEnds[0]);
    childMain(slot, pipeEnds[1], budget);
  }
  close(pipeEnds[1]);
  slot.pid = pid;
  slot.messages = pipeEnds[0];
  slot.inbox.clear();
  slot.running.reset();
  slot.started = 0;
  slot.deadline = std::chrono::steady_clock::now() + options_.timeLimit;
}

// The child: warms up once, then runs the cases it was given, and the
// schedules below each scheduled one, depth first, up to `budget` runs,
// telling the checker of each; it leaves the rest to the checker.
void Checker::childMain(Slot& slot, int messages, std::size_t budget) {
  const int devNull = open("/dev/null", O_RDONLY);
  if (devNull >= 0) dup2(devNull, STDIN_FILENO);
  dup2(slot.output, STDOUT_FILENO);
  dup2(slot.errors, STDERR_FILENO);
  sharedOfThisRun = slot.shared;
  int status = 0;
  try {
    warmUp();
    std::deque<Case> cases = std::move(slot.given);
    for (std::size_t runs = 0; runs < budget && !cases.empty(); ++runs) {
      const Case c = std::move(cases.front());
      cases.pop_front();
      rewind(slot.output);
      rewind(slot.errors);
      std::memset(slot.shared, 0, sizeof(Shared));
      send(messages, Message::Started, serializeCase(c));
      RunRecord record = runCase(c);
      record.output = contents(slot.output);
      record.errors = contents(slot.errors, 4096);
      send(messages, Message::Record, serialize(record));
      if (!c.scheduled) continue;
      std::vector<std::vector<std::uint32_t>> below =
          schedulesBelow(c.choices, record.taken, record.widths);
      for (std::size_t i = below.size(); i-- > 0;) {  // so that the first runs first
        Case next = c;
        next.choices = std::move(below[i]);
        send(messages, Message::Queued, serializeCase(next));
        cases.push_front(std::move(next));
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "corvel-check: the run could not be made: " << error.what() << "\n";
    status = 72;
  }
  std::cout.flush();
  _exit(status);
}

// Takes in what the child of `slot` has sent so far; false once it has
// closed its end.
bool Checker::readMessages(Slot& slot,
                           const std::function<void(const Case&, RunRecord&&)>& done) const {
  char buffer[65536];
  const ssize_t got = read(slot.messages, buffer, sizeof buffer);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  slot.inbox.append(buffer, static_cast<std::size_t>(got));
  for (;;) {
    if (slot.inbox.size() < 9) return true;
    std::uint64_t size = 0;
    std::memcpy(&size, slot.inbox.data() + 1, 8);
    if (slot.inbox.size() < 9 + size) return true;
    const auto kind = static_cast<Message>(slot.inbox[0]);
    const std::string_view bytes = std::string_view(slot.inbox).substr(9, size);
    if (kind == Message::Started) {
      Case c = deserializeCase(bytes);
      const auto at = std::find_if(slot.given.begin(), slot.given.end(),
                                   [&](const Case& g) { return sameCase(g, c); });
      if (at != slot.given.end()) slot.given.erase(at);
      slot.running = std::move(c);
      ++slot.started;
      slot.deadline = std::chrono::steady_clock::now() + options_.timeLimit;
    } else if (kind == Message::Record && slot.running) {
      const Case c = std::move(*slot.running);
      slot.running.reset();
      done(c, deserialize(bytes));
    } else if (kind == Message::Queued) {
      slot.given.push_back(deserializeCase(bytes));
    }
    slot.inbox.erase(0, 9 + size);
  }
}

// Reaps the child of `slot` (killing it first if `timedOut`); a run it started
// and did not finish is told to `done` with how the child ended.
void Checker::reap(Slot& slot, bool timedOut,
                   const std::function<void(const Case&, RunRecord&&)>& done) {
  if (timedOut) kill(slot.pid, SIGKILL);
  int status = 0;
  waitpid(slot.pid, &status, 0);
  slot.pid = -1;
  close(slot.messages);
  slot.messages = -1;
  // A child that ended before it started a case fails its first one, so
  // that no case is handed out for ever.
  if (!slot.running && slot.started == 0 && !slot.given.empty()) {
    slot.running = std::move(slot.given.front());
    slot.given.pop_front();
  }
  if (!slot.running) return;
  RunRecord record;
  if (timedOut) {
    record.end = RunRecord::End::TimeLimit;
  } else if (WIFSIGNALED(status)) {
    record.end = RunRecord::End::Signalled;
    record.status = WTERMSIG(status);
  } else if (slot.shared->end != 0) {
    record.end = static_cast<RunRecord::End>(slot.shared->end);
    record.limitFunction = slot.shared->limitFunction;
  } else {
    record.end = RunRecord::End::Exited;
    record.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  record.runningNode = slot.shared->runningNode;
  record.output = contents(slot.output);
  record.errors = contents(slot.errors, 4096);
  const Case c = std::move(*slot.running);
  slot.running.reset();
  done(c, std::move(record));
}

RunRecord Checker::runHere(const Case& c) {
  Shared shared{};
  sharedOfThisRun = &shared;
  endedEarlyHere = [&](RunRecord::End end) {
    RunRecord record;
    record.end = end;
    record.limitFunction = shared.limitFunction;
    record.runningNode = shared.runningNode;
    for (const Finding& f : checkRun(c, record))
      std::cerr << "corvel-check: " << findingLine(f) << "\n";
  };
  const Util::ScopeExit restore([] {
    sharedOfThisRun = nullptr;
    endedEarlyHere = nullptr;
  });
  warmUp();
  return runCase(c);
}

std::vector<FailurePoint> Checker::failurePoints(
    const std::vector<std::vector<std::uint64_t>>& callsOfSchedules,
    const std::vector<std::uint64_t>& allocationsOfSchedules) const {
  std::vector<FailurePoint> points;
  const auto all = functions();
  const std::size_t destroy = functionIndex("CVPdestroyByteBlock");
  std::vector<std::uint64_t> seen(all.size(), 0);
  const auto add = [&](std::size_t function, std::uint64_t nth) {
    if (function == destroy || !options_.hostCallFailures) return;
    points.push_back({function, nth, 1, false, options_.persistent});
    if (options_.messages) {
      points.push_back({function, nth, 1, true, options_.persistent});
    }
  };
  for (const std::uint16_t function : clean_->callOrder) add(function, ++seen[function]);
  std::uint64_t allocations = clean_->allocations;
  if (options_.schedulesUnderFailures) {
    for (const std::uint64_t made : allocationsOfSchedules) {
      allocations = std::max(allocations, made);
    }
    for (const std::vector<std::uint64_t>& calls : callsOfSchedules) {
      for (std::size_t f = 0; f < all.size(); ++f) {
        while (seen[f] < calls[f]) add(f, ++seen[f]);
      }
    }
  }
  for (const std::uint64_t inARow : options_.allocationsInARow) {
    for (std::uint64_t nth = 1; nth <= allocations; ++nth) {
      points.push_back({kAllocation, nth, inARow});
    }
  }
  return points;
}

std::vector<Finding> Checker::checkRun(const Case& c, const RunRecord& run) const {
  std::vector<Finding> findings;
  const std::string where = c.describe();
  const auto found = [&](std::string node, std::string what) {
    findings.push_back({c.number, std::move(node), where, std::move(what)});
  };
  const RunRecord& clean = *clean_;
  switch (run.end) {
    case RunRecord::End::Finished:
      break;
    case RunRecord::End::CallLimit:
      found(run.runningNode, "did not end within " + std::to_string(callLimit()) +
                                 " host calls (ten times the clean run's, at least 10000; the "
                                 "last " +
                                 run.limitFunction + ")");
      return findings;
    case RunRecord::End::Stuck:
      found(run.runningNode, "did not end: no consumer may run, each waits for another");
      return findings;
    case RunRecord::End::TimeLimit:
      found(run.runningNode,
            "did not end within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(options_.timeLimit).count()) +
                " s");
      return findings;
    case RunRecord::End::Signalled: {
      // What it said last (the C++ runtime's "terminate called ...", the
      // host's stack overflow report) tells where.
      std::string_view said = run.errors;
      while (said.ends_with('\n')) said.remove_suffix(1);
      said.remove_prefix(std::min(said.size(), said.rfind('\n') + 1));  // npos + 1 is 0
      found(run.runningNode,
            "crashed: " + signalName(run.status) +
                (said.empty() ? "" : "; its last words: " + Host::printable(said)));
      return findings;
    }
    case RunRecord::End::Exited: {
      // A sanitizer ends a process it found at fault with a report and an
      // exit status of its own.
      for (const std::string_view mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                          "runtime error:", "ThreadSanitizer"}) {
        if (const std::size_t at = run.errors.find(mark); at != std::string::npos) {
          const std::size_t end = run.errors.find('\n', at);
          found(run.runningNode, "crashed: " + Host::printable(run.errors.substr(at, end - at)));
          return findings;
        }
      }
      found(run.runningNode,
            "ended the process (exit status " + std::to_string(run.status) + ") during the run");
      return findings;
    }
  }

  const std::optional<FailurePoint>& failure = c.failure;
  const bool leaksAllowed = run.report.find(": destroy failed") != std::string::npos ||
                            run.report.find(": destroying the ") != std::string::npos;
  const std::string reportNode = firstNamedNode(run.report);
  if (run.outParameterViolations != 0) {
    found(reportNode, "a callback wrote an out-parameter while failing (" +
                          counted(run.outParameterViolations, "time") + ")");
  }
  if (run.selfMoves != 0) {
    found(reportNode, "moved a byte block onto itself (" + counted(run.selfMoves, "time") + ")");
  }
  if (!leaksAllowed) {
    if (run.allocationsLeft != 0) {
      const auto count = static_cast<std::uint64_t>(std::abs(run.allocationsLeft));
      found(reportNode, run.allocationsLeft > 0
                            ? counted(count, "allocation") + " made during the run outlived it"
                            : "the run freed " + counted(count, "allocation") + " made before it");
    }
    if (run.blockBuffersLeft != 0) {
      const auto count = static_cast<std::uint64_t>(std::abs(run.blockBuffersLeft));
      found(reportNode,
            run.blockBuffersLeft > 0
                ? counted(count, "byte-block buffer") + " not freed"
                : "the run freed " + counted(count, "byte-block buffer") + " made before it");
    }
    if (run.filesLeft > 0) {
      found(reportNode,
            counted(static_cast<std::uint64_t>(run.filesLeft), "file descriptor") + " left open");
    }
  }
  if (!run.hookFinding.empty()) found(reportNode, run.hookFinding);
  const bool ignorable =
      failure && !failure->allocation() && resultMayBeIgnored(failure->functionName());
  if (ignorable && run.reached) return findings;

  // Output: in the host's schedule, the clean run's bytes (a beginning of
  // them after a failure, unless consumers together fell out of step);
  // outside it, the same lines in any order.
  const bool failed = !run.report.empty();
  const std::vector<std::string_view> cleanLines = sortedLines(clean.output);
  const std::vector<std::string_view> runLines = sortedLines(run.output);
  if (!failed) {
    const bool same = c.scheduled ? runLines == cleanLines : run.output == clean.output;
    if (!same) {
      found("", (run.reached ? "absorbed the failure, but the output is not the clean run's: "
                             : "the output is not the clean run's: ") +
                    counted(run.output.size(), "byte") + " against " +
                    counted(clean.output.size(), "byte"));
    }
  } else if (!failure) {
    found(reportNode, "failed without an injected failure: " + run.report);
    return findings;
  } else if (!run.reportedByProtocol && !failure->allocation()) {
    found("", "the run ended with an exception no node reported: " + run.report);
  } else if (failure->allocation()) {
    if (reportNode.empty() && run.report.find("bad_alloc") == std::string::npos &&
        run.report.find("out of memory") == std::string::npos) {
      found("", "the report names no node and does not say memory ran out: " + run.report);
    }
  } else if (reportNode.empty() && !run.report.starts_with("plugin \"")) {
    found("", "the failure was reported without a node named: " + run.report);
  } else if (isCFunction(failure->functionName())) {
    // The node (or the plugin) gave the injected code on.
    if (const std::optional<long> code = reportedCode(run.report);
        code && *code != static_cast<long>(options_.code)) {
      found(reportNode, "returned code " + std::to_string(*code) + " for the injected code " +
                            std::to_string(static_cast<int>(options_.code)) + ": " +
                            run.report.substr(0, run.report.find('\n')));
    }
  }
  if (failed) {
    const bool kept =
        c.scheduled || clean.consumersTogether
            ? std::includes(cleanLines.begin(), cleanLines.end(), runLines.begin(), runLines.end())
            : clean.output.compare(0, run.output.size(), run.output) == 0;
    if (!kept) found(reportNode, "wrote output the clean run does not have before the failure");
  }

  // Every consumer's values: the clean run's, whole, or a beginning of them
  // for one the report names. Without a failure every one runs.
  for (const SinkRecord& cleanSink : clean.sinks) {
    if (failed || std::any_of(run.sinks.begin(), run.sinks.end(),
                              [&](const SinkRecord& s) { return s.node == cleanSink.node; })) {
      continue;
    }
    found(cleanSink.node, run.reached
                              ? "absorbed the failure: the run succeeded, but it did not run"
                              : "did not run");
  }
  for (const SinkRecord& sink : run.sinks) {
    const auto cleanSink = std::find_if(clean.sinks.begin(), clean.sinks.end(),
                                        [&](const SinkRecord& s) { return s.node == sink.node; });
    if (cleanSink == clean.sinks.end()) continue;
    const bool mayStop = failed && named(run.report, sink.node);
    const bool whole = sink.values == cleanSink->values && sink.bytes == cleanSink->bytes &&
                       sink.trace == cleanSink->trace;
    const bool beginning =
        sink.values <= cleanSink->values && sink.bytes <= cleanSink->bytes &&
        sink.trace.size() <= cleanSink->trace.size() &&
        std::equal(sink.trace.begin(), sink.trace.end(), cleanSink->trace.begin());
    if (whole || (mayStop && beginning)) continue;
    std::string what = "read " + counted(sink.values, "value") + " (" +
                       counted(sink.bytes, "byte") + ") where the clean run read " +
                       std::to_string(cleanSink->values) + " (" +
                       counted(cleanSink->bytes, "byte") + ")";
    if (sink.values == cleanSink->values && sink.trace != cleanSink->trace) {
      what = "read other values than the clean run, or in another order";
    }
    if (!failed && run.reached) {
      what.insert(0, "absorbed the failure: the run succeeded, but it ");
    } else if (failed) {
      what += "; the report does not name it: " + run.report.substr(0, run.report.find('\n'));
    }
    found(sink.node, what);
  }
  return findings;
}

void Checker::runAll(std::vector<Case> cases,
                     const std::function<void(const Case&, RunRecord&&)>& done) {
  std::deque<Case> queue(std::make_move_iterator(cases.begin()),
                         std::make_move_iterator(cases.end()));
  std::vector<Slot*> idle;
  for (const std::unique_ptr<Slot>& slot : slots_) idle.push_back(slot.get());
  std::vector<Slot*> busy;
  std::vector<pollfd> waiting;
  while (!queue.empty() || !busy.empty()) {
    while (!idle.empty() && !queue.empty()) {
      Slot* slot = idle.back();
      idle.pop_back();
      // A clean schedule's child walks the schedules below it too; a run
      // under a failure has a process of its own.
      const bool walk = queue.front().scheduled && !queue.front().failure;
      slot->given.clear();
      slot->given.push_back(std::move(queue.front()));
      queue.pop_front();
      startChild(*slot, walk ? kRunsPerChild : 1);
      busy.push_back(slot);
    }
    // Wait for a message or the end of a child, or for the nearest time
    // limit.
    waiting.clear();
    auto soonest = busy.front()->deadline;
    for (const Slot* slot : busy) {
      waiting.push_back({slot->messages, POLLIN, 0});
      soonest = std::min(soonest, slot->deadline);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        soonest - std::chrono::steady_clock::now());
    poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long>(0, left.count()) + 1));
    for (std::size_t b = busy.size(); b-- > 0;) {
      Slot& slot = *busy[b];
      bool open = true;
      if ((waiting[b].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        open = readMessages(slot, done);
      }
      const bool timedOut = open && std::chrono::steady_clock::now() >= slot.deadline;
      if (open && !timedOut) continue;
      reap(slot, timedOut, done);
      // What it was given or queued and did not start goes to another child.
      for (Case& c : slot.given) queue.push_back(std::move(c));
      slot.given.clear();
      busy.erase(busy.begin() + static_cast<std::ptrdiff_t>(b));
      idle.push_back(&slot);
    }
  }
}

namespace {

// A run's place in the walk's order: the options it took (those it was
// given, when it could not tell).
const std::vector<std::uint32_t>& walkKey(const Case& c, const RunRecord& record) {
  return record.taken.empty() ? c.choices : record.taken;
}

}  // namespace

std::vector<Checker::Numbered> Checker::enumerate(const RanOne& ranOne, std::uint64_t& schedules,
                                                  std::vector<FailurePoint>& points) {
  std::vector<Numbered> numbered;
  // A walk's runs, each with its key, sorted into the walk's order.
  struct Walked {
    std::vector<std::uint32_t> key;
    Case c;
    RunRecord record;
  };
  const auto number = [&](std::vector<Walked>& walked) {
    std::sort(walked.begin(), walked.end(),
              [](const Walked& a, const Walked& b) { return a.key < b.key; });
    for (std::size_t i = 0; i < walked.size(); ++i) {
      walked[i].c.schedule = i;
      walked[i].c.number = numbered.size() + 1;  // after the clean run
      numbered.push_back({std::move(walked[i].c), std::move(walked[i].record)});
    }
  };

  // The schedules, clean.
  std::vector<std::vector<std::uint64_t>> callsOfSchedules;
  std::vector<std::uint64_t> allocationsOfSchedules;
  if (options_.schedules && clean_->consumersTogether) {
    std::vector<Walked> walked;
    Case first;
    first.scheduled = true;
    runAll({first}, [&](const Case& c, RunRecord&& record) {
      callsOfSchedules.push_back(record.calls);
      allocationsOfSchedules.push_back(record.allocations);
      walked.push_back({walkKey(c, record), c, std::move(record)});
      ranOne("schedules", 0);
    });
    schedules = walked.size();
    number(walked);
  }

  // The failure points: each one run in the host's schedule, or walked.
  points = failurePoints(callsOfSchedules, allocationsOfSchedules);
  const bool walking = options_.schedulesUnderFailures && clean_->consumersTogether;
  std::vector<Case> cases;
  for (std::size_t p = 0; p < points.size(); ++p) {
    Case c;
    c.failure = points[p];
    c.scheduled = walking;
    c.point = p;
    cases.push_back(std::move(c));
  }
  std::vector<std::vector<Walked>> byPoint(points.size());
  const std::uint64_t total = walking ? 0 : 1 + schedules + points.size();
  runAll(std::move(cases), [&](const Case& c, RunRecord&& record) {
    byPoint[c.point].push_back({walkKey(c, record), c, std::move(record)});
    ranOne("failure points", total);
  });
  for (std::vector<Walked>& walked : byPoint) number(walked);
  return numbered;
}

Summary Checker::run(const std::function<void(const Progress&)>& progress) {
  const auto start = std::chrono::steady_clock::now();
  Summary summary;
  Progress told;
  const auto tell = [&] {
    told.runs = summary.runs;
    told.findings = summary.findings.size();
    if (progress) progress(told);
  };

  // The clean run.
  told.phase = "the clean run";
  Case clean;
  runAll({clean}, [&](const Case&, RunRecord&& record) { clean_ = std::move(record); });
  ++summary.runs;
  std::vector<Finding> findings = checkRun(clean, *clean_);
  if (clean_->end != RunRecord::End::Finished || !clean_->report.empty()) {
    // Nothing else can be compared with it.
    summary.findings = std::move(findings);
    summary.time = std::chrono::steady_clock::now() - start;
    return summary;
  }
  summary.findings = std::move(findings);
  tell();

  std::vector<FailurePoint> points;
  std::vector<Numbered> numbered = enumerate(
      [&](const char* phase, std::uint64_t total) {
        ++summary.runs;
        told.phase = phase;
        told.total = total;
        tell();
      },
      summary.schedules, points);
  for (const FailurePoint& point : points) {
    ++(point.allocation() ? summary.allocationPoints : summary.hostCallPoints);
  }
  for (const Numbered& n : numbered) {
    const RunRecord& record = n.record;
    if (n.c.failure && record.end == RunRecord::End::Finished && record.reached &&
        (n.c.failure->allocation() || !resultMayBeIgnored(n.c.failure->functionName()))) {
      ++(record.report.empty() ? summary.absorbed : summary.reported);
    }
    for (Finding& f : checkRun(n.c, record)) summary.findings.push_back(std::move(f));
  }
  summary.time = std::chrono::steady_clock::now() - start;
  return summary;
}

std::vector<Finding> Checker::replay(std::uint64_t number) {
  Case target;
  if (number != 0) {
    runAll({Case{}}, [&](const Case&, RunRecord&& record) { clean_ = std::move(record); });
    if (clean_->end != RunRecord::End::Finished || !clean_->report.empty()) {
      throw std::out_of_range("the clean run fails, so case 0 is the only one");
    }
    std::uint64_t schedules = 0;
    std::vector<FailurePoint> points;
    std::vector<Numbered> numbered =
        enumerate([](const char* /*phase*/, std::uint64_t /*total*/) {}, schedules, points);
    if (number > numbered.size()) {
      throw std::out_of_range("there is no case " + std::to_string(number) + ": the check has " +
                              std::to_string(numbered.size() + 1));
    }
    target = numbered[number - 1].c;
  }
  const RunRecord record = runHere(target);
  if (number == 0) clean_ = record;
  return checkRun(target, record);
}

// --- Reports.

namespace {

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string replayOf(const std::string& command, std::uint64_t number) {
  std::string text = command;
  const std::size_t at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(number));
  return text;
}

}  // namespace

std::string findingLine(const Finding& f) {
  return "case " + std::to_string(f.number) + ": " +
         (f.node.empty() ? std::string() : "node " + Host::quote(f.node) + ": ") + f.where + ": " +
         f.what;
}

std::string textReport(const Summary& summary, const std::string& replayCommand) {
  std::string text;
  for (const Finding& f : summary.findings) {
    text += findingLine(f) + "\n  replay: " + replayOf(replayCommand, f.number) + "\n";
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", summary.time.count());
  text += counted(summary.hostCallPoints + summary.allocationPoints, "failure point") + " (" +
          counted(summary.hostCallPoints, "host call") + ", " +
          counted(summary.allocationPoints, "allocation") + "), " +
          counted(summary.schedules, "schedule") + " walked, " + counted(summary.runs, "run") +
          " (" + std::to_string(summary.reported) + " reported the failure, " +
          std::to_string(summary.absorbed) +
          " absorbed it): " + counted(summary.findings.size(), "finding") + " in " + seconds +
          " s\n";
  return text;
}

std::string jsonReport(const Summary& summary, const std::string& replayCommand) {
  // `"key": value`, the value already JSON.
  const auto member = [](std::string_view key, const std::string& value) {
    return jsonString(key) + ": " + value;
  };
  const auto number = [](std::uint64_t value) { return std::to_string(value); };
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", summary.time.count());
  std::string findings;
  for (const Finding& f : summary.findings) {
    findings += std::string(findings.empty() ? "" : ",") + "\n  {" +
                member("case", number(f.number)) + ", " +
                member("node", f.node.empty() ? "null" : jsonString(f.node)) + ", " +
                member("where", jsonString(f.where)) + ", " + member("what", jsonString(f.what)) +
                ", " + member("replay", jsonString(replayOf(replayCommand, f.number))) + "}";
  }
  return "{" +
         member("failurePoints", "{" + member("hostCalls", number(summary.hostCallPoints)) + ", " +
                                     member("allocations", number(summary.allocationPoints)) +
                                     "}") +
         ", " + member("schedules", number(summary.schedules)) + ", " +
         member("runs", number(summary.runs)) + ", " +
         member("reported", number(summary.reported)) + ", " +
         member("absorbed", number(summary.absorbed)) + ", " + member("seconds", seconds) + ", " +
         member("findings", "[" + findings + (findings.empty() ? "]" : "\n]")) + "}\n";
}

}  // namespace Corvel::Check
