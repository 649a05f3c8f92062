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
//
// Threads: until shareAmongThreads(), one thread at a time writes. From
// then on every thread writes into a buffer of its own, which goes out in
// whole lines only: at a flush, up to its last newline (collecting: once it
// holds a piece), one thread's write at a time, so that no line is split,
// merged or duplicated and each thread's lines keep their order; the
// partial line waits for the end of its thread's stream (endThreadStream).
// A write that fails is the calling thread's alone: it is kept for that
// thread's node (takeThreadFailure), the thread's later output is dropped,
// and std::cout is never failed, since its state is shared by every
// thread; the other threads go on writing.
#ifndef CORVEL_STANDARD_OUTPUT_HPP
#define CORVEL_STANDARD_OUTPUT_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

struct CVPNode_;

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

  // From now on threads share it, as above. Call on the one thread that
  // wrote so far, before any other writes; once. Throws std::bad_alloc.
  void shareAmongThreads();
  bool shared() const { return shared_; }
  // While shared: `flag` (if set) is set true at every failed write, so
  // that a run stops at once. It outlives its time here.
  void raiseOnThreadFailure(std::atomic<bool>* flag) { failureFlag_ = flag; }
  // A write of the calling thread that failed: its errno, and the node
  // whose output it was (the one running on the thread then, else the one
  // that wrote the first byte of what failed), or null.
  struct ThreadFailure {
    int error = 0;
    const CVPNode_* node = nullptr;
  };
  // While shared: the calling thread takes its buffer now, so that every
  // worker of a run has one from its start. The buffers of threads that
  // ended before reuseEndedThreadsBuffers() are taken first, so that a
  // process that runs again and again keeps as many as a run had workers.
  void takeThreadBuffer() {
    if (shared_) threadBuffer();
  }
  void reuseEndedThreadsBuffers();
  // While shared: writes out everything the calling thread's buffer holds,
  // its partial line included, and then C's stdout (writeOutWithCStdio):
  // the end of a stream on it.
  void endThreadStream();
  // While shared: the calling thread's failed write, if one failed since
  // the last call, which forgets it and lets the thread write again.
  std::optional<ThreadFailure> takeThreadFailure();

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
  // How many of `size` bytes to write now: all, or once a stop is asked
  // for, what the descriptor takes at once; 0 when it takes nothing within
  // kStoppedWait, and from then on the rest is dropped.
  std::size_t chunkToWrite(std::size_t size);
  bool flushBuffer();
  void resetBuffer();
  // xsputn beyond its common case.
  [[gnu::noinline]] std::streamsize putPastRoom(const char* data, std::streamsize size);
  std::streamsize collectBytes(const char* data, std::streamsize size);
  // Before the first byte of a collected piece is put.
  void noteWriter() noexcept;

  struct ThreadBuffer;
  ThreadBuffer& threadBuffer();
  void append(ThreadBuffer& buffer, const char* data, std::size_t size);
  // Writes out what `buffer` holds in whole lines, or all of it.
  void writeLines(ThreadBuffer& buffer, bool all);
  // One thread's write, under writing_; false with errno on failure.
  bool writeShared(ThreadBuffer& buffer, const char* data, std::size_t size);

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
  // Shared among threads: each thread's buffer, linked newest first for the
  // crash handler, owned by threads_; writing_ is held by a write.
  bool shared_ = false;
  std::uint64_t id_ = 0;  // which output a thread's cached buffer is of
  std::atomic<ThreadBuffer*> firstThread_{nullptr};
  std::vector<std::unique_ptr<ThreadBuffer>> threads_;  // under threadsMutex_
  std::mutex threadsMutex_;
  std::mutex writing_;
  std::atomic<bool>* failureFlag_ = nullptr;
};

}  // namespace Corvel::Host

#endif  // CORVEL_STANDARD_OUTPUT_HPP
