// The live progress line of corvel-run --progress: while a stream runs, a
// line on standard error, redrawn a few times a second, shows how far its
// slowest consumer has read and at what rate. The line of a stream that ran
// long enough to be drawn is left on screen with its last figures when the
// stream is done. It only reads counters the host keeps anyway, from a thread
// of its own, so a run without --progress pays nothing for it.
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
  void streamFinished() override;

 private:
  void drawLocked(bool final);
  void loop();

  const int fd_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // The running stream; guarded by mutex_.
  std::string name_;
  std::span<const Consumer> consumers_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastDrawn_;
  std::uint64_t lastBytes_ = 0;  // the slowest consumer's bytes when last drawn
  bool drawn_ = false;
  bool writeFailed_ = false;  // a drawing could not be written
  std::thread thread_;        // last: starts once everything above exists
};

}  // namespace Corvel::Host

#endif  // CORVEL_PROGRESS_HPP
