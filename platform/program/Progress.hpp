// The live progress line of corvel-run --progress: while streams run, a
// line on standard error, redrawn a few times a second, shows for each
// running stream, in the order they started, how far its slowest consumer
// has read and at what rate. The figures of a stream that ran long enough
// to be drawn are left on screen, on a line of their own, when the stream is
// done. Streams may start and finish on several threads at once. It only reads counters the host
// keeps anyway, from a thread of its own, so a run without --progress pays nothing for it.
//
// The line is written to its file descriptor directly, never through
// std::cerr: that stream is tied to std::cout, whose buffer (the nodes'
// standard output) only the thread that runs the nodes may touch, so a
// drawing through it would flush that buffer from this thread.
#ifndef CORVEL_PROGRESS_HPP
#define CORVEL_PROGRESS_HPP

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Stream.hpp"

namespace Corvel::Host {

class ProgressLine final : public RunObserver {
 public:
  // Draws on the file descriptor `fd` (standard error's) every `interval`.
  explicit ProgressLine(int fd,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  // Stops the drawing. Then, on the thread that destroys it, a line that
  // could not be written fails std::cerr, as a message that could not is.
  ~ProgressLine() override;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void streamStarted(const Stream& stream) override;
  void streamFinished(const Stream& stream) override;

 private:
  // One running stream.
  struct Running {
    const Stream* stream = nullptr;
    std::string name;
    std::span<const Consumer> consumers;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point lastDrawn;
    std::uint64_t lastBytes = 0;  // the slowest consumer's bytes when last drawn
    bool drawn = false;
  };
  // "NAME: 1.5 MiB read, 3.0 MiB/s", since the last drawing or, `final`,
  // since the start.
  static std::string figures(Running& running, bool final);
  void drawLocked();
  void loop();

  const int fd_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Running> running_;  // guarded by mutex_
  bool writeFailed_ = false;      // a drawing could not be written
  std::thread thread_;            // last: starts once everything above exists
};

}  // namespace Corvel::Host

#endif  // CORVEL_PROGRESS_HPP
