// corvel-run's standard output: a buffer in front of file descriptor 1 that
// either delivers every byte or says why it could not. A write that would
// block (an inherited non-blocking descriptor) waits until the descriptor
// takes more; one interrupted by a signal is retried; any other failure is
// kept, with its errno, and from then on nothing more is written and every
// write fails with that errno. A closed pipe still raises SIGPIPE.
//
// Installed as std::cout's buffer, it serves the host and its plugins alike
// (they share std::cout).
#ifndef CORVEL_STANDARD_OUTPUT_HPP
#define CORVEL_STANDARD_OUTPUT_HPP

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
  std::unique_ptr<char[]> buffer_;
};

}  // namespace Corvel::Host

#endif  // CORVEL_STANDARD_OUTPUT_HPP
