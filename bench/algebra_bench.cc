// Speed and work of the view algebra, each reported as a counter:
//   SortVsStableSort      sorting 1,000,000 rows on one integer column through a sorted
//                         view / std::stable_sort of the same (value, index) pairs in the
//                         same run (goal: at most 10);
//   GroupByComparisons    key comparisons made while grouping 1,000,000 rows holding 10
//                         distinct keys, and their number per row (goal: far below 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "bench/bench_timing.h"
#include "tabula/core/view.h"
#include "tabula/views/algebra.h"
#include "tabula/views/group.h"

namespace {

using bench_timing::Clock;
using bench_timing::Seconds;

const int kRows = 1000000;
const int kDistinctKeys = 10;
// Each side of a ratio is the fastest of this many rounds: the machine is shared, and the
// fastest round is the one least disturbed by others.
const int kRounds = 3;

template <typename F>
double Fastest(F f) {
  return bench_timing::Fastest(kRounds, f);
}

// Pseudo-random values with many repeats, the same in every run.
t4_i32 ValueOf(int row) {
  return (t4_i32)(((uint32_t)row * 2654435761u) >> 12);
}

// A view of kRows rows with one integer column holding valueOf(row).
template <typename F>
c4_View IntView(const c4_IntProp& prop, F valueOf) {
  c4_View view(prop);
  view.SetSize(kRows);
  for (int r = 0; r < kRows; ++r) prop(view[r]) = valueOf(r);
  return view;
}

void SortVsStableSort(benchmark::State& state) {
  c4_IntProp value("value");
  c4_View view = IntView(value, ValueOf);
  std::vector<std::pair<t4_i32, int>> pairs(kRows);

  for (auto _ : state) {
    c4_View sorted;
    const double viewSeconds = Fastest([&] {
      const Clock::time_point start = Clock::now();
      sorted = view.Sort();
      return Seconds(start);
    });
    const double stdSeconds = Fastest([&] {
      for (int r = 0; r < kRows; ++r) pairs[r] = {ValueOf(r), r};
      const Clock::time_point start = Clock::now();
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const std::pair<t4_i32, int>& a, const std::pair<t4_i32, int>& b) {
                         return a.first < b.first;
                       });
      return Seconds(start);
    });
    for (int i = 0; i < kRows; i += kRows / 1000)
      if (view.GetIndexOf(sorted[i]) != pairs[i].second) {
        state.SkipWithError("the sorted view and std::stable_sort disagree");
        break;
      }
    state.counters["ms_view_sort"] = viewSeconds * 1e3;
    state.counters["ms_std_stable_sort"] = stdSeconds * 1e3;
    state.counters["ratio"] = viewSeconds / stdSeconds;
  }
}

void GroupByComparisons(benchmark::State& state) {
  c4_IntProp key("key");
  c4_IntProp count("count");
  c4_View view = IntView(key, [](int r) { return ValueOf(r) % kDistinctKeys; });

  for (auto _ : state) {
    c4_GroupByViewer* viewer = new c4_GroupByViewer(*view.Sequence(), key, count);
    c4_View groups(viewer);
    if (groups.GetSize() != kDistinctKeys) state.SkipWithError("wrong number of groups");
    state.counters["key_comparisons"] = (double)viewer->KeyComparisons();
    state.counters["comparisons_per_row"] = (double)viewer->KeyComparisons() / kRows;
  }
}

BENCHMARK(SortVsStableSort)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(GroupByComparisons)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
