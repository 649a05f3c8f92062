// Every interleaving of small runs of streams on worker threads at the host
// services they share: the claim of the next stream, standard output (each
// write of a worker's whole lines), the failure that stops the others, and
// a worker's start and end. A turnstile lets one worker run at a time; at
// each point the worker that holds it hands it to one of those waiting
// (those in the same state are one choice), walked depth first as the
// consumers' schedules are (ScheduleWalk.hpp), so that every interleaving
// at those points runs once.
//
// Cases: two and three streams (FileStreamer into Printer, each file two
// lines of its own), on two workers (three workers for three streams under
// a failure), clean and with the nth read of one
// stream failing (counted in that stream, CheckControl::setStream). After each run: every stream's
// lines are whole and in order, each once, and those of a stream that ran
// to its end are all there; a stream that started after the failure was
// published wrote nothing; the failures are reported in stream order, the
// failing stream's first; the stats are in stream order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CheckControl.hpp"
#include "Graph.hpp"
#include "Pipeline.hpp"
#include "ScheduleWalk.hpp"
#include "ScopeExit.hpp"
#include "SharedServices.hpp"
#include "StandardOutput.hpp"
#include "StepFailure.hpp"
#include "TestHost.hpp"

namespace Corvel {
namespace {

using Host::SharedService;

// One worker runs at a time; at each point the one that runs hands the
// turn on. Options at a point: the distinct states of the workers waiting
// (their service and stream), in order; the prefix `given` chooses at the
// first steps, option 0 after.
class Turnstile {
 public:
  Turnstile(std::vector<std::uint32_t> given, std::size_t workers)
      : given_(std::move(given)), alive_(workers) {}

  void at(SharedService service) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    if (service == SharedService::End) {
      --alive_;
      if (holder_ == me) handOn();
      return;
    }
    waiting_.push_back({me, stateOf(service)});
    if (holder_ == me || (!holder_ && waiting_.size() == alive_)) handOn();
    turn_.wait(lock, [&] { return holder_ == me; });
  }

  const std::vector<std::uint32_t>& taken() const { return taken_; }
  const std::vector<std::uint32_t>& widths() const { return widths_; }

 private:
  struct Waiter {
    std::thread::id id;
    std::pair<int, std::size_t> state;
  };

  static std::pair<int, std::size_t> stateOf(SharedService service) {
    const std::optional<std::size_t> stream = Host::workingStream();
    return {static_cast<int>(service), stream ? *stream + 1 : 0};
  }

  // Under mutex_: the turn to the chosen one of those waiting.
  void handOn() {
    holder_.reset();
    if (waiting_.empty()) return;
    std::vector<std::pair<int, std::size_t>> states;
    for (const Waiter& w : waiting_) states.push_back(w.state);
    std::sort(states.begin(), states.end());
    states.erase(std::unique(states.begin(), states.end()), states.end());
    const std::size_t step = taken_.size();
    std::uint32_t option = step < given_.size() ? given_[step] : 0;
    if (option >= states.size()) option = 0;
    taken_.push_back(option);
    widths_.push_back(static_cast<std::uint32_t>(states.size()));
    const auto chosen = std::find_if(waiting_.begin(), waiting_.end(),
                                     [&](const Waiter& w) { return w.state == states[option]; });
    holder_ = chosen->id;
    waiting_.erase(chosen);
    turn_.notify_all();
  }

  std::vector<std::uint32_t> given_;
  std::size_t alive_;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::vector<Waiter> waiting_;
  std::optional<std::thread::id> holder_;
  std::vector<std::uint32_t> taken_;
  std::vector<std::uint32_t> widths_;
};

Turnstile* turnstile = nullptr;
// In the order they happened (one worker runs at a time): each stream's
// start (its number), and 0 for a failure's publication.
std::vector<std::size_t> events;

void atPoint(SharedService service) {
  turnstile->at(service);
  // Its turn: it publishes the failure before any other worker runs.
  if (service == SharedService::Failure) events.push_back(0);
}

// Standard output into a file of its own, through the host's own buffer,
// while it lives.
class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile()), output_(fileno(file_)) {
    std::cout.flush();
    previous_ = std::cout.rdbuf(&output_);
  }
  ~CapturedOutput() {
    std::cout.rdbuf(previous_);
    std::fclose(file_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::string text() {
    std::cout.flush();
    output_.finish();
    std::string all;
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t got = pread(fileno(file_), chunk, sizeof chunk, at);
      if (got <= 0) return all;
      all.append(chunk, static_cast<std::size_t>(got));
      at += got;
    }
  }

 private:
  std::FILE* file_;
  Host::StandardOutput output_;
  std::streambuf* previous_ = nullptr;
};

struct Case {
  std::size_t streams;  // 2 or 3
  unsigned workers;     // 2 or 3
  // The stream (from 1) whose nth CVPgetIteratorValue call fails; 0: none.
  std::uint32_t failingStream = 0;
  std::uint64_t failingRead = 0;
};

// Stream s's values, as Printer writes them: "s.1;" (a block of 4 bytes),
// then "s.e", the file's shorter last block.
std::vector<std::string> linesOf(std::size_t s) {
  return {std::to_string(s) + ".1;", std::to_string(s) + ".e"};
}

// Tells the test control which stream a worker works on, as the check does,
// so that a failure is counted in its stream.
class StreamTeller final : public Host::RunObserver {
 public:
  void streamStarted(const Host::Stream& /*stream*/) override {}
  void streamFinished(const Host::Stream& /*stream*/) override {}
  void workingOn(std::optional<std::size_t> stream) override {
    CheckControl::setStream(static_cast<std::uint32_t>(stream ? *stream + 1 : 0));
    if (stream) events.push_back(*stream + 1);
  }
};

// The lines of `output` by stream (their first digit), in order.
std::map<std::size_t, std::vector<std::string>> linesByStream(const std::string& output) {
  std::map<std::size_t, std::vector<std::string>> lines;
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end == std::string::npos ? end : end - at);
    lines[static_cast<std::size_t>(line[0] - '0')].push_back(line);
    at = end == std::string::npos ? output.size() : end + 1;
  }
  return lines;
}

class StreamInterleavings : public testing::TestWithParam<Case> {};

TEST_P(StreamInterleavings, KeepEveryStreamsLinesFailuresAndStatsInOrder) {
  const Case& c = GetParam();
  Testing::TestHost host;
  std::vector<std::unique_ptr<Testing::TempFile>> files;
  std::string pipeline;
  for (std::size_t s = 1; s <= c.streams; ++s) {
    std::string text;
    for (const std::string& line : linesOf(s)) text += line;
    files.push_back(std::make_unique<Testing::TempFile>(text));
    pipeline += "FileStreamer name=f" + std::to_string(s) + " filename=\"" + files.back()->path() +
                "\" blocksize=4 ! Printer name=p" + std::to_string(s) + " ";
  }
  const Util::ScopeExit unhooked([] { Host::setSharedServiceHook(nullptr); });
  Host::setSharedServiceHook(&atPoint);

  std::vector<std::vector<std::uint32_t>> pending{{}};
  std::uint64_t runs = 0;
  while (!pending.empty()) {
    const std::vector<std::uint32_t> given = std::move(pending.back());
    pending.pop_back();
    ASSERT_LT(++runs, 100'000u) << "the walk does not end";
    Host::Graph graph(host.registry, Host::parsePipeline(pipeline));
    StreamTeller teller;
    Host::RunOptions options;
    options.threads = c.workers;
    options.observer = &teller;
    Turnstile walk(given, graph.workersFor(options));
    turnstile = &walk;
    events.clear();
    CheckControl::resetHostCalls();
    if (c.failingStream != 0) {
      CheckControl::failCall("CVPgetIteratorValue", c.failingRead, CVP_ERROR_INVALID_STATE,
                             std::nullopt, false, c.failingStream);
    }
    std::vector<Host::StepFailure> failures;
    std::string output;
    {
      CapturedOutput captured;
      try {
        graph.run(options);
      } catch (const Host::RunError& error) {
        failures = error.failures();
      }
      output = captured.text();
    }
    turnstile = nullptr;
    CheckControl::resetHostCalls();
    const std::string where = "schedule " + ::testing::PrintToString(walk.taken());
    SCOPED_TRACE(where);

    // Lines: whole, in order, each once; all of a stream that was not
    // stopped.
    const auto lines = linesByStream(output);
    for (const auto& [stream, written] : lines) {
      ASSERT_GE(stream, 1u);
      ASSERT_LE(stream, c.streams);
      const std::vector<std::string> wanted = linesOf(stream);
      ASSERT_LE(written.size(), wanted.size()) << output;
      EXPECT_TRUE(std::equal(written.begin(), written.end(), wanted.begin())) << output;
    }
    if (c.failingStream == 0) {
      EXPECT_TRUE(failures.empty());
      for (std::size_t s = 1; s <= c.streams; ++s) {
        EXPECT_EQ(lines.count(s) != 0 ? lines.at(s).size() : 0, 2u) << output;
      }
      std::vector<std::string> sinks;
      for (const Host::SinkStats& stats : graph.stats()) sinks.push_back(stats.node);
      std::vector<std::string> inOrder;
      for (std::size_t s = 1; s <= c.streams; ++s) inOrder.push_back("p" + std::to_string(s));
      EXPECT_EQ(sinks, inOrder);
    } else {
      // The failing stream's failure first, every failure in stream order.
      ASSERT_FALSE(failures.empty());
      EXPECT_EQ(failures.front().node, "p" + std::to_string(c.failingStream));
      std::size_t last = 0;
      for (const Host::StepFailure& failure : failures) {
        const auto stream = static_cast<std::size_t>(failure.node.back() - '0');
        EXPECT_GE(stream, last);
        last = stream;
      }
      // No stream starts once the failure is published.
      const auto published = std::find(events.begin(), events.end(), 0);
      EXPECT_NE(published, events.end());
      EXPECT_TRUE(published == events.end() || std::next(published) == events.end())
          << ::testing::PrintToString(events);
      // The failing stream wrote the lines before its failing read.
      const std::size_t before = c.failingRead - 1;
      EXPECT_EQ(lines.count(c.failingStream) != 0 ? lines.at(c.failingStream).size() : 0,
                std::min<std::size_t>(before, 2))
          << output;
      std::size_t previous = 0;
      for (const Host::SinkStats& stats : graph.stats()) {
        const auto stream = static_cast<std::size_t>(stats.node.back() - '0');
        EXPECT_GT(stream, previous);
        previous = stream;
      }
    }
    for (std::vector<std::uint32_t>& next :
         Check::schedulesBelow(given, walk.taken(), walk.widths())) {
      pending.push_back(std::move(next));
    }
  }
  // More than one interleaving: the workers met at the services.
  EXPECT_GT(runs, 1u);
  std::cout << "[ walked   ] " << runs << " interleavings\n";
}

INSTANTIATE_TEST_SUITE_P(SmallRuns, StreamInterleavings,
                         testing::Values(Case{2, 2}, Case{3, 2}, Case{2, 2, 1, 2}, Case{2, 2, 2, 1},
                                         Case{3, 2, 2, 2}, Case{3, 3, 1, 1}),
                         [](const testing::TestParamInfo<Case>& param) {
                           const Case& c = param.param;
                           return std::to_string(c.streams) + "StreamsOn" +
                                  std::to_string(c.workers) + "Workers" +
                                  (c.failingStream != 0
                                       ? "Read" + std::to_string(c.failingRead) + "OfStream" +
                                             std::to_string(c.failingStream) + "Failing"
                                       : std::string());
                         });

}  // namespace
}  // namespace Corvel
