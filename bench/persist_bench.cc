// Datafile costs, each against a baseline or a size measured in the same run, reported as
// counters:
//   CommitWritesOnlyWhatChanged  a commit of an unchanged 100 MB datafile writes 0 bytes;
//                                one changing a single cell writes that column, the root
//                                walk, the tail and the header (goal: under 1% of the file);
//   OpenAndReadOneCell           opening a 100 MB datafile and reading one cell / doing
//                                the same on a 1 MB one (goal: at most 2);
//   SaveToVsCopy                 SaveTo of the 100 MB storage into a file / copying the
//                                same number of bytes with a plain read/write loop (goal:
//                                at most 3).
// The datafiles are an installer payload's shape: a file list whose contents are large
// items (memos), plus a small index column.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both datafiles list the same number of files, so the comparison shows what the size of
// the data costs (per-row tables, such as the offsets of a bytes column, grow with rows).
const int kRows = 100;
const int kSmallItem = 10 * 1000;    // 1 MB
const int kLargeItem = 1000 * 1000;  // 100 MB
const int kCopyChunk = 64 * 1024;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The scratch directory and the two datafiles, made once per run and removed at exit.
struct Files {
  std::string dir, small, large;

  Files() {
    char pattern[] = "/tmp/tabula_bench_XXXXXX";
    dir = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    small = Make("small", kRows, kSmallItem);
    large = Make("large", kRows, kLargeItem);
  }
  ~Files() {
    const char* names[] = {"small", "large", "saved", "copied", "commit"};
    for (const char* name : names) unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
  }

  std::string Make(const char* name, int rows, int itemSize) {
    std::string path = dir + "/" + name;
    unlink(path.c_str());
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    st.SetStructure("files[name:S,size:I,contents:B]");
    c4_View files = st.View("files");
    std::string item(itemSize, 'x');
    for (int r = 0; r < rows; ++r) {
      for (int k = 0; k < itemSize; k += 997) item[k] = (char)(r + k);
      c4_Row row;
      c4_StringProp("name")(row) = ("file" + std::to_string(r)).c_str();
      c4_IntProp("size")(row) = itemSize;
      c4_BytesProp("contents")(row) = c4_Bytes(item.data(), itemSize);
      files.Add(row);
    }
    st.Commit();
    return path;
  }
};

Files& TheFiles() {
  static Files files;
  return files;
}

long FileSize(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fclose(f);
  return n;
}

void CopyFile(const std::string& from, const std::string& to, std::vector<char>& buffer) {
  FILE* in = fopen(from.c_str(), "rb");
  FILE* out = fopen(to.c_str(), "wb");
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), in)) > 0) fwrite(buffer.data(), 1, n, out);
  fclose(in);
  fclose(out);
}

// Counts the bytes a storage writes.
class CountingStrategy : public c4_FileStrategy {
 public:
  void DataWrite(t4_i32 pos, const void* buffer, int length) override {
    written += length;
    c4_FileStrategy::DataWrite(pos, buffer, length);
  }
  long long written = 0;
};

void CommitWritesOnlyWhatChanged(benchmark::State& state) {
  Files& files = TheFiles();
  std::vector<char> buffer(kCopyChunk);
  const std::string path = files.dir + "/commit";
  long long unchanged = 0, changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CopyFile(files.large, path, buffer);
    state.ResumeTiming();
    CountingStrategy* strategy = new CountingStrategy;
    strategy->DataOpen(path.c_str(), c4_Storage::kReadWrite);
    c4_Storage st(*strategy, true, c4_Storage::kReadWrite);
    st.Commit();
    unchanged = strategy->written;
    c4_IntProp("size")(c4_View(st.View("files"))[kRows / 2]) = 12345;
    st.Commit();
    changed = strategy->written - unchanged;
  }
  const double size = (double)FileSize(files.large);
  state.counters["file_MB"] = size / 1e6;
  state.counters["unchanged_bytes"] = (double)unchanged;
  state.counters["one_cell_bytes"] = (double)changed;
  state.counters["one_cell_percent"] = 100.0 * (double)changed / size;
}

// Opening path and reading one cell of one stored item.
double OpenAndRead(const std::string& path, int row) {
  Clock::time_point start = Clock::now();
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  c4_Bytes item = c4_BytesProp("contents")(c4_View(st.View("files"))[row]);
  benchmark::DoNotOptimize(item.Contents()[item.Size() / 2]);
  return Seconds(start);
}

void OpenAndReadOneCell(benchmark::State& state) {
  Files& files = TheFiles();
  double large = 0, small = 0;
  for (auto _ : state) {
    large += OpenAndRead(files.large, kRows - 1);
    small += OpenAndRead(files.small, kRows - 1);
  }
  state.counters["us_100MB"] = large * 1e6 / (double)state.iterations();
  state.counters["us_1MB"] = small * 1e6 / (double)state.iterations();
  state.counters["ratio"] = large / small;
}

void SaveToVsCopy(benchmark::State& state) {
  Files& files = TheFiles();
  std::vector<char> buffer(kCopyChunk);
  const std::string saved = files.dir + "/saved", copied = files.dir + "/copied";
  double save = 0, copy = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    {
      c4_Storage st(files.large.c_str(), c4_Storage::kReadOnly);
      c4_FileStream out(fopen(saved.c_str(), "wb"), true);
      if (!st.SaveTo(out)) state.SkipWithError("SaveTo failed");
    }
    save += Seconds(start);

    start = Clock::now();
    CopyFile(files.large, copied, buffer);
    copy += Seconds(start);
  }
  state.counters["saved_MB"] = (double)FileSize(saved) / 1e6;
  state.counters["ms_save"] = save * 1e3 / (double)state.iterations();
  state.counters["ms_copy"] = copy * 1e3 / (double)state.iterations();
  state.counters["ratio"] = save / copy;
}

BENCHMARK(CommitWritesOnlyWhatChanged)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(OpenAndReadOneCell)->Unit(benchmark::kMicrosecond);
BENCHMARK(SaveToVsCopy)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
