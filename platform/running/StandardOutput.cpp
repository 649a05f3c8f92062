#include "StandardOutput.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace Corvel::Host {
namespace {

// The process's standard output, for writeOutOnCrash; taken once.
std::atomic<StandardOutput*> crashOutput{nullptr};

}  // namespace

StandardOutput::StandardOutput(int fd) : fd_(fd), buffer_(new char[kBufferBytes]) {
  resetBuffer();
  if (fd == STDOUT_FILENO) crashOutput.store(this);
}

StandardOutput::~StandardOutput() {
  StandardOutput* self = this;
  crashOutput.compare_exchange_strong(self, nullptr);
  finish();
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
  while (size != 0) {
    pollfd ready{output->fd_, POLLOUT, 0};
    const int polled = poll(&ready, 1, static_cast<int>(kCrashWait.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled != 1 || (ready.revents & POLLOUT) == 0) break;
    const ssize_t written =
        write(output->fd_, data, piped ? std::min<std::size_t>(size, PIPE_BUF) : size);
    if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (written <= 0) break;
    data += written;
    size -= static_cast<std::size_t>(written);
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
  flushBuffer();
  return error_;
}

void StandardOutput::writeOutWithCStdio() {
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
    std::size_t chunk = size;
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) [[unlikely]] {
      // Only what the descriptor takes now: a pipe that polls writable has
      // room for PIPE_BUF bytes, so a write of that many does not block.
      pollfd ready{fd_, POLLOUT, 0};
      if (poll(&ready, 1, static_cast<int>(kStoppedWait.count())) != 1) {
        dropped_ = true;
        break;
      }
      chunk = std::min<std::size_t>(size, PIPE_BUF);
    }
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
  if (collecting_) return error_ == 0 ? 0 : -1;  // the piece waits until it is full
  return flushBuffer() ? 0 : -1;
}

}  // namespace Corvel::Host
