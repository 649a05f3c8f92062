#include "Graph.hpp"
#include "MessageText.hpp"

#include <pthread.h>
#include <semaphore.h>
#include <stdio_ext.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <utility>

#include "FaultHandler.hpp"
#include "Fiber.hpp"
#include "ScopeExit.hpp"
#include "SharedServices.hpp"
#include "StandardOutput.hpp"
#include "StepFailure.hpp"

namespace Corvel::Host {
namespace {

// The stream whose consumers run on the calling thread (Graph::consume).
thread_local const Stream* consumingStream = nullptr;
// The stream a worker runs (workingStream), and the test's hook.
thread_local std::optional<std::size_t> streamOfWorker;
std::atomic<SharedServiceHook> sharedServiceHook{nullptr};

// The signal that wakes a worker out of a blocked write or read once the
// run stops: its handler does nothing, and no call it interrupts restarts.
int wakeSignal() {
  return SIGRTMIN + 5;
}

// RunOptions::woken of the run under way.
std::atomic<void (*)(const void*)> wokenListener{nullptr};

extern "C" void onWake(int /*signal*/, siginfo_t* /*info*/, void* context) {
  if (const auto listener = wokenListener.load()) listener(context);
}

void handleWakeSignal() {
  struct sigaction action {};
  action.sa_sigaction = onWake;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(wakeSignal(), &action, nullptr);
}

// The signals that stop a run, which workers leave to the calling thread.
sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, signal);
  return signals;
}

// The failure of a write of standard output on a worker, for the node
// whose output it was, or else for the stream.
StepFailure writeFailure(const StandardOutput::ThreadFailure& failure, const std::string& stream) {
  const std::string reason =
      std::string("cannot write to standard output: ") + std::strerror(failure.error);
  StepFailure made{"", "", Step::Run, "", std::nullopt, false, "stream " + stream + ": " + reason};
  if (const CVPNode_* node = failure.node) {
    made.node = node->name;
    made.type = node->type->name;
    made.text = describeNode(*node) + ": run failed: " + reason;
  }
  noteStepFailure(made);
  return made;
}

// At the end of a stream, what its plugins wrote with C's stdio, which has a
// buffer of its own in front of file descriptor 1, goes out, after what
// went through std::cout before it (collected output included), so that
// the output of separate chains keeps their order whichever way each
// wrote. Nothing is written when C's buffer is empty, so collected output
// still goes out in whole pieces. A failure stays with each buffer, for the
// end of the program to report.
void writeOutCStdio() {
  if (__fpending(stdout) == 0) return;
  if (auto* output = dynamic_cast<StandardOutput*>(std::cout.rdbuf())) {
    output->writeOutWithCStdio();
    return;
  }
  std::cout.flush();  // a harness's own std::cout
  std::fflush(stdout);
}

}  // namespace

void setSharedServiceHook(SharedServiceHook hook) {
  sharedServiceHook.store(hook);
}

void atSharedService(SharedService service) {
  if (const SharedServiceHook hook = sharedServiceHook.load(std::memory_order_relaxed)) {
    hook(service);
  }
}

std::optional<std::size_t> workingStream() {
  return streamOfWorker;
}

Graph::Graph(Registry& registry, const PipelineSpec& pipeline)
    : plan_(checkPlan(registry, pipeline)), streams_(plan_.streams.size()) {}

Graph::Graph(Registry& registry, PipelineSpec&& pipeline)
    : plan_(checkPlan(registry, std::move(pipeline))), streams_(plan_.streams.size()) {}

Graph::~Graph() = default;

CVPNode_* Graph::node(std::string_view name) {
  for (std::size_t i = 0; i < plan_.nodes.size(); ++i) {
    if (plan_.nodes[i].name != name) continue;
    Stream* stream = streams_[plan_.nodes[i].stream].get();
    return stream != nullptr ? stream->node(i) : nullptr;
  }
  return nullptr;
}

unsigned Graph::workersFor(const RunOptions& options) const {
  return static_cast<unsigned>(
      std::max<std::size_t>(1, std::min<std::size_t>(options.threads, streams_.size())));
}

void Graph::run(const RunOptions& options) {
  if (const unsigned workers = workersFor(options); workers > 1) {
    runThreaded(options, workers);
    return;
  }
  std::vector<StepFailure> failures;
  const auto take = [&failures](const RunError& error) {
    failures.insert(failures.end(), error.failures().begin(), error.failures().end());
  };
  try {
    for (std::size_t stream = 0; stream < streams_.size(); ++stream) {
      if (options.stop != nullptr && options.stop->load()) break;
      if (options.observer != nullptr) options.observer->workingOn(stream);
      const Util::ScopeExit worked([&] {
        if (options.observer != nullptr) options.observer->workingOn(std::nullopt);
      });
      try {
        startStream(stream);
        consume(stream, options);
      } catch (const RunError& error) {
        take(error);
      }
      finishStream(stream, failures);
      if (!failures.empty()) break;
    }
  } catch (const RunError& error) {
    take(error);
  } catch (...) {
    // Out of memory, or a test's chooser: it passes on after the tear-down
    // (each Stream's destructor).
    for (auto& stream : streams_) stream.reset();
    throw;
  }
  if (!failures.empty()) throw RunError(std::move(failures));
}

void Graph::startStream(std::size_t stream) {
  startStream(stream, &retiredInputs_);
}

void Graph::startStream(std::size_t stream, std::vector<std::unique_ptr<CVPIterator_>>* retired) {
  auto& started = streams_.at(stream);
  started = std::make_unique<Stream>(plan_, stream);
  started->retireInputsTo(retired);
  started->start();
}

const CVPNode_* Graph::runningSink() const {
  const Stream* stream = consumingStream;
  return stream != nullptr ? stream->runningSink() : nullptr;
}

void Graph::consume(std::size_t stream, const RunOptions& options) {
  consumeInto(stream, options, sinkStats_, streamStats_);
}

void Graph::consumeInto(std::size_t stream, const RunOptions& options,
                        std::vector<SinkStats>& sinks, std::vector<StreamStats>& streams) {
  Stream& running = *streams_.at(stream);
  consumingStream = &running;
  const Util::ScopeExit over([] { consumingStream = nullptr; });
  try {
    running.consume(options);
  } catch (...) {
    running.appendStats(sinks, streams);
    throw;
  }
  running.appendStats(sinks, streams);
}

// What one stream's run on a worker left, for the calling thread to report
// in stream order.
struct Graph::Outcome {
  std::vector<StepFailure> failures;
  std::vector<SinkStats> sinks;
  std::vector<StreamStats> streams;
  std::exception_ptr other;  // anything but a RunError (out of memory)
  std::vector<std::unique_ptr<CVPIterator_>> retired;
};

// What the workers of one run share.
struct Graph::Workers {
  const RunOptions* options = nullptr;  // its stop is `halt`
  std::atomic<bool> halt{false};        // no new stream starts; running ones stop
  std::atomic<std::size_t> next{0};     // the next stream to claim
  std::vector<Outcome> outcomes;        // by stream
  StandardOutput* output = nullptr;     // shared among them, or null (a harness's)
  sem_t done{};                         // posted by each worker as it ends
};

void Graph::runOn(std::size_t stream, const RunOptions& options, Outcome& outcome) {
  auto* output = dynamic_cast<StandardOutput*>(std::cout.rdbuf());
  if (output != nullptr && !output->shared()) output = nullptr;
  // What the thread's buffer holds goes out, its partial lines too. A write
  // that failed is laid to its node while that still exists (`named`), else
  // to the stream.
  std::string streamName = plan_.nodes[plan_.streams[stream].nodes.front()].name;
  const auto writeOut = [&](bool named) {
    if (output == nullptr) return;
    output->endThreadStream();
    if (auto failure = output->takeThreadFailure()) {
      if (!named) failure->node = nullptr;
      outcome.failures.push_back(writeFailure(*failure, streamName));
    }
  };
  if (options.observer != nullptr) options.observer->workingOn(stream);
  streamOfWorker = stream;
  const Util::ScopeExit worked([&] {
    streamOfWorker.reset();
    if (options.observer != nullptr) options.observer->workingOn(std::nullopt);
  });
  try {
    try {
      startStream(stream, &outcome.retired);
      consumeInto(stream, options, outcome.sinks, outcome.streams);
    } catch (const RunError& error) {
      outcome.failures.insert(outcome.failures.end(), error.failures().begin(),
                              error.failures().end());
    }
    if (streams_[stream] != nullptr) streamName = streams_[stream]->name();
    writeOut(true);
    finishStream(stream, outcome.failures);
    writeOut(false);
  } catch (...) {
    outcome.other = std::current_exception();
    streams_[stream].reset();
  }
}

void Graph::work(Workers& workers) {
  const WorkerThread worker;
  if (workers.output != nullptr) workers.output->takeThreadBuffer();
  atSharedService(SharedService::Start);
  const Util::ScopeExit ended([] { atSharedService(SharedService::End); });
  for (;;) {
    atSharedService(SharedService::Claim);
    if (workers.halt.load()) break;
    const std::size_t stream = workers.next.fetch_add(1);
    if (stream >= streams_.size()) break;
    Outcome& outcome = workers.outcomes[stream];
    runOn(stream, *workers.options, outcome);
    if (!outcome.failures.empty() || outcome.other) {
      atSharedService(SharedService::Failure);
      workers.halt.store(true);
    }
  }
}

void Graph::runThreaded(const RunOptions& options, unsigned count) {
  Workers workers;
  RunOptions mine = options;
  mine.stop = &workers.halt;
  mine.threads = 1;
  workers.options = &mine;
  workers.outcomes.resize(streams_.size());
  workers.output = dynamic_cast<StandardOutput*>(std::cout.rdbuf());
  if (workers.output != nullptr) {
    workers.output->shareAmongThreads();
    workers.output->reuseEndedThreadsBuffers();
    workers.output->raiseOnThreadFailure(&workers.halt);
  }
  const Util::ScopeExit unraised([&workers] {
    if (workers.output != nullptr) workers.output->raiseOnThreadFailure(nullptr);
  });
  wokenListener.store(options.woken);
  const Util::ScopeExit unheard([] { wokenListener.store(nullptr); });
  handleWakeSignal();
  sem_init(&workers.done, 0, 0);
  const Util::ScopeExit destroyed([&workers] { sem_destroy(&workers.done); });

  struct Started {
    Graph* graph;
    Workers* workers;
    std::atomic<bool> running{true};
  };
  std::vector<pthread_t> threads;
  std::unique_ptr<Started[]> started(new Started[count]);
  threads.reserve(count);
  {
    // Workers start with the stop signals blocked: the calling thread takes
    // them. Their stacks are a consumer's (the size ulimit -s gives), with
    // a guard as large as a fiber's below.
    const sigset_t stops = stopSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, fiberStackBytes());
    pthread_attr_setguardsize(&attributes, kStackGuardBytes);
    for (unsigned k = 0; k < count; ++k) {
      started[k].graph = this;
      started[k].workers = &workers;
      pthread_t thread{};
      const auto body = [](void* data) -> void* {
        auto& self = *static_cast<Started*>(data);
        self.graph->work(*self.workers);
        self.running.store(false);
        sem_post(&self.workers->done);
        return nullptr;
      };
      if (pthread_create(&thread, &attributes, body, &started[k]) != 0) break;
      threads.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  if (threads.empty()) {  // no thread could be made: the calling thread runs them all
    RunOptions alone = options;
    alone.threads = 1;
    run(alone);
    return;
  }
  // Waits for every worker; once stopped, wakes those still running,
  // again at each tick, so that one that was about to block is woken too.
  std::size_t ended = 0;
  bool stopping = false;
  while (ended < threads.size()) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    constexpr long kTick = 50'000'000;
    deadline.tv_nsec += kTick;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_nsec -= 1'000'000'000;
      ++deadline.tv_sec;
    }
    if (sem_timedwait(&workers.done, &deadline) == 0) ++ended;
    if (options.stop != nullptr && options.stop->load()) {
      stopping = true;
      workers.halt.store(true);
    }
    if (!stopping) continue;
    for (std::size_t k = 0; k < threads.size(); ++k) {
      if (started[k].running.load()) pthread_kill(threads[k], wakeSignal());
    }
  }
  for (const pthread_t thread : threads) pthread_join(thread, nullptr);
  retiredOnWorkers_.reserve(workers.outcomes.size());
  for (Outcome& outcome : workers.outcomes) retiredOnWorkers_.push_back(std::move(outcome.retired));

  std::vector<StepFailure> failures;
  std::exception_ptr other;
  for (Outcome& outcome : workers.outcomes) {
    sinkStats_.insert(sinkStats_.end(), outcome.sinks.begin(), outcome.sinks.end());
    streamStats_.insert(streamStats_.end(), outcome.streams.begin(), outcome.streams.end());
    failures.insert(failures.end(), outcome.failures.begin(), outcome.failures.end());
    if (!other) other = outcome.other;
  }
  if (other) std::rethrow_exception(other);
  if (!failures.empty()) throw RunError(std::move(failures));
}

void Graph::finishStream(std::size_t stream, std::vector<StepFailure>& failures) {
  auto& finished = streams_.at(stream);
  if (finished == nullptr) return;
  finished->finish(&failures);
  finished.reset();
  writeOutCStdio();
}

}  // namespace Corvel::Host
