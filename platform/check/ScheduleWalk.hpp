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

#include <algorithm>
#include <cmath>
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

namespace ScheduleCount {

// n choose r, as a double (0 out of range).
inline double choose(double n, double r) {
  if (r < 0 || r > n) return 0;
  return std::exp(std::lgamma(n + 1) - std::lgamma(r + 1) - std::lgamma(n - r + 1));
}

}  // namespace ScheduleCount

// An estimate of how many schedules a walk bounded to `switches` has, from
// the options schedule 0 met at each step (`widths`): its consumers are
// those of its widest step, each taking an equal share of its steps, all
// free to run until they are done. Exact for two such consumers: an
// interleaving of their steps in m blocks has m - 2 switches (the last
// change of consumer is forced), and the blocks split each one's steps
// into parts. For more consumers, every interleaving without a bound, else
// the ways to take another option at up to `switches` of schedule 0's
// steps (which falls short: the schedules below meet options of their own).
inline double estimateSchedules(const std::vector<std::uint32_t>& widths, std::uint64_t switches) {
  using ScheduleCount::choose;
  const auto steps = static_cast<double>(widths.size());
  const std::uint32_t consumers =
      widths.empty() ? 1 : *std::max_element(widths.begin(), widths.end());
  if (consumers <= 1) return 1;
  if (consumers == 2) {
    const double first = std::floor(steps / 2);
    const double second = steps - first;
    double schedules = 0;
    for (double blocks = 2; blocks <= steps; ++blocks) {
      if (switches != kEverySchedule && blocks - 2 > static_cast<double>(switches)) break;
      const double more = std::ceil(blocks / 2);
      const double fewer = std::floor(blocks / 2);
      schedules += choose(first - 1, more - 1) * choose(second - 1, fewer - 1) +
                   choose(second - 1, more - 1) * choose(first - 1, fewer - 1);
    }
    return std::max(schedules, 1.0);
  }
  if (switches == kEverySchedule) {
    const double each = std::floor(steps / consumers);
    return std::exp(std::lgamma(steps + 1) - consumers * std::lgamma(each + 1));
  }
  // ways[j]: the ways to take another option at j of the steps so far.
  const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(switches, widths.size()));
  std::vector<double> ways(most + 1, 0);
  ways[0] = 1;
  for (const std::uint32_t width : widths) {
    for (std::size_t j = most; j > 0 && width > 1; --j) ways[j] += ways[j - 1] * (width - 1);
  }
  double schedules = 0;
  for (const double w : ways) schedules += w;
  return schedules;
}

}  // namespace Corvel::Check

#endif  // CORVEL_SCHEDULE_WALK_HPP
