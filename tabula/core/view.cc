// Views, rows and row references: handles on sequences, the row-level operations every
// layer above uses, and the searches (Find, Search, Locate) and view comparison. The
// members that need a layer above are defined there (see view.h).
#include "tabula/core/view.h"

#include <memory>
#include <vector>

#include "tabula/core/handler.h"
#include "tabula/core/memory_seq.h"
#include "tabula/core/sequence.h"

// --- cursors and row references ---------------------------------------------------------

c4_RowRef c4_Cursor::operator*() const {
  return c4_RowRef(*this);
}

c4_RowRef c4_Cursor::operator[](int offset) const {
  return c4_RowRef(*this + offset);
}

c4_RowRef& c4_RowRef::operator=(const c4_RowRef& other) {
  if (_cursor != other._cursor) _cursor._seq->SetAt(_cursor._index, other._cursor);
  return *this;
}

c4_View c4_RowRef::Container() const {
  return c4_View(_cursor._seq);
}

bool operator==(const c4_RowRef& a, const c4_RowRef& b) {
  c4_Cursor ca = &a;
  return ca._seq->Compare(ca._index, &b) == 0;
}

bool operator<(const c4_RowRef& a, const c4_RowRef& b) {
  c4_Cursor ca = &a;
  return ca._seq->Compare(ca._index, &b) < 0;
}

// --- rows -------------------------------------------------------------------------------

c4_Cursor c4_Row::Allocate() {
  c4_Sequence* seq = f4_CreateMemorySeq();
  seq->IncRef();
  seq->Resize(1);
  return c4_Cursor(*seq, 0);
}

void c4_Row::Release(c4_Cursor cursor) {
  cursor._seq->DecRef();
}

c4_Row::c4_Row() : c4_RowRef(Allocate()) {}

c4_Row::c4_Row(const c4_Row& row) : c4_RowRef(Allocate()) {
  operator=(row);
}

c4_Row::c4_Row(const c4_RowRef& row) : c4_RowRef(Allocate()) {
  operator=(row);
}

c4_Row::~c4_Row() {
  Release(_cursor);
}

c4_Row& c4_Row::operator=(const c4_Row& row) {
  return operator=((const c4_RowRef&)row);
}

c4_Row& c4_Row::operator=(const c4_RowRef& row) {
  if (_cursor != &row) _cursor._seq->SetAt(0, &row);
  return *this;
}

void c4_Row::ConcatRow(const c4_RowRef& row) {
  c4_Cursor source = &row;
  c4_Sequence& seq = *source._seq;
  c4_Bytes data;
  for (int i = 0; i < seq.NumHandlers(); ++i) {
    c4_Handler& handler = seq.NthHandler(i);
    if (!seq.Get(source._index, handler.PropId(), data)) continue;
    // A private copy: the value may live in a buffer that the Set below reuses.
    c4_Bytes value(data.Contents(), data.Size(), true);
    _cursor._seq->Set(0, handler.Property(), value);
  }
}

c4_Row operator+(const c4_RowRef& a, const c4_RowRef& b) {
  c4_Row row(a);
  row.ConcatRow(b);
  return row;
}

// --- views: construction ----------------------------------------------------------------

c4_View::c4_View(c4_Sequence* seq) : _seq(seq != nullptr ? seq : f4_CreateMemorySeq()) {
  IncSeqRef();
}

c4_View::c4_View(const c4_Property& property) : _seq(f4_CreateMemorySeq()) {
  IncSeqRef();
  _seq->PropIndex(property);
}

c4_View::c4_View(const c4_View& view) : _seq(view._seq) {
  IncSeqRef();
}

c4_View::~c4_View() {
  DecSeqRef();
}

c4_View& c4_View::operator=(const c4_View& view) {
  if (_seq != view._seq) {
    c4_Sequence* old = _seq;
    _seq = view._seq;
    IncSeqRef();
    old->DecRef();
  }
  return *this;
}

void c4_View::IncSeqRef() {
  _seq->IncRef();
}

void c4_View::DecSeqRef() {
  _seq->DecRef();
}

// --- views: rows and values -------------------------------------------------------------

int c4_View::GetSize() const {
  return _seq->NumRows();
}

void c4_View::SetSize(int newSize, int) {
  _seq->Resize(newSize);
}

void c4_View::SetAt(int index, const c4_RowRef& row) {
  _seq->SetAt(index, &row);
}

void c4_View::SetAtGrow(int index, const c4_RowRef& row) {
  if (index >= GetSize()) SetSize(index + 1);
  SetAt(index, row);
}

int c4_View::Add(const c4_RowRef& row) {
  int index = GetSize();
  InsertAt(index, row);
  return index;
}

void c4_View::InsertAt(int index, const c4_RowRef& row, int count) {
  if (count > 0) _seq->InsertAt(index, &row, count);
}

void c4_View::RemoveAt(int index, int count) {
  if (count > 0) _seq->RemoveAt(index, count);
}

void c4_View::InsertAt(int index, const c4_View& view) {
  int n = view.GetSize();
  if (n <= 0) return;
  // A source on this view's rows (this very view, or one derived from it) would see its
  // rows move as the gap opens: copy it first.
  c4_View source = view._seq->RemapIndex(0, _seq) >= 0 ? view.Duplicate() : view;
  c4_Row empty;
  InsertAt(index, empty, n);
  for (int i = 0; i < n; ++i) SetAt(index + i, source[i]);
}

bool c4_View::GetItem(int row, int column, c4_Bytes& buffer) {
  return _seq->Get(row, _seq->NthPropId(column), buffer);
}

void c4_View::SetItem(int row, int column, const c4_Bytes& buffer) const {
  _seq->Set(row, _seq->NthHandler(column).Property(), buffer);
}

const char* c4_View::Failure() const {
  return _seq->Failure();
}

void c4_View::ClearFailure() {
  _seq->ClearFailure();
}

t4_i64 c4_View::NumChanges() const {
  return _seq->NumChanges();
}

int c4_View::NumProperties() const {
  return _seq->NumHandlers();
}

const c4_Property& c4_View::NthProperty(int column) const {
  return _seq->NthHandler(column).Property();
}

int c4_View::AddProperty(const c4_Property& property) {
  return _seq->PropIndex(property);
}

int c4_View::FindPropIndexByName(const char* name) const {
  for (int i = 0; i < NumProperties(); ++i)
    if (c4_String(NthProperty(i).Name()).CompareNoCase(name) == 0) return i;
  return -1;
}

int c4_View::FindProperty(int propId) {
  return _seq->PropIndex(propId);
}

const char* c4_View::Description() const {
  return _seq->Description();
}

c4_View c4_View::operator,(const c4_Property&property) const {
  c4_View view = Clone();
  view.AddProperty(property);
  return view;
}

c4_View c4_View::Clone() const {
  c4_View view;
  for (int i = 0; i < NumProperties(); ++i) view.AddProperty(NthProperty(i));
  return view;
}

c4_View c4_View::Duplicate() const {
  c4_View view = Clone();
  view.InsertAt(0, *this);
  return view;
}

// --- views: searching and comparing -----------------------------------------------------

int c4_View::Find(const c4_RowRef& criterion, int start) const {
  // A criterion row held by nothing but its own row object (a c4_Row, the usual case) is
  // read in place; a row of this view or of a sequence held elsewhere is copied first, so
  // that nothing the search reads or rebuilds on its way can change it. (Values are
  // compared through c4_Handler::Compare, which copies the value it is given.)
  c4_Cursor key = &criterion;
  std::unique_ptr<c4_Row> copy;
  if (key._seq == _seq || key._seq->NumRefs() != 1) {
    copy.reset(new c4_Row(criterion));
    key = &*copy;
  }
  if (start < 0) start = 0;
  int count = GetSize() - start;
  if (count <= 0 || !_seq->RestrictSearch(key, start, count)) return -1;

  c4_Sequence& keys = *key._seq;
  // Cleared values stand in for properties this view lacks; compute them once.
  std::vector<c4_Bytes> cleared(keys.NumHandlers());
  for (int k = 0; k < keys.NumHandlers(); ++k) keys.NthHandler(k).ClearBytes(cleared[k]);

  c4_Bytes data;
  for (int j = 0; j < count; ++j) {
    bool match = true;
    for (int k = 0; k < keys.NumHandlers() && match; ++k) {
      c4_Handler& handler = keys.NthHandler(k);
      const c4_Bytes& value = _seq->Get(start + j, handler.PropId(), data) ? data : cleared[k];
      match = handler.Compare(key._index, value) == 0;
    }
    if (match) return start + j;
  }
  return -1;
}

int c4_View::Search(const c4_RowRef& criterion) const {
  int lo = -1, hi = GetSize();
  while (hi != lo + 1) {
    int mid = (lo + hi) >> 1;
    if (_seq->Compare(mid, &criterion) < 0)
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

int c4_View::Locate(const c4_RowRef& criterion, int* position) const {
  c4_Cursor key = &criterion;
  int size = GetSize();
  int lo = -1, hi = size;
  while (hi != lo + 1) {
    int mid = (lo + hi) >> 1;
    if (key._seq->Compare(key._index, c4_Cursor(*_seq, mid)) <= 0)
      hi = mid;
    else
      lo = mid;
  }
  if (position != nullptr) *position = hi;
  if (hi == size || key._seq->Compare(key._index, c4_Cursor(*_seq, hi)) != 0) return 0;

  int lo2 = -1, hi2 = size;
  while (hi2 != lo2 + 1) {
    int mid = (lo2 + hi2) >> 1;
    if (key._seq->Compare(key._index, c4_Cursor(*_seq, mid)) < 0)
      hi2 = mid;
    else
      lo2 = mid;
  }
  return hi2 - hi;
}

int c4_View::GetIndexOf(const c4_RowRef& row) const {
  c4_Cursor cursor = &row;
  return cursor._seq->RemapIndex(cursor._index, _seq);
}

int c4_View::RestrictSearch(const c4_RowRef& criterion, int& pos, int& count) {
  return _seq->RestrictSearch(&criterion, pos, count) ? 0 : -1;
}

int c4_View::Compare(const c4_View& view) const {
  if (_seq == view._seq) return 0;
  int na = GetSize(), nb = view.GetSize();
  for (int i = 0; i < na && i < nb; ++i) {
    int f = _seq->Compare(i, c4_Cursor(*view._seq, i));
    if (f != 0) return f < 0 ? -1 : +1;
  }
  return na == nb ? 0 : na > nb ? +1 : -1;
}
