// c4_ProjectSeq: column mapping over a base sequence.
//
// Columns the base gains after the projection was made: a frozen projection (a plain
// Project) shows only those added through itself; any other projection shows them after
// its mapped columns, in the order the base gained them.
#include "tabula/views/project.h"

#include "tabula/core/handler.h"

c4_ProjectSeq::c4_ProjectSeq(c4_Sequence& seq, c4_Sequence& in, bool reorder, c4_Sequence* removed)
    : c4_DerivedSeq(seq),
      _frozen(!reorder && removed == nullptr),
      _omitCount(0),
      _baseCount(seq.NumHandlers()),
      _maxColumn(-1) {
  for (int i = 0; i < in.NumHandlers(); ++i) {
    int id = in.NthPropId(i);
    int col = seq.PropIndex(id);
    if (col < 0) continue;
    if (removed != nullptr && removed->PropIndex(id) >= 0)
      ++_omitCount;
    else
      _colMap.Add(col);
  }
  if (reorder)
    for (int col = 0; col < _baseCount; ++col)
      if (in.PropIndex(seq.NthPropId(col)) < 0) _colMap.Add(col);
  for (int i = 0; i < _colMap.GetSize(); ++i)
    if ((int)_colMap.GetAt(i) > _maxColumn) _maxColumn = _colMap.GetAt(i);
}

c4_ProjectSeq::~c4_ProjectSeq() {}

int c4_ProjectSeq::NumHandlers() const {
  // A base that lost columns the map names (its storage was closed, which drops the stored
  // columns) leaves nothing this projection can show.
  if (_maxColumn >= _seq.NumHandlers()) return 0;
  int late = _seq.NumHandlers() - _baseCount;
  return _colMap.GetSize() + (_frozen || late < 0 ? 0 : late);
}

int c4_ProjectSeq::BaseColumn(int column) const {
  if (column < _colMap.GetSize()) return _colMap.GetAt(column);
  return column - _colMap.GetSize() + _baseCount;
}

c4_Handler& c4_ProjectSeq::NthHandler(int column) const {
  return _seq.NthHandler(BaseColumn(column));
}

const c4_Sequence* c4_ProjectSeq::HandlerContext(int column) const {
  return _seq.HandlerContext(BaseColumn(column));
}

int c4_ProjectSeq::AddHandler(c4_Handler* handler) {
  // A property the base already has stays as the projection shows it (hidden or not): a
  // second column of one property would split its values.
  if (_seq.PropIndex(handler->PropId()) >= 0) {
    delete handler;
    return -1;
  }
  int col = _seq.AddHandler(handler);
  if (col < 0) return col;
  if (_frozen) {
    if (col > _maxColumn) _maxColumn = col;
    return _colMap.Add(col);
  }
  return col - _baseCount + _colMap.GetSize();
}

int c4_ProjectSeq::ItemSize(int index, int propId) {
  int col = PropIndex(propId);
  if (col < 0) return -1;
  return NthHandler(col).ItemSize(RemapIndex(index, HandlerContext(col)));
}

bool c4_ProjectSeq::Get(int index, int propId, c4_Bytes& buffer) {
  return PropIndex(propId) >= 0 && _seq.Get(index, propId, buffer);
}

namespace {

// The caller holds the projection, not its base: a change the base refuses is reported on
// the projection too.
class PassFailure {
 public:
  PassFailure(c4_Sequence& own, const c4_Sequence& base)
      : _own(own), _base(base), _before(base.NumFailures()) {}
  ~PassFailure() {
    if (_base.NumFailures() != _before) _own.MarkFailed(_base.Failure());
  }
  PassFailure(const PassFailure&) = delete;
  PassFailure& operator=(const PassFailure&) = delete;

 private:
  c4_Sequence& _own;
  const c4_Sequence& _base;
  unsigned _before;
};

}  // namespace

void c4_ProjectSeq::Set(int index, const c4_Property& prop, const c4_Bytes& buffer) {
  PassFailure pass(*this, _seq);
  int before = _seq.NumHandlers();
  _seq.Set(index, prop, buffer);
  // A property set through a frozen projection becomes visible in it.
  if (_frozen && _seq.NumHandlers() > before) {
    int col = _seq.PropIndex(prop.GetId());
    if (col >= 0) {
      if (col > _maxColumn) _maxColumn = col;
      _colMap.Add(col);
    }
  }
}

void c4_ProjectSeq::InsertAt(int index, c4_Cursor newElem, int count) {
  PassFailure pass(*this, _seq);
  _seq.InsertAt(index, newElem, count);
}

void c4_ProjectSeq::RemoveAt(int index, int count) {
  PassFailure pass(*this, _seq);
  _seq.RemoveAt(index, count);
}

void c4_ProjectSeq::Move(int from, int to) {
  PassFailure pass(*this, _seq);
  _seq.Move(from, to);
}

// A row written through a projection changes only what the projection shows (plus any
// property the new row brings, which Set adds to the base): the base's hidden columns keep
// their values. Each value goes through Set, so the base's other dependents hear of it.
void c4_ProjectSeq::SetAt(int index, c4_Cursor newElem) {
  c4_Sequence& source = *newElem._seq;
  c4_Bytes value;
  for (int i = 0; i < source.NumHandlers(); ++i) {
    const c4_Property& prop = source.NthHandler(i).Property();
    if (PropIndex(prop.GetId()) < 0 && _seq.PropIndex(prop.GetId()) >= 0) continue;  // hidden
    source.Get(newElem._index, prop.GetId(), value);
    c4_Bytes copy(value.Contents(), value.Size(), true);  // the base may share the buffer
    Set(index, prop, copy);
  }
  for (int column = 0; column < NumHandlers(); ++column) {
    const c4_Property& prop = NthHandler(column).Property();
    if (source.PropIndex(prop.GetId()) >= 0) continue;
    Set(index, prop, c4_Bytes());  // an empty value stores the type's cleared value
  }
}

c4_Sequence* f4_CreateProject(c4_Sequence& seq, c4_Sequence& in, bool reorder,
                              c4_Sequence* removed) {
  return new c4_ProjectSeq(seq, in, reorder, removed);
}
