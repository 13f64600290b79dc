// c4_Differ: the commit-aside store. A storage whose file must not change keeps its
// changes in a second storage: each changed column, and each new root walk, becomes a
// diff, a row of the aside storage's view _C. Loading the first storage again with the
// same aside store lays the diffs over the data of its file.
#ifndef TABULA_STORE_DIFFER_H_
#define TABULA_STORE_DIFFER_H_

#include "tabula/core/property.h"
#include "tabula/core/view.h"
#include "tabula/store/storage.h"

class c4_Column;

class c4_Differ {
 public:
  // The structure of the diff view in the aside storage.
  static constexpr const char* kDiffStructure = "_C[_O:I,_D[_K:I,_R:I,_B:B]]";

  explicit c4_Differ(c4_Storage& aside);
  ~c4_Differ();
  c4_Differ(const c4_Differ&) = delete;
  c4_Differ& operator=(const c4_Differ&) = delete;

  c4_Storage& AsideStorage() { return _storage; }
  int NumDiffs() const { return _diffs.GetSize(); }

  int NewDiffID();
  // Row id of _C becomes the whole content of column, replacing what lies at its position.
  void CreateDiff(int id, c4_Column& column);
  // Where the data of diff id was in the main datafile (0 when nowhere); -1 for no diff.
  t4_i32 BaseOfDiff(int id);
  // What a column naming diff id must be set up from before the diff is applied: 0 when
  // the diff replaces every byte (nothing needs to be read), else BaseOfDiff.
  t4_i32 SourceOfDiff(int id);
  // The bytes diff id stores (0 for no diff).
  int64_t BytesOfDiff(int id);
  // Replays diff id onto a column set up at its new size; false when the changes do not
  // fit the column (the column is then left zeroed).
  bool ApplyDiff(int id, c4_Column& column);
  // The newest root walk kept aside, when there is one (buffer unchanged otherwise).
  void GetRoot(c4_Bytes& buffer);
  // Forgets every diff: the main datafile holds everything they did.
  void Clear();

 private:
  void AddEntry(t4_i32 keep, t4_i32 resize, const c4_Bytes& data);
  bool IsDiff(int id) const { return id >= 0 && id < _diffs.GetSize(); }

  c4_Storage _storage;
  c4_View _diffs;
  c4_View _temp;
  c4_ViewProp pCols;    // _C: one row per diff
  c4_IntProp pOrig;     // _O: the position of the data before the change
  c4_ViewProp pDiff;    // _D: the changes
  c4_IntProp pKeep;     // _K: bytes kept before this change
  c4_IntProp pResize;   // _R: bytes inserted (> 0) or removed (< 0) here
  c4_BytesProp pBytes;  // _B: bytes stored here
};

#endif  // TABULA_STORE_DIFFER_H_
