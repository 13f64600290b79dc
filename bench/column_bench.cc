// Size and speed of columns, each speed measured against a baseline taken in the same run
// and reported as a ratio counter:
//   IntColumnBytes        bytes held by 1,000,000-row integer columns: 0/1 flags (exactly
//                         125,000), values below 128 (exactly 1,000,000), all zeros (0);
//   GetIntVsVector        summing 1,000,000 32-bit values through c4_ColOfInts::GetInt /
//                         summing them in a std::vector<int32_t> (goal: at most 4);
//   InsertAtOnePlace      10,000 one-byte insertions at the middle of a 10 MB column /
//                         the same at the middle of a 1 MB column (goal: about 1, the cost
//                         of an insertion does not grow with the column).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bench_timing.h"
#include "tabula/store/column.h"

namespace {

using bench_timing::Clock;
using bench_timing::Seconds;

const int kRows = 1000000;
const int kInserts = 10000;
const int kRounds = 5;  // each side of a ratio is the fastest of this many rounds

// A column of kRows rows holding valueOf(row).
template <typename F>
void Fill(c4_ColOfInts& col, F valueOf) {
  const t4_i32 zero = 0;
  col.Insert(0, c4_Bytes(&zero, sizeof zero), kRows);
  for (int r = 0; r < kRows; ++r) col.SetInt(r, valueOf(r));
}

void IntColumnBytes(benchmark::State& state) {
  for (auto _ : state) {
    c4_ColOfInts flags(nullptr), small(nullptr), zeros(nullptr);
    Fill(flags, [](int r) { return (r * 7) % 3 == 0 ? 1 : 0; });
    Fill(small, [](int r) { return r % 128; });
    Fill(zeros, [](int) { return 0; });
    if (flags.ColSize() != kRows / 8 || small.ColSize() != kRows || zeros.ColSize() != 0)
      state.SkipWithError("integer columns take more bytes than their values need");
    state.counters["bytes_flags"] = flags.ColSize();
    state.counters["bytes_below_128"] = small.ColSize();
    state.counters["bytes_zeros"] = zeros.ColSize();
  }
}

// A value per row that needs the full 32-bit width.
t4_i32 WideValue(int i) {
  return (t4_i32)((uint32_t)i * 2654435761u);
}

void GetIntVsVector(benchmark::State& state) {
  c4_ColOfInts col(nullptr);
  Fill(col, WideValue);
  std::vector<int32_t> values(kRows);
  for (int i = 0; i < kRows; ++i) values[i] = WideValue(i);

  int64_t columnSum = 0;
  int64_t vectorSum = 0;
  for (auto _ : state) {
    const double columnSeconds = bench_timing::Fastest(kRounds, [&] {
      const Clock::time_point start = Clock::now();
      columnSum = 0;
      for (int i = 0; i < kRows; ++i) columnSum += col.GetInt(i);
      return Seconds(start);
    });
    const double vectorSeconds = bench_timing::TimeVectorSum(kRounds, values, vectorSum);
    if (columnSum != vectorSum) state.SkipWithError("column and vector sums differ");
    state.counters["ns_per_value_column"] = columnSeconds * 1e9 / kRows;
    state.counters["ns_per_value_vector"] = vectorSeconds * 1e9 / kRows;
    state.counters["ratio"] = columnSeconds / vectorSeconds;
  }
}

// Seconds for kInserts one-byte insertions at the middle of a column of size bytes.
double InsertSeconds(t4_i32 size) {
  c4_Column col(nullptr);
  col.SetLocation(0, size);
  col.EnsureSegments();
  const t4_i32 middle = size / 2;
  const t4_byte byte = 42;
  const c4_Bytes one(&byte, 1);

  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kInserts; ++i) {
    col.Grow(middle, 1);
    col.StoreBytes(middle, one);
  }
  const double seconds = Seconds(start);
  c4_Bytes buffer;
  if (col.ColSize() != size + kInserts || *col.FetchBytes(middle, 1, buffer, false) != byte)
    return -1;
  return seconds;
}

void InsertAtOnePlace(benchmark::State& state) {
  for (auto _ : state) {
    const double small = bench_timing::Fastest(kRounds, [] { return InsertSeconds(1 << 20); });
    const double large = bench_timing::Fastest(kRounds, [] { return InsertSeconds(10 << 20); });
    if (small <= 0 || large <= 0) state.SkipWithError("insertions went wrong");
    state.counters["ns_per_insert_1MB"] = small * 1e9 / kInserts;
    state.counters["ns_per_insert_10MB"] = large * 1e9 / kInserts;
    state.counters["ratio"] = large / small;
  }
}

BENCHMARK(IntColumnBytes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(GetIntVsVector)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(InsertAtOnePlace)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
