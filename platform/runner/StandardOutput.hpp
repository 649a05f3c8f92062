// corvel-run's standard output: a buffer in front of file descriptor 1 that
// either delivers every byte or says why it could not. A write that would
// block (an inherited non-blocking descriptor) waits until the descriptor
// takes more; one interrupted by a signal is retried; any other failure is
// kept, with its errno, and from then on nothing more is written and every
// write fails with that errno. A closed pipe still raises SIGPIPE.
//
// Once the run was asked to stop (giveUpOnceStopped), a write goes on only
// while the descriptor takes more within kStoppedWait: one that is blocked
// or retrying then drops what is left, and every later write, and reports
// success, so that the run ends as a stop and not as a write error.
//
// Installed as std::cout's buffer, it serves the host and its plugins alike
// (they share std::cout).
#ifndef CORVEL_STANDARD_OUTPUT_HPP
#define CORVEL_STANDARD_OUTPUT_HPP

#include <atomic>
#include <chrono>
#include <memory>
#include <streambuf>

namespace Corvel::Host {

class StandardOutput final : public std::streambuf {
 public:
  explicit StandardOutput(int fd);
  ~StandardOutput() override;
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;

  // Writes out what is buffered. Returns 0, or the errno of the first write
  // that failed.
  int finish();

  // From now on, once `*stop` reads true, writes give up as above. `stop`
  // outlives this buffer.
  void giveUpOnceStopped(const std::atomic<bool>* stop) { stop_ = stop; }
  // Whether output was dropped that way.
  bool dropped() const { return dropped_; }

  static constexpr std::chrono::milliseconds kStoppedWait{100};

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  bool writeAll(const char* data, std::size_t size);
  bool flushBuffer();

  static constexpr std::size_t kBufferBytes = std::size_t{64} * 1024;
  const int fd_;
  int error_ = 0;  // errno of the first failed write, 0 while none failed
  const std::atomic<bool>* stop_ = nullptr;
  bool dropped_ = false;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace Corvel::Host

#endif  // CORVEL_STANDARD_OUTPUT_HPP
