// Timing helpers shared by the benchmarks, which report speed as the ratio of two loops
// timed in the same run rather than as absolute times.
#ifndef BENCH_BENCH_TIMING_H_
#define BENCH_BENCH_TIMING_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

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

// The baseline of the integer read benchmarks: the fastest of rounds sums of values as a
// loop of single reads (the memory clobber keeps the compiler from turning it into one
// vector operation). Leaves the sum in sum and returns the seconds.
inline double TimeVectorSum(int rounds, const std::vector<int32_t>& values, int64_t& sum) {
  return Fastest(rounds, [&] {
    const Clock::time_point start = Clock::now();
    sum = 0;
    for (int32_t value : values) {
      sum += value;
      benchmark::ClobberMemory();
    }
    return Seconds(start);
  });
}

}  // namespace bench_timing

#endif  // BENCH_BENCH_TIMING_H_
