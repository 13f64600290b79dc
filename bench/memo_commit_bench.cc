// Commit of a string column whose items all become memos at commit (each just above the
// memo floor), measured against a baseline taken in the same run and reported as a ratio:
//   MemoCommitGrowth   the first commit of 4N such rows / the first commit of N rows
//                      (goal: about 4, the commit does work linear in the memos; it was
//                      quadratic when each new memo shifted the offsets of all later rows).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/bench_timing.h"
#include "tabula/core/property.h"
#include "tabula/core/view.h"
#include "tabula/store/storage.h"

namespace {

using bench_timing::Clock;
using bench_timing::Seconds;

const int kRows = 50000;
const int kRounds = 3;  // each side of the ratio is the fastest of this many rounds

// Seconds of the first commit of rows rows of 120-byte texts, or -1 when it fails.
double CommitMemos(int rows) {
  char pattern[] = "/tmp/memo_commit_bench_XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return -1;
  close(fd);
  double seconds = -1;
  {
    c4_Storage st(pattern, c4_Storage::kReadWrite);
    c4_StringProp text("text");
    if (st.SetStructure("v[text:S]")) {
      c4_View v = st.View("v");
      std::string item(120, 'x');
      for (int r = 0; r < rows; ++r) {
        item[r % 120] = (char)('a' + r % 26);
        c4_Row row;
        text(row) = item.c_str();
        v.Add(row);
      }
      const Clock::time_point start = Clock::now();
      if (st.Commit()) seconds = Seconds(start);
    }
  }
  unlink(pattern);
  return seconds;
}

void MemoCommitGrowth(benchmark::State& state) {
  for (auto _ : state) {
    const double small = bench_timing::Fastest(kRounds, [] { return CommitMemos(kRows); });
    const double large = bench_timing::Fastest(kRounds, [] { return CommitMemos(4 * kRows); });
    if (small <= 0 || large <= 0) {
      state.SkipWithError("commit failed");
      break;
    }
    state.counters["ms_commit_N"] = small * 1e3;
    state.counters["ms_commit_4N"] = large * 1e3;
    state.counters["ratio"] = large / small;
  }
}

}  // namespace

BENCHMARK(MemoCommitGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);
