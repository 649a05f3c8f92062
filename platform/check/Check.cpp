#include "Check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "AllocationCounting.hpp"
#include "CorvelTestControl.hpp"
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

// Functions whose result the interface lets a plugin ignore: their failure
// goes unnoticed by design, so a run in which one fails is asked only to
// end clean.
bool resultMayBeIgnored(std::string_view function) {
  return function == "CVPconstructByteBlock" || function == "CVPmoveByteBlock" ||
         function == "CVPcopyByteBlock" || function == "CVPdestroyByteBlock" ||
         function == "CVPgetLastErrorMessage" || function == "CVPclearLastErrorMessage" ||
         function == "CVPgetErrorCodeDescription";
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
    std::vector<T> values(number());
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
    if (!consumers.empty()) copyName(shared_.runningNode, consumers.front().sink->name);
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

// One child at a time per slot, with the files it reports through.
struct Checker::Slot {
  Slot()
      : record(memoryFile("corvel-check record")),
        output(memoryFile("corvel-check output")),
        errors(memoryFile("corvel-check errors")) {
    void* page =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    shared = static_cast<Shared*>(page);
  }
  ~Slot() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (pidfd >= 0) close(pidfd);
    munmap(shared, sizeof(Shared));
    close(record);
    close(output);
    close(errors);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  int record;
  int output;
  int errors;
  Shared* shared;
  pid_t pid = -1;
  int pidfd = -1;
  std::chrono::steady_clock::time_point deadline;
  Case running;
  std::size_t task = 0;
};

Checker::Checker(Host::Registry& registry, Host::PipelineSpec pipeline, Options options,
                 Hooks hooks)
    : registry_(registry),
      pipeline_(std::move(pipeline)),
      options_(std::move(options)),
      hooks_(std::move(hooks)) {
  const Host::Graph checked(registry_, pipeline_);  // UsageError now, not in every run
  for (unsigned j = 0; j < std::max(1u, options_.jobs); ++j) slots_.push_back(new Slot);
}

Checker::~Checker() {
  for (Slot* slot : slots_) delete slot;
}

std::uint64_t Checker::callLimit() const {
  if (!clean_) return 0;
  std::uint64_t calls = 0;
  for (const std::uint64_t count : clean_->calls) calls += count;
  return std::max<std::uint64_t>(10 * calls, 10'000);
}

// The case itself, in this process: a warm-up run with its output thrown
// away, then the case, armed, with the record filled in.
RunRecord Checker::runCase(const Case& c) {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int savedOutput = dup(STDOUT_FILENO);
  if (devNull >= 0 && savedOutput >= 0) {
    std::cout.flush();
    dup2(devNull, STDOUT_FILENO);
    try {
      Host::Graph warmUp(registry_, pipeline_);
      warmUp.run({.window = options_.window});
    } catch (...) {  // the case will tell
    }
    std::cout.flush();
    std::fflush(stdout);
    dup2(savedOutput, STDOUT_FILENO);
  }
  if (devNull >= 0) close(devNull);
  if (savedOutput >= 0) close(savedOutput);

  RunRecord record;
  std::optional<ScheduleFollower> follower;
  if (c.scheduled) {
    const std::uint64_t limit = callLimit();
    follower.emplace(c.choices, options_.switches, limit != 0 ? limit : 100'000);
  }
  Recorder recorder(record, *sharedOfThisRun, follower ? &*follower : nullptr);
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
  Testing::releasePooledBlockStorage();
  const std::int64_t liveBefore = Testing::liveAllocations();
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
    graph.emplace(registry_, pipeline_);
    graph->run({.window = options_.window,
                .observer = &recorder,
                .choose = follower ? &chooser : nullptr});
  } catch (const Host::RunError& error) {
    report.assign(error.what());
  } catch (const std::exception& error) {
    report.assign(error.what());
    record.reportedByProtocol = false;
  } catch (...) {
    report.assign("an exception that is not a std::exception");
    record.reportedByProtocol = false;
  }
  graph.reset();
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

void Checker::startChild(Slot& slot, const Case& c) {
  rewind(slot.record);
  rewind(slot.output);
  rewind(slot.errors);
  std::memset(slot.shared, 0, sizeof(Shared));
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    dup2(slot.output, STDOUT_FILENO);
    dup2(slot.errors, STDERR_FILENO);
    sharedOfThisRun = slot.shared;
    int status = 0;
    try {
      const RunRecord record = runCase(c);
      writeAll(slot.record, serialize(record));
    } catch (const std::exception& error) {
      std::cerr << "corvel-check: the run could not be made: " << error.what() << "\n";
      status = 72;
    }
    std::cout.flush();
    _exit(status);
  }
  slot.pid = pid;
  slot.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (slot.pidfd < 0) throw std::system_error(errno, std::generic_category(), "pidfd_open");
  slot.deadline = std::chrono::steady_clock::now() + options_.timeLimit;
  slot.running = c;
}

RunRecord Checker::collect(Slot& slot) {
  int status = 0;
  bool timedOut = false;
  for (;;) {
    const pid_t done = waitpid(slot.pid, &status, WNOHANG);
    if (done == slot.pid) break;
    const auto left = slot.deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      kill(slot.pid, SIGKILL);
      waitpid(slot.pid, &status, 0);
      timedOut = true;
      break;
    }
    pollfd waiting{slot.pidfd, POLLIN, 0};
    poll(&waiting, 1,
         static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
  }
  slot.pid = -1;
  close(slot.pidfd);
  slot.pidfd = -1;

  RunRecord record;
  const std::string bytes = contents(slot.record);
  if (!timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !bytes.empty()) {
    record = deserialize(bytes);
  } else if (timedOut) {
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
  if (record.end != RunRecord::End::Finished) {
    record.runningNode = slot.shared->runningNode;
    record.output = contents(slot.output);
  }
  if (record.end == RunRecord::End::Finished) record.output = contents(slot.output);
  record.errors = contents(slot.errors, 4096);
  return record;
}

RunRecord Checker::runInChild(Slot& slot, const Case& c) {
  startChild(slot, c);
  return collect(slot);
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
  RunRecord record = runCase(c);
  return record;
}

std::vector<FailurePoint> Checker::failurePoints(
    const std::vector<RunRecord>& cleanSchedules) const {
  std::vector<FailurePoint> points;
  const auto all = functions();
  const std::size_t destroy = functionIndex("CVPdestroyByteBlock");
  std::vector<std::uint64_t> seen(all.size(), 0);
  const auto add = [&](std::size_t function, std::uint64_t nth) {
    if (function == destroy) return;
    points.push_back({function, nth, 1, false, options_.persistent});
    if (options_.messages && isCFunction(all[function])) {
      points.push_back({function, nth, 1, true, options_.persistent});
    }
  };
  for (const std::uint16_t function : clean_->callOrder) add(function, ++seen[function]);
  std::uint64_t allocations = clean_->allocations;
  for (const RunRecord& run : cleanSchedules) {
    allocations = std::max(allocations, run.allocations);
    for (std::size_t f = 0; f < all.size(); ++f) {
      while (seen[f] < run.calls[f]) add(f, ++seen[f]);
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
    case RunRecord::End::Signalled:
      found(run.runningNode, "crashed: " + signalName(run.status));
      return findings;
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
      found(reportNode,
            counted(static_cast<std::uint64_t>(std::abs(run.allocationsLeft)), "allocation") +
                (run.allocationsLeft > 0 ? " made during the run outlived it"
                                         : " were freed that the run did not make"));
    }
    if (run.blockBuffersLeft != 0) {
      found(reportNode,
            counted(static_cast<std::uint64_t>(std::abs(run.blockBuffersLeft)), "byte block") +
                " not freed");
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
  } else if (reportNode.empty()) {
    found("", "the failure was reported without a node named: " + run.report);
  } else if (isCFunction(failure->functionName())) {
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
  // for one the report names.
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

Summary Checker::run(const std::function<void(const Progress&)>& progress) {
  const auto start = std::chrono::steady_clock::now();
  Summary summary;
  Progress told;
  const auto tell = [&](const char* phase) {
    told.phase = phase;
    told.runs = summary.runs;
    told.findings = summary.findings.size();
    if (progress) progress(told);
  };
  const auto note = [&](const Case& c, const RunRecord& record) {
    ++summary.runs;
    for (Finding& f : checkRun(c, record)) summary.findings.push_back(std::move(f));
  };

  // The clean run.
  Case clean;
  RunRecord cleanRecord = runInChild(*slots_[0], clean);
  ++summary.runs;
  if (cleanRecord.end != RunRecord::End::Finished || !cleanRecord.report.empty()) {
    clean_ = cleanRecord;
    std::vector<Finding> findings = checkRun(clean, cleanRecord);
    if (findings.empty()) findings.push_back({0, "", clean.describe(), "failed"});
    for (Finding& f : findings) {
      if (!cleanRecord.errors.empty() && f.what.find("crashed") != std::string::npos) {
        f.what +=
            "; its standard error ended with: " +
            Host::printable(cleanRecord.errors.substr(
                cleanRecord.errors.size() - std::min<std::size_t>(200, cleanRecord.errors.size())));
      }
      summary.findings.push_back(std::move(f));
    }
    summary.time = std::chrono::steady_clock::now() - start;
    return summary;
  }
  clean_ = cleanRecord;
  for (Finding& f : checkRun(clean, cleanRecord)) summary.findings.push_back(std::move(f));
  tell("clean run");

  // The schedules.
  std::uint64_t number = 1;
  std::vector<RunRecord> cleanSchedules;
  if (options_.schedules && clean_->consumersTogether) {
    Case c;
    c.scheduled = true;
    for (;;) {
      c.number = number++;
      RunRecord record = runInChild(*slots_[0], c);
      note(c, record);
      ++summary.schedules;
      tell("schedules");
      std::vector<std::uint32_t> next;
      const bool more =
          record.end == RunRecord::End::Finished && nextSchedule(record.taken, record.widths, next);
      if (options_.schedulesUnderFailures) {
        record.output.clear();
        record.sinks.clear();
        cleanSchedules.push_back(std::move(record));
      }
      if (!more) break;
      c.choices = std::move(next);
      ++c.schedule;
    }
  }

  // The failure points, each a task: one run, or a walk of schedules.
  if (options_.failures) {
    const std::vector<FailurePoint> points = failurePoints(cleanSchedules);
    for (const FailurePoint& point : points) {
      ++(point.allocation() ? summary.allocationPoints : summary.hostCallPoints);
    }
    const bool walking = options_.schedulesUnderFailures && clean_->consumersTogether;
    told.total = walking ? 0 : summary.runs + points.size();
    struct Task {
      Case next;
      std::vector<std::pair<Case, RunRecord>> done;
      bool finished = false;
    };
    std::vector<Task> tasks(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      tasks[i].next.failure = points[i];
      tasks[i].next.scheduled = walking;
    }
    std::size_t nextTask = 0;
    std::vector<Slot*> idle(slots_.rbegin(), slots_.rend());
    std::vector<Slot*> busy;
    const auto startNext = [&](Slot& slot, std::size_t task) {
      slot.task = task;
      startChild(slot, tasks[task].next);
      busy.push_back(&slot);
    };
    for (;;) {
      while (!idle.empty() && nextTask < tasks.size()) {
        Slot* slot = idle.back();
        idle.pop_back();
        startNext(*slot, nextTask++);
      }
      if (busy.empty()) break;
      // Wait for any child: each slot's process descriptor turns readable
      // when it ends.
      std::vector<pollfd> waiting;
      auto soonest = busy.front()->deadline;
      for (Slot* slot : busy) {
        waiting.push_back({slot->pidfd, POLLIN, 0});
        soonest = std::min(soonest, slot->deadline);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          soonest - std::chrono::steady_clock::now());
      poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long>(0, left.count()) + 1));
      for (std::size_t b = busy.size(); b-- > 0;) {
        Slot& slot = *busy[b];
        const bool ended = (waiting[b].revents & POLLIN) != 0;
        if (!ended && std::chrono::steady_clock::now() < slot.deadline) continue;
        RunRecord record = collect(slot);
        busy.erase(busy.begin() + static_cast<std::ptrdiff_t>(b));
        Task& task = tasks[slot.task];
        std::vector<std::uint32_t> next;
        const bool more = task.next.scheduled && record.end == RunRecord::End::Finished &&
                          nextSchedule(record.taken, record.widths, next);
        task.done.emplace_back(task.next, std::move(record));
        ++summary.runs;
        if (more) {
          task.next.choices = std::move(next);
          ++task.next.schedule;
          startNext(slot, slot.task);
        } else {
          task.finished = true;
          idle.push_back(&slot);
        }
        tell("failure points");
      }
    }
    // Numbered in task order, whatever order they ran in.
    for (Task& task : tasks) {
      for (auto& [c, record] : task.done) {
        c.number = number++;
        for (Finding& f : checkRun(c, record)) summary.findings.push_back(std::move(f));
      }
    }
  }
  summary.time = std::chrono::steady_clock::now() - start;
  return summary;
}

std::vector<Finding> Checker::replay(std::uint64_t number) {
  Case target;
  if (number != 0) {
    clean_ = runInChild(*slots_[0], Case{});
    if (clean_->end != RunRecord::End::Finished || !clean_->report.empty()) {
      throw std::out_of_range("the clean run fails, so case 0 is the only one");
    }
    std::uint64_t at = 1;
    std::vector<RunRecord> cleanSchedules;
    bool found = false;
    // Walks a task's schedules in children up to the case numbered `number`.
    const auto walk = [&](Case c, bool keep) {
      for (;;) {
        if (at == number) {
          target = c;
          found = true;
          return;
        }
        ++at;
        RunRecord record = runInChild(*slots_[0], c);
        std::vector<std::uint32_t> next;
        const bool more = c.scheduled && record.end == RunRecord::End::Finished &&
                          nextSchedule(record.taken, record.widths, next);
        if (keep) cleanSchedules.push_back(std::move(record));
        if (!more) return;
        c.choices = std::move(next);
        ++c.schedule;
      }
    };
    if (options_.schedules && clean_->consumersTogether) {
      Case first;
      first.scheduled = true;
      walk(first, options_.schedulesUnderFailures);
    }
    if (!found && options_.failures) {
      const bool walking = options_.schedulesUnderFailures && clean_->consumersTogether;
      for (const FailurePoint& point : failurePoints(cleanSchedules)) {
        if (!walking) {
          if (at++ == number) {
            target.failure = point;
            found = true;
            break;
          }
          continue;
        }
        Case first;
        first.failure = point;
        first.scheduled = true;
        walk(first, false);
        if (found) break;
      }
    }
    if (!found) {
      throw std::out_of_range("there is no case " + std::to_string(number) + ": the check has " +
                              std::to_string(at - 1));
    }
  }
  target.number = number;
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
          ": " + counted(summary.findings.size(), "finding") + " in " + seconds + " s\n";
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
         member("runs", number(summary.runs)) + ", " + member("seconds", seconds) + ", " +
         member("findings", "[" + findings + (findings.empty() ? "]" : "\n]")) + "}\n";
}

}  // namespace Corvel::Check
