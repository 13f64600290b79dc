// Timing helpers shared by the benchmarks, which report speed as the ratio of two loops
// timed in the same run rather than as absolute times.
#ifndef BENCH_BENCH_TIMING_H_
#define BENCH_BENCH_TIMING_H_

#include <algorithm>
#include <chrono>

namespace bench_timing {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The fastest of rounds runs of f, which returns its own seconds (negative on failure,
// which ends the rounds). The machine is shared: the fastest round is the one least
// disturbed by others.
template <typename F>
double Fastest(int rounds, F f) {
  double best = f();
  for (int i = 1; i < rounds && best >= 0; ++i) best = std::min(best, f());
  return best;
}

}  // namespace bench_timing

#endif  // BENCH_BENCH_TIMING_H_
