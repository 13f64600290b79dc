// The datafile side of the column formats: what each handler writes into a commit (its
// column references, in the order the datafile layout fixes, and its columns' data
// through the save context), and how each reads the older datafile format. Kept apart
// from format.cc, format_bytes.cc and format_subview.cc, which hold the in-memory
// behaviour of the handlers.
#include <algorithm>
#include <cstring>

#include "tabula/store/format.h"
#include "tabula/store/handler_seq.h"
#include "tabula/store/persist.h"
#include "tabula/store/save_context.h"

// --- integers, longs, floats, doubles --------------------------------------------------

void c4_FormatX::Commit(c4_SaveContext& ar) {
  // The byte size of a column of few rows must tell its width unambiguously on load.
  _data.FixSize(true);
  ar.CommitColumn(_data);
}

void c4_FormatX::OldDefine(char, c4_Persist& persist) {
  persist.FetchOldLocation(_data);
  if (!_data.SetRowCount(_owner.NumRows())) persist.MarkDamaged("an integer column is damaged");
}

void c4_Format64::Commit(c4_SaveContext& ar) {
  // A column stored empty that nothing changed stays empty: its rows are zeros on file as
  // they are in memory, where they have no bytes to write.
  if (_data.IsDirty() || _data.ColSize() > 0) _data.FixSize(true);
  ar.CommitColumn(_data);
}

void c4_Format64::OldDefine(char, c4_Persist& persist) {
  persist.FetchOldLocation(_data);
  if (!FitRows(_owner.NumRows(), true)) persist.MarkDamaged("a 64-bit column is damaged");
}

// --- bytes and strings ------------------------------------------------------------------

namespace {

// The stored location and bytes of a column about to be rebuilt.
class StoredColumn {
 public:
  explicit StoredColumn(c4_Column& column)
      : _pos(column.IsDirty() ? 0 : column.Position()), _size(column.ColSize()) {
    if (_pos != 0) column.FetchBytes(0, _size, _bytes, true);
  }
  // When the rebuilt column holds exactly the stored bytes, it goes back to its stored
  // location (clean, nothing to write); returns whether it did.
  bool PutBack(c4_Column& column) const {
    if (_pos == 0 || column.ColSize() != _size) return false;
    c4_Bytes now;
    column.FetchBytes(0, _size, now, true);
    if (now != _bytes) return false;
    column.SetLocation(_pos, _size);
    return true;
  }

 private:
  t4_i32 _pos;
  t4_i32 _size;
  c4_Bytes _bytes;
};

}  // namespace

t4_i32 c4_FormatB::ReplaceInline(int index, const c4_Bytes& buffer) {
  // The same edits of the data column as SetOne with ignoreMemos, so that the column (and
  // with it the datafile) comes out the same; only the offset of the next row is adjusted.
  BuildOffsets();
  c4_Bytes data(buffer.Contents(), buffer.Size(), true);
  const t4_i32 start = Offset(index);
  const int oldLength = Offset(index + 1) - start;
  const int m = data.Size();
  const int diff = m - oldLength;
  if (diff > 0)
    _data.InsertData(start + oldLength, diff, false);
  else if (diff < 0)
    _data.RemoveData(start + m, -diff);
  else if (m == 0)
    return 0;
  _recalc = true;
  _data.StoreBytes(start, data);
  if (diff != 0) {
    // A row past the table's end gets entries up to its own end (all its predecessors
    // there are empty); the entries added all lie at or before index + 1, so none of them
    // is among the later ones the caller still shifts.
    const int k = (int)_offsets.size() - 1;
    if (index >= k) _offsets.insert(_offsets.begin() + k, index - k + 1, _offsets[k]);
    _offsets[index + 1] += diff;
  }
  return diff;
}

void c4_FormatB::Commit(c4_SaveContext& ar) {
  const int rows = _owner.NumRows();
  bool full = _recalc || ar.Serializing();
  for (int r = 0; r < std::min(rows, MemoLimit()) && !full; ++r) full = MemoAt(r) != nullptr;
  // Rows added in the compact form have their sizes already: a rebuild would only build
  // the offset table (four bytes a row) to write the same sizes again.
  if (full && SizesAreFinal(rows)) full = false;

  if (full) {
    BuildOffsets();  // the rebuild below edits the offset table row by row
    // Rebuild the sizes and the memo list; numbers stored meanwhile go into the memo
    // column, and large items move out of the data column (small ones back in). A rebuilt
    // column equal to the stored one keeps its place, so that a storage holding memos
    // commits nothing when nothing changed.
    StoredColumn storedSizes(_sizeCol), storedMemos(_memoCol);
    _memoCol.SetLocation(0, 0);
    _sizeCol.SetLocation(0, 0);
    _sizeCol.SetAccessWidth(0);
    _sizeCol.SetRowCount(rows);
    c4_Column* saved = ar.SetWalkBuffer(&_memoCol);
    // Inline items are replaced row by row, front to back, but the offsets of the rows
    // after the current one are brought up to date only as the walk reaches them: shifting
    // all later offsets at each replaced item made a commit of many memos quadratic. The
    // offsets up to and including row r + 1 are exact while row r is handled; every later
    // one is still off by shift.
    t4_i32 shift = 0;
    int skip = 0;
    for (int r = 0; r < rows; ++r) {
      if (shift != 0 && r + 1 < (int)_offsets.size()) _offsets[r + 1] += shift;
      ++skip;
      t4_i32 start;
      c4_Column* column;
      const int length = ItemLenOffCol(r, start, column);
      const bool wasMemo = column != &_data;
      const bool isMemo = ShouldBeMemo(length);
      if (isMemo) {
        if (!wasMemo) column = GetNthMemoCol(r, true);
        ar.StoreValue(skip - 1);
        skip = 0;
        ar.CommitColumn(*column);
        shift += ReplaceInline(r, c4_Bytes());  // its inline copy goes
      } else if (!wasMemo) {
        _sizeCol.SetInt(r, length);
      } else if (length > 0) {
        _sizeCol.SetInt(r, length);
        c4_Bytes bytes;
        column->FetchBytes(0, length, bytes, true);
        DropMemo(r);
        shift += ReplaceInline(r, bytes);
      } else {
        // An empty memo keeps its (empty) column and is written nowhere. The inline copy
        // a partial edit left behind must still go: the row's stored size is 0, and bytes
        // the sizes do not account for make the datafile unreadable.
        shift += ReplaceInline(r, c4_Bytes());
      }
    }
    if (shift != 0)
      for (size_t i = (size_t)rows + 1; i < _offsets.size(); ++i) _offsets[i] += shift;
    ar.SetWalkBuffer(saved);
    // The stored sizes are read back at the width their byte count gives for the current
    // row count. After rows were removed the same bytes can stand for other sizes (three
    // 2-bit sizes fill one byte, and one byte of two rows reads as 4-bit sizes): they are
    // the rebuilt sizes only when read at the rebuilt column's width.
    if (c4_ColOfInts::CalcAccessWidth(rows, _sizeCol.ColSize()) == _sizeCol.AccessWidth() &&
        storedSizes.PutBack(_sizeCol))
      _sizeCol.SetRowCount(rows);
    storedMemos.PutBack(_memoCol);
  }

  ar.CommitColumn(_data);
  if (_data.ColSize() > 0) {
    _sizeCol.FixSize(true);
    ar.CommitColumn(_sizeCol);
  }
  ar.CommitColumn(_memoCol);

  // The rebuilt columns are written by the last pass of this commit. The sizes rebuilt
  // now already describe the data for the next pass, which only has to rebuild again when
  // rows have memos: their columns and the memo list are laid out in each pass (and any
  // memo makes the next pass rebuild anyway). Rebuilding the sizes of a column of many
  // rows twice cost a bulk add's commit a whole pass over its rows.
  if (_recalc && !ar.Serializing())
    _recalc = !ar.FinalPass() && _memoCol.ColSize() > 0 && _memoCol.IsDirty();
}

namespace {

// Reads an older integer column of rows values through the persist.
bool FetchOldInts(c4_Persist& persist, c4_ColOfInts& column, int rows) {
  persist.FetchOldLocation(column);
  return column.SetRowCount(rows);
}

}  // namespace

void c4_FormatB::OldDefine(char type, c4_Persist& persist) {
  const int rows = _owner.NumRows();
  bool ok = true;
  if (type == c4_Field::kOldBytesType) {
    // Every item a column of its own: a sizes column and a positions column.
    Reset(rows);
    c4_ColOfInts sizes(&persist), positions(&persist);
    ok = FetchOldInts(persist, sizes, rows) && FetchOldInts(persist, positions, rows);
    for (int r = 0; ok && r < rows; ++r) {
      t4_i32 size = sizes.GetInt(r);
      if (size <= 0) continue;
      if (!persist.CheckSpan(positions.GetInt(r), size)) break;
      c4_Column* memo = new c4_Column(&persist);
      memo->SetLocation(positions.GetInt(r), size);
      SetMemo(r, memo);
    }
    if (ok && !persist.IsDamaged()) return;
  } else if (type == c4_Property::kBytes) {
    persist.FetchOldLocation(_data);
    persist.FetchOldLocation(_sizeCol);
    if (rows > 0 && StoredInOtherOrder(rows)) {
      t4_i32 dataPos = _data.Position(), dataSize = _data.ColSize();
      _data.SetLocation(_sizeCol.Position(), _sizeCol.ColSize());
      _sizeCol.SetLocation(dataPos, dataSize);
    }
    ok = _sizeCol.SetRowCount(rows) && InitOffsets(rows);
  } else {
    ok = OldDefineStrings(persist, rows);
  }
  if (!ok || persist.IsDamaged()) {
    persist.MarkDamaged("a bytes column of the older format is damaged");
    Reset(rows);
  }
}

bool c4_FormatB::StoredInOtherOrder(int rows) {
  // The data column could also be a sizes column: when the sizes column's size fits no
  // width, or the sizes it holds do not add up to the data column's size, the two were
  // stored the other way round.
  if (c4_ColOfInts::CalcAccessWidth(rows, _sizeCol.ColSize()) < 0) return true;
  if (c4_ColOfInts::CalcAccessWidth(rows, _data.ColSize()) < 0) return false;
  if (!_sizeCol.SetRowCount(rows)) return true;
  t4_i32 total = 0;
  for (int r = 0; r < rows; ++r) {
    t4_i32 size = _sizeCol.GetInt(r);
    if (size < 0 || total > _data.ColSize()) return true;
    total += size;
  }
  return total != _data.ColSize();
}

bool c4_FormatB::OldDefineStrings(c4_Persist& persist, int rows) {
  // Zero-terminated strings back to back, without sizes: each item ends after a zero.
  persist.FetchOldLocation(_data);
  _sizeCol.SetLocation(0, 0);
  _sizeCol.SetAccessWidth(0);
  _sizeCol.SetRowCount(rows);
  const t4_i32 size = _data.ColSize();
  c4_Bytes buffer;
  const t4_byte* p = _data.FetchBytes(0, size, buffer, false);
  int k = 0;
  t4_i32 start = 0;
  for (t4_i32 i = 0; i < size && k < rows; ++i)
    if (p[i] == 0) {
      _sizeCol.SetInt(k++, i + 1 - start);
      start = i + 1;
    }
  if (start < size && k < rows) {
    // The last item lacks its zero: add it.
    _data.InsertData(size, 1, true);
    _sizeCol.SetInt(k++, size + 1 - start);
    start = size + 1;
  }
  if (start != _data.ColSize() || !InitOffsets(rows)) return false;
  BuildOffsets();
  // A lone zero byte is the empty string, which is stored as no bytes at all.
  for (int r = 0; r < rows; ++r)
    if (Offset(r + 1) - Offset(r) == 1) SetOne(r, c4_Bytes(), true);
  return true;
}

// --- subviews ---------------------------------------------------------------------------

void c4_FormatV::Commit(c4_SaveContext& ar) {
  if (!_inited) SetupAllSubviews();
  StopLettingGo();  // what is written stays as written
  if (_damaged) {
    ar.Refuse();  // some rows could not be read: writing would drop them
    return;
  }
  // Rows here store nested structures, which a reader does not parse this deep
  // (SetupAllSubviews): the datafile would not open again.
  if (_owner.NumRows() > 0 && _owner.Depth() >= kMaxNesting) {
    ar.Refuse();
    return;
  }

  c4_Column temp(nullptr);
  c4_Column* saved = ar.SetWalkBuffer(&temp);
  for (int r = 0; r < _owner.NumRows(); ++r) {
    if (HasSubview(r)) {
      c4_HandlerSeq& seq = At(r);
      ar.CommitSequence(seq, false);
      if (seq.NumRefs() == 1 && seq.NumRows() == 0) ForgetSubview(r);
    } else {
      ar.StoreValue(0);
      ar.StoreValue(0);
    }
  }
  ar.SetWalkBuffer(saved);

  // The structure column changes only when the nested structures do.
  c4_Bytes fresh, stored;
  temp.FetchBytes(0, temp.ColSize(), fresh, true);
  bool differs = temp.ColSize() != _data.ColSize();
  if (!differs) {
    _data.FetchBytes(0, _data.ColSize(), stored, true);
    differs = fresh != stored;
  }
  if (differs) {
    _data.SetLocation(0, fresh.Size());
    _data.StoreBytes(0, fresh);
  }
  ar.CommitColumn(_data);
}

void c4_FormatV::OldDefine(char, c4_Persist& persist) {
  const int rows = _owner.NumRows();
  for (int i = 0; i < _subSeqs.GetSize(); ++i) ForgetSubview(i);
  _subSeqs.SetSize(0);  // slots come with the subviews
  DropPending();
  _inited = true;  // nothing to parse later: the rows are read here
  _data.SetLocation(0, 0);
  for (int r = 0; r < rows && !persist.IsDamaged(); ++r) {
    t4_i32 n = persist.FetchOldValue();
    if (n == 0) continue;
    if (n < 0 || n > c4_HandlerSeq::kMaxStoredRows || _owner.Depth() >= kMaxNesting ||
        !persist.ChargeRows(n)) {
      persist.MarkDamaged("a subview of the older format is damaged");
      break;
    }
    c4_HandlerSeq& seq = At(r);
    seq.SetNumRows(n);
    seq.OldPrepare();
  }
}

// --- handler sequences ------------------------------------------------------------------

void c4_HandlerSeq::OldPrepare() {
  for (int i = 0; i < NumFields() && !_persist->IsDamaged(); ++i)
    NthHandler(i).OldDefine(Field(i).OrigType(), *_persist);
}
