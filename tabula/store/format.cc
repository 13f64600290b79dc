// The column formats: how each type of value is kept in columns and read back
// from the column references of a stored structure. Commit paths are added with the
// datafile writer; the state they need (value, data, sizes, memo and structure columns,
// the recalculation flag) is reachable through the accessors in format.h.
#include "tabula/store/format.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "tabula/core/view.h"
#include "tabula/store/handler_seq.h"
#include "tabula/store/persist.h"

namespace {

// Reads the value of type T from the front of a buffer, zero-padding a short buffer, so
// no comparison ever reads past what it was given.
template <typename T>
T ValueOf(const c4_Bytes& buffer) {
  T value;
  std::memset(&value, 0, sizeof value);
  std::memcpy(&value, buffer.Contents(), std::min<size_t>(sizeof value, buffer.Size()));
  return value;
}

c4_Sequence* SequenceIn(const c4_Bytes& buffer) {
  return buffer.Size() >= (int)sizeof(c4_Sequence*) ? ValueOf<c4_Sequence*>(buffer) : nullptr;
}

// Start of the static area handed out for empty items.
const t4_byte kNoBytes[1] = {0};

}  // namespace

// ---------------------------------------------------------------------------------------

c4_FormatHandler::c4_FormatHandler(const c4_Property& prop, c4_HandlerSeq& owner)
    : c4_Handler(prop), _owner(owner) {}

c4_FormatHandler::~c4_FormatHandler() {}

bool c4_FormatHandler::IsPersistent() const {
  return _owner.Persist() != nullptr;
}

// --- integers, longs, floats, doubles --------------------------------------------------

c4_FormatX::c4_FormatX(const c4_Property& prop, c4_HandlerSeq& owner, int width)
    : c4_FormatHandler(prop, owner), _data(owner.Persist(), width), _width(width) {}

c4_FormatX::~c4_FormatX() {}

void c4_FormatX::Define(int rows, c4_ReadCursor* ptr) {
  if (ptr == nullptr) {
    _data.SetLocation(0, 0);
  } else if (!_data.PullLocation(*ptr) || _data.ColSize() < 0 ||
             (rows > 0 && c4_ColOfInts::CalcAccessWidth(rows, _data.ColSize()) < 0)) {
    // No width fits this size for this many rows: the bytes cannot be these values.
    ptr->damaged = true;
    _data.SetLocation(0, 0);
  }
  _data.SetRowCount(rows);
}

void c4_FormatX::FlipBytes() {
  _data.FlipBytes();
}

int c4_FormatX::ItemSize(int index) {
  return _data.ItemSize(index);
}

const void* c4_FormatX::Get(int index, int& length) {
  return _data.Get(index, length);
}

void c4_FormatX::GetScalarBytes(int index, void* dest, int size) {
  int length = 0;
  const void* data = _data.Get(index, length);
  f4_CopyScalar(data, length, dest, size);
}

const c4_Bytes& c4_FormatX::Widen(const c4_Bytes& buffer, c4_Bytes& scratch) const {
  if (buffer.Size() >= _width) return buffer;
  t4_byte* p = scratch.SetBufferClear(_width);
  if (buffer.Size() > 0) std::memcpy(p, buffer.Contents(), buffer.Size());
  return scratch;
}

void c4_FormatX::Set(int index, const c4_Bytes& buffer) {
  c4_Bytes scratch;
  _data.Set(index, Widen(buffer, scratch));
}

void c4_FormatX::Insert(int index, const c4_Bytes& buffer, int count) {
  c4_Bytes scratch;
  _data.Insert(index, Widen(buffer, scratch), count);
}

void c4_FormatX::Remove(int index, int count) {
  _data.Remove(index, count);
}

void c4_FormatX::Unmapped() {
  // Only stored columns can point into a file image.
  if (IsPersistent()) _data.ReleaseImage();
}

// Eight bytes per value, whatever the values are.
static const int kWideBytes = 8;

c4_Format64::c4_Format64(const c4_Property& prop, c4_HandlerSeq& owner)
    : c4_FormatX(prop, owner, kWideBytes) {
  _data.SetAccessWidth(kWideBytes * 8);
}

void c4_Format64::Define(int rows, c4_ReadCursor* ptr) {
  if (ptr == nullptr) {
    _data.SetLocation(0, 0);
    FitRows(rows);
    return;
  }
  if (!_data.PullLocation(*ptr)) {
    ptr->damaged = true;
    _data.SetLocation(0, 0);
  }
  if (!FitRows(rows)) ptr->damaged = true;
}

bool c4_Format64::FitRows(int rows) {
  // A stored 64-bit column holds exactly eight bytes per row; a column stored empty is
  // read as zeros.
  const bool fits = _data.ColSize() == 0 || _data.ColSize() == (t4_i64)rows * kWideBytes;
  if (!fits) _data.SetLocation(0, 0);
  if (_data.ColSize() == 0 && rows > 0) _data.InsertData(0, rows * kWideBytes, true);
  _data.SetRowCount(rows);
  _data.SetAccessWidth(kWideBytes * 8);
  return fits;
}

// --- bytes ------------------------------------------------------------------------------

c4_FormatB::c4_FormatB(const c4_Property& prop, c4_HandlerSeq& owner)
    : c4_FormatHandler(prop, owner),
      _data(owner.Persist()),
      _sizeCol(owner.Persist()),
      _memoCol(owner.Persist()),
      _offsets(1, 0),
      _recalc(false) {}

c4_FormatB::~c4_FormatB() {
  for (int i = 0; i < _memos.GetSize(); ++i) delete (c4_Column*)_memos.GetAt(i);
}

c4_Column* c4_FormatB::MemoAt(int index) const {
  return index >= 0 && index < _memos.GetSize() ? (c4_Column*)_memos.GetAt(index) : nullptr;
}

void c4_FormatB::SetMemo(int index, c4_Column* memo) {
  assert(index >= 0 && MemoAt(index) == nullptr);
  if (index >= _memos.GetSize()) _memos.SetSize(index + 1);
  _memos.SetAt(index, memo);
}

void c4_FormatB::DropMemo(int index) {
  if (c4_Column* memo = MemoAt(index)) {
    delete memo;
    _memos.SetAt(index, nullptr);
  }
}

t4_i32 c4_FormatB::Offset(int index) const {
  // Rows outside the column are empty items at its start or end.
  return _offsets[std::clamp(index, 0, (int)_offsets.size() - 1)];
}

int c4_FormatB::ItemLenOffCol(int index, t4_i32& start, c4_Column*& column) {
  if (c4_Column* memo = MemoAt(index)) {
    column = memo;
    start = 0;
    return memo->ColSize();
  }
  column = &_data;
  start = Offset(index);
  return Offset(index + 1) - start;
}

bool c4_FormatB::ShouldBeMemo(int length) const {
  if (length > kMemoCeiling) return true;
  if (length <= kMemoFloor) return false;
  return length > kMemoBudget / (_owner.NumRows() + 1);
}

void c4_FormatB::Reset(int rows) {
  for (int i = 0; i < _memos.GetSize(); ++i) DropMemo(i);
  _data.SetLocation(0, 0);
  _sizeCol.SetLocation(0, 0);
  _memoCol.SetLocation(0, 0);
  InitOffsets(rows);
}

bool c4_FormatB::InitOffsets(int rows) {
  if (_sizeCol.RowCount() != rows) _sizeCol.SetRowCount(rows);
  for (int i = rows; i < _memos.GetSize(); ++i) DropMemo(i);
  if (_memos.GetSize() > rows) _memos.SetSize(rows);
  _offsets.assign(1, 0);
  const t4_i32 total = _data.ColSize();
  if (total <= 0) return true;  // every item is empty
  // The table ends with the last item that has bytes: a datafile's row count then costs
  // memory only as far as its data column holds bytes for the rows.
  t4_i32 sum = 0;
  int last = -1;
  for (int i = 0; i < rows; ++i) {
    const t4_i32 size = _sizeCol.GetInt(i);
    if (size < 0 || size > total - sum) return false;
    if (size > 0) last = i;
    sum += size;
  }
  if (sum != total) return false;
  _offsets.resize((size_t)last + 2);
  for (int i = 0; i <= last; ++i) _offsets[i + 1] = _offsets[i] + _sizeCol.GetInt(i);
  return true;
}

bool c4_FormatB::LoadMemos(int rows) {
  t4_i32 size = _memoCol.ColSize();
  if (size <= 0) return true;
  c4_Bytes buffer;
  const t4_byte* p = _memoCol.FetchBytes(0, size, buffer, true);
  c4_ReadCursor cursor(p, p + size);
  int row = 0;
  while (cursor.Remaining() > 0) {
    t4_i32 skip = c4_Column::PullValue(cursor);
    if (cursor.damaged || skip < 0 || skip >= rows - row) return false;
    row += skip;
    c4_Column* memo = new c4_Column(_owner.Persist());
    SetMemo(row++, memo);
    if (!memo->PullLocation(cursor) || memo->ColSize() < 0) return false;
  }
  return true;
}

void c4_FormatB::Define(int rows, c4_ReadCursor* ptr) {
  for (int i = 0; i < _memos.GetSize(); ++i) DropMemo(i);
  if (ptr == nullptr) {
    Reset(rows);
    return;
  }
  bool ok = _data.PullLocation(*ptr) && _data.ColSize() >= 0;
  // The sizes column takes its width from its new location and row count: the handler
  // may have held rows before (a root's columns are defined once before loading).
  if (ok && _data.ColSize() > 0) ok = _sizeCol.PullLocation(*ptr) && _sizeCol.SetRowCount(rows);
  ok = ok && _memoCol.PullLocation(*ptr) && _memoCol.ColSize() >= 0;
  ok = ok && InitOffsets(rows) && LoadMemos(rows);
  if (!ok) {
    ptr->damaged = true;
    Reset(rows);
  }
}

int c4_FormatB::ItemSize(int index) {
  t4_i32 start;
  c4_Column* column;
  return ItemLenOffCol(index, start, column);
}

const void* c4_FormatB::Get(int index, int& length) {
  t4_i32 start;
  c4_Column* column;
  length = ItemLenOffCol(index, start, column);
  if (length <= 0) {
    length = 0;
    return kNoBytes;
  }
  return column->FetchBytes(start, length, _owner.Buffer(), false);
}

void c4_FormatB::Set(int index, const c4_Bytes& buffer) {
  SetOne(index, buffer, false);
}

void c4_FormatB::SetOne(int index, const c4_Bytes& buffer, bool ignoreMemos) {
  // A private copy: the value may have been read from this very column, whose bytes move.
  c4_Bytes data(buffer.Contents(), buffer.Size(), true);

  c4_Column* column = &_data;
  t4_i32 start = Offset(index);
  int oldLength = Offset(index + 1) - start;
  if (!ignoreMemos) {
    if (c4_Column* memo = MemoAt(index)) {
      column = memo;
      start = 0;
      oldLength = memo->ColSize();
    }
  }

  int m = data.Size();
  int diff = m - oldLength;
  // Bytes come and go at the end of the item, which leaves the gap after it: the item
  // stays in one piece, and the next row's bytes go where the gap already is.
  if (diff > 0)
    column->InsertData(start + oldLength, diff, false);
  else if (diff < 0)
    column->RemoveData(start + m, -diff);
  else if (m == 0)
    return;

  _recalc = true;
  column->StoreBytes(start, data);

  if (diff != 0 && column == &_data) {
    int k = (int)_offsets.size() - 1;
    if (m > 0 && index >= k) {
      _offsets.insert(_offsets.begin() + k, index - k + 1, _offsets[k]);
      k = index + 1;
    }
    for (int i = index + 1; i <= k; ++i) _offsets[i] += diff;
  }
}

void c4_FormatB::Insert(int index, const c4_Bytes& buffer, int count) {
  if (count <= 0) return;
  _recalc = true;
  c4_Bytes data(buffer.Contents(), buffer.Size(), true);
  index = std::max(index, 0);
  if (index < _memos.GetSize()) _memos.InsertAt(index, nullptr, count);

  int m = data.Size();
  const int end = (int)_offsets.size() - 1;
  if (index >= end && m == 0) return;  // more empty items past the table: nothing to record
  if (index > end) _offsets.insert(_offsets.end(), index - end, _offsets[end]);
  t4_i32 off = Offset(index);
  t4_i32 total = count * m;
  if (total > 0 && count == 1) {
    _data.InsertData(off, total, false);
    _data.StoreBytes(off, data);
  } else if (total > 0) {
    _data.InsertData(off, total, false);
    // Fill segment by segment with count back-to-back copies of the value.
    c4_ColIter iter(_data, off, off + total);
    int j = 0;
    while (iter.Next(c4_Column::kSegMax)) {
      t4_byte* p = iter.BufSave();
      int n = iter.BufLen();
      while (n > 0) {
        int k = std::min(n, m - j);
        std::memcpy(p, data.Contents() + j, k);
        p += k;
        n -= k;
        j = (j + k) % m;
      }
    }
  }

  _offsets.insert(_offsets.begin() + index, count, 0);
  for (int i = 0; i < count; ++i) _offsets[index + i] = off + i * m;
  for (int i = index + count; i < (int)_offsets.size(); ++i) _offsets[i] += total;
}

void c4_FormatB::Remove(int index, int count) {
  if (count <= 0 || index < 0) return;
  _recalc = true;
  t4_i32 off = Offset(index);
  t4_i32 n = Offset(index + count) - off;
  for (int i = index; i < std::min(index + count, _memos.GetSize()); ++i) DropMemo(i);
  int slots = std::min(count, _memos.GetSize() - index);
  if (slots > 0) _memos.RemoveAt(index, slots);
  if (n > 0) _data.RemoveData(off, n);
  int entries = std::min(count, (int)_offsets.size() - 1 - index);
  if (entries > 0) _offsets.erase(_offsets.begin() + index, _offsets.begin() + index + entries);
  for (int i = index; i < (int)_offsets.size(); ++i) _offsets[i] -= n;
}

c4_Column* c4_FormatB::GetNthMemoCol(int index, bool alloc) {
  t4_i32 start;
  c4_Column* column;
  int length = ItemLenOffCol(index, start, column);
  if (column != &_data) return column;
  // An inline item has no column of its own unless asked to become a memo; only rows
  // this column holds can get one (the owner's, and those the offset table covers).
  const int rows = std::max((int)_offsets.size() - 1, _owner.NumRows());
  if (!alloc || index < 0 || index >= rows) return nullptr;

  c4_Column* memo = new c4_Column(_owner.Persist());
  SetMemo(index, memo);
  if (length > 0) {
    // Bytes that are not (or no longer) in the file as they are now must be copied; only
    // an unchanged stored data column can share its bytes with the memo.
    if (_data.IsDirty() || _data.Position() <= 0) {
      c4_Bytes copy;
      const t4_byte* p = _data.FetchBytes(start, length, copy, true);
      memo->SetLocation(0, length);
      memo->StoreBytes(0, c4_Bytes(p, length));
    } else {
      memo->SetLocation(_data.Position() + start, length);
    }
  }
  return memo;
}

bool c4_FormatB::FetchMemo(int index, t4_i32 offset, int length, c4_Bytes& buffer) {
  c4_Column* memo = GetNthMemoCol(index, true);
  if (memo == nullptr || offset < 0 || length < 0 || length > memo->ColSize() - offset)
    return false;
  const t4_byte* p = memo->FetchBytes(offset, length, buffer, true);
  if (p != buffer.Contents()) buffer = c4_Bytes(p, length, true);
  return true;
}

bool c4_FormatB::EditMemo(int index, t4_i32 pos, t4_i32 diff, t4_i32 offset,
                          const c4_Bytes& bytes) {
  c4_Column* memo = GetNthMemoCol(index, true);
  if (memo == nullptr) return false;
  t4_i32 size = memo->ColSize();
  t4_i32 newSize = size + diff;
  bool fits = pos >= 0 && offset >= 0 && newSize >= 0 && pos <= size &&
              (diff >= 0 || pos - diff <= size) && offset <= newSize - bytes.Size();
  if (!fits) return false;
  // A private copy: the bytes may have been read from this very column.
  c4_Bytes data(bytes.Contents(), bytes.Size(), true);
  if (diff < 0) memo->RemoveData(pos, -diff);
  if (diff > 0) memo->InsertData(pos, diff, false);
  memo->StoreBytes(offset, data);
  _recalc = true;
  return true;
}

void c4_FormatB::Unmapped() {
  if (!IsPersistent()) return;  // in-memory columns never point into a file image
  _data.ReleaseImage();
  _sizeCol.ReleaseImage();
  _memoCol.ReleaseImage();
  for (int i = 0; i < _memos.GetSize(); ++i)
    if (c4_Column* memo = MemoAt(i)) memo->ReleaseImage();
}

// --- strings ----------------------------------------------------------------------------

const c4_Bytes& c4_FormatS::AsItem(const c4_Bytes& buffer, c4_Bytes& scratch) {
  int n = buffer.Size();
  if (n == 0 || (n == 1 && buffer.Contents()[0] == 0)) return scratch;  // "" is no bytes
  if (buffer.Contents()[n - 1] == 0) return buffer;
  // A text handed over without its NUL gets one, so that every stored item reads back as
  // a terminated string.
  t4_byte* p = scratch.SetBuffer(n + 1);
  std::memcpy(p, buffer.Contents(), n);
  p[n] = 0;
  return scratch;
}

int c4_FormatS::ItemSize(int index) {
  t4_i32 start;
  c4_Column* column;
  const int n = ItemLenOffCol(index, start, column);
  if (n <= 0) return 0;
  // The text is the item without its NUL; an item from a damaged datafile that lacks the
  // NUL is read with one added (see Get), so all of it is text.
  c4_Bytes last;
  return *column->FetchBytes(start + n - 1, 1, last, false) == 0 ? n - 1 : n;
}

const void* c4_FormatS::Get(int index, int& length) {
  const void* p = c4_FormatB::Get(index, length);
  if (length == 0) {
    length = 1;
    return kNoBytes;
  }
  // An item from a damaged datafile may lack its NUL: hand out a terminated copy.
  if (((const t4_byte*)p)[length - 1] != 0) {
    c4_Bytes& buffer = _owner.Buffer();
    c4_Bytes copy(p, length, true);
    t4_byte* q = buffer.SetBuffer(length + 1);
    std::memcpy(q, copy.Contents(), length);
    q[length++] = 0;
    return q;
  }
  return p;
}

void c4_FormatS::Set(int index, const c4_Bytes& buffer) {
  c4_Bytes scratch;
  c4_FormatB::Set(index, AsItem(buffer, scratch));
}

void c4_FormatS::Insert(int index, const c4_Bytes& buffer, int count) {
  c4_Bytes scratch;
  c4_FormatB::Insert(index, AsItem(buffer, scratch), count);
}

// --- subviews ---------------------------------------------------------------------------

c4_FormatV::c4_FormatV(const c4_Property& prop, c4_HandlerSeq& owner)
    : c4_FormatHandler(prop, owner),
      _data(owner.Persist()),
      _storedRows(0),
      _inited(false),
      _damaged(false) {}

c4_FormatV::~c4_FormatV() {
  for (int i = 0; i < _subSeqs.GetSize(); ++i) ForgetSubview(i);
}

c4_HandlerSeq* c4_FormatV::Slot(int index) const {
  return index >= 0 && index < _subSeqs.GetSize() ? (c4_HandlerSeq*)_subSeqs.GetAt(index) : nullptr;
}

void c4_FormatV::SetSlot(int index, c4_HandlerSeq* seq) {
  if (index < 0 || (seq == nullptr && index >= _subSeqs.GetSize())) return;
  if (index >= _subSeqs.GetSize()) _subSeqs.SetSize(index + 1);
  _subSeqs.SetAt(index, seq);
}

c4_HandlerSeq& c4_FormatV::At(int index) {
  c4_HandlerSeq* seq = Slot(index);
  if (seq == nullptr) {
    seq = new c4_HandlerSeq(_owner, this);
    seq->IncRef();
    SetSlot(index, seq);
  }
  return *seq;
}

void c4_FormatV::SetupAllSubviews() {
  _inited = true;
  t4_i32 size = _data.ColSize();
  if (size <= 0) return;
  c4_Persist* persist = _owner.Persist();
  if (_owner.Depth() >= kMaxNesting ||
      (persist != nullptr && !persist->ChargeStructure(_data.Position(), size))) {
    _damaged = true;
    return;
  }
  c4_Bytes buffer;
  const t4_byte* p = _data.FetchBytes(0, size, buffer, true);
  c4_ReadCursor cursor(p, p + size);
  for (int r = 0; r < _storedRows; ++r) {
    c4_ReadCursor peek = cursor;
    c4_Column::PullValue(peek);
    t4_i32 rows = c4_Column::PullValue(peek);
    if (peek.damaged) {
      _damaged = true;
      return;
    }
    if (rows > 0) {
      if (!At(r).Prepare(&cursor, false)) {
        _damaged = true;
        return;
      }
    } else {
      cursor = peek;
    }
  }
}

void c4_FormatV::Define(int rows, c4_ReadCursor* ptr) {
  for (int i = 0; i < _subSeqs.GetSize(); ++i) ForgetSubview(i);
  _inited = false;
  _damaged = false;
  _subSeqs.SetSize(0);  // slots come with the subviews
  _storedRows = rows;
  if (ptr == nullptr) {
    _data.SetLocation(0, 0);
  } else if (!_data.PullLocation(*ptr) || _data.ColSize() < 0) {
    ptr->damaged = true;
    _data.SetLocation(0, 0);
  }
}

void c4_FormatV::FlipBytes() {
  if (!_inited) SetupAllSubviews();
  // Rows without a subview have nothing to flip.
  for (int r = 0; r < _subSeqs.GetSize(); ++r)
    if (c4_HandlerSeq* seq = Slot(r)) seq->FlipAllBytes();
}

int c4_FormatV::ItemSize(int index) {
  if (!_inited) SetupAllSubviews();
  c4_HandlerSeq* seq = Slot(index);
  return seq != nullptr ? seq->NumRows() : 0;
}

// A row outside the view has no subview (an empty value): reading it must neither write
// before the slot table nor grow it.
const void* c4_FormatV::Get(int index, int& length) {
  if (index < 0 || index >= _owner.NumRows()) {
    length = 0;
    return nullptr;
  }
  if (!_inited) SetupAllSubviews();
  At(index);
  length = sizeof(c4_Sequence*);
  return &_subSeqs.ElementAt(index);
}

void c4_FormatV::Set(int index, const c4_Bytes& buffer) {
  if (!_inited) SetupAllSubviews();
  c4_Sequence* seq = SequenceIn(buffer);
  if (seq != Slot(index)) Replace(index, seq);
}

void c4_FormatV::FillFrom(c4_HandlerSeq& target, c4_Sequence& source) {
  int rows = source.NumRows();
  target.Resize(rows);
  c4_Bytes value;
  for (int c = 0; c < source.NumHandlers(); ++c) {
    const c4_Property& prop = source.NthHandler(c).Property();
    int column = target.PropIndex(prop);
    if (column < 0) continue;
    c4_Handler& handler = target.NthHandler(column);
    for (int r = 0; r < rows; ++r)
      if (source.Get(r, prop.GetId(), value)) handler.Set(r, value);
  }
}

void c4_FormatV::Replace(int index, c4_Sequence* seq) {
  if (!_inited) SetupAllSubviews();
  if (seq == Slot(index)) return;
  // Hold the source: dropping the current subview below may release its last other owner.
  if (seq != nullptr) seq->IncRef();

  if (c4_HandlerSeq* old = Slot(index)) {
    old->DetachFromParent();
    old->DetachFromStorage(true);
    _subSeqs.SetAt(index, nullptr);
    old->DecRef();
  }

  if (seq != nullptr) {
    // Copying a sequence into a row of its own tree would copy without end: take a
    // snapshot first whenever the target may lie inside the source.
    c4_HandlerSeq* source = dynamic_cast<c4_HandlerSeq*>(seq);
    bool inside = source == nullptr;
    for (c4_HandlerSeq* s = &_owner; s != nullptr && !inside;
         s = s->IsRoot() ? nullptr : s->Parent())
      inside = s == source;
    if (inside) {
      c4_HandlerSeq* snapshot = new c4_HandlerSeq((c4_Persist*)nullptr);
      snapshot->IncRef();
      FillFrom(*snapshot, *seq);
      FillFrom(At(index), *snapshot);
      snapshot->DecRef();
    } else {
      FillFrom(At(index), *seq);
    }
    seq->DecRef();
  }
}

void c4_FormatV::Insert(int index, const c4_Bytes&, int count) {
  if (!_inited) SetupAllSubviews();
  // Rows past the slot table have no subview already.
  if (count > 0 && index < _subSeqs.GetSize()) _subSeqs.InsertAt(index, nullptr, count);
}

void c4_FormatV::Remove(int index, int count) {
  if (!_inited) SetupAllSubviews();
  count = std::min(count, _subSeqs.GetSize() - index);
  if (count <= 0) return;
  for (int i = index; i < index + count; ++i) ForgetSubview(i);
  _subSeqs.RemoveAt(index, count);
}

void c4_FormatV::ForgetSubview(int index) {
  c4_HandlerSeq* seq = Slot(index);
  if (seq == nullptr) return;
  seq->DetachFromParent();
  seq->UnmappedAll();
  seq->DetachFromStorage(true);
  _subSeqs.SetAt(index, nullptr);
  seq->DecRef();
}

bool c4_FormatV::HasSubview(int index) {
  if (!_inited) SetupAllSubviews();
  return Slot(index) != nullptr;
}

void c4_FormatV::ExchangeSlot(int index, c4_FormatV& other, int otherRow) {
  if (!_inited) SetupAllSubviews();
  if (!other._inited) other.SetupAllSubviews();
  c4_HandlerSeq* mine = Slot(index);
  c4_HandlerSeq* theirs = other.Slot(otherRow);
  SetSlot(index, theirs);
  other.SetSlot(otherRow, mine);
}

void c4_FormatV::Unmapped() {
  if (!IsPersistent()) return;
  if (_inited) {
    for (int r = 0; r < _subSeqs.GetSize(); ++r) {
      c4_HandlerSeq* seq = Slot(r);
      if (seq == nullptr) continue;
      seq->UnmappedAll();
      if (seq->NumRefs() == 1 && seq->NumRows() == 0) ForgetSubview(r);
    }
  }
  _data.ReleaseImage();
}

// --- factory -----------------------------------------------------

namespace {

typedef c4_Handler* (*tCreate)(const c4_Property&, c4_HandlerSeq&);

template <typename T>
c4_Handler* Create(const c4_Property& prop, c4_HandlerSeq& seq) {
  return new T(prop, seq);
}

struct FormatEntry {
  char type;
  tCreate create;
};

const FormatEntry kFormats[] = {
    {'I', Create<c4_FormatX>},
    {'L', Create<c4_FormatL>},
    {'F', Create<c4_FormatF>},
    {'D', Create<c4_FormatD>},
    {'B', Create<c4_FormatB>},
    {'S', Create<c4_FormatS>},
    {'V', Create<c4_FormatV>},
};

const FormatEntry* FindFormat(char type) {
  for (const FormatEntry& entry : kFormats)
    if (entry.type == type) return &entry;
  return nullptr;
}

}  // namespace

c4_Handler* f4_CreateFormat(const c4_Property& prop, c4_HandlerSeq& seq) {
  const FormatEntry* entry = FindFormat(prop.Type());
  return entry != nullptr ? entry->create(prop, seq) : nullptr;
}
