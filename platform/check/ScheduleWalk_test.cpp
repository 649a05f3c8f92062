// The schedule walk against a brute-force count: two consumers of n steps
// each, both free to run until they are done (an unbounded window). Walked
// from schedule 0 through schedulesBelow, with a bound of k switches, the
// walk must reach every interleaving with at most k switches once and no
// other, for every k; a switch is a change of consumer while the one that
// ran could go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <set>
#include <vector>

#include "ScheduleWalk.hpp"

namespace Corvel::Check {
namespace {

using Interleaving = std::vector<std::size_t>;  // the consumer of each step

// Runs one schedule of the two consumers under `follower`: who steps, in
// order.
Interleaving run(ScheduleFollower& follower, std::size_t steps) {
  std::size_t left[2] = {steps, steps};
  Interleaving taken;
  while (left[0] + left[1] != 0) {
    std::vector<std::size_t> runnable;
    for (std::size_t k = 0; k < 2; ++k) {
      if (left[k] != 0) runnable.push_back(k);
    }
    const std::size_t chosen = follower.choose(runnable);
    --left[chosen];
    taken.push_back(chosen);
  }
  return taken;
}

std::uint64_t switchesOf(const Interleaving& steps) {
  std::size_t left[2] = {0, 0};
  for (const std::size_t k : steps) ++left[k];
  std::uint64_t switches = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0 && steps[i] != steps[i - 1] && left[steps[i - 1]] != 0) ++switches;
    --left[steps[i]];
  }
  return switches;
}

TEST(ScheduleWalk, ReachesEveryScheduleWithinTheBoundOnce) {
  for (const std::size_t steps : {1u, 2u, 4u, 6u}) {
    // Every interleaving, by brute force.
    Interleaving all(2 * steps, 0);
    std::fill(all.begin() + static_cast<std::ptrdiff_t>(steps), all.end(), 1);
    std::vector<Interleaving> every;
    do {
      every.push_back(all);
    } while (std::next_permutation(all.begin(), all.end()));

    for (const std::uint64_t bound :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, kEverySchedule}) {
      SCOPED_TRACE(std::to_string(steps) + " steps each, at most " + std::to_string(bound) +
                   " switches");
      std::multiset<Interleaving> walked;
      std::deque<std::vector<std::uint32_t>> due{{}};
      double estimate = 0;
      while (!due.empty()) {
        const std::vector<std::uint32_t> given = due.front();
        due.pop_front();
        ScheduleFollower follower(given, bound, 2 * steps);
        walked.insert(run(follower, steps));
        if (given.empty()) estimate = estimateSchedules(follower.widths(), bound);
        for (auto& below : schedulesBelow(given, follower.taken(), follower.widths())) {
          due.push_back(std::move(below));
        }
      }
      std::multiset<Interleaving> expected;
      for (const Interleaving& one : every) {
        if (switchesOf(one) <= bound) expected.insert(one);
      }
      EXPECT_EQ(walked, expected);
      // The estimate from schedule 0 is exact for such consumers.
      EXPECT_NEAR(estimate, static_cast<double>(walked.size()),
                  1e-6 * static_cast<double>(walked.size()));
    }
  }
}

}  // namespace
}  // namespace Corvel::Check
