// Handler sequences: the rows and columns of stored and in-memory views, their
// restructuring to a new description (recursively through nested subviews), the reading
// of a stored structure, and the detaching from parent and storage. In-memory views and
// rows are handler sequences too (see core_services.cc).
#include "tabula/store/handler_seq.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tabula/store/format.h"
#include "tabula/store/persist.h"

namespace {

// The description of a structure with no columns.
const char kEmptyStructure[] = "[]";

c4_Field* NewEmptyField() {
  const char* text = kEmptyStructure;
  return new c4_Field(text);
}

c4_Property PropertyOf(const c4_Field& field) {
  return c4_Property(field.Type(), field.Name());
}

}  // namespace

c4_HandlerSeq::c4_HandlerSeq(c4_Persist* persist)
    : _persist(persist),
      _field(nullptr),
      _parent(nullptr),
      _numRows(0),
      _leftStorage(false) {
  SetOwnsColumns();  // every reorder or removal of _handlers below clears the cache
}

c4_HandlerSeq::c4_HandlerSeq(c4_HandlerSeq& owner, c4_Handler* handler, bool hollow)
    : _persist(owner._persist),
      _field(owner.FindField(handler)),
      _parent(&owner),
      _numRows(0),
      _leftStorage(false),
      _hollow(hollow) {
  SetOwnsColumns();
  if (!hollow) AddFieldHandlers();
}

void c4_HandlerSeq::AddFieldHandlers() {
  for (int i = 0; i < NumFields(); ++i) {
    c4_Handler* h = CreateHandler(PropertyOf(Field(i)));
    if (h != nullptr) AddHandler(h);
  }
}

c4_HandlerSeq::~c4_HandlerSeq() {
  bool root = IsRoot();
  c4_Persist* persist = _persist;
  // A root commits first when its storage asked for it (auto-commit).
  if (root && persist != nullptr) persist->DoAutoCommit();
  DetachFromParent();
  DetachFromStorage(true);
  for (int i = 0; i < NumHandlers(); ++i) delete &NthHandler(i);
  _handlers.SetSize(0);
  ClearCache();
  if (root) delete persist;
}

const c4_Sequence* c4_HandlerSeq::HandlerContext(int) const {
  return this;
}

int c4_HandlerSeq::AddHandler(c4_Handler* handler) {
  return handler != nullptr ? _handlers.Add(handler) : -1;
}

c4_Handler* c4_HandlerSeq::CreateHandler(const c4_Property& prop) {
  return f4_CreateFormat(prop, *this);
}

void c4_HandlerSeq::SetNumRows(int count) {
  _numRows = count;
}

char c4_HandlerSeq::ColumnType(int index) const {
  return NthHandler(index).Property().Type();
}

void c4_HandlerSeq::GetScalarUncached(int index, int propId, void* dest, int size) {
  int column = PropIndex(propId);
  if (column < 0) {
    memset(dest, 0, size);
    return;
  }
  NthHandler(column).GetScalar(index, dest, size);
}

c4_FormatV* c4_HandlerSeq::SubviewHandler(int column) const {
  return IsNested(column) ? dynamic_cast<c4_FormatV*>(&NthHandler(column)) : nullptr;
}

c4_HandlerSeq* c4_HandlerSeq::SubEntry(int column, int row) const {
  c4_FormatV* handler = SubviewHandler(column);
  if (handler == nullptr || row < 0) return nullptr;  // no slot before the first row
  if (!handler->IsSetUp()) handler->SetupAllSubviews();
  return &handler->At(row);
}

c4_Field* c4_HandlerSeq::FindField(const c4_Handler* handler) const {
  for (int i = 0; i < NumFields(); ++i)
    if (&NthHandler(i) == handler) return &Field(i);
  return nullptr;
}

int c4_HandlerSeq::Depth() const {
  int depth = 0;
  for (const c4_HandlerSeq* s = this; s->_parent != nullptr && s->_parent != s; s = s->_parent)
    ++depth;
  return depth;
}

// --- description ------------------------------------------------------------------------

namespace {

// Sequences without a field (in-memory views) describe the columns they have; a subview
// column shows the columns of its first row that has a subview.
void DescribeColumns(const c4_HandlerSeq& seq, std::string& out) {
  for (int i = 0; i < seq.NumHandlers(); ++i) {
    if (i > 0) out += ',';
    const c4_Property& prop = seq.NthHandler(i).Property();
    out += prop.Name();
    if (prop.Type() != c4_Property::kView) {
      out += ':';
      out += prop.Type();
      continue;
    }
    out += '[';
    c4_FormatV* handler = dynamic_cast<c4_FormatV*>(&seq.NthHandler(i));
    if (handler != nullptr && !handler->IsSetUp()) handler->SetupAllSubviews();
    const int rows = handler != nullptr ? std::min(seq.NumRows(), handler->SubviewLimit()) : 0;
    for (int r = 0; r < rows; ++r)
      if (handler->HasSubview(r)) {
        DescribeColumns(handler->At(r), out);
        break;
      }
    out += ']';
  }
}

}  // namespace

const char* c4_HandlerSeq::Description() {
  if (_field != nullptr) return UseTempBuffer(_field->DescribeSubFields());
  std::string out;
  DescribeColumns(*this, out);
  return UseTempBuffer(out.c_str());
}

// --- structure --------------------------------------------------------------------------

void c4_HandlerSeq::DefineRoot() {
  SetNumRows(1);
  _field = NewEmptyField();
  _parent = this;
}

bool c4_HandlerSeq::Restructure(c4_Field& field, bool remove) {
  if (field.Check() != nullptr) return false;
  DoRestructure(field, remove);
  return true;
}

void c4_HandlerSeq::MatchType(c4_Field& sub, int column) {
  // A kept column keeps its handler and data; the description then follows the stored
  // type, so that what is committed is what the description says.
  char type = ColumnType(column);
  if (type != sub.Type()) sub.FollowType(type);
}

void c4_HandlerSeq::AdoptNested(c4_HandlerSeq& nested, int column) {
  nested._parent = this;
  if (column < NumFields())
    nested.DoRestructure(Field(column), false);
  else
    nested.DropField();
}

void c4_HandlerSeq::DropField() {
  if (_field == nullptr) return;
  c4_Field* empty = NewEmptyField();
  DoRestructure(*empty, true);
  delete empty;
}

void c4_HandlerSeq::DoRestructure(c4_Field& field, bool remove) {
  // Every nested sequence must exist first: their stored structures are described by the
  // old field.
  for (int i = 0; i < NumHandlers(); ++i)
    if (c4_FormatV* handler = SubviewHandler(i)) handler->PrepareAll();

  for (int j = 0; j < field.NumSubFields(); ++j) {
    c4_Field& sub = field.SubField(j);
    c4_Property prop = PropertyOf(sub);
    int n = PropIndex(prop.GetId());
    if (n < 0) {
      c4_Handler* handler = CreateHandler(prop);  // never null for a checked field
      _handlers.InsertAt(j, handler);
      ClearCache();
      handler->Define(NumRows(), nullptr);
    } else if (n > j) {
      void* handler = _handlers.GetAt(n);
      _handlers.InsertAt(j, handler);
      _handlers.RemoveAt(n + 1);
      ClearCache();
    }
    MatchType(sub, j);
  }

  c4_Field* old = _field;
  _field = remove ? nullptr : &field;

  for (int k = 0; k < NumHandlers(); ++k)
    if (c4_FormatV* handler = SubviewHandler(k))
      for (int r = 0; r < std::min(NumRows(), handler->SubviewLimit()); ++r)
        if (handler->HasSubview(r)) AdoptNested(handler->At(r), k);

  if (IsRoot() && old != nullptr && old != &field) delete old;
}

void c4_HandlerSeq::Fail(c4_ReadCursor* cursor) {
  cursor->damaged = true;
  SetNumRows(0);
  for (int i = 0; i < NumFields(); ++i) NthHandler(i).Define(0, nullptr);
}

bool c4_HandlerSeq::Prepare(c4_ReadCursor* cursor, bool describes, bool charge) {
  if (cursor == nullptr) return true;
  if (cursor->damaged) return false;
  c4_Column::PullValue(*cursor);  // always 0 in what the engine writes

  if (describes) {
    t4_i32 n = c4_Column::PullValue(*cursor);
    // Only a root can own the field tree a description is parsed into.
    if (cursor->damaged || n < 0 || n > cursor->Remaining() || !IsRoot()) {
      Fail(cursor);
      return false;
    }
    if (n > 0) {
      std::string text((const char*)cursor->ptr, n);
      c4_Field* field =
          text.find('\0') == std::string::npos ? c4_Field::ParseStructure(text.c_str()) : nullptr;
      if (field == nullptr) {
        Fail(cursor);
        return false;
      }
      Restructure(*field, false);
      cursor->ptr += n;
    }
  }

  t4_i32 rows = c4_Column::PullValue(*cursor);
  if (cursor->damaged || rows < 0 || rows > kMaxStoredRows ||
      (charge && _persist != nullptr && !_persist->ChargeRows(rows))) {
    Fail(cursor);
    return false;
  }
  if (rows > 0) {
    SetNumRows(rows);
    for (int i = 0; i < NumFields() && !cursor->damaged; ++i) NthHandler(i).Define(rows, cursor);
    if (cursor->damaged) {
      Fail(cursor);
      return false;
    }
  }
  return true;
}

// --- detaching --------------------------------------------------------------------------

void c4_HandlerSeq::DropPendingRows() {
  DropHollow();
  for (int i = 0; i < NumHandlers(); ++i) {
    c4_FormatV* handler = SubviewHandler(i);
    if (handler == nullptr || !handler->IsSetUp()) continue;
    handler->DropPending();
    for (int r = 0; r < handler->SubviewLimit(); ++r)
      if (c4_HandlerSeq* sub = handler->ReadSlot(r)) sub->DropPendingRows();
  }
}

void c4_HandlerSeq::DetachFromParent() {
  // Nested rows not yet read, here and below, go unread: this sequence is leaving its
  // storage (every caller detaches it from the storage next), so their stored structures
  // will not be needed; the restructure below would otherwise read them all. A hollow
  // sequence leaves without its columns, as every sequence leaving its storage does.
  DropPendingRows();
  if (_field != nullptr) {
    c4_Field* empty = NewEmptyField();
    DoRestructure(*empty, false);  // a root deletes its tree here
    _field = nullptr;
    delete empty;
  }
  _parent = nullptr;
}

void c4_HandlerSeq::DetachFromStorage(bool full) {
  if (_persist == nullptr) return;
  if (full) DropHollow();  // its columns would be let go of below
  int limit = full ? 0 : NumFields();
  for (int c = NumHandlers() - 1; c >= 0; --c) {
    c4_FormatV* nested = SubviewHandler(c);
    // Rows not yet read have nothing to detach (a commit reads them all first).
    if (nested != nullptr && nested->IsSetUp())
      for (int r = 0; r < std::min(NumRows(), nested->SubviewLimit()); ++r)
        if (c4_HandlerSeq* sub = nested->ReadSlot(r)) sub->DetachFromStorage(full);
    c4_Handler& handler = NthHandler(c);
    if (c >= limit && handler.IsPersistent()) {
      delete &handler;
      _handlers.RemoveAt(c);
      ClearCache();
    }
  }
  if (full) {
    _persist = nullptr;
    _leftStorage = true;
  }
}

void c4_HandlerSeq::UnmappedAll() {
  // Every handler, not only the stored ones: a view or column dropped from the structure
  // keeps its columns until the storage lets it go, and they may point into the image.
  // A hollow sequence has none (it reads them from the image again when used).
  if (_hollow) return;
  for (int i = 0; i < NumHandlers(); ++i) NthHandler(i).Unmapped();
}

void c4_HandlerSeq::FlipAllBytes() {
  for (int i = 0; i < NumHandlers(); ++i) NthHandler(i).FlipBytes();
}

// --- giving columns back ------------------------------------------------------------------

bool c4_HandlerSeq::CanHollow() const {
  if (_hollow || _storedAt == kNotStored || _source == nullptr || _persist == nullptr || NumRefs() != 1 ||
      NumChanges() != _changesWhenRead || _handlers.GetSize() != NumFields())
    return false;
  if (const c4_Dependencies* deps = GetDependencies())
    if (deps->NumDependencies() > 0) return false;
  for (int i = 0; i < _handlers.GetSize(); ++i) {
    const c4_FormatV* nested = SubviewHandler(i);
    if (nested != nullptr && nested->IsSetUp()) return false;
  }
  return true;
}

void c4_HandlerSeq::Hollow() {
  for (int i = 0; i < _handlers.GetSize(); ++i) delete (c4_Handler*)_handlers.GetAt(i);
  _handlers.SetSize(0);
  ClearCache();
  _hollow = true;
}

void c4_HandlerSeq::Refill() const {
  c4_HandlerSeq& self = const_cast<c4_HandlerSeq&>(*this);
  self._hollow = false;
  self.AddFieldHandlers();
  _source->ReadAgain(self);
}

// --- moving rows ------------------------------------------------------------------------

void c4_HandlerSeq::ExchangeEntries(int row, c4_HandlerSeq& other, int otherRow) {
  int columns = NumHandlers() < other.NumHandlers() ? NumHandlers() : other.NumHandlers();
  for (int i = 0; i < columns; ++i) {
    c4_FormatV* mine = SubviewHandler(i);
    c4_FormatV* theirs = other.SubviewHandler(i);
    if (mine != nullptr && theirs != nullptr) {
      mine->ExchangeSlot(row, *theirs, otherRow);
      if (mine->HasSubview(row)) AdoptNested(mine->At(row), i);
      if (theirs->HasSubview(otherRow)) other.AdoptNested(theirs->At(otherRow), i);
      continue;
    }
    c4_Handler& h1 = NthHandler(i);
    c4_Handler& h2 = other.NthHandler(i);
    int length;
    const void* p = h1.Get(row, length);
    c4_Bytes v1(p, length, true);
    p = h2.Get(otherRow, length);
    c4_Bytes v2(p, length, true);
    h1.Set(row, v2);
    h2.Set(otherRow, v1);
  }
}
