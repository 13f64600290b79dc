// The subview format (V): one nested handler sequence per row, read from the datafile
// when first needed, and in a read-only storage let go again once a reader has left it
// behind. The other formats are in format.cc and format_bytes.cc, the datafile writing
// of every format in format_commit.cc.
#include <algorithm>
#include <cstdint>
#include <cstring>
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

// Walks the numbers of a serialised structure by where they end. Each number ends in the
// one byte of it that carries the marker bit, so a bitmap of those bytes, made a word at a
// time, gives each next number's end by clearing a bit rather than by reading its bytes one
// after the other: a blocked view's block table holds a dozen numbers for each of its
// thousands of blocks, all walked when it is opened.
class c4_NumberWalk {
 public:
  c4_NumberWalk(const t4_byte* data, size_t size) : _data(data), _size(size) {
    const size_t words = (size + 63) / 64;
    _ends.resize(words + 1);  // the last word stays 0: no more numbers
    const size_t whole = size / 8;
    for (size_t k = 0; k < whole; ++k) {
      uint64_t x;
      memcpy(&x, data + 8 * k, sizeof x);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      x = __builtin_bswap64(x);
#endif
      // The marker bits of the eight bytes, gathered into one byte (byte j to bit j).
      const uint64_t marks = ((x & 0x8080808080808080ull) >> 7) * 0x0102040810204080ull >> 56;
      _ends[k / 8] |= marks << (8 * (k % 8));
    }
    for (size_t i = whole * 8; i < size; ++i)
      if ((data[i] & c4_Column::kValueMarker) != 0) _ends[i / 64] |= 1ull << (i % 64);
    _bits = _ends[0];
  }

  // Where the next number starts: the walk's position.
  size_t Position() const {
    return _next;
  }

  // Steps over the next number and says where it started; false (and the walk stops) when
  // none ends before the data does, or the number does not read as a 32-bit value.
  bool Next(size_t& start) {
    while (_bits == 0) {
      if (++_word >= _ends.size() - 1) return false;
      _bits = _ends[_word];
    }
    const size_t end = _word * 64 + (size_t)__builtin_ctzll(_bits);
    _bits &= _bits - 1;
    start = _next;
    _next = end + 1;
    const size_t length = _next - start;
    // Up to four groups without the negative lead always read (28 bits); the rest is left
    // to the column's own reader, which decides as it always does.
    if (length <= 4 && _data[start] != c4_Column::kNegativeLead) return true;
    c4_ReadCursor cursor(_data + start, _data + _size);
    c4_Column::PullValue(cursor);
    return !cursor.damaged && cursor.ptr == _data + _next;
  }

  // The value of a number that Next stepped over.
  t4_i32 Value(size_t start) const {
    c4_ReadCursor cursor(_data + start, _data + _size);
    return c4_Column::PullValue(cursor);
  }

  // Whether the number at start is a size of 0 (one byte: the marker alone) or negative.
  bool IsZero(size_t start) const {
    return _data[start] == c4_Column::kValueMarker;
  }
  bool IsNegative(size_t start) const {
    return _data[start] == c4_Column::kNegativeLead;
  }

 private:
  const t4_byte* _data;
  size_t _size;
  std::vector<uint64_t> _ends;  // bit i: byte i ends a number
  size_t _word = 0;
  uint64_t _bits = 0;  // the current word's ends not yet stepped over
  size_t _next = 0;
};

std::vector<bool> c4_FormatV::TextColumns(const c4_Field* field) {
  std::vector<bool> text;
  for (int i = 0; field != nullptr && i < field->NumSubFields(); ++i) {
    const char type = field->SubField(i).Type();
    text.push_back(type == c4_Property::kBytes || type == c4_Property::kString);
  }
  return text;
}

bool c4_FormatV::SkipColumns(c4_NumberWalk& walk, const std::vector<bool>& text) {
  // Each column location is its size, then its position when the size is above 0. Text
  // and bytes columns have three (data, sizes when there is data, memos), all others one.
  // A negative size is damage.
  size_t at;
  const auto skip = [&walk, &at]() {
    if (!walk.Next(at) || walk.IsNegative(at)) return -1;
    if (walk.IsZero(at)) return 0;
    return walk.Next(at) ? 1 : -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const int data = skip();
    if (data < 0) return false;
    if (text[i] && ((data > 0 && skip() < 0) || skip() < 0)) return false;
  }
  return true;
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
  // The column kinds are looked up once: a blocked view's table has a row per block.
  const std::vector<bool> text = TextColumns(_owner.FindField(this));
  c4_NumberWalk walk(p, (size_t)size);
  // A row's structure takes two bytes at least: a damaged row count reserves no more.
  _pending.reserve((size_t)std::clamp(_storedRows, 0, size / 2));
  for (int r = 0; r < _storedRows; ++r) {
    const t4_i32 at = (t4_i32)walk.Position();
    size_t count;
    bool ok = walk.Next(count) && walk.Next(count);
    const t4_i32 rows = ok ? walk.Value(count) : 0;
    ok = ok && rows <= c4_HandlerSeq::kMaxStoredRows && (rows <= 0 || SkipColumns(walk, text));
    if (!ok) {
      _damaged = true;
      break;
    }
    if (rows > 0) {
      if ((int)_pending.size() < r) _pending.resize((size_t)r, -1);
      _pending.push_back(at);
      ++_numPending;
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
