// Fuzz harness: arbitrary bytes as a datafile. Whatever they hold, opening them must give
// a clear state and every cell must read without leaving the data; a datafile that loads
// must also survive the round trips a user makes of it:
//   1. read-only over a memory buffer, walking every view, row and cell (typed, untyped,
//      nested), sorting the smaller views; then saved to a stream and loaded back, which
//      must read the same;
//   2. c4_Storage::LoadFrom over a stream of the bytes;
//   3. read-write over a file: one row added to each top-level view and committed; a
//      commit that reports success must leave a datafile that reopens and reads the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tabula/store/allocator.h"
#include "tabula/store/persist.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tabula/views/algebra.h"
#include "tabula/views/sort.h"
#include "tests/fuzz/fuzz_walk.h"
#include "tests/tabula/store/datafile_util.h"

namespace {

// Views up to this many rows are also sorted (sorting reads and compares every row).
const int kSortRows = 200;

void Require(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

void SortSmallViews(c4_Storage& storage) {
  for (int c = 0; c < storage.NumProperties(); ++c) {
    c4_View view = storage.View(storage.NthProperty(c).Name());
    if (view.GetSize() > kSortRows) continue;
    c4_View sorted = view.Sort();
    Require(sorted.GetSize() == view.GetSize(), "a sort keeps every row");
    if (auto* sort = dynamic_cast<c4_SortSeq*>(sorted.Sequence())) sort->AssertValid();
    fuzz::Walker walker;
    walker.View(sorted, 1);
  }
}

void ReadOnlyInMemory(const std::string& bytes) {
  c4_StreamStrategy* strategy = new c4_StreamStrategy((t4_i32)bytes.size());
  strategy->DataWrite(0, bytes.data(), (int)bytes.size());
  c4_Storage storage(*strategy, true, c4_Storage::kReadOnly);
  const uint64_t digest = fuzz::DigestOf(storage);
  if (storage.LoadState() != c4_Persist::kLoaded) return;
  SortSmallViews(storage);

  StringStream saved;
  if (!storage.SaveTo(saved)) return;  // refused: damage found while walking
  StringStream again(saved.Data());
  c4_Storage copy;
  Require(copy.LoadFrom(again), "a saved storage loads");
  Require(fuzz::DigestOf(copy) == digest, "a saved storage reads as it was");
}

void LoadFromStream(const std::string& bytes) {
  StringStream stream(bytes);
  c4_Storage storage;
  if (storage.LoadFrom(stream)) fuzz::DigestOf(storage);
}

// One new row with a value in every cell; a subview gets one empty row.
// The free space of a writable storage, as loading and committing left it.
void CheckFreeSpace(c4_Storage& storage) {
  c4_Persist* persist = storage.Persist();
  if (persist != nullptr && persist->Allocator() != nullptr) persist->Allocator()->AssertValid();
}

void AddRow(c4_View view) {
  const int row = view.Add(c4_Row());
  for (int c = 0; c < view.NumProperties(); ++c) {
    fuzz::SetCell(view, row, c, row + c);
    if (view.NthProperty(c).Type() == c4_Property::kView)
      c4_View(c4_ViewProp(view.NthProperty(c).Name())(view[row])).SetSize(1);
  }
}

void CommitAndReopen(const std::string& bytes) {
  static const std::string path = "/tmp/datafile_fuzz." + std::to_string(getpid());
  struct Removed {
    ~Removed() { unlink(path.c_str()); }  // no file left behind, however the run ends
  } removed;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);

  uint64_t committed = 0;
  bool ok = false;
  {
    c4_Storage storage(path.c_str(), c4_Storage::kReadWrite);
    if (storage.LoadState() != c4_Persist::kLoaded) return;
    CheckFreeSpace(storage);
    for (int c = 0; c < storage.NumProperties(); ++c)
      AddRow(storage.View(storage.NthProperty(c).Name()));
    ok = storage.Commit();
    CheckFreeSpace(storage);
    if (ok) committed = fuzz::DigestOf(storage);
  }
  if (!ok) return;
  c4_Storage reopened(path.c_str(), c4_Storage::kReadOnly);
  Require(reopened.LoadState() == c4_Persist::kLoaded, "a committed datafile loads");
  Require(fuzz::DigestOf(reopened) == committed, "a committed datafile reads as committed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes((const char*)data, size);
  ReadOnlyInMemory(bytes);
  LoadFromStream(bytes);
  CommitAndReopen(bytes);
  return 0;
}
