/*
 * Draws the figures of the running streams on one terminal line, from a thread of its own.
 * streamStarted and streamFinished change the list of running streams under the mutex that the
 * thread holds while it draws. A failed write is only noted, and the destructor passes it on to
 * std::cerr once the thread has ended.
 */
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
    // Set under the mutex, so that the thread cannot check the flag, miss the notification and
    // still go to sleep.
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  if (writeFailed_) std::cerr.setstate(std::ios::badbit);
}

void ProgressLine::streamStarted(const Stream& stream) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  running_.push_back({&stream, stream.name(), stream.consumers(), now, now, 0, false});
}

void ProgressLine::streamFinished(const Stream& stream) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto at = std::find_if(running_.begin(), running_.end(),
                               [&](const Running& entry) { return entry.stream == &stream; });
  if (at == running_.end()) return;
  if (at->drawn) {
    // Its last figures stay, on a line of their own; the others are drawn
    // again at the next tick.
    if (writeAll(fd_, "\rcorvel-run: " + figures(*at, true) + "\033[K\n") != 0) {
      writeFailed_ = true;
    }
  }
  running_.erase(at);
}

// Changes `running` as well as reading it, so the callers hold mutex_.
std::string ProgressLine::figures(Running& running, bool final) {
  std::uint64_t slowest = ~std::uint64_t{0};
  for (const Consumer& consumer : running.consumers) {
    slowest = std::min(slowest, consumer.bytesRead.get());
  }
  if (running.consumers.empty()) slowest = 0;
  // The rate since the last drawing; the final line gives the whole run's.
  const auto now = std::chrono::steady_clock::now();
  const auto since = final ? running.started : running.lastDrawn;
  const std::uint64_t before = final ? 0 : running.lastBytes;
  const double seconds = std::chrono::duration<double>(now - since).count();
  std::string text = running.name + ": " + sizeText(static_cast<double>(slowest)) + " read";
  if (running.consumers.size() > 1) {
    text += " by each of " + std::to_string(running.consumers.size()) + " consumers";
  }
  // No rate when no time has passed, which would divide by zero. From 1 MiB to 2.5 MiB in half a
  // second gives 3 MiB/s.
  if (seconds > 0) {
    text += ", " + sizeText(static_cast<double>(slowest - before) / seconds) + "/s";
  }
  running.drawn = true;
  running.lastDrawn = now;
  running.lastBytes = slowest;
  return text;
}

// Called with mutex_ held. "\r" goes back to the start of the line, and "\033[K" at the end wipes
// what a longer earlier drawing left.
void ProgressLine::drawLocked() {
  std::string line = "\rcorvel-run: ";
  bool first = true;
  const auto now = std::chrono::steady_clock::now();
  for (Running& running : running_) {
    if (now - running.started < interval_) continue;  // drawn once it ran an interval
    if (!first) line += "; ";
    line += figures(running, false);
    first = false;
  }
  // No stream is old enough yet: the terminal is left as it is.
  if (first) return;
  line += "\033[K";
  if (writeAll(fd_, line) != 0) writeFailed_ = true;
}

void ProgressLine::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for gives up the lock while it sleeps and returns the flag's value: false after a full
  // interval, which draws, and true on stopping, which ends the loop at once.
  while (!wake_.wait_for(lock, interval_, [&] { return stopping_; })) {
    if (!running_.empty()) drawLocked();
  }
}

}  // namespace Corvel::Host
