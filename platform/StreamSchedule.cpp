#include "StreamSchedule.hpp"

namespace Corvel::Host {

StreamSchedule::StreamSchedule(std::size_t consumers, std::uint64_t window)
    : window_(window), consumers_(consumers) {}

void StreamSchedule::start() {
  const std::lock_guard<std::mutex> lock(mutex_);
  passTurnLocked();
}

void StreamSchedule::waitForTurn(std::size_t consumer) {
  std::unique_lock<std::mutex> lock(mutex_);
  consumers_[consumer].turn.wait(lock, [&] { return holder_ == consumer; });
}

void StreamSchedule::handOver(std::size_t consumer) {
  std::unique_lock<std::mutex> lock(mutex_);
  passTurnLocked();
  consumers_[consumer].turn.wait(lock, [&] { return holder_ == consumer; });
}

void StreamSchedule::finish(std::size_t consumer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  consumers_[consumer].finished = true;
  if (holder_ == consumer) passTurnLocked();
}

void StreamSchedule::passTurnLocked() {
  std::size_t next = kNobody;
  for (std::size_t i = 0; i < consumers_.size(); ++i) {
    if (consumers_[i].finished) continue;
    if (next == kNobody || consumers_[i].progress < consumers_[next].progress) next = i;
  }
  holder_ = next;
  if (next == kNobody) return;
  std::uint64_t slowestOther = ~std::uint64_t{0};
  for (std::size_t i = 0; i < consumers_.size(); ++i) {
    if (i != next && !consumers_[i].finished && consumers_[i].progress < slowestOther) {
      slowestOther = consumers_[i].progress;
    }
  }
  limit_ = slowestOther > ~std::uint64_t{0} - window_ ? ~std::uint64_t{0} : slowestOther + window_;
  consumers_[next].turn.notify_one();
}

}  // namespace Corvel::Host
