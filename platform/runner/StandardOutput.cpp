#include "StandardOutput.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace Corvel::Host {

StandardOutput::StandardOutput(int fd) : fd_(fd), buffer_(new char[kBufferBytes]) {
  setp(buffer_.get(), buffer_.get() + kBufferBytes);
}

StandardOutput::~StandardOutput() {
  finish();
}

int StandardOutput::finish() {
  flushBuffer();
  return error_;
}

bool StandardOutput::writeAll(const char* data, std::size_t size) {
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
  const bool written = writeAll(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  setp(buffer_.get(), buffer_.get() + kBufferBytes);  // what failed is dropped
  return written;
}

StandardOutput::int_type StandardOutput::overflow(int_type c) {
  if (!flushBuffer()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize StandardOutput::xsputn(const char* data, std::streamsize size) {
  const auto bytes = static_cast<std::size_t>(size);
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
  return flushBuffer() ? 0 : -1;
}

}  // namespace Corvel::Host
