#include "Check.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <utility>

#include "AllocationCounting.hpp"
#include "Builtins.hpp"
#include "CorvelTestControl.hpp"
#include "FaultHandler.hpp"
#include "PluginLibrary.hpp"
#include "SanitizerDetection.hpp"
#include "ScopeExit.hpp"
#include "StepFailure.hpp"

#ifdef CORVEL_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace Corvel::Check {
namespace {

using Testing::UncountedAllocations;

std::size_t functionIndex(std::string_view name) {
  const auto all = hostFunctions();
  return static_cast<std::size_t>(std::find(all.begin(), all.end(), name) - all.begin());
}

// The record of the run in this process, for the failure listener.
RunRecord* recordOfThisRun = nullptr;

void noteFailure(const Host::StepFailure& failure) {
  const UncountedAllocations ours;
  if (recordOfThisRun != nullptr) recordOfThisRun->failures.push_back(failure);
}

// The node whose callback runs. Consumers that run together each run on a
// stack of their own, and the host says whose turn it is (turnTaken): the
// node is the last one started, of those whose callbacks are not over, on
// the stack that runs now (a producer's, under a consumer's read, inside
// the consumer's run). Each node of the run has a tag (its index in
// `named`, from 1), which its callbacks' allocations take; the shared page
// names that node, for a crash (the last one that ran, once none runs).
// In the clean run, where each host call was made in which node is noted
// too, so that a call site in two nodes is two failure points.
struct RunningNodes {
  struct Started {
    const CVPNode_* stack;  // the sink whose stack it runs on; null: the host's own
    const CVPNode_* node;
  };
  std::vector<Started> running;                                // in the order they started
  std::vector<std::pair<const CVPNode_*, std::string>> named;  // reserved: no growth in a run
  const CVPNode_* stack = nullptr;                             // the one that runs now
  // The clean run: from which host call on (counted from 0) each tag ran.
  std::vector<std::pair<std::uint64_t, std::uint16_t>> tagFromCall;
  bool notingCalls = false;

  void reserve() {
    running.reserve(64);
    named.reserve(Testing::kTags);
    tagFromCall.reserve(1024);
  }
  std::uint16_t tagOf(const CVPNode_* node) {
    if (node == nullptr) return 0;
    for (std::size_t i = 0; i < named.size(); ++i) {
      if (named[i].first == node) return static_cast<std::uint16_t>(i + 1);
    }
    if (named.size() + 1 >= Testing::kTags) return 0;
    named.emplace_back(node, node->name);
    return static_cast<std::uint16_t>(named.size());
  }
  // The node whose callback runs now, or null.
  const CVPNode_* node() const {
    const auto at = std::find_if(running.rbegin(), running.rend(),
                                 [&](const Started& s) { return s.stack == stack; });
    return at == running.rend() ? nullptr : at->node;
  }
  // Its tag.
  std::uint16_t now() { return tagOf(node()); }
  // The tag of the nth host call of the clean run (from 0).
  std::uint16_t tagOfCall(std::uint64_t call) const {
    const auto after =
        std::upper_bound(tagFromCall.begin(), tagFromCall.end(), call,
                         [](std::uint64_t c, const std::pair<std::uint64_t, std::uint16_t>& from) {
                           return c < from.first;
                         });
    return after == tagFromCall.begin() ? 0 : std::prev(after)->second;
  }
};
RunningNodes runningNodes;

// Who wrote the run's standard output: whenever the node whose callback
// runs changes, what was written since the last change is put down to the
// one that ran (its tag; 0 for none), buffered output flushed first so that
// a node's writes are its own.
struct OutputWriters {
  struct Span {
    std::uint64_t end;  // from the previous span's end
    std::uint16_t tag;
  };
  std::vector<Span> spans;
  std::uint64_t marked = 0;
  bool on = false;

  void mark(std::uint16_t tag) {
    std::cout.flush();
    std::fflush(stdout);
    const off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (at < 0 || static_cast<std::uint64_t>(at) <= marked) return;
    marked = static_cast<std::uint64_t>(at);
    if (!spans.empty() && spans.back().tag == tag) {
      spans.back().end = marked;
    } else {
      spans.push_back({marked, tag});
    }
  }
  // The node that wrote the byte at `offset`, or "".
  std::string writerAt(std::size_t offset) const {
    for (const Span& span : spans) {
      if (offset >= span.end) continue;
      return span.tag != 0 ? runningNodes.named[span.tag - 1].second : std::string();
    }
    return {};
  }
};
OutputWriters outputWriters;

// The allocation tag, and the shared page's node, for whoever runs now.
void tellWhoRuns() {
  const std::uint16_t tag = runningNodes.now();
  Testing::setAllocationTag(tag);
  auto& fromCall = runningNodes.tagFromCall;
  if (runningNodes.notingCalls && (fromCall.empty() || fromCall.back().second != tag)) {
    const std::uint64_t call = Testing::allCallCount();
    if (!fromCall.empty() && fromCall.back().first == call) fromCall.pop_back();
    fromCall.emplace_back(call, tag);
  }
  if (sharedPageOfThisRun == nullptr) return;
  if (tag != 0) {
    copyName(sharedPageOfThisRun->runningNode, runningNodes.named[tag - 1].second);
  } else if (runningNodes.stack != nullptr) {
    copyName(sharedPageOfThisRun->runningNode, runningNodes.stack->name);
  }
}

void observeCallback(const CVPNode_* node, bool starts) {
  const UncountedAllocations ours;
  if (outputWriters.on) outputWriters.mark(runningNodes.now());
  std::vector<RunningNodes::Started>& running = runningNodes.running;
  const CVPNode_* stack = runningNodes.stack;
  if (starts) {
    running.push_back({stack, node});
    runningNodes.tagOf(node);  // only a node that starts may be read: it is named now
  } else if (const auto at = std::find_if(running.rbegin(), running.rend(),
                                          [&](const RunningNodes::Started& s) {
                                            return s.node == node && s.stack == stack;
                                          });
             at != running.rend()) {
    running.erase(std::next(at).base());
  }
  tellWhoRuns();
}

// A breach the host saw, put down to its node: the one it names, or the one
// whose callback runs.
void recordBreach(const CVPNode_* node, std::string_view function, const char* what) {
  const UncountedAllocations ours;
  if (recordOfThisRun == nullptr) return;
  if (node == nullptr) node = runningNodes.node();
  const std::string name = node != nullptr ? node->name : std::string();
  std::vector<ProtocolBreach>& breaches = recordOfThisRun->breaches;
  for (ProtocolBreach& seen : breaches) {
    if (seen.node == name && seen.function == function && seen.what == what) {
      ++seen.times;
      return;
    }
  }
  breaches.push_back({name, std::string(function), what, 1});
}

// The fault handler's explanation of a fault in a consumer's retired copy
// of a value, which the shared page tells the checker too.
const char* explainFault(const void* address) {
  if (!Testing::isRetiredValueCopy(address)) return nullptr;
  if (sharedPageOfThisRun != nullptr) sharedPageOfThisRun->staleValueRead = 1;
  return "; the address read was a value's, after the consumer's next call on its iterator";
}

// In a replay: reports a run that ends early, as its findings.
std::function<void(RunRecord::End)> endedEarlyHere;

[[noreturn]] void endEarly(RunRecord::End end) {
  sharedPageOfThisRun->end = static_cast<int>(end);
  std::cout.flush();
  if (endedEarlyHere) {
    endedEarlyHere(end);
    _exit(1);
  }
  _exit(70);
}

void onCallLimit(std::string_view function) {
  copyName(sharedPageOfThisRun->limitFunction, function);
  endEarly(RunRecord::End::CallLimit);
}

// Tells the record of each stream's consumers, and who runs.
class Recorder final : public Host::RunObserver {
 public:
  Recorder(RunRecord& record, SharedPage& shared, ScheduleFollower* follower)
      : record_(record), shared_(shared), follower_(follower) {}

  void streamStarted(const Host::Stream& stream) override {
    const UncountedAllocations ours;
    stream_ = &stream;
    if (follower_ != nullptr) follower_->streamStarted();
    const auto consumers = stream.consumers();
    if (consumers.size() > 1) record_.consumersTogether = true;
    // With several, the host tells whose turn it is (turnTaken).
    if (consumers.size() == 1) copyName(shared_.runningNode, consumers.front().sink->name);
  }
  void streamFinished() override {
    const UncountedAllocations ours;
    for (const Host::Consumer& consumer : stream_->consumers()) {
      if (!consumer.finished) continue;
      std::vector<std::string> producers;
      for (const std::unique_ptr<CVPIterator_>& input : consumer.sink->inputs) {
        producers.push_back(input != nullptr ? input->node->name : std::string());
      }
      record_.sinks.push_back({consumer.sink->name, consumer.valuesRead, consumer.bytesRead.get(),
                               Testing::takeValueTrace(consumer), std::move(producers),
                               consumer.sink->type->context->origin == Host::kBuiltInOrigin,
                               consumer.failed});
    }
    shared_.runningNode[0] = '\0';
    stream_ = nullptr;
  }
  bool followsTurns() const override { return true; }
  void turnTaken(const CVPNode_* sink) override {
    const UncountedAllocations ours;
    if (outputWriters.on) outputWriters.mark(runningNodes.now());
    runningNodes.stack = sink;
    tellWhoRuns();
  }

 private:
  RunRecord& record_;
  SharedPage& shared_;
  ScheduleFollower* follower_;
  const Host::Stream* stream_ = nullptr;
};

// Standard output (or input) sent to `fd` while it lives.
class Redirected {
 public:
  Redirected(int target, int fd) : target_(target), saved_(dup(target)) {
    if (saved_ < 0) throw std::system_error(errno, std::generic_category(), "dup");
    std::cout.flush();
    std::fflush(nullptr);
    dup2(fd, target_);
  }
  ~Redirected() {
    std::cout.flush();
    std::fflush(nullptr);
    dup2(saved_, target_);
    close(saved_);
  }
  Redirected(const Redirected&) = delete;
  Redirected& operator=(const Redirected&) = delete;

 private:
  int target_;
  int saved_;
};

// The node running when the run last forked, noted before each fork of
// the run's process (pthread_atfork), so that a process left behind is
// blamed on it.
char forkedUnder[256];

void noteFork() {
  if (sharedPageOfThisRun != nullptr) copyName(forkedUnder, sharedPageOfThisRun->runningNode);
}

// From now on a process a run starts and leaves behind is this process's
// child when the run ends, whoever forked it and however it was orphaned,
// so that a replay sees what the check sees in the run's process group.
void adoptOrphans() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Whether this process has children still running, which it then kills
// and reaps; those already ended are reaped.
bool killChildrenLeft() {
  bool left = false;
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) continue;     // an ended one
    if (pid < 0) return left;  // none at all
    left = true;
    // Those running: their ids from the kernel's list of this thread's children.
    std::FILE* list =
        std::fopen(("/proc/self/task/" + std::to_string(gettid()) + "/children").c_str(), "r");
    if (list == nullptr) return left;
    for (long child = 0; std::fscanf(list, "%ld", &child) == 1;) {
      kill(static_cast<pid_t>(child), SIGKILL);
    }
    std::fclose(list);
    while (waitpid(-1, &status, 0) > 0) {
    }
    return left;
  }
}

// A replay's time limit: the line it writes, kept ready for the signal
// handler, which may only write and end.
std::string timeLimitLine;

void onReplayTimeLimit(int /*signal*/) {
  const ssize_t wrote = write(STDERR_FILENO, timeLimitLine.data(), timeLimitLine.size());
  static_cast<void>(wrote);
  _exit(1);
}

}  // namespace

Checker::Checker(Host::Registry& registry, Host::PipelineSpec pipeline, Options options,
                 Hooks hooks)
    : registry_(registry),
      pipeline_(std::move(pipeline)),
      options_(std::move(options)),
      hooks_(std::move(hooks)) {
  const Host::Graph checked(registry_, pipeline_);  // UsageError now, not in every run
  static const bool forksNoted = pthread_atfork(&noteFork, nullptr, nullptr) == 0;
  static_cast<void>(forksNoted);
  Host::explainFaults(&explainFault);
  pool_ = std::make_unique<ChildPool>(
      options_.jobs, options_.timeLimit,
      ChildPool::Work{
          [this] { warmUp(); }, [this](const Case& c, int output) { return runInChild(c, output); },
          [this](const Case& c, const RunRecord& record) { return casesBelow(c, record); }});
}

Checker::~Checker() = default;

std::uint64_t Checker::callLimit() const {
  if (!clean_) return 0;
  std::uint64_t calls = 0;
  for (const std::uint64_t count : clean_->calls) calls += count;
  return std::max<std::uint64_t>(10 * calls, 10'000);
}

CheckContext Checker::context() const {
  // Before the clean run is in, only how a run ended can be checked.
  static const RunRecord kNoCleanRun;
  return {clean_ ? *clean_ : kNoCleanRun, callLimit(), options_.timeLimit, options_.compareOutput};
}

bool Checker::cleanRunFailed() const {
  return clean_->end != RunRecord::End::Finished || clean_->failed();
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
// plugins allocate on first use is not taken for a run's. It tells who runs
// as a case does, so that a crash in it names the node; it leaves no
// process behind for the case to be blamed for.
void Checker::warmUp() {
  adoptOrphans();
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return;
  const Util::ScopeExit closeDevNull([&] { close(devNull); });
  const Redirected output(STDOUT_FILENO, devNull);
  SharedPage unshared{};
  RunRecord ignored;
  Recorder recorder(ignored, sharedPageOfThisRun != nullptr ? *sharedPageOfThisRun : unshared,
                    nullptr);
  Testing::enforceProtocol(true);
  try {
    RunRegistry registry(registry_, options_.plugins, hooks_.registerTypes);
    registry.load();
    Host::Graph graph(registry.get(), pipeline_);
    graph.run({.window = options_.window, .observer = &recorder});
  } catch (...) {  // the case will tell
  }
  Testing::resetHostCalls();  // and the consumers' copies go
  killChildrenLeft();
}

// The case itself, in this process, armed, with the record filled in.
RunRecord Checker::runCase(const Case& c) {
  RunRecord record;
  std::optional<ScheduleFollower> follower;
  if (c.scheduled) {
    const std::uint64_t limit = callLimit();
    follower.emplace(c.choices, options_.switches, limit != 0 ? limit : 100'000);
  }
  Recorder recorder(record, *sharedPageOfThisRun, follower ? &*follower : nullptr);
  std::optional<RunRegistry> registry;
  std::optional<Host::Graph> graph;
  const Host::StreamSchedule::Chooser chooser = [&](const std::vector<std::size_t>& runnable) {
    const UncountedAllocations ours;
    if (runnable.empty()) endEarly(RunRecord::End::Stuck);
    if (hooks_.atStep) hooks_.atStep(*graph);
    return follower->choose(runnable);
  };

  std::string report;
  report.reserve(4096);
  record.failures.reserve(16);
  forkedUnder[0] = '\0';
  adoptOrphans();
  if (hooks_.beforeRun) {
    const UncountedAllocations harness;
    hooks_.beforeRun();
  }
  Testing::releasePooledBlockStorage();
  std::vector<std::int64_t> liveBeforeByTag;
  {
    const UncountedAllocations harness;
    runningNodes = {};
    runningNodes.reserve();
    runningNodes.notingCalls = !clean_;
    outputWriters = {};
    outputWriters.spans.reserve(64);
    outputWriters.on = true;
    liveBeforeByTag.resize(Testing::kTags);
  }
  const std::int64_t liveBefore = Testing::liveAllocations();
  for (std::uint16_t tag = 0; tag < Testing::kTags; ++tag) {
    liveBeforeByTag[tag] = Testing::liveAllocations(tag);
  }
  registry.emplace(registry_, options_.plugins, hooks_.registerTypes);
  registry->get().callbackObserver = &observeCallback;
  const std::int64_t buffersBefore = Testing::blockBuffersOut();
  const std::int64_t filesBefore = openFileCount();
  recordOfThisRun = &record;
  Host::setFailureListener(&noteFailure);
  Testing::resetHostCalls();
  Testing::traceValues(true);
  Testing::enforceProtocol(true);
  Testing::listenForBreaches(&recordBreach);
  if (!clean_) Testing::recordCalls(true);
  if (const std::uint64_t limit = callLimit()) Testing::limitCalls(limit, &onCallLimit);
  const std::optional<FailurePoint>& failure = c.failure;
  if (failure && !failure->allocation()) {
    const std::string_view function = hostFunctions()[failure->function];
    Testing::failCall(function, failure->nth, failure->code,
                      failure->withMessage ? std::optional<std::string>("injected failure of " +
                                                                        std::string(function))
                                           : std::nullopt,
                      failure->persistent);
  }
  Testing::failAllocation(failure && failure->allocation() ? failure->nth : 0,
                          failure ? failure->inARow : 1);
  if (!clean_) Testing::recordAllocationSites(true);
  try {
    registry->load();
    graph.emplace(registry->get(), pipeline_);
    graph->run({.window = options_.window,
                .observer = &recorder,
                .choose = follower ? &chooser : nullptr});
  } catch (const Host::RunError& error) {
    report.assign(error.what());
    record.reportKind = RunRecord::Report::Protocol;
  } catch (const Host::LoadError& error) {
    report.assign(error.what());
    record.reportKind = RunRecord::Report::Load;
    record.loadCode = error.code();
  } catch (const std::bad_alloc& error) {
    report.assign(error.what());
    record.reportKind = RunRecord::Report::Exception;
    record.exceptionOutOfMemory = true;
  } catch (const std::exception& error) {
    report.assign(error.what());
    record.reportKind = RunRecord::Report::Exception;
  } catch (...) {
    report.assign("an exception that is not a std::exception");
    record.reportKind = RunRecord::Report::Exception;
  }
  graph.reset();
  registry->get().callbackObserver = nullptr;
  registry.reset();
  {
    const UncountedAllocations harness;
    outputWriters.mark(0);
    outputWriters.on = false;
  }
  const std::uint64_t allocations = Testing::allocationsSinceArmed();
  const bool allocationFailed = Testing::allocationFailed();
  Testing::failAllocation(0);
  Testing::recordAllocationSites(false);
  const UncountedAllocations ours;
  Host::setFailureListener(nullptr);
  recordOfThisRun = nullptr;
  Testing::setAllocationTag(0);
  Testing::limitCalls(0, nullptr);
  Testing::traceValues(false);
  Testing::recordCalls(false);
  std::cout.flush();
  std::fflush(stdout);

  record.end = RunRecord::End::Finished;
  record.report = std::move(report);
  record.allocations = allocations;
  for (const std::string_view function : hostFunctions()) {
    record.calls.push_back(Testing::callCount(function));
  }
  if (!clean_) {
    for (const std::string_view function : Testing::recordedCalls()) {
      record.callOrder.push_back(static_cast<std::uint16_t>(functionIndex(function)));
    }
    // A call site is its call path in the node that made the call.
    record.callSites = Testing::recordedCallSites();
    for (std::size_t i = 0; i < record.callSites.size(); ++i) {
      record.callSites[i] = (record.callSites[i] ^ runningNodes.tagOfCall(i)) * 0x100000001b3ULL;
    }
    record.allocationSites = Testing::recordedAllocationSites();
  }
  if (failure) {
    record.reached =
        failure->allocation() ? allocationFailed : record.calls[failure->function] >= failure->nth;
  }
  if (follower) {
    record.taken = follower->taken();
    record.widths = follower->widths();
  }
  Testing::resetHostCalls();
  CVPclearLastErrorMessage();
  Testing::releasePooledBlockStorage();
  record.allocationsLeft = Testing::liveAllocations() - liveBefore;
  for (std::size_t i = 0; i < runningNodes.named.size(); ++i) {
    const auto tag = static_cast<std::uint16_t>(i + 1);
    const std::int64_t left = Testing::liveAllocations(tag) - liveBeforeByTag[tag];
    if (left != 0) record.allocationsLeftByNode.push_back({runningNodes.named[i].second, left});
  }
  record.blockBuffersLeft = Testing::blockBuffersOut() - buffersBefore;
  record.filesLeft = openFileCount() - filesBefore;
  if (killChildrenLeft()) {
    record.processesOutlived = true;
    record.forkedUnder = forkedUnder;
  }
  if (hooks_.afterRun) record.hookFinding = hooks_.afterRun(c, record);
  return record;
}

// A sanitizer build looks for leaks after each run, its report on the
// run's standard error (after the run's processes were looked for: the
// symbolizer it may start for the report is the checker's, not the run's).
void Checker::checkLeaksAfter([[maybe_unused]] RunRecord& record) const {
#ifdef CORVEL_ASAN
  record.sanitizerLeaks = options_.leakCheckEachRun && __lsan_do_recoverable_leak_check() != 0;
#endif
}

// In a child: the run, and its output against the clean run's (which the
// child has from before it was forked); the clean run's own output is
// kept whole.
RunRecord Checker::runInChild(const Case& c, int output) {
  RunRecord record = runCase(c);
  const UncountedAllocations ours;
  checkLeaksAfter(record);
  // The symbolizer the leak check may have started goes with the child.
  if (record.sanitizerLeaks) killChildrenLeft();
  std::string written = contents(output);
  record.outputAgainstClean =
      compareOutput(clean_ ? clean_->output : written, written,
                    [](std::size_t offset) { return outputWriters.writerAt(offset); });
  if (!clean_) record.output = std::move(written);
  return record;
}

std::vector<Case> Checker::casesBelow(const Case& c, const RunRecord& record) const {
  std::vector<Case> below;
  if (!c.scheduled) return below;
  for (std::vector<std::uint32_t>& choices :
       schedulesBelow(c.choices, record.taken, record.widths)) {
    Case next = c;
    next.choices = std::move(choices);
    below.push_back(std::move(next));
  }
  return below;
}

std::vector<FailurePoint> Checker::failurePoints(
    const std::vector<std::vector<std::uint64_t>>& callsOfSchedules,
    std::uint64_t allocationsOfSchedules) const {
  std::vector<FailurePoint> points;
  const auto all = hostFunctions();
  const std::size_t destroy = functionIndex("CVPdestroyByteBlock");
  std::size_t varied = 0;
  const auto add = [&](std::size_t function, std::uint64_t nth) {
    if (function == destroy || !options_.hostCallFailures) return;
    const CVPError code = options_.code.value_or(kVariedCodes[varied++ % std::size(kVariedCodes)]);
    points.push_back({function, nth, 1, false, options_.persistent, code});
    if (options_.messages) points.push_back({function, nth, 1, true, options_.persistent, code});
  };
  // Whether the call or allocation made from `site` is one to fail: every
  // one, or the first kCallsPerSite there.
  std::map<std::pair<std::size_t, std::uint64_t>, std::uint64_t> triedAt;
  const auto tried = [&](std::size_t function, std::uint64_t site) {
    return options_.everyCall || ++triedAt[{function, site}] <= kCallsPerSite;
  };
  std::vector<std::uint64_t> seen(all.size(), 0);
  for (std::size_t i = 0; i < clean_->callOrder.size(); ++i) {
    const std::uint16_t function = clean_->callOrder[i];
    const std::uint64_t nth = ++seen[function];
    if (tried(function, i < clean_->callSites.size() ? clean_->callSites[i] : 0)) {
      add(function, nth);
    }
  }
  std::uint64_t allocations = clean_->allocations;
  if (options_.schedulesUnderFailures) {
    allocations = std::max(allocations, allocationsOfSchedules);
    // Calls only other schedules make, of sites the clean run does not tell.
    std::vector<std::uint64_t> extra(all.size(), 0);
    for (const std::vector<std::uint64_t>& calls : callsOfSchedules) {
      for (std::size_t f = 0; f < all.size(); ++f) {
        while (seen[f] < calls[f]) {
          ++seen[f];
          if (options_.everyCall || ++extra[f] <= kCallsPerSite) add(f, seen[f]);
        }
      }
    }
  }
  // A lasting allocation failure covers every run of them from its point.
  std::vector<std::uint64_t> runsOfAllocations = options_.allocationsInARow;
  if (options_.persistent && !runsOfAllocations.empty())
    runsOfAllocations = {kEveryLaterAllocation};
  for (const std::uint64_t inARow : runsOfAllocations) {
    triedAt.clear();
    for (std::uint64_t nth = 1; nth <= allocations; ++nth) {
      const std::uint64_t site =
          nth <= clean_->allocationSites.size() ? clean_->allocationSites[nth - 1] : 0;
      if (tried(kAllocation, site)) points.push_back({kAllocation, nth, inARow});
    }
  }
  return points;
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
  const auto check = [&](const Case& c, const RunRecord& record) {
    ++summary.runs;
    for (Finding& f : checkRun(context(), c, record)) summary.findings.push_back(std::move(f));
    tell();
  };

  // The clean run.
  told.phase = "the clean run";
  pool_->runAll({Case{}}, [&](const Case&, RunRecord&& record) { clean_ = std::move(record); });
  check(Case{}, *clean_);
  if (cleanRunFailed()) {  // nothing else can be compared with it
    summary.time = std::chrono::steady_clock::now() - start;
    return summary;
  }

  // The schedules, clean, each checked as it ends.
  std::vector<std::vector<std::uint64_t>> callsOfSchedules;
  std::uint64_t allocationsOfSchedules = 0;
  if (options_.schedules && clean_->consumersTogether) {
    told.phase = "schedules";
    Case first;
    first.scheduled = true;
    pool_->runAll({first}, [&](const Case& c, RunRecord&& record) {
      if (options_.schedulesUnderFailures) {
        callsOfSchedules.push_back(record.calls);
        allocationsOfSchedules = std::max(allocationsOfSchedules, record.allocations);
      }
      ++summary.schedules;
      check(c, record);
    });
  }

  // The failure points: each one run in the host's schedule, or walked.
  const std::vector<FailurePoint> points = failurePoints(callsOfSchedules, allocationsOfSchedules);
  const bool walking = options_.schedulesUnderFailures && clean_->consumersTogether;
  std::vector<Case> cases;
  cases.reserve(points.size());
  for (std::size_t p = 0; p < points.size(); ++p) {
    ++(points[p].allocation() ? summary.allocationPoints : summary.hostCallPoints);
    cases.push_back({points[p], walking, p, {}});
  }
  told.phase = "failure points";
  told.total = walking ? 0 : summary.runs + points.size();
  pool_->runAll(std::move(cases), [&](const Case& c, RunRecord&& record) {
    if (record.end == RunRecord::End::Finished && record.reached &&
        (c.failure->allocation() || !resultMayBeIgnored(c.failure->functionName()))) {
      ++(record.failed() ? summary.reported : summary.absorbed);
    }
    check(c, record);
  });
  // In the order of the cases, whatever order the runs ended in.
  const auto point = [](const Finding& f) { return f.c.failure ? f.c.point + 1 : 0; };
  std::stable_sort(summary.findings.begin(), summary.findings.end(),
                   [&](const Finding& a, const Finding& b) {
                     if (point(a) != point(b)) return point(a) < point(b);
                     return a.c.choices < b.c.choices;
                   });
  summary.time = std::chrono::steady_clock::now() - start;
  return summary;
}

std::vector<Finding> Checker::replay(const Case& target) {
  if (!target.clean()) {
    pool_->runAll({Case{}}, [&](const Case&, RunRecord&& record) { clean_ = std::move(record); });
    if (cleanRunFailed()) return checkRun(context(), Case{}, *clean_);
  }
  SharedPage shared{};
  sharedPageOfThisRun = &shared;
  endedEarlyHere = [&](RunRecord::End end) {
    RunRecord record;
    record.end = end;
    record.limitFunction = shared.limitFunction;
    record.runningNode = shared.runningNode;
    for (const Finding& f : checkRun(context(), target, record)) {
      std::cerr << "corvel-check: " << findingLine(f) << "\n";
    }
  };
  const Util::ScopeExit restore([] {
    sharedPageOfThisRun = nullptr;
    endedEarlyHere = nullptr;
  });
  // The time limit, as the check's: a signal that reports it and ends.
  if (options_.timeLimit > std::chrono::milliseconds::zero()) {
    RunRecord timedOut;
    timedOut.end = RunRecord::End::TimeLimit;
    for (const Finding& f : checkRun(context(), target, timedOut)) {
      timeLimitLine += "corvel-check: " + findingLine(f) + "\n";
    }
    std::signal(SIGALRM, &onReplayTimeLimit);
  }
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
  const Util::ScopeExit closeDevNull([&] { close(devNull); });
  const int output = memoryFile("corvel-check replay output");
  const Util::ScopeExit closeOutput([&] { close(output); });
  RunRecord record;
  {
    const Redirected input(STDIN_FILENO, devNull);
    const Redirected captured(STDOUT_FILENO, output);
    warmUp();
    rewind(output);
    if (!timeLimitLine.empty()) {
      const auto limit =
          std::chrono::duration_cast<std::chrono::microseconds>(options_.timeLimit).count();
      itimerval timer{};
      timer.it_value.tv_sec = static_cast<time_t>(limit / 1'000'000);
      timer.it_value.tv_usec = static_cast<suseconds_t>(limit % 1'000'000);
      setitimer(ITIMER_REAL, &timer, nullptr);
    }
    record = runCase(target);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
  }
  checkLeaksAfter(record);
  std::string written = contents(output);
  std::cout << written;
  std::cout.flush();
  record.outputAgainstClean =
      compareOutput(clean_ ? clean_->output : written, written,
                    [](std::size_t offset) { return outputWriters.writerAt(offset); });
  if (!clean_) {
    record.output = std::move(written);
    clean_ = record;
  }
  return checkRun(context(), target, record);
}

}  // namespace Corvel::Check
