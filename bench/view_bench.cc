// Speed of plain in-memory views, each measured against a baseline taken in the same run
// and reported as a ratio counter (each side the fastest of a few rounds):
//   IntRefReadVsVector  summing 1,000,000 integer cells through c4_IntRef on a view /
//                       summing the same values in a std::vector<int32_t> (goal: at most 15);
//   AppendRows          appending 1,000,000 rows of (int, short string) to a view /
//                       appending the same values to a std::vector of pairs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_timing.h"
#include "tabula/core/view.h"

namespace {

using bench_timing::Clock;
using bench_timing::Seconds;

const int kRows = 1000000;
const int kReadRounds = 5;
const int kAppendRounds = 3;  // each round builds a view of kRows rows

c4_IntProp pNum("num");
c4_StringProp pText("text");

// A value per row that needs the full 32-bit width, so the column does not stay narrow.
int32_t ValueOf(int i) {
  return (int32_t)((uint32_t)i * 2654435761u);
}

void IntRefReadVsVector(benchmark::State& state) {
  std::vector<int32_t> values(kRows);
  c4_View view;
  view.SetSize(kRows);
  for (int i = 0; i < kRows; ++i) {
    values[i] = ValueOf(i);
    pNum(view[i]) = values[i];
  }
  int64_t viewSum = 0;
  int64_t vectorSum = 0;
  for (auto _ : state) {
    const double viewSeconds = bench_timing::Fastest(kReadRounds, [&] {
      const Clock::time_point start = Clock::now();
      viewSum = 0;
      for (int i = 0; i < kRows; ++i) viewSum += pNum(view[i]);
      return Seconds(start);
    });
    const double vectorSeconds = bench_timing::TimeVectorSum(kReadRounds, values, vectorSum);

    if (viewSum != vectorSum) state.SkipWithError("view and vector sums differ");
    state.counters["ns_per_cell_view"] = viewSeconds * 1e9 / kRows;
    state.counters["ns_per_cell_vector"] = vectorSeconds * 1e9 / kRows;
    state.counters["ratio"] = viewSeconds / vectorSeconds;
  }
}

const char* TextOf(int i) {
  return i % 2 ? "odd row" : "even";
}

void AppendRows(benchmark::State& state) {
  for (auto _ : state) {
    bool complete = true;
    const double viewSeconds = bench_timing::Fastest(kAppendRounds, [&] {
      const Clock::time_point start = Clock::now();
      c4_View view;
      c4_Row row;
      for (int i = 0; i < kRows; ++i) {
        pNum(row) = i;
        pText(row) = TextOf(i);
        view.Add(row);
      }
      const double seconds = Seconds(start);  // freeing the view is not appending
      complete = complete && view.GetSize() == kRows;
      return seconds;
    });
    const double vectorSeconds = bench_timing::Fastest(kAppendRounds, [] {
      const Clock::time_point start = Clock::now();
      std::vector<std::pair<int32_t, std::string>> rows;
      for (int i = 0; i < kRows; ++i) rows.emplace_back(i, TextOf(i));
      benchmark::DoNotOptimize(rows.data());
      return Seconds(start);
    });
    if (!complete) state.SkipWithError("rows missing");

    state.counters["ns_per_row_view"] = viewSeconds * 1e9 / kRows;
    state.counters["ns_per_row_vector"] = vectorSeconds * 1e9 / kRows;
    state.counters["ratio"] = viewSeconds / vectorSeconds;
  }
}

BENCHMARK(IntRefReadVsVector)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(AppendRows)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
