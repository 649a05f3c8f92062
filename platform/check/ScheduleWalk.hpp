// The schedules of consumers that run together, and the depth-first walk
// over them.
//
// At every step the scheduler asks who runs next among the consumers that
// may (StreamSchedule::Chooser). The options at a step are ordered: the
// consumer that took the step before, if it may run (staying), then the
// others in pipeline order. Taking another option while that consumer could
// go on is a switch. A schedule is the option taken at each step; schedule 0
// of a walk takes option 0 at every step, and the walk goes on depth first,
// so every schedule is walked once and has a number (schedulesBelow). With a bound on
// switches, only the schedules with at most that many are walked (every
// one without a bound): a schedule past a step where the bound is used up
// stays with the consumer that ran.
#ifndef CORVEL_SCHEDULE_WALK_HPP
#define CORVEL_SCHEDULE_WALK_HPP

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace Corvel::Check {

inline constexpr std::uint64_t kEverySchedule = std::numeric_limits<std::uint64_t>::max();

// Follows one schedule in the run's process: the options given, then option
// 0; notes the option taken and how many there were at every step.
class ScheduleFollower {
 public:
  // `given`: the options of the first steps. Storage for `mostSteps` steps
  // is made here, so that choosing allocates nothing.
  ScheduleFollower(std::vector<std::uint32_t> given, std::uint64_t switches, std::size_t mostSteps)
      : given_(std::move(given)), switches_(switches) {
    taken_.reserve(mostSteps);
    widths_.reserve(mostSteps);
  }

  // A new stream: no consumer ran the step before.
  void streamStarted() { last_ = kNone; }

  // The consumer to run among `runnable` (not empty).
  std::size_t choose(const std::vector<std::size_t>& runnable) {
    std::size_t stayAt = kNone;  // where the consumer that ran is in `runnable`
    for (std::size_t i = 0; i < runnable.size(); ++i) {
      if (runnable[i] == last_) stayAt = i;
    }
    const bool mayStay = stayAt != kNone;
    const std::size_t width = mayStay && switched_ >= switches_ ? 1 : runnable.size();
    const std::size_t step = taken_.size();
    const std::uint32_t option = step < given_.size() && given_[step] < width ? given_[step] : 0;
    taken_.push_back(option);
    widths_.push_back(static_cast<std::uint32_t>(width));
    // Option 0 stays; option k > 0 is the k-th of the others, in order.
    std::size_t chosen = 0;
    if (!mayStay) {
      chosen = runnable[option];
    } else if (option == 0) {
      chosen = runnable[stayAt];
    } else {
      chosen = runnable[option <= stayAt ? option - 1 : option];
      ++switched_;
    }
    last_ = chosen;
    return chosen;
  }

  std::size_t steps() const { return taken_.size(); }
  const std::vector<std::uint32_t>& taken() const { return taken_; }
  const std::vector<std::uint32_t>& widths() const { return widths_; }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::uint32_t> given_;
  std::uint64_t switches_;
  std::uint64_t switched_ = 0;
  std::size_t last_ = kNone;
  std::vector<std::uint32_t> taken_;
  std::vector<std::uint32_t> widths_;
};

// The schedules below one in the walk's tree: a schedule run with the
// options `given` for its first steps, then option 0, took `taken` and met
// `widths`; each other option at each step past the given ones starts a
// schedule of its own (its options up to that step). Every schedule is
// reached once from schedule 0 so, in any order, and the walk's order is
// that of the options taken, compared as sequences.
inline std::vector<std::vector<std::uint32_t>> schedulesBelow(
    const std::vector<std::uint32_t>& given, const std::vector<std::uint32_t>& taken,
    const std::vector<std::uint32_t>& widths) {
  std::vector<std::vector<std::uint32_t>> below;
  for (std::size_t step = given.size(); step < taken.size(); ++step) {
    for (std::uint32_t option = 1; option < widths[step]; ++option) {
      std::vector<std::uint32_t> next(taken.begin(),
                                      taken.begin() + static_cast<std::ptrdiff_t>(step));
      next.push_back(option);
      below.push_back(std::move(next));
    }
  }
  return below;
}

}  // namespace Corvel::Check

#endif  // CORVEL_SCHEDULE_WALK_HPP
