#include "Engine.hpp"

#include <dirent.h>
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
#include <thread>
#include <utility>

#include "AllocationCounting.hpp"
#include "Builtins.hpp"
#include "CheckControl.hpp"
#include "FaultHandler.hpp"
#include "PluginLibrary.hpp"
#include "ProcessState.hpp"
#include "Quote.hpp"
#include "RunContext.hpp"
#include "SanitizerDetection.hpp"
#include "ScopeExit.hpp"
#include "StepFailure.hpp"
#include "Trace.hpp"

#ifdef CORVEL_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace Corvel::Check {
namespace {

using CheckControl::UncountedAllocations;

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

// Once the graph is gone, a crash is no node's.
void noNodeRuns(SharedPage& shared) {
  shared.runningNode[0] = '\0';
  shared.readFor[0] = '\0';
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

// What freed memory is filled with in a run: neither makes a canonical
// address of a pointer read after free.
constexpr unsigned char kScribbledInTheCleanRun = 0xa5;
constexpr unsigned char kScribbledElsewhere = 0x5a;

// The threads of this process.
std::int64_t threadCount() {
  std::int64_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
  }
  return count;
}

// How many threads more than `before` this process has once those that
// are ending have ended: a thread joined a moment ago may still be listed
// while the kernel lets it go, so a count above `before` is taken again
// for up to a tenth of a second before it stands.
std::int64_t threadsLeftSince(std::int64_t before) {
  std::int64_t left = threadCount() - before;
  for (int tries = 0; left > 0 && tries < 100; ++tries) {
    usleep(1000);
    left = threadCount() - before;
  }
  return std::max<std::int64_t>(0, left);
}

// A replay's time limit: the line it writes, kept ready by the replay for
// the signal handler, which may only write and end.
const std::string* replayTimeLimitLine = nullptr;

// SIGALRM after `limit` of real time; zero: none.
void setRealTimer(std::chrono::milliseconds limit) {
  const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(micro / 1'000'000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(micro % 1'000'000);
  setitimer(ITIMER_REAL, &timer, nullptr);
}

void onReplayTimeLimit(int /*signal*/) {
  const ssize_t wrote =
      write(STDERR_FILENO, replayTimeLimitLine->data(), replayTimeLimitLine->size());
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
  installRunHooks();
  pool_ = std::make_unique<ChildPool>(
      options_.jobs, options_.timeLimit,
      ChildPool::Work{
          [this](SharedPage& /*shared*/) { processStarts(); },
          [this](const Case& c, int output, SharedPage& shared) {
            return runInChild(c, output, shared);
          },
          [this](const Case& c, const RunRecord& record) { return casesBelow(c, record); }});
}

Checker::~Checker() {
  if (cleanData_ >= 0) close(cleanData_);
}

unsigned Checker::threadsFor(const Case& c) const {
  return c.failure && !c.scheduled ? options_.threads : 1;
}

std::uint64_t Checker::callLimit() const {
  if (!clean_) return 0;
  std::uint64_t calls = 0;
  for (const std::uint64_t count : clean_->calls) calls += count;
  return std::max<std::uint64_t>(10 * calls, 10'000);
}

CheckContext Checker::checkContext() const {
  // Before the clean run is in, only how a run ended can be checked.
  static const RunRecord kNoCleanRun;
  return {clean_ ? *clean_ : kNoCleanRun, callLimit(), options_.timeLimit, options_.compareOutput};
}

bool Checker::cleanRunFailed() const {
  // A warm-up that changed the process leaves no run to compare with.
  return clean_->end != RunRecord::End::Finished || clean_->failed() ||
         !clean_->warmUpEffects.empty();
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
  // Unloads the plugins one by one, in the order they were loaded, each
  // after `before` was told of it.
  void unload(const std::function<void(const Host::PluginLibrary&)>& before) {
    for (std::unique_ptr<Host::PluginLibrary>& library : libraries_) {
      before(*library);
      library.reset();
    }
    libraries_.clear();
  }

 private:
  const std::vector<std::string>& plugins_;
  std::optional<Host::Registry> own_;
  Host::Registry* registry_;
  std::vector<std::unique_ptr<Host::PluginLibrary>> libraries_;  // unloaded before own_ goes
};

// Where a run's process starts: it adopts the orphans its runs leave, and
// notes the threads it has, so that those its first run leaves are found.
// Its first run is the process's first use of the C++ runtime and the
// plugins (the warm-up is in a process of its own: measureFirstUse).
void Checker::processStarts() {
  adoptOrphans();
#ifdef CORVEL_TSAN
  // ThreadSanitizer's runtime starts a thread of its own, which stays, at
  // the first thread a process starts: started here, it is not a run's.
  std::thread([] {}).join();
#endif
  firstRunHere_ = true;
  threadsBefore_ = threadCount();
}

namespace {

// How a run's failure reached the checker, from what it threw.
void noteReport(RunRecord& record, std::string& report) {
  try {
    throw;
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
}

// What a run may leave behind, counted before it and after it.
struct Leftovers {
  std::int64_t allocations = 0;
  std::vector<std::int64_t> allocationsByTag;
  std::int64_t blockBuffers = 0;
  std::int64_t files = 0;

  static Leftovers now() {
    Leftovers counts;
    {
      const UncountedAllocations harness;
      counts.allocationsByTag.resize(CheckControl::kTags);
    }
    counts.allocations = CheckControl::liveAllocations();
    for (std::uint16_t tag = 0; tag < CheckControl::kTags; ++tag) {
      counts.allocationsByTag[tag] = CheckControl::liveAllocations(tag);
    }
    counts.blockBuffers = CheckControl::blockBuffersOut();
    counts.files = openFileCount();
    return counts;
  }
};

// What the run counted, into its record; whether its failure was reached.
void takeCounts(RunRecord& record, RunCounts counts, const Case& c, const RunningNodes& nodes) {
  record.failedCallBy = nodes.nameOf(counts.failedCallTag);
  for (std::size_t i = 0; i < counts.blockBuffersByTag.size(); ++i) {
    if (counts.blockBuffersByTag[i] > 0) {
      record.blockBuffersLeftByNode.push_back(
          {nodes.nameOf(static_cast<std::uint16_t>(i + 1)), counts.blockBuffersByTag[i]});
    }
  }
  record.allocations = counts.allocations;
  record.calls = std::move(counts.calls);
  record.callOrder = std::move(counts.callOrder);
  record.callSites = std::move(counts.callSites);
  record.allocationSites = std::move(counts.allocationSites);
  record.callStreams = std::move(counts.callStreams);
  record.allocationStreams = std::move(counts.allocationStreams);
  if (const std::optional<FailurePoint>& failure = c.failure) {
    const std::vector<std::uint64_t>& calls =
        failure->stream != 0 ? counts.callsInFailingStream : record.calls;
    record.reached =
        failure->allocation() ? counts.allocationFailed : calls[failure->function] >= failure->nth;
  }
}

// What outlived the run, against `before`, put down to the nodes `named`.
void noteLeftovers(RunRecord& record, const Leftovers& before, const RunningNodes& nodes) {
  record.allocationsLeft = CheckControl::liveAllocations() - before.allocations;
  for (std::size_t i = 0; i < nodes.named.size(); ++i) {
    const auto tag = static_cast<std::uint16_t>(i + 1);
    const std::int64_t left = CheckControl::liveAllocations(tag) - before.allocationsByTag[tag];
    if (left != 0) record.allocationsLeftByNode.push_back({nodes.named[i].second, left});
  }
  record.blockBuffersLeft = CheckControl::blockBuffersOut() - before.blockBuffers;
  record.filesLeft = openFileCount() - before.files;
}

}  // namespace

namespace {

// Bytes of global data a process's first use may set up, at most.
constexpr std::size_t kMostFirstUseBytes = 4096;

}  // namespace

// One run of the warm-up, with its output thrown away: what it left, by
// node, in `left`. It is armed and tells who runs as a case does, so that a
// crash in it names the node, but fails nothing.
void Checker::warmUpRun(SharedPage& shared, RunRecord& left, unsigned threads) const {
  RunContext context(shared);
  Recorder recorder(context, nullptr);
  {
    const UncountedAllocations harness;
    context.nodes.reserve();
  }
  CheckControl::releasePooledBlockStorage();
  const Leftovers before = Leftovers::now();
  {
    std::optional<RunRegistry> registry(std::in_place, registry_, options_.plugins,
                                        hooks_.registerTypes);
    registry->get().callbackObserver = &observeCallback;
    ArmedRun armed(context, RunArming{});
    GlobalDataWatch globals;  // what the run changed, byte by byte
    try {
      registry->load();
      Host::Graph graph(registry->get(), pipeline_);
      {
        const UncountedAllocations harness;
        globals.watch(options_.plugins);
      }
      graph.run({.window = options_.window, .observer = &recorder, .threads = threads});
    } catch (...) {  // the cases will tell
    }
    {
      const UncountedAllocations harness;
      globals.changedBytes(left.globalWrites, kMostFirstUseBytes);
      globals.stop();
    }
    registry->get().callbackObserver = nullptr;
    registry.reset();
    armed.disarm();
  }
  CheckControl::releasePooledBlockStorage();
  const UncountedAllocations ours;
  noteLeftovers(left, before, context.nodes);
}

namespace {

// What `first` left beyond what `then` left, in `first`: counts by node and
// in all, and the global data `first` wrote where `then` wrote none.
void keepBeyond(RunRecord& first, const RunRecord& then) {
  const auto beyond = [](std::int64_t a, std::int64_t b) {
    return std::max<std::int64_t>(0, a - b);
  };
  for (NodeCount& node : first.allocationsLeftByNode) {
    const auto same =
        std::find_if(then.allocationsLeftByNode.begin(), then.allocationsLeftByNode.end(),
                     [&](const NodeCount& n) { return n.node == node.node; });
    node.count = beyond(node.count, same != then.allocationsLeftByNode.end() ? same->count : 0);
  }
  first.allocationsLeft = beyond(first.allocationsLeft, then.allocationsLeft);
  first.blockBuffersLeft = beyond(first.blockBuffersLeft, then.blockBuffersLeft);
  first.filesLeft = beyond(first.filesLeft, then.filesLeft);
  std::erase_if(first.globalWrites, [&](const GlobalWrite& write) {
    return std::any_of(then.globalWrites.begin(), then.globalWrites.end(),
                       [&](const GlobalWrite& w) { return sameGlobalData(w, write); });
  });
}

// `allowed` takes in `more` as well: the counts added up. (A process whose
// first run is on one thread is allowed its workers' part too.)
void allowAlso(RunRecord& allowed, const RunRecord& more) {
  for (const NodeCount& node : more.allocationsLeftByNode) {
    const auto same =
        std::find_if(allowed.allocationsLeftByNode.begin(), allowed.allocationsLeftByNode.end(),
                     [&](const NodeCount& n) { return n.node == node.node; });
    if (same == allowed.allocationsLeftByNode.end()) {
      allowed.allocationsLeftByNode.push_back(node);
    } else {
      same->count += node.count;
    }
  }
  allowed.allocationsLeft += more.allocationsLeft;
  allowed.blockBuffersLeft += more.blockBuffersLeft;
  allowed.filesLeft += more.filesLeft;
  allowed.globalWrites.insert(allowed.globalWrites.end(), more.globalWrites.begin(),
                              more.globalWrites.end());
}

}  // namespace

// In the warm-up's process: the pipeline run twice, the first run the
// process's first use of the C++ runtime and the plugins. What the first
// left beyond what the second left is what they keep for the process's
// life, which a process's first run may leave: it travels in the record's
// counts of what was left (allocationsLeft and by node, byte-block buffers,
// files), and the bytes of global data that the first changed and the
// second did not in globalWrites, which every run's watch passes over. With --threads, the same
// again on workers. It leaves no process behind.
RunRecord Checker::warmUps(SharedPage& shared) const {
  adoptOrphans();
  RunRecord firstUse;
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return firstUse;
  const Util::ScopeExit closeDevNull([&] { close(devNull); });
  {
    const Redirected output(STDOUT_FILENO, devNull);
    // Failing cases run on workers, whose first run in a process also sets
    // up what workers keep (their output buffers): with --threads, the
    // process's first run is on workers, and what it left beyond a later
    // run on one thread is allowed too (to a process whose first run is on
    // one thread as well).
    RunRecord threaded;
    // What the runs change in the process that would outlast them (a
    // descriptor closed, a limit lowered, a signal taken), by node.
    std::optional<ProcessState> before;
    {
      const UncountedAllocations ours;
      before = ProcessState::now();
    }
    startNotingProcessCalls(*before);
    if (options_.threads > 1) warmUpRun(shared, threaded, options_.threads);
    RunRecord second;
    warmUpRun(shared, firstUse, 1);
    warmUpRun(shared, second, 1);
    stopNotingProcessCalls();
    const UncountedAllocations ours;
    firstUse.warmUpEffects = changesBetween(*before, ProcessState::now());
    keepBeyond(firstUse, second);
    if (options_.threads > 1) {
      keepBeyond(threaded, second);
      allowAlso(firstUse, threaded);
    }
  }
  killChildrenLeft();
  firstUse.end = RunRecord::End::Finished;
  return firstUse;
}

// The warm-up, in a process of its own (below one of the check's, as a
// case's), within twice the time limit: what a process's first run may
// leave. Nothing when it did not end: the clean run will tell why.
void Checker::measureFirstUse() {
  if (firstUse_) return;
  firstUse_.emplace();
  ChildPool warming(
      1, options_.timeLimit * 2,
      ChildPool::Work{
          [](SharedPage& /*shared*/) {},
          [this](const Case& /*c*/, int /*output*/, SharedPage& shared) { return warmUps(shared); },
          [](const Case&, const RunRecord&) { return std::vector<Case>(); }});
  warming.runAll({Case{}}, [&](const Case&, RunRecord&& record) {
    if (record.end == RunRecord::End::Finished) firstUse_ = std::move(record);
  });
  warmUpEffects_ = firstUse_->warmUpEffects;
}

namespace {

// `left` less what a process's first run may leave of it (`allowed`); a
// count the run took below none stays as it is.
std::int64_t lessFirstUse(std::int64_t left, std::int64_t allowed) {
  return left > 0 ? std::max<std::int64_t>(0, left - allowed) : left;
}

}  // namespace

// What a process's first run left, less what the warm-up's first run left
// beyond its second: what the C++ runtime and the plugins keep for the
// process's life.
void Checker::allowFirstUse(RunRecord& record) const {
  if (!firstUse_) return;
  std::int64_t named = 0;
  std::int64_t allowedNamed = 0;
  for (NodeCount& left : record.allocationsLeftByNode) {
    const auto allowed = std::find_if(firstUse_->allocationsLeftByNode.begin(),
                                      firstUse_->allocationsLeftByNode.end(),
                                      [&](const NodeCount& n) { return n.node == left.node; });
    if (left.count > 0) named += left.count;
    if (allowed != firstUse_->allocationsLeftByNode.end()) {
      left.count = lessFirstUse(left.count, allowed->count);
    }
  }
  for (const NodeCount& allowed : firstUse_->allocationsLeftByNode) allowedNamed += allowed.count;
  std::int64_t namedNow = 0;
  for (const NodeCount& left : record.allocationsLeftByNode) {
    if (left.count > 0) namedNow += left.count;
  }
  const std::int64_t unnamed = record.allocationsLeft - named;
  record.allocationsLeft =
      namedNow +
      lessFirstUse(unnamed, std::max<std::int64_t>(0, firstUse_->allocationsLeft - allowedNamed));
  record.blockBuffersLeft = lessFirstUse(record.blockBuffersLeft, firstUse_->blockBuffersLeft);
  record.filesLeft = lessFirstUse(record.filesLeft, firstUse_->filesLeft);
}

namespace {

// Unloads the run's plugins, the shared page naming each one's unload
// callback while it runs (no node's callback runs then), so that a crash
// or a hang there names it.
void unloadNamed(RunRegistry& registry, RunContext& context) {
  registry.unload([&](const Host::PluginLibrary& library) {
    const UncountedAllocations harness;
    context.nodes.setStack(nullptr);
    context.shared.runningNode[0] = '\0';
    copyName(context.shared.unloading,
             Host::quote(library.info().name) + " (" + Host::quote(library.path()) + ")");
  });
  context.shared.unloading[0] = '\0';
}

}  // namespace

// The case itself, in this process, armed, with the context's record
// filled in.
void Checker::runCase(const Case& c, RunContext& context) {
  RunRecord& record = context.record;
  std::optional<ScheduleFollower> follower;
  if (c.scheduled) {
    const std::uint64_t limit = callLimit();
    follower.emplace(c.choices, options_.switches, limit != 0 ? limit : 100'000);
  }
  Recorder recorder(context, follower ? &*follower : nullptr);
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
  adoptOrphans();
  if (hooks_.beforeRun) {
    const UncountedAllocations harness;
    hooks_.beforeRun();
  }
  CheckControl::releasePooledBlockStorage();
  {
    const UncountedAllocations harness;
    context.nodes.reserve();
    context.nodes.notingCalls = !clean_;
    context.writers.spans.reserve(64);
    context.writers.on = true;
  }
  std::optional<TracedRun> traced;  // its file is open before the leftovers are taken
  if (replaying_ && !options_.trace.empty()) {
    const UncountedAllocations harness;
    traced.emplace(options_.trace);
  }
  const Leftovers before = Leftovers::now();
  // Freed memory is scribbled over, one way in the clean run and another
  // in the others, so that a use after free faults or differs.
  CheckControl::scribbleFreedMemory(clean_ ? kScribbledElsewhere : kScribbledInTheCleanRun);
  std::optional<RunRegistry> registry(std::in_place, registry_, options_.plugins,
                                      hooks_.registerTypes);
  registry->get().callbackObserver = &observeCallback;
  registry->get().hostSinkReads = &CheckControl::traceHostSinkRead;
  ArmedRun armed(context, RunArming::forCase(c, !clean_, callLimit()));
  if (traced) {
    registry->get().callbackTracer = &traceCallback;
    CheckControl::traceHostCalls(&traceHostCall, &traceHostFailure);
  }
  try {
    registry->load();
    graph.emplace(registry->get(), pipeline_);
    const Host::RunOptions run{.window = options_.window,
                               .observer = &recorder,
                               .choose = follower ? &chooser : nullptr,
                               .threads = threadsFor(c)};
    record.threaded = graph->workersFor(run) > 1;
    if (!record.threaded) {
      // From here on: what the plugins' loads set up is theirs. (With
      // streams at once, a change could not be put down to its node.)
      const UncountedAllocations harness;
      context.record.globalWrites.reserve(16);
      context.globals.watch(options_.plugins);
      if (firstUse_) context.globals.allow(firstUse_->globalWrites);
    }
    graph->run(run);
  } catch (...) {
    noteReport(record, report);
  }
  graph.reset();
  {
    const UncountedAllocations harness;
    lookAtGlobalData(context);
    context.globals.stop();  // before the plugins' unloads, which may tidy up
  }
  noNodeRuns(context.shared);  // the plugins' unload is no node's
  registry->get().callbackObserver = nullptr;
  registry->get().hostSinkReads = nullptr;
  unloadNamed(*registry, context);
  registry->get().callbackTracer = nullptr;
  registry.reset();
  {
    const UncountedAllocations harness;
    context.writers.mark(0);
    context.writers.on = false;
  }
  RunCounts counts = armed.disarm();
  CheckControl::scribbleFreedMemory(0);
  const UncountedAllocations ours;
  record.end = RunRecord::End::Finished;
  record.report = std::move(report);
  takeCounts(record, std::move(counts), c, context.nodes);
  if (follower) {
    record.taken = follower->taken();
    record.widths = follower->widths();
  }
  CheckControl::releasePooledBlockStorage();
  noteLeftovers(record, before, context.nodes);
  if (std::exchange(firstRunHere_, false)) allowFirstUse(record);
  record.threadsLeft = threadsLeftSince(threadsBefore_);
  threadsBefore_ += record.threadsLeft;
  if (killChildrenLeft()) {
    record.processesOutlived = true;
    record.forkedUnder = context.forkedUnder;
  }
  if (hooks_.afterRun) record.hookFinding = hooks_.afterRun(c, record);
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
RunRecord Checker::runInChild(const Case& c, int output, SharedPage& shared) {
  loadCleanRun();
  RunContext context(shared);
  runCase(c, context);
  const UncountedAllocations ours;
  RunRecord& record = context.record;
  record.warmUpEffects = warmUpEffects_;
  checkLeaksAfter(record);
  // The symbolizer the leak check may have started goes with the child.
  if (record.sanitizerLeaks) killChildrenLeft();
  compareWithClean(record, contents(output), context);
  shrinkForChecker(record);
  return std::move(record);
}

void Checker::loadCleanRun() {
  if (!clean_ || cleanWhole_ || cleanData_ < 0) return;
  const UncountedAllocations ours;
  clean_ = deserialize(contents(cleanData_));
  cleanWhole_ = true;
}

namespace {

// Compares each record of `records` (a run's consumers' reads: its sinks'
// or its transforms') with the clean run's of the same node, in `clean`.
void compareReads(std::vector<SinkRecord>& records, const std::vector<SinkRecord>& clean) {
  for (SinkRecord& record : records) {
    const auto cleanRecord = std::find_if(
        clean.begin(), clean.end(), [&](const SinkRecord& s) { return s.node == record.node; });
    if (cleanRecord == clean.end()) continue;
    const TraceComparison traces = compareTraces(record, *cleanRecord);
    record.traceCompared = true;
    record.traceSame = traces.same;
    record.traceBeginning = traces.beginning;
    record.traceProducer = traces.producer;
  }
}

}  // namespace

void Checker::shrinkForChecker(RunRecord& record) {
  const UncountedAllocations ours;
  const auto leaveOut = [](auto& big) { std::remove_reference_t<decltype(big)>().swap(big); };
  if (!clean_) {  // the clean run: whole into the file, its failure points made here
    record.cleanFailurePoints = cleanFailurePoints(record);
    if (cleanData_ >= 0) {
      const std::string whole = serialize(record);
      if (ftruncate(cleanData_, 0) != 0 ||
          pwrite(cleanData_, whole.data(), whole.size(), 0) != static_cast<ssize_t>(whole.size())) {
        throw std::system_error(errno, std::generic_category(), "the clean run's record");
      }
    }
    for (SinkRecord& sink : record.sinks) {
      sink.traceCompared = sink.traceSame = sink.traceBeginning = true;
    }
    for (SinkRecord& transform : record.transforms) {
      transform.traceCompared = transform.traceSame = transform.traceBeginning = true;
    }
  } else {
    compareReads(record.sinks, clean_->sinks);
    compareReads(record.transforms, clean_->transforms);
  }
  if (cleanData_ < 0) return;  // no file: the checker keeps the clean run whole
  for (SinkRecord& sink : record.sinks) {
    if (sink.traceCompared) leaveOut(sink.trace);
  }
  for (SinkRecord& transform : record.transforms) {
    if (transform.traceCompared) leaveOut(transform.trace);
  }
  leaveOut(record.output);
  leaveOut(record.callOrder);
  leaveOut(record.callSites);
  leaveOut(record.allocationSites);
  leaveOut(record.callStreams);
  leaveOut(record.allocationStreams);
}

// The run's output, which `context` put down to its writers, against the
// clean run's; a clean run keeps its own.
void Checker::compareWithClean(RunRecord& record, std::string written,
                               const RunContext& context) const {
  record.outputAgainstClean = compareOutput(
      clean_ ? clean_->output : written, written,
      [&](std::size_t offset) { return context.writers.writerAt(offset, context.nodes); });
  if (!clean_) record.output = std::move(written);
}

std::vector<Case> Checker::casesBelow(const Case& c, const RunRecord& record) const {
  std::vector<Case> below;
  if (!c.scheduled || replaying_) return below;
  for (std::vector<std::uint32_t>& choices :
       schedulesBelow(c.choices, record.taken, record.widths)) {
    Case next = c;
    next.choices = std::move(choices);
    below.push_back(std::move(next));
  }
  return below;
}

namespace {

// Whether the kth call at a call site (from 1) of `last` there in the clean
// run is one to fail: the first kCallsPerSite, then each power of two, and
// the last.
bool triedAtSite(std::uint64_t k, std::uint64_t last) {
  return k <= kCallsPerSite || (k & (k - 1)) == 0 || k == last;
}

}  // namespace

std::vector<FailurePoint> Checker::cleanFailurePoints(const RunRecord& clean) const {
  std::vector<FailurePoint> points;
  const auto all = hostFunctions();
  // With several streams, a call or allocation in a stream is counted in
  // its stream, so that it is the same one however the streams interleave;
  // one outside every stream, in the whole run. `ofStreams` holds the
  // streams' counts, by stream.
  const bool byStream = clean.streams > 1;
  std::map<std::uint32_t, std::vector<std::uint64_t>> ofStreams;
  const auto inStream = [&](std::uint32_t stream, std::size_t counter, std::uint64_t inRun) {
    if (stream == 0) return inRun;
    std::vector<std::uint64_t>& counts = ofStreams[stream];
    counts.resize(std::max(counts.size(), counter + 1));
    return ++counts[counter];
  };
  using Site = std::pair<std::size_t, std::uint64_t>;  // a function, and where it is called
  // Per site: its calls in the clean run, the ones tried so far, and its
  // number among the sites, which starts its turn of the codes.
  struct AtSite {
    std::uint64_t calls = 0;
    std::uint64_t tried = 0;
    std::uint64_t seen = 0;
    std::size_t number = 0;
  };
  std::map<Site, AtSite> sites;
  const auto siteOfCall = [&](std::size_t i) {
    return Site{clean.callOrder[i], i < clean.callSites.size() ? clean.callSites[i] : 0};
  };
  for (std::size_t i = 0; i < clean.callOrder.size(); ++i) {
    AtSite& at = sites[siteOfCall(i)];
    if (at.calls++ == 0) at.number = sites.size();
  }
  // A C function's points at one site each return another code than the
  // last, in turn from the site's own start, so that every site meets two
  // codes at least (a site with one call is tried twice): a plugin that
  // returns one of them whatever failed cannot pass for one that gives the
  // code on.
  const auto add = [&](std::size_t function, std::uint64_t nth, std::uint32_t stream, AtSite* at) {
    // Those that cannot fail on valid arguments are never failed.
    if (!options_.hostCallFailures || resultMayBeIgnored(all[function])) return;
    const bool coded = isCFunction(all[function]) && !options_.code;
    const std::size_t turn = at != nullptr ? at->number + at->tried++ : points.size();
    const auto codeOf = [&](std::size_t t) {
      return options_.code.value_or(kVariedCodes[t % std::size(kVariedCodes)]);
    };
    const auto point = [&](CVPError code) {
      points.push_back({function, nth, 1, false, options_.persistent, code, stream});
      if (options_.messages) {
        points.push_back({function, nth, 1, true, options_.persistent, code, stream});
      }
    };
    point(codeOf(turn));
    if (coded && at != nullptr && at->calls == 1) point(codeOf(turn + 1));
  };
  std::vector<std::uint64_t> seen(all.size(), 0);
  for (std::size_t i = 0; i < clean.callOrder.size(); ++i) {
    const std::uint16_t function = clean.callOrder[i];
    const std::uint64_t nth = ++seen[function];
    const std::uint32_t stream =
        byStream && i < clean.callStreams.size() ? clean.callStreams[i] : 0;
    const std::uint64_t counted = inStream(stream, function, nth);
    AtSite& at = sites[siteOfCall(i)];
    if (options_.everyCall || triedAtSite(++at.seen, at.calls)) add(function, counted, stream, &at);
  }
  const std::uint64_t allocations = clean.allocations;
  // A lasting allocation failure covers every run of them from its point.
  std::vector<std::uint64_t> runsOfAllocations = options_.allocationsInARow;
  if (options_.persistent && !runsOfAllocations.empty())
    runsOfAllocations = {kEveryLaterAllocation};
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> allocationSites;  // calls, seen
  const auto allocationSite = [&](std::uint64_t nth) {
    return nth <= clean.allocationSites.size() ? clean.allocationSites[nth - 1] : 0;
  };
  for (std::uint64_t nth = 1; nth <= allocations; ++nth)
    ++allocationSites[allocationSite(nth)].first;
  for (const std::uint64_t inARow : runsOfAllocations) {
    for (auto& [site, counts] : allocationSites) counts.second = 0;
    ofStreams.clear();
    for (std::uint64_t nth = 1; nth <= allocations; ++nth) {
      auto& [calls, seenThere] = allocationSites[allocationSite(nth)];
      const std::uint32_t stream =
          byStream && nth <= clean.allocationStreams.size() ? clean.allocationStreams[nth - 1] : 0;
      const std::uint64_t counted = inStream(stream, 0, nth);
      if (options_.everyCall || triedAtSite(++seenThere, calls)) {
        points.push_back(
            {kAllocation, counted, inARow, false, false, CVP_ERROR_INVALID_STATE, stream});
      }
    }
  }
  return points;
}

void Checker::addScheduleFailurePoints(
    std::vector<FailurePoint>& points,
    const std::vector<std::vector<std::uint64_t>>& callsOfSchedules,
    std::uint64_t allocationsOfSchedules) const {
  if (!options_.schedulesUnderFailures) return;
  const auto all = hostFunctions();
  // Calls only other schedules make, of sites the clean run does not tell:
  // those past the clean run's own calls of each function.
  std::vector<std::uint64_t> seen = clean_->calls;
  seen.resize(all.size(), 0);
  std::vector<std::uint64_t> extra(all.size(), 0);
  for (const std::vector<std::uint64_t>& calls : callsOfSchedules) {
    for (std::size_t f = 0; f < all.size() && f < calls.size(); ++f) {
      while (seen[f] < calls[f]) {
        ++seen[f];
        if (!options_.hostCallFailures || resultMayBeIgnored(all[f])) continue;
        if (!options_.everyCall && !triedAtSite(++extra[f], 0)) continue;
        const CVPError code =
            options_.code.value_or(kVariedCodes[points.size() % std::size(kVariedCodes)]);
        points.push_back({f, seen[f], 1, false, options_.persistent, code});
        if (options_.messages) points.push_back({f, seen[f], 1, true, options_.persistent, code});
      }
    }
  }
  // Allocations past the clean run's, of no site it tells, as one site.
  std::vector<std::uint64_t> runsOfAllocations = options_.allocationsInARow;
  if (options_.persistent && !runsOfAllocations.empty())
    runsOfAllocations = {kEveryLaterAllocation};
  const std::uint64_t from = clean_->allocations;
  const std::uint64_t more = allocationsOfSchedules > from ? allocationsOfSchedules - from : 0;
  for (const std::uint64_t inARow : runsOfAllocations) {
    for (std::uint64_t k = 1; k <= more; ++k) {
      if (options_.everyCall || triedAtSite(k, more)) {
        points.push_back({kAllocation, from + k, inARow});
      }
    }
  }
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
    for (Finding& f : checkRun(checkContext(), c, record, &summary.allowed)) {
      summary.findings.push_back(std::move(f));
    }
    tell();
  };

  // The clean run, whole in a file of its own for the runs' processes.
  const auto stopped = [&] {
    if (ChildPool::stopSignal() == 0) return false;
    summary.time = std::chrono::steady_clock::now() - start;
    return true;
  };
  told.phase = "the clean run";
  measureFirstUse();
  if (stopped()) return summary;
  const auto cleanStart = std::chrono::steady_clock::now();
  cleanData_ = memoryFile("corvel-check clean run");
  pool_->runAll({Case{}}, [&](const Case&, RunRecord&& record) { clean_ = std::move(record); });
  const double cleanSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - cleanStart).count();
  if (stopped()) return summary;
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
      if (c.choices.empty()) {
        told.estimatedSchedules = estimateSchedules(record.widths, options_.switches);
        told.estimatedSeconds = told.estimatedSchedules * cleanSeconds / options_.jobs;
      }
      if (options_.schedulesUnderFailures) {
        callsOfSchedules.push_back(record.calls);
        allocationsOfSchedules = std::max(allocationsOfSchedules, record.allocations);
      }
      ++summary.schedules;
      check(c, record);
    });
  }
  if (stopped()) return summary;

  // The failure points: each one run in the host's schedule, or walked.
  std::vector<FailurePoint> points = std::move(clean_->cleanFailurePoints);
  addScheduleFailurePoints(points, callsOfSchedules, allocationsOfSchedules);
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
  const auto inCaseOrder = [&](const Finding& a, const Finding& b) {
    if (point(a) != point(b)) return point(a) < point(b);
    return a.c.choices < b.c.choices;
  };
  std::stable_sort(summary.findings.begin(), summary.findings.end(), inCaseOrder);
  std::stable_sort(summary.allowed.begin(), summary.allowed.end(), inCaseOrder);
  summary.time = std::chrono::steady_clock::now() - start;
  return summary;
}

std::vector<Finding> Checker::replay(const Case& target) {
  if (!options_.trace.empty()) checkTraceFile(options_.trace);
  measureFirstUse();
  if (ChildPool::stopSignal() != 0) return {};
  if (!target.clean()) {
    cleanData_ = memoryFile("corvel-check clean run");
    pool_->runAll({Case{}}, [&](const Case&, RunRecord&& record) { clean_ = std::move(record); });
    if (!clean_) return {};  // the check was stopped
    if (cleanRunFailed()) return checkRun(checkContext(), Case{}, *clean_);
  }
  std::optional<RunRecord> record;
  replaying_ = true;
  const Util::ScopeExit walkAgain([&] { replaying_ = false; });
  pool_->runAll({target}, [&](const Case&, RunRecord&& got) { record = std::move(got); });
  if (!options_.trace.empty()) trimTraceFile(options_.trace);
  if (!record) return {};  // the check was stopped
  const std::string output = clean_ ? pool_->lastOutput() : record->output;
  std::cout << output;
  std::cout.flush();
  std::cerr << record->errors;
  std::cerr.flush();
  if (!clean_) clean_ = *record;
  return checkRun(checkContext(), target, *record);
}

std::vector<Finding> Checker::replayInProcess(const Case& target) {
  if (!options_.trace.empty()) checkTraceFile(options_.trace);
  measureFirstUse();
  if (!target.clean()) {
    cleanData_ = memoryFile("corvel-check clean run");
    pool_->runAll({Case{}}, [&](const Case&, RunRecord&& record) { clean_ = std::move(record); });
    if (cleanRunFailed()) return checkRun(checkContext(), Case{}, *clean_);
    loadCleanRun();
  }
  SharedPage shared{};
  RunContext run(shared);
  run.endedEarly = [&](RunRecord::End end) {
    RunRecord record;
    record.end = end;
    record.limitFunction = shared.limitFunction;
    record.runningNode = shared.runningNode;
    record.readFor = shared.readFor;
    for (const Finding& f : checkRun(checkContext(), target, record)) {
      std::cerr << "corvel-check: " << findingLine(f) << "\n";
    }
  };
  // The time limit, as the check's: a signal that reports it and ends.
  std::string timeLimitLine;
  if (options_.timeLimit > std::chrono::milliseconds::zero()) {
    RunRecord timedOut;
    timedOut.end = RunRecord::End::TimeLimit;
    for (const Finding& f : checkRun(checkContext(), target, timedOut)) {
      timeLimitLine += "corvel-check: " + findingLine(f) + "\n";
    }
    replayTimeLimitLine = &timeLimitLine;
    std::signal(SIGALRM, &onReplayTimeLimit);
  }
  const Util::ScopeExit forget([] { replayTimeLimitLine = nullptr; });
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
  const Util::ScopeExit closeDevNull([&] { close(devNull); });
  const int output = memoryFile("corvel-check replay output");
  const Util::ScopeExit closeOutput([&] { close(output); });
  {
    const Redirected input(STDIN_FILENO, devNull);
    const Redirected captured(STDOUT_FILENO, output);
    processStarts();
    replaying_ = true;  // the case's run is the one traced
    const Util::ScopeExit walkAgain([&] { replaying_ = false; });
    if (!timeLimitLine.empty()) setRealTimer(options_.timeLimit);
    runCase(target, run);
    setRealTimer(std::chrono::milliseconds::zero());
  }
  checkLeaksAfter(run.record);
  run.record.warmUpEffects = warmUpEffects_;
  std::string written = contents(output);
  std::cout << written;
  std::cout.flush();
  compareWithClean(run.record, std::move(written), run);
  if (!clean_) clean_ = run.record;
  return checkRun(checkContext(), target, run.record);
}

}  // namespace Corvel::Check
