#include "Progress.hpp"

#include <algorithm>
#include <iostream>

#include "MessageText.hpp"
#include "WriteAll.hpp"

namespace Corvel::Host {

ProgressLine::ProgressLine(int fd, std::chrono::milliseconds interval)
    : fd_(fd), interval_(interval), thread_([this] { loop(); }) {}

ProgressLine::~ProgressLine() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  if (writeFailed_) std::cerr.setstate(std::ios::badbit);
}

void ProgressLine::streamStarted(const Stream& stream) {
  const std::lock_guard<std::mutex> lock(mutex_);
  name_ = stream.name();
  consumers_ = stream.consumers();
  started_ = lastDrawn_ = std::chrono::steady_clock::now();
  lastBytes_ = 0;
  drawn_ = false;
}

void ProgressLine::streamFinished() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (drawn_) drawLocked(true);
  consumers_ = {};
}

void ProgressLine::drawLocked(bool final) {
  std::uint64_t slowest = ~std::uint64_t{0};
  for (const Consumer& consumer : consumers_) {
    slowest = std::min(slowest, consumer.bytesRead.get());
  }
  if (consumers_.empty()) slowest = 0;
  // The rate since the last drawing; the final line gives the whole run's.
  const auto now = std::chrono::steady_clock::now();
  const auto since = final ? started_ : lastDrawn_;
  const std::uint64_t before = final ? 0 : lastBytes_;
  const double seconds = std::chrono::duration<double>(now - since).count();
  std::string line =
      "\rcorvel-run: " + name_ + ": " + sizeText(static_cast<double>(slowest)) + " read";
  if (consumers_.size() > 1) {
    line += " by each of " + std::to_string(consumers_.size()) + " consumers";
  }
  if (seconds > 0) {
    line += ", " + sizeText(static_cast<double>(slowest - before) / seconds) + "/s";
  }
  line += final ? "\033[K\n" : "\033[K";
  if (writeAll(fd_, line) != 0) writeFailed_ = true;
  drawn_ = true;
  lastDrawn_ = now;
  lastBytes_ = slowest;
}

void ProgressLine::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [&] { return stopping_; })) {
    if (!consumers_.empty() && std::chrono::steady_clock::now() - started_ >= interval_) {
      drawLocked(false);
    }
  }
}

}  // namespace Corvel::Host
