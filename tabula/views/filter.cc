// c4_FilterSeq: membership by low and high criterion rows, kept up to date incrementally
// as the base changes, with the filter's own row changes announced to its dependents.
#include "tabula/views/filter.h"

#include <algorithm>

#include "tabula/core/array.h"
#include "tabula/core/check.h"
#include "tabula/core/handler.h"
#include "tabula/views/cell_access.h"

c4_FilterSeq::c4_FilterSeq(c4_Sequence& seq)
    : c4_DerivedSeq(seq), _ascending(false), _joinCursor(&_joinRow) {
  int n = seq.NumRows();
  _rowMap.SetSize(n);
  for (int i = 0; i < n; ++i) _rowMap.SetAt(i, i);
  FixupReverseMap();
}

c4_FilterSeq::c4_FilterSeq(c4_Sequence& seq, c4_Cursor low, c4_Cursor high)
    : c4_DerivedSeq(seq), _ascending(true), _lowRow(*low), _highRow(*high), _joinCursor(&_joinRow) {
  c4_Sequence& lowSeq = *(&_lowRow)._seq;
  c4_Sequence& highSeq = *(&_highRow)._seq;

  int maxId = -1;
  for (int i = 0; i < lowSeq.NumHandlers(); ++i) maxId = std::max(maxId, lowSeq.NthPropId(i));
  for (int i = 0; i < highSeq.NumHandlers(); ++i) maxId = std::max(maxId, highSeq.NthPropId(i));

  t4_byte* flags = _rowIds.SetBufferClear(maxId + 1);
  for (int i = 0; i < lowSeq.NumHandlers(); ++i) flags[lowSeq.NthPropId(i)] |= kLowCriterion;
  for (int i = 0; i < highSeq.NumHandlers(); ++i) flags[highSeq.NthPropId(i)] |= kHighCriterion;

  int n = seq.NumRows();
  for (int i = 0; i < n; ++i)
    if (Match(i, seq)) _rowMap.Add(i);
  FixupReverseMap();
  TB_CHECK_VALID(*this);
}

c4_FilterSeq::~c4_FilterSeq() {}

int c4_FilterSeq::BaseRow(int index) const {
  if (index < 0 || index >= _rowMap.GetSize()) return -1;
  int row = _rowMap.GetAt(index);
  return row < _seq.NumRows() ? row : -1;
}

int c4_FilterSeq::FilterRow(int row) const {
  if (row < 0) return -1;
  if (!_ascending) return row < _revMap.GetSize() ? _revMap.GetAt(row) : -1;
  const int at = PosInMap(row);
  return at < _rowMap.GetSize() && _rowMap.GetAt(at) == row ? at : -1;
}

int c4_FilterSeq::Compare(int index, c4_Cursor cursor) const {
  int row = BaseRow(index);
  return row < 0 ? -1 : _seq.Compare(row, cursor);
}

int c4_FilterSeq::RemapIndex(int index, const c4_Sequence* seq) const {
  if (seq == this) return index;
  int row = BaseRow(index);
  return row < 0 ? -1 : _seq.RemapIndex(row, seq);
}

int c4_FilterSeq::NumRows() const {
  return _rowMap.GetSize();
}

// Rows and values of a selection or sort are changed through its base; a change made
// through the derived view itself is refused, and the refusal left for the caller.
const char* const c4_FilterSeq::kRefused = "a selection or sort cannot be changed through itself";

void c4_FilterSeq::InsertAt(int, c4_Cursor, int) {
  MarkFailed(kRefused);
}
void c4_FilterSeq::RemoveAt(int, int) {
  MarkFailed(kRefused);
}
void c4_FilterSeq::Move(int, int) {
  MarkFailed(kRefused);
}
void c4_FilterSeq::SetAt(int, c4_Cursor) {
  MarkFailed(kRefused);
}
void c4_FilterSeq::Set(int, const c4_Property&, const c4_Bytes&) {
  MarkFailed(kRefused);
}
void c4_FilterSeq::SetSize(int count) {
  if (count != NumRows()) MarkFailed(kRefused);
}

int c4_FilterSeq::AddHandler(c4_Handler* handler) {
  delete handler;
  return -1;
}

int c4_FilterSeq::ItemSize(int index, int propId) {
  int row = BaseRow(index);
  return row < 0 ? -1 : _seq.ItemSize(row, propId);
}

bool c4_FilterSeq::Get(int index, int propId, c4_Bytes& buffer) {
  int row = BaseRow(index);
  return row >= 0 && _seq.Get(row, propId, buffer);
}

int c4_FilterSeq::CompareCriterion(const c4_Row& criterion, int propId, const c4_Bytes& value) {
  c4_Sequence& seq = *(&criterion)._seq;
  int col = seq.PropIndex(propId);
  return col < 0 ? 0 : seq.NthHandler(col).Compare(0, value);
}

bool c4_FilterSeq::Within(const c4_Row& criterion, bool low, int row, c4_Sequence& seq, int propId,
                          const c4_Bytes* value) const {
  c4_Sequence& crit = *(&criterion)._seq;
  c4_Bytes data;
  for (int i = 0; i < crit.NumHandlers(); ++i) {
    c4_Handler& h = crit.NthHandler(i);
    if (h.PropId() == propId && value != nullptr) {
      data = *value;
    } else if (!f4_ReadCell(seq, row, h.Property(), data)) {
      h.ClearBytes(data);  // a missing property compares as its cleared value
    }
    int f = h.Compare(0, data);
    if (low ? f > 0 : f < 0) return false;
  }
  return true;
}

bool c4_FilterSeq::Match(int row, c4_Sequence& seq, int propId, const c4_Bytes* value) const {
  return Within(_lowRow, true, row, seq, propId, value) &&
         Within(_highRow, false, row, seq, propId, value);
}

bool c4_FilterSeq::UsesProperty(int propId) const {
  return propId >= 0 && propId < _rowIds.Size() && _rowIds.Contents()[propId] != 0;
}

bool c4_FilterSeq::MatchOne(int propId, const c4_Bytes& value) const {
  if (!UsesProperty(propId)) return true;
  int flags = _rowIds.Contents()[propId];
  if ((flags & kLowCriterion) && CompareCriterion(_lowRow, propId, value) > 0) return false;
  if ((flags & kHighCriterion) && CompareCriterion(_highRow, propId, value) < 0) return false;
  return true;
}

int c4_FilterSeq::PosInMap(int row) const {
  // The row map is ascending, so a binary search finds what a scan would.
  return f4_LowerBound(0, _rowMap.GetSize(), [&](int mid) { return _rowMap.GetAt(mid) < row; });
}

void c4_FilterSeq::FixupReverseMap() {
  int n = _seq.NumRows();
  _revMap.SetSize(0);
  if (n <= 0 || _ascending) return;
  _revMap.SetSize(n);
  for (int i = 0; i < n; ++i) _revMap.SetAt(i, -1);
  for (int i = 0; i < _rowMap.GetSize(); ++i) {
    int row = _rowMap.GetAt(i);
    if (row >= 0 && row < n) _revMap.SetAt(row, i);
  }
}

void c4_FilterSeq::AssertValid() const {
  CheckMaps("c4_FilterSeq");
}

void c4_FilterSeq::CheckMaps(const char* cls) const {
  const int rows = _rowMap.GetSize();
  const int baseRows = _seq.NumRows();
  for (int i = 0; i < rows; ++i) {
    const int row = _rowMap.GetAt(i);
    f4_Invariant(row >= 0 && row < baseRows, cls, "the row map names a row the base lacks", i);
    if (_ascending && i > 0)
      f4_Invariant(_rowMap.GetAt(i - 1) < row, cls, "the row map is not ascending", i);
  }
  if (_ascending) return;
  f4_Invariant(_revMap.GetSize() == std::max(baseRows, 0), cls,
               "the reverse map does not have one entry per base row", _revMap.GetSize());
  int held = 0;
  for (int r = 0; r < _revMap.GetSize(); ++r) {
    const int index = _revMap.GetAt(r);
    f4_Invariant(index >= -1 && index < rows, cls, "the reverse map names a row the filter lacks",
                 r);
    if (index >= 0) ++held;
  }
  for (int i = 0; i < rows; ++i)
    f4_Invariant(_revMap.GetAt(_rowMap.GetAt(i)) == i, cls,
                 "the reverse map does not lead back to a row", i);
  // Every sort row was led back to above; a base row the sort lacks must say so.
  f4_Invariant(held == rows, cls, "the reverse map holds rows the row map does not", held);
}

int c4_FilterSeq::RenumberForMove(int from, int to) {
  // The base took row `from` out and put it back before what was row `to`.
  int dest = to > from ? to - 1 : to;
  int moved = -1;
  for (int i = 0; i < _rowMap.GetSize(); ++i) {
    int row = _rowMap.GetAt(i);
    if (row == from) {
      moved = i;
      continue;
    }
    if (row > from) --row;
    if (row >= dest) ++row;
    _rowMap.SetAt(i, row);
  }
  if (moved >= 0) _rowMap.RemoveAt(moved);
  return moved;
}

// The change the filter's own rows undergo for a change nf of the base, started on a new
// notifier for the filter's dependents; null when the filter's rows stay as they are.
c4_Notifier* c4_FilterSeq::StartOwnChange(c4_Notifier& nf) {
  int index = nf.Index();
  int r = FilterRow(index);
  bool needsCursor = nf.Type() == c4_Notifier::kSetAt || nf.Type() == c4_Notifier::kInsertAt;
  if (needsCursor && nf.Cursor() == nullptr) return nullptr;
  c4_Notifier* own = new c4_Notifier(this);

  switch (nf.Type()) {
    case c4_Notifier::kSetAt:
    case c4_Notifier::kSet: {
      bool setAt = nf.Type() == c4_Notifier::kSetAt;
      bool matches;
      if (setAt)
        matches = Match(nf.Cursor()->_index, *nf.Cursor()->_seq);
      else if (UsesProperty(nf.PropId()))
        matches = Match(index, _seq, nf.PropId(), nf.Bytes());
      else
        matches = r >= 0;

      if (r >= 0 && !matches) {
        own->StartRemoveAt(r, 1);
      } else if (r < 0 && matches) {
        if (setAt) {
          own->StartInsertAt(PosInMap(index), *nf.Cursor(), 1);
        } else {
          // The joining row: the base row as it will be after the change.
          _joinRow = *c4_Cursor(_seq, index);
          int col = _seq.PropIndex(nf.PropId());
          if (col >= 0) (&_joinRow)._seq->Set(0, _seq.NthHandler(col).Property(), *nf.Bytes());
          own->StartInsertAt(PosInMap(index), _joinCursor, 1);
        }
      } else if (r >= 0) {
        if (setAt)
          own->StartSetAt(r, *nf.Cursor());
        else
          own->StartSet(r, nf.PropId(), *nf.Bytes());
      }
      break;
    }
    case c4_Notifier::kInsertAt:
      if (Match(nf.Cursor()->_index, *nf.Cursor()->_seq))
        own->StartInsertAt(PosInMap(index), *nf.Cursor(), nf.Count());
      break;
    case c4_Notifier::kRemoveAt: {
      int i = PosInMap(index);
      int j = PosInMap(index + nf.Count());
      if (j > i) own->StartRemoveAt(i, j - i);
      break;
    }
    case c4_Notifier::kMove: {
      int to = nf.Count();
      if (r >= 0 && to != index && to != index + 1) own->StartMove(r, PosInMap(to));
      break;
    }
  }

  if (own->Type() == c4_Notifier::kNone) {
    delete own;
    return nullptr;
  }
  return own;
}

c4_Notifier* c4_FilterSeq::PreChange(c4_Notifier& nf) {
  if (GetDependencies() == nullptr) return nullptr;
  return StartOwnChange(nf);
}

void c4_FilterSeq::PostChange(c4_Notifier& nf) {
  int index = nf.Index();
  bool changed = false;

  switch (nf.Type()) {
    case c4_Notifier::kSet:
      if (!UsesProperty(nf.PropId())) break;
      // A criterion value changed: decide membership as for a whole row.
      [[fallthrough]];
    case c4_Notifier::kSetAt: {
      if (index < 0 || index >= _seq.NumRows()) break;
      int r = FilterRow(index);
      bool matches = Match(index, _seq);
      if (r >= 0 && !matches) {
        _rowMap.RemoveAt(r);
        changed = true;
      } else if (r < 0 && matches) {
        _rowMap.InsertAt(PosInMap(index), index);
        changed = true;
      }
      break;
    }
    case c4_Notifier::kInsertAt: {
      int i = PosInMap(index);
      for (int k = i; k < _rowMap.GetSize(); ++k) _rowMap.ElementAt(k) += nf.Count();
      // All inserted rows are copies of one row, so one match decides for all of them.
      if (nf.Count() > 0 && Match(index, _seq)) {
        _rowMap.InsertAt(i, 0, nf.Count());
        for (int k = 0; k < nf.Count(); ++k) _rowMap.SetAt(i + k, index + k);
      }
      changed = true;
      break;
    }
    case c4_Notifier::kRemoveAt: {
      int i = PosInMap(index);
      int j = PosInMap(index + nf.Count());
      if (j > i) _rowMap.RemoveAt(i, j - i);
      for (int k = i; k < _rowMap.GetSize(); ++k) _rowMap.ElementAt(k) -= nf.Count();
      changed = true;
      break;
    }
    case c4_Notifier::kMove: {
      int to = nf.Count();
      if (to == index || to == index + 1) break;  // the row stays where it is
      // Every base row between the two places shifts by one, in or out of the filter.
      if (RenumberForMove(index, to) >= 0) {
        int dest = to > index ? to - 1 : to;
        _rowMap.InsertAt(PosInMap(dest), dest);
      }
      changed = true;
      break;
    }
  }

  // Renumbering the row map costs a pass over it already, so the check after each change
  // adds no more than that.
  if (changed) TB_CHECK_VALID(*this);
}

c4_Sequence* f4_CreateFilter(c4_Sequence& seq, c4_Cursor low, c4_Cursor high) {
  return new c4_FilterSeq(seq, low, high);
}
