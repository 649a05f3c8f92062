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
// By default a flush (std::endl, std::flush) writes what is buffered, so
// each line a Printer writes reaches the file as it is written. Collecting
// (collect()) instead writes only in pieces of a given size, at the end
// (finish()): one write in place of thousands when the output is a file, at
// the price of a line waiting for the next piece or the end. A collected
// piece that fails to be written is laid to the node whose output it begins
// with. Either way, a crash or a plugin's exit() writes out what is
// buffered, from the handler (writeOutOnCrash()), so that a plugin's lines
// that were never flushed are not lost either.
//
// Installed as std::cout's buffer, it serves the host and its plugins alike
// (they share std::cout).
#ifndef CORVEL_STANDARD_OUTPUT_HPP
#define CORVEL_STANDARD_OUTPUT_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <streambuf>
#include <string>
#include <utility>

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

  // Writes out what is buffered, collected output included, and then C's
  // stdout, which plugins fill with printf in front of the same descriptor:
  // so that what was written either way goes out in the order written, at
  // the end of a stream. Keeps the errno of the first failed write of C's
  // stdout (which keeps only a flag).
  void writeOutWithCStdio();
  // That errno, or 0.
  int cStdioError() const { return cStdioError_; }

  // From now on, once `*stop` reads true, writes give up as above. `stop`
  // outlives this buffer.
  void giveUpOnceStopped(const std::atomic<bool>* stop) { stop_ = stop; }
  // Whether output was dropped that way.
  bool dropped() const { return dropped_; }

  // Who is writing now: the description of the node whose sink holds the
  // turn ("node "P" (Printer)"), or empty.
  using WriterQuery = std::function<std::string()>;
  // From now on writes only in pieces of `pieceBytes` (>= 1), at finish(),
  // and on a crash. Call before anything is written, at most once. Throws
  // std::bad_alloc.
  void collect(std::size_t pieceBytes);
  // While collecting, `writer` (if set) is asked, once a piece, whose output
  // begins it. It stays callable until it is replaced.
  void nameWritersBy(WriterQuery writer) { writer_ = std::move(writer); }
  // The description of the node whose output began the piece that failed
  // to be written, or empty (not collecting, nothing failed, or written by
  // no node).
  const std::string& failedWriter() const { return failedWriter_; }

  // Async-signal-safe: writes out what the buffer of the process's standard
  // output holds and has not written yet, once, ignoring failures, and
  // giving up on a descriptor that takes nothing for kCrashWait (a pipe
  // nobody reads), so that the process still ends. For the handler of a
  // fatal signal, before it reports the crash, and for the end of a run by
  // a plugin's exit().
  static void writeOutOnCrash() noexcept;

  static constexpr std::chrono::milliseconds kStoppedWait{100};
  static constexpr std::chrono::milliseconds kCrashWait{1000};

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  // `fromBuffer`: `data` is the buffer's, and what is written of it is
  // marked so (unwritten_).
  bool writeAll(const char* data, std::size_t size, bool fromBuffer = false);
  bool flushBuffer();
  void resetBuffer();
  // xsputn beyond its common case.
  [[gnu::noinline]] std::streamsize putPastRoom(const char* data, std::streamsize size);
  std::streamsize collectBytes(const char* data, std::streamsize size);
  // Before the first byte of a collected piece is put.
  void noteWriter() noexcept;

  static constexpr std::size_t kBufferBytes = std::size_t{64} * 1024;
  const int fd_;
  int error_ = 0;  // errno of the first failed write, 0 while none failed
  int cStdioError_ = 0;
  const std::atomic<bool>* stop_ = nullptr;
  bool dropped_ = false;
  std::unique_ptr<char[]> buffer_;
  std::size_t bufferBytes_ = kBufferBytes;
  // The buffer's first byte that is not written yet: pbase(), but while a
  // write of the buffer is under way, past what it wrote so far.
  const char* unwritten_ = nullptr;
  // Collecting: the piece size is bufferBytes_; the writer of its first byte.
  bool collecting_ = false;
  WriterQuery writer_;
  std::string pieceWriter_;
  std::string failedWriter_;
};

}  // namespace Corvel::Host

#endif  // CORVEL_STANDARD_OUTPUT_HPP
