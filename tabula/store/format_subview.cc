// The subview format (V): one nested handler sequence per row, read from the datafile
// when first needed, and in a read-only storage let go again once a reader has left it
// behind. The other formats are in format.cc and format_bytes.cc, the datafile writing
// of every format in format_commit.cc.
#include <algorithm>
#include <functional>

#include "tabula/store/format.h"
#include "tabula/store/handler_seq.h"
#include "tabula/store/persist.h"
#include "tabula/store/storage.h"

// --- subviews ---------------------------------------------------------------------------

c4_FormatV::c4_FormatV(const c4_Property& prop, c4_HandlerSeq& owner)
    : c4_FormatHandler(prop, owner),
      _data(owner.Persist()),
      _numPending(0),
      _storedRows(0),
      _inited(false),
      _damaged(false),
      _lettingGo(false),
      _keepStructure(false),
      _nextLook(2 * kKeptSubviews),
      _uses(0) {}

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
  c4_HandlerSeq* seq = Ready(index);
  if (seq == nullptr) {
    // A row stored without rows has nothing to read, but its sequence's columns cost as much
    // as any other's: a payload of many empty folders must not keep them for each, nor make
    // them for a reader that only asks how many rows there are.
    const bool storedEmpty = _lettingGo && index < _storedRows;
    seq = new c4_HandlerSeq(_owner, this, storedEmpty);
    seq->IncRef();
    SetSlot(index, seq);
    if (storedEmpty) {
      seq->_source = this;
      seq->_storedAt = c4_HandlerSeq::kStoredEmpty;
      NoteRead(index, *seq);
    }
  }
  seq->_lastUse = ++_uses;
  return *seq;
}

bool c4_FormatV::SkipColumns(c4_ReadCursor& cursor, const c4_Field* field) {
  // Each column location is its size, then its position when the size is above 0. Text
  // and bytes columns have three (data, sizes when there is data, memos), all others one.
  const auto skip = [&cursor]() {
    const t4_i32 size = c4_Column::PullValue(cursor);
    if (size > 0) c4_Column::PullValue(cursor);
    if (size < 0) cursor.damaged = true;
    return size;
  };
  for (int i = 0; field != nullptr && i < field->NumSubFields() && !cursor.damaged; ++i) {
    const char type = field->SubField(i).Type();
    if (type == c4_Property::kBytes || type == c4_Property::kString) {
      if (skip() > 0) skip();
      skip();
    } else {
      skip();
    }
  }
  return !cursor.damaged;
}

void c4_FormatV::SetupAllSubviews() {
  _inited = true;
  t4_i32 size = _data.ColSize();
  c4_Persist* persist = _owner.Persist();
  // Only a read-only storage lets nested sequences go: nothing of it is written back, and
  // the version it reads stays as it was while it is open, so a row reads the same again.
  // Elsewhere every sequence read stays until the storage lets go of it. Rows whose
  // subviews were all stored empty leave no structure at all, and are let go of too.
  _lettingGo = _keepStructure = persist != nullptr && persist->Mode() == c4_Storage::kReadOnly;
  if (size <= 0) return;
  if (_owner.Depth() >= kMaxNesting ||
      (persist != nullptr && !persist->ChargeStructure(_data.Position(), size))) {
    _damaged = true;
    return;
  }
  c4_Bytes buffer;
  const t4_byte* p = _data.FetchBytes(0, size, buffer, false);
  _structure.assign(p, p + size);
  p = _structure.data();
  // Only where each row's structure lies is noted here; the rows are read on first use
  // (PrepareRow), which checks all the rest. Numbers that do not parse end the scan, as
  // nothing after them can be placed: those rows have no subview.
  const c4_Field* field = _owner.FindField(this);
  c4_ReadCursor cursor(p, p + size);
  for (int r = 0; r < _storedRows; ++r) {
    const t4_i32 at = (t4_i32)(cursor.ptr - p);
    c4_Column::PullValue(cursor);
    const t4_i32 rows = c4_Column::PullValue(cursor);
    if (rows > c4_HandlerSeq::kMaxStoredRows) cursor.damaged = true;
    if (!cursor.damaged && rows > 0 && SkipColumns(cursor, field)) {
      if ((int)_pending.size() <= r) _pending.resize((size_t)r + 1, -1);
      _pending[r] = at;
      ++_numPending;
    }
    if (cursor.damaged) {
      _damaged = true;
      break;
    }
  }
  if (_numPending == 0) {
    // Nothing is left to read: rows stored empty read again as empty, without the copy.
    std::vector<t4_i32>().swap(_pending);
    std::vector<t4_byte>().swap(_structure);
    _keepStructure = false;
  }
}

bool c4_FormatV::ReadStored(c4_HandlerSeq& seq, t4_i32 at, bool charge) {
  c4_ReadCursor cursor(_structure.data() + at, _structure.data() + _structure.size());
  if (seq.Prepare(&cursor, false, charge)) return true;
  // The row is left with an empty subview, and the storage knows: it refuses commits.
  _damaged = true;
  if (c4_Persist* persist = _owner.Persist()) persist->MarkDamaged("a subview structure is damaged");
  return false;
}

void c4_FormatV::PrepareRow(int index) {
  const t4_i32 at = _pending[index];
  _pending[index] = -1;
  c4_HandlerSeq* seq = new c4_HandlerSeq(_owner, this);
  seq->IncRef();
  SetSlot(index, seq);
  // A structure that did not read stays as read: it is never read again.
  if (ReadStored(*seq, at, true) && _lettingGo) {
    seq->_source = this;
    seq->_storedAt = at;
    NoteRead(index, *seq);
  }
  if (--_numPending == 0 && !_keepStructure) DropPending();
}

void c4_FormatV::ReadAgain(c4_HandlerSeq& seq) {
  // The same bytes as the first time, which read then: the rows were charged then.
  if (seq._storedAt != c4_HandlerSeq::kStoredEmpty) ReadStored(seq, seq._storedAt, false);
  if (_lettingGo) NoteRead(seq._storedRow, seq);
}

void c4_FormatV::NoteRead(int row, c4_HandlerSeq& seq) {
  seq._storedRow = row;
  seq._lastUse = ++_uses;
  seq._changesWhenRead = seq.NumChanges();
  _readWhole.push_back(row);
  if (_readWhole.size() >= _nextLook) HollowUnused();
}

void c4_FormatV::HollowUnused() {
  // The rows still whole, most recently used first; rows stay in place while letting go.
  std::vector<std::pair<t4_i64, int>> whole;
  for (int row : _readWhole) {
    c4_HandlerSeq* seq = Slot(row);
    if (seq != nullptr && !seq->IsHollow() && seq->_storedRow == row)
      whole.emplace_back(seq->_lastUse, row);
  }
  std::sort(whole.begin(), whole.end(), std::greater<>());
  whole.erase(std::unique(whole.begin(), whole.end()), whole.end());
  _readWhole.clear();
  for (size_t i = 0; i < whole.size(); ++i) {
    c4_HandlerSeq* seq = Slot(whole[i].second);
    if (i >= (size_t)kKeptSubviews && seq->CanHollow())
      seq->Hollow();
    else
      _readWhole.push_back(whole[i].second);
  }
  // Rows held elsewhere stay listed; looking again only once as many more were read keeps
  // the cost per row read constant.
  _nextLook = std::max<size_t>(2 * kKeptSubviews, 2 * _readWhole.size());
}

void c4_FormatV::StopLettingGo() {
  _lettingGo = false;
  std::vector<int>().swap(_readWhole);
}

void c4_FormatV::PrepareAll() {
  if (!_inited) SetupAllSubviews();
  StopLettingGo();
  for (int r = 0; r < (int)_pending.size() && _numPending > 0; ++r)
    if (IsPending(r)) PrepareRow(r);
  // Hollow rows too: whatever needs every row (a commit, a restructure) needs its columns.
  for (int r = 0; r < _subSeqs.GetSize(); ++r)
    if (c4_HandlerSeq* seq = Slot(r)) seq->NumHandlers();
  if (_numPending == 0) DropPending();
}

void c4_FormatV::DropPending() {
  // Every caller has read the hollow rows first or lets them go unread.
  _numPending = 0;
  _keepStructure = false;
  StopLettingGo();
  std::vector<t4_i32>().swap(_pending);
  std::vector<t4_byte>().swap(_structure);
}

void c4_FormatV::Define(int rows, c4_ReadCursor* ptr) {
  for (int i = 0; i < _subSeqs.GetSize(); ++i) ForgetSubview(i);
  DropPending();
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
  PrepareAll();
  // Rows without a subview have nothing to flip.
  for (int r = 0; r < _subSeqs.GetSize(); ++r)
    if (c4_HandlerSeq* seq = Slot(r)) seq->FlipAllBytes();
}

int c4_FormatV::ItemSize(int index) {
  if (!_inited) SetupAllSubviews();
  if (IsPending(index)) {
    // The row count is the second number of the row's structure: no need to read it all.
    c4_ReadCursor cursor(_structure.data() + _pending[index],
                         _structure.data() + _structure.size());
    c4_Column::PullValue(cursor);
    return c4_Column::PullValue(cursor);
  }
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
  StopLettingGo();
  c4_Sequence* seq = f4_SequenceIn(buffer);
  if (seq != Ready(index)) Replace(index, seq);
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
    // The new rows hold cleared values (no bytes, zero, no subview), and a value of size 0
    // is one: it is not copied, so that a view of many cleared rows costs what it holds
    // (an empty subview copied would cost a sequence for each row).
    for (int r = 0; r < rows; ++r) {
      if (source.ItemSize(r, prop.GetId()) == 0) continue;
      if (source.Get(r, prop.GetId(), value)) handler.Set(r, value);
    }
  }
}

void c4_FormatV::Replace(int index, c4_Sequence* seq) {
  if (!_inited) SetupAllSubviews();
  StopLettingGo();
  // A pending row is read before it goes: reading registers its columns as in use by the
  // version on file, which a commit must not overwrite before it is done.
  if (seq == Ready(index)) return;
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
  StopLettingGo();  // rows move
  // Rows past the slot table have no subview already.
  if (count > 0 && index < _subSeqs.GetSize()) _subSeqs.InsertAt(index, nullptr, count);
  if (count > 0 && index >= 0 && index < (int)_pending.size())
    _pending.insert(_pending.begin() + index, (size_t)count, -1);
}

void c4_FormatV::Remove(int index, int count) {
  if (!_inited) SetupAllSubviews();
  StopLettingGo();  // rows move
  if (index < 0) return;
  // Pending rows are read before they go (see Replace).
  for (int r = index; r < std::min(index + count, (int)_pending.size()) && _numPending > 0; ++r)
    if (IsPending(r)) PrepareRow(r);
  const int pending = std::min(count, (int)_pending.size() - index);
  if (pending > 0) _pending.erase(_pending.begin() + index, _pending.begin() + index + pending);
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
  return IsPending(index) || Slot(index) != nullptr;
}

void c4_FormatV::ExchangeSlot(int index, c4_FormatV& other, int otherRow) {
  if (!_inited) SetupAllSubviews();
  if (!other._inited) other.SetupAllSubviews();
  StopLettingGo();
  other.StopLettingGo();
  c4_HandlerSeq* mine = Ready(index);
  c4_HandlerSeq* theirs = other.Ready(otherRow);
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
