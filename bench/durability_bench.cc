// The cost of durable commits: the time per commit with syncing on (the default: each
// commit waits for its data and then its commit tail to reach the disk) against the same
// commits with syncing off (c4_Storage::SetSync(false)), measured in the same run on the
// same file system, reported as counters:
//   CellCommit     one changed integer per commit; the new data fits into free space and
//                  the tails are rewritten in place (two syncs per commit);
//   RowsCommit     ten rows appended per commit; the datafile grows (three syncs).
// The ratio synced / unsynced is the figure to watch; absolute times depend on the disk.
// The scratch files live in the current directory's file system unless TMPDIR says
// otherwise (a tmpfs would make syncing free and the ratio meaningless).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/bench_timing.h"
#include "tabula/store/storage.h"

namespace {

using bench_timing::Clock;
using bench_timing::Seconds;

const int kRows = 2000;
const int kCommits = 20;

struct Scratch {
  std::string dir;
  Scratch() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : ".") + "/durability_bench_XXXXXX";
    dir = mkdtemp(&pattern[0]) != nullptr ? pattern : ".";
  }
  ~Scratch() {
    unlink((dir + "/data").c_str());
    rmdir(dir.c_str());
  }
};

// A datafile of kRows rows (names, sizes and a few kilobytes of contents each).
std::string MakeDatafile(const Scratch& scratch) {
  const std::string path = scratch.dir + "/data";
  unlink(path.c_str());
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  st.SetStructure("files[name:S,size:I,contents:B]");
  c4_View files = st.View("files");
  std::string item(3000, 'x');
  for (int r = 0; r < kRows; ++r) {
    c4_Row row;
    c4_StringProp("name")(row) = ("file" + std::to_string(r)).c_str();
    c4_IntProp("size")(row) = r;
    item[r % item.size()] = (char)r;
    c4_BytesProp("contents")(row) = c4_Bytes(item.data(), (int)item.size());
    files.Add(row);
  }
  st.Commit();
  return path;
}

// Seconds per commit of kCommits commits of change, with syncing on or off.
template <typename Change>
double PerCommit(const std::string& path, bool sync, Change change) {
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  st.SetSync(sync);
  c4_View files = st.View("files");
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kCommits; ++i) {
    change(files, i);
    if (!st.Commit()) return -1;
  }
  return Seconds(start) / kCommits;
}

template <typename Change>
void Compare(benchmark::State& state, Change change) {
  Scratch scratch;
  const std::string path = MakeDatafile(scratch);
  double synced = 0, unsynced = 0;
  for (auto _ : state) {
    // Alternate, so that both see the same state of the machine.
    const double on = PerCommit(path, true, change);
    const double off = PerCommit(path, false, change);
    if (on < 0 || off < 0) {
      state.SkipWithError("a commit failed");
      return;
    }
    synced += on;
    unsynced += off;
  }
  const double n = (double)state.iterations();
  state.counters["ms_synced"] = synced * 1e3 / n;
  state.counters["ms_unsynced"] = unsynced * 1e3 / n;
  state.counters["ratio"] = synced / unsynced;
}

void CellCommit(benchmark::State& state) {
  Compare(state, [](c4_View& files, int i) { c4_IntProp("size")(files[i * 37 % kRows]) = i; });
}

void RowsCommit(benchmark::State& state) {
  Compare(state, [](c4_View& files, int i) {
    for (int k = 0; k < 10; ++k) {
      c4_Row row;
      c4_StringProp("name")(row) = ("added" + std::to_string(i * 10 + k)).c_str();
      c4_IntProp("size")(row) = k;
      files.Add(row);
    }
  });
}

BENCHMARK(CellCommit)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(RowsCommit)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
