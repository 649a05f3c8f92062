#include "StandardOutput.hpp"

#include <poll.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "FaultHandler.hpp"
#include "SharedServices.hpp"

namespace Corvel::Host {
namespace {

// The process's standard output, for writeOutOnCrash; taken once.
std::atomic<StandardOutput*> crashOutput{nullptr};

// Tells the outputs apart for each thread's cached buffer.
std::atomic<std::uint64_t> outputsShared{0};

// Writes what `fd` takes of `data` within kCrashWait a piece, ignoring
// failures. Async-signal-safe.
void writeOutForCrash(int fd, const char* data, std::size_t size, bool piped) noexcept {
  while (size != 0) {
    pollfd ready{fd, POLLOUT, 0};
    const int polled = poll(&ready, 1, static_cast<int>(StandardOutput::kCrashWait.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled != 1 || (ready.revents & POLLOUT) == 0) break;
    const ssize_t written = write(fd, data, piped ? std::min<std::size_t>(size, PIPE_BUF) : size);
    if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (written <= 0) break;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

// One thread's output while threads share it. Its owner alone writes it;
// the crash handler reads what data, size and sent publish.
struct StandardOutput::ThreadBuffer {
  std::unique_ptr<char[]> bytes;
  std::atomic<char*> data{nullptr};  // bytes.get()
  std::size_t capacity = 0;
  std::atomic<std::size_t> size{0};  // bytes held
  std::atomic<std::size_t> sent{0};  // of them, written by the write under way
  // Buffers outgrown, kept for a crash handler that may still read them.
  std::vector<std::unique_ptr<char[]>> retired;
  const CVPNode_* writer = nullptr;  // of its first byte
  std::optional<ThreadFailure> failure;
  ThreadBuffer* next = nullptr;  // the thread that shared it before
  // Its thread ended with it empty (idle); once the next run's workers are
  // about to start (reusable), one of them may take it over, so that
  // threads that come and go (a run's workers, run after run in one
  // process) do not add a buffer each, and a run takes as many as the run
  // before it had workers at once.
  std::atomic<bool> idle{false};
  bool reusable = false;  // under threadsMutex_
};

namespace {

struct CachedBuffer {
  std::uint64_t output = 0;
  void* buffer = nullptr;
};
thread_local CachedBuffer cachedBuffer;

// The last output shared among threads while it lives (its id), so that a
// thread that ends after it is gone (the main thread, at exit) leaves its
// buffer alone; the lock keeps the end of the output and a thread's end
// apart.
std::mutex sharedOutputLock;
std::uint64_t liveSharedOutput = 0;

}  // namespace

StandardOutput::StandardOutput(int fd) : fd_(fd), buffer_(new char[kBufferBytes]) {
  resetBuffer();
  if (fd == STDOUT_FILENO) crashOutput.store(this);
}

StandardOutput::~StandardOutput() {
  StandardOutput* self = this;
  crashOutput.compare_exchange_strong(self, nullptr);
  finish();
  const std::lock_guard<std::mutex> lock(sharedOutputLock);
  if (shared_ && liveSharedOutput == id_) liveSharedOutput = 0;
}

void StandardOutput::collect(std::size_t pieceBytes) {
  StandardOutput* self = this;
  const bool forCrash = crashOutput.compare_exchange_strong(self, nullptr);
  buffer_ = std::make_unique_for_overwrite<char[]>(pieceBytes);
  bufferBytes_ = pieceBytes;
  collecting_ = true;
  resetBuffer();
  if (forCrash) crashOutput.store(this);
}

void StandardOutput::writeOutOnCrash() noexcept {
  const StandardOutput* output = crashOutput.exchange(nullptr);
  if (output == nullptr) return;
  const int saved = errno;
  const char* data = output->unwritten_;
  auto size = static_cast<std::size_t>(output->pptr() - data);
  // A pipe or a socket that polls writable takes PIPE_BUF bytes without
  // blocking; a file takes all.
  struct stat status {};
  const bool piped =
      fstat(output->fd_, &status) != 0 || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
  if (!output->shared_) writeOutForCrash(output->fd_, data, size, piped);
  // Each thread's, as far as its owner published it.
  for (const ThreadBuffer* thread = output->firstThread_.load(std::memory_order_acquire);
       thread != nullptr; thread = thread->next) {
    const char* bytes = thread->data.load(std::memory_order_acquire);
    const std::size_t held = thread->size.load(std::memory_order_acquire);
    const std::size_t sent = std::min(held, thread->sent.load(std::memory_order_acquire));
    if (bytes != nullptr) writeOutForCrash(output->fd_, bytes + sent, held - sent, piped);
  }
  errno = saved;
}

void StandardOutput::resetBuffer() {
  setp(buffer_.get(), buffer_.get() + bufferBytes_);
  unwritten_ = pbase();
}

void StandardOutput::noteWriter() noexcept {
  try {
    pieceWriter_ = writer_ ? writer_() : std::string();
  } catch (...) {  // out of memory: the piece is laid to nobody
    pieceWriter_.clear();
  }
}

int StandardOutput::finish() {
  if (shared_) {
    // The run's threads are done: what they left goes out, in the order
    // they shared it; the calling thread's failure is the program's.
    ThreadBuffer& mine = threadBuffer();
    const std::lock_guard<std::mutex> lock(threadsMutex_);
    for (auto& thread : threads_) writeLines(*thread, true);
    if (mine.failure && error_ == 0) error_ = mine.failure->error;
    return error_;
  }
  flushBuffer();
  return error_;
}

void StandardOutput::shareAmongThreads() {
  if (shared_) return;
  flushBuffer();
  id_ = outputsShared.fetch_add(1) + 1;
  {
    const std::lock_guard<std::mutex> lock(sharedOutputLock);
    liveSharedOutput = id_;
  }
  shared_ = true;
  setp(nullptr, nullptr);  // every write reaches the calling thread's buffer
  unwritten_ = nullptr;
  threadBuffer();
}

void StandardOutput::reuseEndedThreadsBuffers() {
  const std::lock_guard<std::mutex> lock(threadsMutex_);
  for (const std::unique_ptr<ThreadBuffer>& kept : threads_) {
    if (kept->idle.load(std::memory_order_acquire)) kept->reusable = true;
  }
}

StandardOutput::ThreadBuffer& StandardOutput::threadBuffer() {
  CachedBuffer& cached = cachedBuffer;
  if (cached.output == id_) [[likely]] {
    return *static_cast<ThreadBuffer*>(cached.buffer);
  }
  // Left idle at its thread's end, if it was empty then and its output
  // still lives.
  struct IdleAtThreadExit {
    ThreadBuffer* buffer = nullptr;
    std::uint64_t output = 0;
    ~IdleAtThreadExit() {
      const std::lock_guard<std::mutex> lock(sharedOutputLock);
      if (buffer != nullptr && output == liveSharedOutput &&
          buffer->size.load(std::memory_order_relaxed) == 0) {
        buffer->idle.store(true, std::memory_order_release);
      }
    }
  };
  thread_local IdleAtThreadExit releasedAtExit;
  {
    const std::lock_guard<std::mutex> lock(threadsMutex_);
    for (const std::unique_ptr<ThreadBuffer>& kept : threads_) {
      if (!kept->reusable) continue;
      kept->reusable = false;
      kept->idle.store(false, std::memory_order_relaxed);
      kept->writer = nullptr;
      kept->failure.reset();
      cached = {id_, kept.get()};
      releasedAtExit.buffer = kept.get();  // no temporary: its end would leave it idle
      releasedAtExit.output = id_;
      return *kept;
    }
  }
  auto made = std::make_unique<ThreadBuffer>();
  made->capacity = bufferBytes_;
  made->bytes = std::make_unique_for_overwrite<char[]>(made->capacity);
  made->data.store(made->bytes.get(), std::memory_order_relaxed);
  ThreadBuffer* buffer = made.get();
  {
    const std::lock_guard<std::mutex> lock(threadsMutex_);
    threads_.push_back(std::move(made));
    buffer->next = firstThread_.load(std::memory_order_relaxed);
    firstThread_.store(buffer, std::memory_order_release);
  }
  cached = {id_, buffer};
  releasedAtExit.buffer = buffer;
  releasedAtExit.output = id_;
  return *buffer;
}

void StandardOutput::append(ThreadBuffer& buffer, const char* data, std::size_t size) {
  if (buffer.failure) return;  // dropped: the failure is reported for its node
  std::size_t held = buffer.size.load(std::memory_order_relaxed);
  if (held == 0) buffer.writer = activeNode();
  if (buffer.capacity - held < size) {
    writeLines(buffer, false);
    if (buffer.failure) return;
    held = buffer.size.load(std::memory_order_relaxed);
  }
  if (buffer.capacity - held < size) {  // a line longer than the buffer
    const std::size_t capacity = std::max(buffer.capacity * 2, held + size);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(grown.get(), buffer.bytes.get(), held);
    buffer.retired.push_back(std::move(buffer.bytes));
    buffer.bytes = std::move(grown);
    buffer.capacity = capacity;
    buffer.data.store(buffer.bytes.get(), std::memory_order_release);
  }
  std::memcpy(buffer.bytes.get() + held, data, size);
  buffer.size.store(held + size, std::memory_order_release);
  if (collecting_ && held + size >= bufferBytes_) writeLines(buffer, false);
}

void StandardOutput::writeLines(ThreadBuffer& buffer, bool all) {
  char* data = buffer.bytes.get();
  const std::size_t held = buffer.size.load(std::memory_order_relaxed);
  std::size_t whole = held;
  if (!all) {
    const void* last = memrchr(data, '\n', held);
    if (last == nullptr) return;
    whole = static_cast<std::size_t>(static_cast<const char*>(last) - data) + 1;
  }
  if (whole == 0 || buffer.failure) return;
  bool written = false;
  atSharedService(SharedService::Output);
  {
    const std::lock_guard<std::mutex> lock(writing_);
    written = writeShared(buffer, data, whole);
  }
  if (!written) {
    // A piece is laid to the node whose output begins it; a line, to the
    // node that flushes it.
    const CVPNode_* running = collecting_ ? nullptr : activeNode();
    buffer.failure = ThreadFailure{errno, running != nullptr ? running : buffer.writer};
    buffer.size.store(0, std::memory_order_release);
    buffer.sent.store(0, std::memory_order_release);
    if (failureFlag_ != nullptr) failureFlag_->store(true);
    return;
  }
  // Empty again, most often: the next byte notes its writer (append).
  buffer.size.store(0, std::memory_order_release);
  buffer.sent.store(0, std::memory_order_release);
  if (held == whole) return;
  // The partial line that is left, which the crash handler sees only once
  // it is in place, is the running node's.
  std::memmove(data, data + whole, held - whole);
  buffer.size.store(held - whole, std::memory_order_release);
  if (const CVPNode_* running = activeNode()) buffer.writer = running;
}

std::size_t StandardOutput::chunkToWrite(std::size_t size) {
  if (stop_ == nullptr || !stop_->load(std::memory_order_relaxed)) [[likely]] {
    return size;
  }
  // Only what the descriptor takes now: a pipe that polls writable has room
  // for PIPE_BUF bytes, so a write of that many does not block.
  pollfd ready{fd_, POLLOUT, 0};
  if (poll(&ready, 1, static_cast<int>(kStoppedWait.count())) != 1) {
    dropped_ = true;
    return 0;
  }
  return std::min<std::size_t>(size, PIPE_BUF);
}

bool StandardOutput::writeShared(ThreadBuffer& buffer, const char* data, std::size_t size) {
  const char* const start = data;
  while (size != 0 && !dropped_) {
    const std::size_t chunk = chunkToWrite(size);
    if (chunk == 0) break;
    const ssize_t written = write(fd_, data, chunk);
    if (written >= 0) {
      data += written;
      size -= static_cast<std::size_t>(written);
      buffer.sent.store(static_cast<std::size_t>(data - start), std::memory_order_release);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{fd_, POLLOUT, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

void StandardOutput::endThreadStream() {
  ThreadBuffer& mine = threadBuffer();
  writeLines(mine, true);
  if (__fpending(stdout) == 0) return;
  errno = 0;
  if (std::fflush(stdout) != 0) {
    const int error = errno;
    const std::lock_guard<std::mutex> lock(threadsMutex_);
    if (cStdioError_ == 0) cStdioError_ = error;
  }
}

std::optional<StandardOutput::ThreadFailure> StandardOutput::takeThreadFailure() {
  ThreadBuffer& mine = threadBuffer();
  std::optional<ThreadFailure> failure = mine.failure;
  mine.failure.reset();
  return failure;
}

void StandardOutput::writeOutWithCStdio() {
  if (shared_) {
    endThreadStream();
    return;
  }
  finish();
  errno = 0;
  if (std::fflush(stdout) != 0 && cStdioError_ == 0) cStdioError_ = errno;
}

bool StandardOutput::writeAll(const char* data, std::size_t size, bool fromBuffer) {
  if (error_ != 0) {
    errno = error_;
    return false;
  }
  while (size != 0 && !dropped_) {
    const std::size_t chunk = chunkToWrite(size);
    if (chunk == 0) break;
    const ssize_t written = write(fd_, data, chunk);
    if (written >= 0) {
      data += written;
      size -= static_cast<std::size_t>(written);
      if (fromBuffer) unwritten_ = data;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{fd_, POLLOUT, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    error_ = errno;
    return false;
  }
  return true;
}

bool StandardOutput::flushBuffer() {
  const bool written = writeAll(pbase(), static_cast<std::size_t>(pptr() - pbase()), true);
  if (!written && failedWriter_.empty()) failedWriter_.swap(pieceWriter_);
  resetBuffer();  // what failed is dropped
  return written;
}

StandardOutput::int_type StandardOutput::overflow(int_type c) {
  if (shared_) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    append(threadBuffer(), &byte, 1);
    return c;
  }
  if (!flushBuffer()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  if (collecting_) noteWriter();
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

// Fills the piece to its end, writes it, and goes on with the rest.
std::streamsize StandardOutput::collectBytes(const char* data, std::streamsize size) {
  if (error_ != 0) {
    errno = error_;
    return 0;
  }
  auto left = static_cast<std::size_t>(size);
  while (left != 0) {
    if (pptr() == pbase()) noteWriter();
    const std::size_t taken = std::min(left, static_cast<std::size_t>(epptr() - pptr()));
    std::memcpy(pptr(), data, taken);
    // pbump takes an int: a piece may be larger.
    for (std::size_t bumped = 0; bumped < taken;) {
      const std::size_t step = std::min<std::size_t>(taken - bumped, INT_MAX);
      pbump(static_cast<int>(step));
      bumped += step;
    }
    data += taken;
    left -= taken;
    if (pptr() == epptr() && !flushBuffer()) return size - static_cast<std::streamsize>(left);
  }
  return size;
}

std::streamsize StandardOutput::xsputn(const char* data, std::streamsize size) {
  // Short of the buffer's end, a line of a Printer most often: copied at
  // once, in a path that saves no registers. Collecting, only inside a piece
  // (the writer of a piece's first byte is noted) and while nothing failed.
  // Shared among threads the put area is empty, so every write goes on.
  char* const at = pptr();
  if (static_cast<std::size_t>(size) < static_cast<std::size_t>(epptr() - at) && size <= INT_MAX &&
      (!collecting_ || (at != pbase() && error_ == 0))) [[likely]] {
    pbump(static_cast<int>(size));
    std::memcpy(at, data, static_cast<std::size_t>(size));
    return size;
  }
  return putPastRoom(data, size);
}

std::streamsize StandardOutput::putPastRoom(const char* data, std::streamsize size) {
  const auto bytes = static_cast<std::size_t>(size);
  if (shared_) {
    append(threadBuffer(), data, bytes);
    return size;
  }
  if (collecting_) return collectBytes(data, size);
  if (bytes <= static_cast<std::size_t>(epptr() - pptr())) {
    std::memcpy(pptr(), data, bytes);
    pbump(static_cast<int>(size));
    return size;
  }
  // Too large for what is left: the buffer goes first, then the bytes
  // themselves, unbuffered when they would fill it anyway.
  if (!flushBuffer()) return 0;
  if (bytes >= kBufferBytes) return writeAll(data, bytes) ? size : 0;
  std::memcpy(pptr(), data, bytes);
  pbump(static_cast<int>(size));
  return size;
}

int StandardOutput::sync() {
  if (shared_) {
    if (!collecting_) writeLines(threadBuffer(), false);
    return 0;  // a failure is the thread's (takeThreadFailure), not std::cout's
  }
  if (collecting_) return error_ == 0 ? 0 : -1;  // the piece waits until it is full
  return flushBuffer() ? 0 : -1;
}

}  // namespace Corvel::Host
