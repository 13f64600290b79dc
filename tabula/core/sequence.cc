// c4_Sequence: the row operations every sequence shares, built on its handlers; the
// property-index cache; reference counts and dependents; and the change notification by
// which dependents hear of each change before it happens and again after it.
#include "tabula/core/sequence.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "tabula/core/handler.h"
#include "tabula/core/view.h"

namespace {

// The cache grows in steps of this many property ids.
const int kCacheStep = 8;
// Column indices are cached as 16-bit values; a column beyond that is found by scanning.
const int kMaxCachedColumn = 32767;

// An owned copy of a value, for when reading and writing go to the same handler: the value
// read may lie in storage that the write moves or reuses.
c4_Bytes Private(const c4_Bytes& value) {
  return c4_Bytes(value.Contents(), value.Size(), true);
}

// The value of the cursor's row in one column of the cursor's sequence; the cleared value
// when that row cannot be mapped into the handler's numbering.
void ReadSource(c4_Cursor cursor, int column, c4_Bytes& value) {
  c4_Sequence& source = *cursor._seq;
  c4_Handler& handler = source.NthHandler(column);
  int row = source.RemapIndex(cursor._index, source.HandlerContext(column));
  if (row < 0) {
    handler.ClearBytes(value);
    return;
  }
  handler.GetBytes(row, value, true);
}

// A per-column table of one row copy. A row copy is made for every appended row, and rows
// seldom have many columns, so tables up to kInlineColumns entries need no heap block.
class ColumnMap {
 public:
  ColumnMap() : _data(_inlineEntries), _size(0) {}
  ~ColumnMap() { Release(); }
  ColumnMap(const ColumnMap&) = delete;
  ColumnMap& operator=(const ColumnMap&) = delete;

  // Makes n entries, all 0.
  void Reset(int n) {
    Release();
    _size = n < 0 ? 0 : n;
    _data = _size <= kInlineColumns ? _inlineEntries : new int[_size];
    std::fill(_data, _data + _size, 0);
  }
  int GetSize() const { return _size; }
  int GetAt(int i) const { return _data[i]; }
  void SetAt(int i, int value) { _data[i] = value; }

 private:
  static const int kInlineColumns = 16;

  void Release() {
    if (_data != _inlineEntries) delete[] _data;
    _data = _inlineEntries;
  }

  int _inlineEntries[kInlineColumns];
  int* _data;
  int _size;
};

// Copying a row in: for each column of the source row's sequence, the matching column of
// target, created when missing; -1 where no column can hold it.
// Subview cells hold sequence addresses, so a value never crosses between a subview
// column and a column of another type under the same name: its bytes would be taken for
// an address, or give one away.
bool SameKind(const c4_Handler& handler, const c4_Property& prop) {
  return (handler.Property().Type() == c4_Property::kView) == (prop.Type() == c4_Property::kView);
}

// For each source column, the target column its values go to, or -1.
void MatchColumns(c4_Sequence& target, c4_Sequence& source, ColumnMap& map) {
  map.Reset(source.NumHandlers());
  for (int i = 0; i < map.GetSize(); ++i) {
    const c4_Property& prop = source.NthHandler(i).Property();
    const int column = target.PropIndex(prop);
    map.SetAt(i, column >= 0 && SameKind(target.NthHandler(column), prop) ? column : -1);
  }
}

// Whether each column of target gets a value from the source: every other column must get
// the cleared value, or the row would keep (or, when inserted, lack) a value in it.
void CoveredColumns(const c4_Sequence& target, const ColumnMap& map, ColumnMap& covered) {
  covered.Reset(target.NumHandlers());
  for (int i = 0; i < map.GetSize(); ++i) {
    if (map.GetAt(i) >= 0) covered.SetAt(map.GetAt(i), 1);
  }
}

}  // namespace

void c4_Dependencies::Add(c4_Sequence* seq) {
  _refs.Add(seq);
}

int c4_Dependencies::IndexOf(const c4_Sequence* seq) const {
  for (int i = 0; i < _refs.GetSize(); ++i) {
    if (_refs.GetAt(i) == seq) return i;
  }
  return -1;
}

bool c4_Dependencies::Remove(c4_Sequence* seq) {
  int i = IndexOf(seq);
  if (i < 0) return true;
  int last = _refs.GetSize() - 1;
  _refs.SetAt(i, _refs.GetAt(last));
  _refs.SetSize(last);
  return last > 0;
}

c4_Sequence::c4_Sequence()
    : _refCount(0),
      _dependents(nullptr),
      _ownsColumns(false),
      _propertyLimit(0),
      _propertyMap(nullptr),
      _tempBuf(nullptr),
      _failure(nullptr),
      _numFailures(0),
      _numChanges(0) {}

c4_Sequence::~c4_Sequence() {
  assert(_refCount == 0 && _dependents == nullptr);
  delete[] _propertyMap;
  delete _tempBuf;
}

void c4_Sequence::MarkFailed(const char* reason) {
  if (_failure == nullptr) _failure = reason;
  ++_numFailures;
}

int c4_Sequence::Compare(int index, c4_Cursor cursor) const {
  c4_Bytes value;
  for (int column = 0; column < NumHandlers(); ++column) {
    c4_Handler& handler = NthHandler(column);
    if (!cursor._seq->Get(cursor._index, handler.PropId(), value)) handler.ClearBytes(value);
    int row = RemapIndex(index, HandlerContext(column));
    int f = handler.Compare(row, value);
    if (f != 0) return f;
  }
  return 0;
}

bool c4_Sequence::RestrictSearch(c4_Cursor, int&, int&) {
  return true;
}

int c4_Sequence::RemapIndex(int index, const c4_Sequence* seq) const {
  return seq == this ? index : -1;
}

const char* c4_Sequence::Description() {
  return nullptr;
}

c4_Persist* c4_Sequence::Persist() const {
  return nullptr;
}

c4_Notifier* c4_Sequence::PreChange(c4_Notifier&) {
  return nullptr;
}

void c4_Sequence::PostChange(c4_Notifier&) {}

void c4_Sequence::IncRef() {
  ++_refCount;
}

void c4_Sequence::DecRef() {
  assert(_refCount > 0);
  if (--_refCount == 0) delete this;
}

int c4_Sequence::NthPropId(int column) const {
  return NthHandler(column).PropId();
}

bool c4_Sequence::CachedColumnHolds(int column, int propId) const {
  return column < NumHandlers() && NthPropId(column) == propId;
}

// Scans the handlers for a property that has no trusted cached column, and caches what it
// finds.
int c4_Sequence::FindPropIndex(int propId) {
  if (propId < 0) return -1;  // a property without an id has no column anywhere
  int column = NumHandlers();
  do {
    if (--column < 0) return -1;  // misses are not cached
  } while (NthPropId(column) != propId);

  if (column > kMaxCachedColumn) return column;
  if (propId >= _propertyLimit) {
    int limit = (propId + kCacheStep) / kCacheStep * kCacheStep;
    short* map = new short[limit];
    for (int i = 0; i < limit; ++i) map[i] = i < _propertyLimit ? _propertyMap[i] : -1;
    delete[] _propertyMap;
    _propertyMap = map;
    _propertyLimit = limit;
  }
  _propertyMap[propId] = (short)column;
  return column;
}

int c4_Sequence::AddColumn(const c4_Property& prop) {
  c4_Handler* handler = CreateHandler(prop);
  if (handler == nullptr) return -1;
  int column = AddHandler(handler);
  if (column >= 0 && NumRows() > 0) {
    c4_Bytes cleared;
    handler->ClearBytes(cleared);
    handler->Insert(0, cleared, NumRows());
  }
  return column;
}

void c4_Sequence::ClearCache() {
  delete[] _propertyMap;
  _propertyMap = nullptr;
  _propertyLimit = 0;
}

int c4_Sequence::ItemSize(int index, int propId) {
  int column = PropIndex(propId);
  return column < 0 ? -1 : NthHandler(column).ItemSize(index);
}

bool c4_Sequence::Get(int index, int propId, c4_Bytes& buffer) {
  int column = PropIndex(propId);
  if (column < 0) return false;
  NthHandler(column).GetBytes(index, buffer);
  return true;
}

void c4_Sequence::GetScalar(int index, int propId, void* dest, int size) {
  c4_Bytes data;
  if (Get(index, propId, data)) {
    f4_CopyScalar(data.Contents(), data.Size(), dest, size);
  } else {
    memset(dest, 0, size);
  }
}

void c4_Sequence::Set(int index, const c4_Property& prop, const c4_Bytes& buffer) {
  int column = PropIndex(prop);
  if (column < 0) return;  // no id, or the column was refused: nothing can hold the value
  c4_Handler& handler = NthHandler(column);
  if (!SameKind(handler, prop)) return;

  c4_Notifier change(this);
  if (GetDependencies()) change.StartSet(index, prop.GetId(), buffer);

  if (buffer.Size() > 0) {
    handler.Set(index, buffer);
  } else {
    c4_Bytes cleared;
    handler.ClearBytes(cleared);
    handler.Set(index, cleared);
  }
}

c4_Bytes& c4_Sequence::Buffer() {
  if (_tempBuf == nullptr) _tempBuf = new c4_Bytes;
  return *_tempBuf;
}

// The copy is made before the buffer changes: text may already lie in it.
const char* c4_Sequence::UseTempBuffer(const char* text) {
  c4_Bytes copy(text, (int)strlen(text) + 1, true);
  Buffer().Swap(copy);
  return (const char*)Buffer().Contents();
}

void c4_Sequence::Attach(c4_Sequence* child) {
  IncRef();
  if (_dependents == nullptr) _dependents = new c4_Dependencies;
  _dependents->Add(child);
}

// Only a child that was attached gives back its reference: detaching an unknown one must
// not release a reference it never held.
void c4_Sequence::Detach(c4_Sequence* child) {
  if (_dependents == nullptr || _dependents->IndexOf(child) < 0) return;
  if (!_dependents->Remove(child)) {
    delete _dependents;
    _dependents = nullptr;
  }
  DecRef();
}

void c4_Sequence::SetAt(int index, c4_Cursor newElem) {
  c4_Notifier change(this);
  if (GetDependencies()) change.StartSetAt(index, newElem);

  ColumnMap map, covered;
  MatchColumns(*this, *newElem._seq, map);
  CoveredColumns(*this, map, covered);

  c4_Bytes value;
  for (int i = 0; i < map.GetSize(); ++i) {
    if (map.GetAt(i) < 0) continue;
    c4_Handler& handler = NthHandler(map.GetAt(i));
    ReadSource(newElem, i, value);
    if (&newElem._seq->NthHandler(i) == &handler) value = Private(value);
    handler.Set(index, value);
  }
  for (int column = 0; column < covered.GetSize(); ++column) {
    if (covered.GetAt(column)) continue;
    c4_Handler& handler = NthHandler(column);
    handler.ClearBytes(value);
    handler.Set(index, value);
  }
}

void c4_Sequence::InsertAt(int index, c4_Cursor newElem, int count) {
  assert(count >= 0);
  if (count <= 0) return;

  c4_Notifier change(this);
  if (GetDependencies()) change.StartInsertAt(index, newElem, count);

  // Missing columns are created before the rows are added, so that creating one fills it
  // for the existing rows only and the insertions below bring it to the new row count.
  ColumnMap map, covered;
  MatchColumns(*this, *newElem._seq, map);
  CoveredColumns(*this, map, covered);
  SetNumRows(NumRows() + count);

  c4_Bytes value, cleared;
  for (int i = 0; i < map.GetSize(); ++i) {
    if (map.GetAt(i) < 0) continue;
    c4_Handler& handler = NthHandler(map.GetAt(i));
    ReadSource(newElem, i, value);
    if (&newElem._seq->NthHandler(i) == &handler) value = Private(value);
    if (handler.Property().Type() == c4_Property::kView) {
      // Each new row gets its own copy of the subview, not a share of one.
      handler.ClearBytes(cleared);
      handler.Insert(index, cleared, count);
      for (int j = 0; j < count; ++j) handler.Set(index + j, value);
    } else {
      handler.Insert(index, value, count);
    }
  }
  for (int column = 0; column < covered.GetSize(); ++column) {
    if (covered.GetAt(column)) continue;
    c4_Handler& handler = NthHandler(column);
    handler.ClearBytes(cleared);
    handler.Insert(index, cleared, count);
  }
}

void c4_Sequence::RemoveAt(int index, int count) {
  c4_Notifier change(this);
  if (GetDependencies()) change.StartRemoveAt(index, count);

  SetNumRows(NumRows() - count);
  for (int column = 0; column < NumHandlers(); ++column) NthHandler(column).Remove(index, count);
}

void c4_Sequence::Move(int from, int to) {
  c4_Notifier change(this);
  if (GetDependencies()) change.StartMove(from, to);

  for (int column = 0; column < NumHandlers(); ++column) NthHandler(column).Move(from, to);
}

void c4_Sequence::Resize(int count) {
  assert(count >= 0);
  if (count < 0) count = 0;
  if (NumHandlers() == 0) {
    CountChange();  // no notifier: there are no values to tell dependents about
    SetNumRows(count);
    return;
  }
  int rows = NumRows();
  if (count > rows) {
    c4_Row empty;  // no columns: every new row holds cleared values
    InsertAt(rows, &empty, count - rows);
  } else if (count < rows) {
    RemoveAt(count, rows - count);
  }
}

// The post-change half: each dependent in list order hears PostChange, and then the
// notifier it returned from PreChange is finished, which does the same for its own
// dependents. The list is looked up afresh at each step, as a PostChange may detach.
void c4_Notifier::Finish() {
  if (_type != kNone) {
    for (int i = 0;; ++i) {
      c4_Dependencies* deps = _origin->GetDependencies();
      if (deps == nullptr || i >= deps->NumDependencies()) break;
      c4_Sequence* seq = deps->GetAt(i);
      seq->PostChange(*this);
      if (_chain != nullptr && _chain->_origin == seq) {
        c4_Notifier* next = _chain->_next;
        delete _chain;
        _chain = next;
      }
    }
  }
  // Notifiers of dependents that went away during the change are finished all the same.
  while (_chain != nullptr) {
    c4_Notifier* next = _chain->_next;
    delete _chain;
    _chain = next;
  }
}

void c4_Notifier::StartSetAt(int index, c4_Cursor& cursor) {
  _type = kSetAt;
  _index = index;
  _cursor = &cursor;
  Notify();
}

void c4_Notifier::StartInsertAt(int index, c4_Cursor& cursor, int count) {
  _type = kInsertAt;
  _index = index;
  _cursor = &cursor;
  _count = count;
  Notify();
}

void c4_Notifier::StartRemoveAt(int index, int count) {
  _type = kRemoveAt;
  _index = index;
  _count = count;
  Notify();
}

void c4_Notifier::StartMove(int from, int to) {
  _type = kMove;
  _index = from;
  _count = to;
  Notify();
}

void c4_Notifier::StartSet(int index, int propId, const c4_Bytes& buffer) {
  _type = kSet;
  _index = index;
  _propId = propId;
  _bytes = &buffer;
  Notify();
}

// The number of dependents is taken once: a dependent attached by a PreChange is not asked,
// and one detached by it shortens the walk instead of leaving it past the list's end.
void c4_Notifier::Notify() {
  c4_Dependencies* deps = _origin->GetDependencies();
  if (deps == nullptr) return;
  int count = deps->NumDependencies();
  c4_Notifier** tail = &_chain;
  for (int i = 0; i < count; ++i) {
    deps = _origin->GetDependencies();
    if (deps == nullptr || i >= deps->NumDependencies()) break;
    c4_Notifier* nf = deps->GetAt(i)->PreChange(*this);
    if (nf == nullptr) continue;
    *tail = nf;
    tail = &nf->_next;
  }
}
