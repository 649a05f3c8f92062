// A cheap clock for timing the many short calls of the per-element path
// (--stats): the processor's time-stamp counter on x86-64 (about a third of
// steady_clock's cost here), steady_clock's nanoseconds elsewhere. Ticks
// count at a constant rate, unknown until measured against steady_clock
// over a longer span (TickRate).
#ifndef CORVEL_TICKS_HPP
#define CORVEL_TICKS_HPP

#include <chrono>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace Corvel::Host {

inline std::uint64_t ticks() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// Ticks against steady_clock from its construction to the call of
// nanoseconds(), which converts a count of ticks at that rate.
class TickRate {
 public:
  TickRate() : startTicks_(ticks()), start_(std::chrono::steady_clock::now()) {}

  std::chrono::nanoseconds nanoseconds(std::uint64_t count) const {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const std::uint64_t spanTicks = ticks() - startTicks_;
    if (spanTicks == 0) return std::chrono::nanoseconds(0);
    const double perTick =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
        static_cast<double>(spanTicks);
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(count) * perTick));
  }

 private:
  std::uint64_t startTicks_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace Corvel::Host

#endif  // CORVEL_TICKS_HPP
