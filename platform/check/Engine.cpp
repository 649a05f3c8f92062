#include "Engine.hpp"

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
#include "CheckControl.hpp"
#include "FaultHandler.hpp"
#include "PluginLibrary.hpp"
#include "ProcessState.hpp"
#include "RunContext.hpp"
#include "SanitizerDetection.hpp"
#include "ScopeExit.hpp"
#include "StepFailure.hpp"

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
          [this](SharedPage& shared) { warmUp(shared); },
          [this](const Case& c, int output, SharedPage& shared) {
            return runInChild(c, output, shared);
          },
          [this](const Case& c, const RunRecord& record) { return casesBelow(c, record); }});
}

Checker::~Checker() {
  if (cleanData_ >= 0) close(cleanData_);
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

 private:
  const std::vector<std::string>& plugins_;
  std::optional<Host::Registry> own_;
  Host::Registry* registry_;
  std::vector<std::unique_ptr<Host::PluginLibrary>> libraries_;  // unloaded before own_ goes
};

// A run with its output thrown away, so that what the C++ runtime and the
// plugins allocate on first use is not taken for a run's. It is armed and
// tells who runs as a case does, so that a crash in it names the node, but
// fails nothing; it leaves no process behind for the case to be blamed for.
void Checker::warmUp(SharedPage& shared) {
  std::optional<ProcessState> before;
  {
    const UncountedAllocations ours;
    before = ProcessState::now();
  }
  startNotingProcessCalls(*before);
  warmUpRun(shared);
  stopNotingProcessCalls();
  const UncountedAllocations ours;
  warmUpEffects_ = changesBetween(*before, ProcessState::now());
}

void Checker::warmUpRun(SharedPage& shared) {
  adoptOrphans();
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return;
  const Util::ScopeExit closeDevNull([&] { close(devNull); });
  const Redirected output(STDOUT_FILENO, devNull);
  RunContext context(shared);
  Recorder recorder(context, nullptr);
  try {
    const ArmedRun armed(context, RunArming{});
    RunRegistry registry(registry_, options_.plugins, hooks_.registerTypes);
    // Who runs is told as in a case, so that a crash here names the node
    // whose callback ran, not the consumer whose read led there.
    registry.get().callbackObserver = &observeCallback;
    const Util::ScopeExit unobserved([&] { registry.get().callbackObserver = nullptr; });
    registry.load();
    {
      Host::Graph graph(registry.get(), pipeline_);
      graph.run({.window = options_.window, .observer = &recorder});
    }
    noNodeRuns(shared);  // the plugins' unload is no node's
  } catch (...) {        // the case will tell
  }
  killChildrenLeft();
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
  if (const std::optional<FailurePoint>& failure = c.failure) {
    record.reached = failure->allocation() ? counts.allocationFailed
                                           : record.calls[failure->function] >= failure->nth;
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
  const Leftovers before = Leftovers::now();
  std::optional<RunRegistry> registry(std::in_place, registry_, options_.plugins,
                                      hooks_.registerTypes);
  registry->get().callbackObserver = &observeCallback;
  registry->get().hostSinkReads = &CheckControl::traceHostSinkRead;
  ArmedRun armed(context, RunArming::forCase(c, !clean_, callLimit()));
  try {
    registry->load();
    graph.emplace(registry->get(), pipeline_);
    graph->run({.window = options_.window,
                .observer = &recorder,
                .choose = follower ? &chooser : nullptr});
  } catch (...) {
    noteReport(record, report);
  }
  graph.reset();
  noNodeRuns(context.shared);  // the plugins' unload is no node's
  registry->get().callbackObserver = nullptr;
  registry->get().hostSinkReads = nullptr;
  registry.reset();
  {
    const UncountedAllocations harness;
    context.writers.mark(0);
    context.writers.on = false;
  }
  RunCounts counts = armed.disarm();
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
  } else {
    for (SinkRecord& sink : record.sinks) {
      const auto cleanSink = std::find_if(clean_->sinks.begin(), clean_->sinks.end(),
                                          [&](const SinkRecord& s) { return s.node == sink.node; });
      if (cleanSink == clean_->sinks.end()) continue;
      const TraceComparison traces = compareTraces(sink, *cleanSink);
      sink.traceCompared = true;
      sink.traceSame = traces.same;
      sink.traceBeginning = traces.beginning;
      sink.traceProducer = traces.producer;
    }
  }
  if (cleanData_ < 0) return;  // no file: the checker keeps the clean run whole
  for (SinkRecord& sink : record.sinks) {
    if (sink.traceCompared) leaveOut(sink.trace);
  }
  leaveOut(record.output);
  leaveOut(record.callOrder);
  leaveOut(record.callSites);
  leaveOut(record.allocationSites);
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
  if (!c.scheduled) return below;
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
  const auto add = [&](std::size_t function, std::uint64_t nth, AtSite* at) {
    // Those that cannot fail on valid arguments are never failed.
    if (!options_.hostCallFailures || resultMayBeIgnored(all[function])) return;
    const bool coded = isCFunction(all[function]) && !options_.code;
    const std::size_t turn = at != nullptr ? at->number + at->tried++ : points.size();
    const auto codeOf = [&](std::size_t t) {
      return options_.code.value_or(kVariedCodes[t % std::size(kVariedCodes)]);
    };
    const auto point = [&](CVPError code) {
      points.push_back({function, nth, 1, false, options_.persistent, code});
      if (options_.messages) points.push_back({function, nth, 1, true, options_.persistent, code});
    };
    point(codeOf(turn));
    if (coded && at != nullptr && at->calls == 1) point(codeOf(turn + 1));
  };
  std::vector<std::uint64_t> seen(all.size(), 0);
  for (std::size_t i = 0; i < clean.callOrder.size(); ++i) {
    const std::uint16_t function = clean.callOrder[i];
    const std::uint64_t nth = ++seen[function];
    AtSite& at = sites[siteOfCall(i)];
    if (options_.everyCall || triedAtSite(++at.seen, at.calls)) add(function, nth, &at);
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
    for (std::uint64_t nth = 1; nth <= allocations; ++nth) {
      auto& [calls, seenThere] = allocationSites[allocationSite(nth)];
      if (options_.everyCall || triedAtSite(++seenThere, calls)) {
        points.push_back({kAllocation, nth, inARow});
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
  told.phase = "the clean run";
  cleanData_ = memoryFile("corvel-check clean run");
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
    warmUp(shared);
    rewind(output);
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
