// The commit-aside store (see differ.h). Every diff this engine writes holds one change
// that replaces the whole column; a column set up from such a diff reads nothing from the
// main datafile. Diffs with other changes (kept bytes, insertions, removals) are replayed
// only where they fit the column.
#include "tabula/store/differ.h"

#include <cstdint>

#include "tabula/store/column.h"

namespace {

// Overwrites the whole column with zero bytes.
void ZeroColumn(c4_Column& column) {
  c4_Bytes zeros;
  zeros.SetBufferClear(column.ColSize());
  column.StoreBytes(0, zeros);
}

}  // namespace

c4_Differ::c4_Differ(c4_Storage& aside)
    : _storage(aside),
      pCols("_C"),
      pOrig("_O"),
      pDiff("_D"),
      pKeep("_K"),
      pResize("_R"),
      pBytes("_B") {
  _diffs = _storage.GetAs(kDiffStructure);
}

c4_Differ::~c4_Differ() {
  _diffs = c4_View();  // released before the storage it lives in
}

int c4_Differ::NewDiffID() {
  int id = _diffs.GetSize();
  _diffs.SetSize(id + 1);
  return id;
}

void c4_Differ::AddEntry(t4_i32 keep, t4_i32 resize, const c4_Bytes& data) {
  c4_Row row;
  pKeep(row) = keep;
  pResize(row) = resize;
  pBytes(row) = data;
  _temp.Add(row);
}

void c4_Differ::CreateDiff(int id, c4_Column& column) {
  if (!IsDiff(id)) return;
  _temp.SetSize(0);
  c4_Bytes buffer;
  const t4_byte* p = column.FetchBytes(0, column.ColSize(), buffer, false);
  AddEntry(0, 0, c4_Bytes(p, column.ColSize()));
  t4_i32 orig = column.Position();
  if (orig < 0) orig = IsDiff(~orig) ? BaseOfDiff(~orig) : 0;
  c4_RowRef diff = _diffs[id];
  pDiff(diff) = _temp;
  pOrig(diff) = orig;
}

t4_i32 c4_Differ::BaseOfDiff(int id) {
  if (!IsDiff(id)) return -1;
  return pOrig(_diffs[id]);
}

t4_i32 c4_Differ::SourceOfDiff(int id) {
  if (!IsDiff(id)) return -1;
  c4_View changes = pDiff(_diffs[id]);
  if (changes.GetSize() == 1 && pKeep(changes[0]) == 0 && pResize(changes[0]) == 0) return 0;
  t4_i32 orig = pOrig(_diffs[id]);
  return orig >= 0 ? orig : -1;
}

int64_t c4_Differ::BytesOfDiff(int id) {
  if (!IsDiff(id)) return 0;
  c4_View changes = pDiff(_diffs[id]);
  int64_t bytes = 0;
  for (int n = 0; n < changes.GetSize(); ++n) bytes += pBytes(changes[n]).GetSize();
  return bytes;
}

bool c4_Differ::ApplyDiff(int id, c4_Column& column) {
  if (!IsDiff(id)) {
    ZeroColumn(column);
    return false;
  }
  c4_View changes = pDiff(_diffs[id]);
  const bool whole = SourceOfDiff(id) == 0;
  int64_t offset = 0;
  for (int n = 0; n < changes.GetSize(); ++n) {
    c4_RowRef change = changes[n];
    offset += (t4_i32)pKeep(change);
    const t4_i32 resize = pResize(change);
    c4_Bytes data = pBytes(change);
    const int64_t size = column.ColSize();
    const int64_t newSize = size + resize;
    bool fits = offset >= 0 && offset <= size && offset <= newSize && newSize <= INT32_MAX &&
                offset + data.Size() <= newSize;
    // A diff that replaces everything must hold exactly the column's bytes: nothing of
    // the main datafile was read to fill the rest.
    if (whole && data.Size() != size) fits = false;
    if (!fits) {
      ZeroColumn(column);
      return false;
    }
    if (resize < 0) column.RemoveData((t4_i32)offset, -resize);
    if (resize > 0) column.InsertData((t4_i32)offset, resize, true);
    column.StoreBytes((t4_i32)offset, data);
    offset += data.Size();
  }
  return true;
}

void c4_Differ::GetRoot(c4_Bytes& buffer) {
  int last = _diffs.GetSize() - 1;
  if (last < 0) return;
  c4_View changes = pDiff(_diffs[last]);
  if (changes.GetSize() == 0) return;
  c4_Bytes walk = pBytes(changes[0]);
  buffer = c4_Bytes(walk.Contents(), walk.Size(), true);
}

void c4_Differ::Clear() {
  _diffs.SetSize(0);
}
