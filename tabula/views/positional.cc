// The positional viewers. Decisions on requests outside the data model, made here once:
// - a slice with step 0 or a negative first row is empty (and refuses insertions);
// - a slice reaching beyond its parent ends at the parent's current last row;
// - a product with more rows than a row index can count is empty;
// - a remap row whose index is not a parent row (or whose map has no integer first
//   property) reads as cleared values and ignores writes;
// - a pair whose argument is shorter than the parent reads cleared values in the argument's
//   columns of the rows the argument lacks, and ignores writes to them;
// - a rename onto a name the parent already uses for another column renames nothing, and
//   a rename onto a name of another type reads that column as cleared values.
#include "tabula/views/positional.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "tabula/views/cell_access.h"

// ---- c4_TemplateViewer

const c4_Property* c4_TemplateViewer::ColumnProp(int column) const {
  if (column < 0 || column >= _template.NumProperties()) return nullptr;
  return &_template.NthProperty(column);
}

bool c4_TemplateViewer::Source(int, int, Cell&) {
  return false;
}

bool c4_TemplateViewer::GetItem(int row, int column, c4_Bytes& buffer) {
  Cell cell;
  return row >= 0 && Source(row, column, cell) &&
         f4_ReadCell(*cell.seq, cell.row, *cell.prop, buffer);
}

bool c4_TemplateViewer::SetItem(int row, int column, const c4_Bytes& buffer) {
  Cell cell;
  return _writable && row >= 0 && Source(row, column, cell) &&
         f4_WriteCell(*cell.seq, cell.row, *cell.prop, buffer);
}

bool c4_TemplateViewer::CellAt(c4_Sequence& seq, int row, const c4_Property* prop, Cell& cell) {
  cell.seq = &seq;
  cell.row = row;
  cell.prop = prop;
  return prop != nullptr && row >= 0;
}

// ---- c4_SliceViewer

c4_SliceViewer::c4_SliceViewer(c4_Sequence& seq, int first, int limit, int step)
    : c4_TemplateViewer(true), _parent(&seq), _first(first), _limit(limit), _step(step) {
  _template = _parent.Clone();
}

int c4_SliceViewer::GetSize() {
  if (_step == 0 || _first < 0) return 0;
  int end = _parent.GetSize();
  if (_limit >= 0 && _limit < end) end = _limit;
  if (end <= _first) return 0;
  int step = _step > 0 ? _step : -_step;
  return (int)(((int64_t)end - _first + step - 1) / step);
}

bool c4_SliceViewer::Source(int row, int column, Cell& cell) {
  int size = GetSize();
  if (row >= size) return false;
  int parentRow = _step > 0 ? _first + row * _step : _first + -_step * (size - 1 - row);
  return CellAt(*_parent.Sequence(), parentRow, ColumnProp(column), cell);
}

bool c4_SliceViewer::InsertRows(int position, c4_Cursor value, int count) {
  if (_step != 1 || count < 0 || position < 0 || position > GetSize()) return false;
  if (_first + position > _parent.GetSize()) return false;
  unsigned failures = _parent.Sequence()->NumFailures();
  _parent.Sequence()->InsertAt(_first + position, value, count);
  if (_parent.Sequence()->NumFailures() != failures) return false;  // the parent refused
  if (_limit >= 0) _limit += count;
  return true;
}

bool c4_SliceViewer::RemoveRows(int position, int count) {
  if (_step != 1 || count < 0 || position < 0 || position + count > GetSize()) return false;
  unsigned failures = _parent.Sequence()->NumFailures();
  _parent.Sequence()->RemoveAt(_first + position, count);
  if (_parent.Sequence()->NumFailures() != failures) return false;  // the parent refused
  if (_limit >= 0) _limit -= count;
  return true;
}

// ---- c4_BinaryViewer

c4_BinaryViewer::c4_BinaryViewer(c4_Sequence& seq, const c4_View& argument, bool writable,
                                 bool argumentColumns)
    : c4_TemplateViewer(writable), _parent(&seq), _argument(argument) {
  _template = _parent.Clone();
  _parentColumns = _template.NumProperties();
  if (argumentColumns)
    for (int i = 0; i < _argument.NumProperties(); ++i)
      _template.AddProperty(_argument.NthProperty(i));
}

c4_Sequence& c4_BinaryViewer::Side(int column) const {
  return *(column < _parentColumns ? _parent : _argument).Sequence();
}

// ---- c4_ProductViewer

c4_ProductViewer::c4_ProductViewer(c4_Sequence& seq, const c4_View& view)
    : c4_BinaryViewer(seq, view, false, true) {}

int c4_ProductViewer::GetSize() {
  int64_t n = (int64_t)_parent.GetSize() * _argument.GetSize();
  return n > INT_MAX ? 0 : (int)n;
}

bool c4_ProductViewer::Source(int row, int column, Cell& cell) {
  int n = _argument.GetSize();
  if (n <= 0 || row >= GetSize()) return false;
  int sideRow = column < _parentColumns ? row / n : row % n;
  return CellAt(Side(column), sideRow, ColumnProp(column), cell);
}

// ---- c4_RemapWithViewer

c4_RemapWithViewer::c4_RemapWithViewer(c4_Sequence& seq, const c4_View& map)
    : c4_TemplateViewer(true), _parent(&seq), _map(map) {
  _template = _parent.Clone();
}

int c4_RemapWithViewer::GetSize() {
  return _map.GetSize();
}

bool c4_RemapWithViewer::Source(int row, int column, Cell& cell) {
  if (_map.NumProperties() == 0) return false;
  const c4_Property& prop = _map.NthProperty(0);
  c4_Bytes data;
  if (prop.Type() != c4_Property::kInt || !f4_ReadCell(*_map.Sequence(), row, prop, data) ||
      data.Size() != (int)sizeof(t4_i32))
    return false;
  t4_i32 index;
  memcpy(&index, data.Contents(), sizeof index);
  return index < _parent.GetSize() && CellAt(*_parent.Sequence(), index, ColumnProp(column), cell);
}

// ---- c4_PairViewer

c4_PairViewer::c4_PairViewer(c4_Sequence& seq, const c4_View& view)
    : c4_BinaryViewer(seq, view, true, true) {}

int c4_PairViewer::GetSize() {
  return _parent.GetSize();
}

bool c4_PairViewer::Source(int row, int column, Cell& cell) {
  return row < GetSize() && CellAt(Side(column), row, ColumnProp(column), cell);
}

// A change either side refuses is refused by the pair, and the parent is put back as it was,
// so that the rows still pair up. It is put back through what it shows: a parent that took
// an insert by overwriting a row with the same key (a hash view; its size tells) keeps it,
// and the rows a projection removed from its base come back with its own columns only.
bool c4_PairViewer::InsertRows(int position, c4_Cursor value, int count) {
  // Both sides must have the position, or the rows would no longer pair up.
  if (count < 0 || position < 0 || position > _parent.GetSize() || position > _argument.GetSize())
    return false;
  int parentRows = _parent.GetSize();
  c4_RefusalWatch parent(_parent);
  _parent.Sequence()->InsertAt(position, value, count);
  if (parent.Refused()) return false;
  c4_RefusalWatch argument(_argument);
  _argument.Sequence()->InsertAt(position, value, count);
  if (!argument.Refused()) return true;
  if (_parent.GetSize() == parentRows + count) _parent.Sequence()->RemoveAt(position, count);
  return false;
}

bool c4_PairViewer::RemoveRows(int position, int count) {
  if (count < 0 || position < 0 || position + count > _parent.GetSize()) return false;
  // A short argument loses only the rows it has.
  int extra = _argument.GetSize() - position;
  if (extra > count) extra = count;
  // The parent's rows are kept until the argument took its part, to put them back.
  c4_View removed = _parent.Clone();
  if (extra > 0)
    for (int k = 0; k < count; ++k) removed.Add(_parent[position + k]);
  c4_RefusalWatch parent(_parent);
  _parent.Sequence()->RemoveAt(position, count);
  if (parent.Refused()) return false;
  if (extra <= 0) return true;
  c4_RefusalWatch argument(_argument);
  _argument.Sequence()->RemoveAt(position, extra);
  if (!argument.Refused()) return true;
  _parent.InsertAt(position, removed);
  return false;
}

// ---- c4_ConcatViewer

c4_ConcatViewer::c4_ConcatViewer(c4_Sequence& seq, const c4_View& view)
    : c4_BinaryViewer(seq, view, true, false) {}

int c4_ConcatViewer::GetSize() {
  int64_t n = (int64_t)_parent.GetSize() + _argument.GetSize();
  return n > INT_MAX ? INT_MAX : (int)n;
}

bool c4_ConcatViewer::Source(int row, int column, Cell& cell) {
  int n = _parent.GetSize();
  if (row < n) return CellAt(*_parent.Sequence(), row, ColumnProp(column), cell);
  return CellAt(*_argument.Sequence(), row - n, ColumnProp(column), cell);
}

// ---- c4_RenameViewer

c4_RenameViewer::c4_RenameViewer(c4_Sequence& seq, const c4_Property& oldProp,
                                 const c4_Property& newProp)
    : c4_TemplateViewer(true), _parent(&seq), _source(oldProp), _renamed(-1), _typeClash(false) {
  int n = _parent.NumProperties();
  int at = oldProp.IsValid() ? seq.PropIndex(oldProp.GetId()) : -1;
  // The new name must not already name another column: the two would collide.
  if (at >= 0 && newProp.IsValid() && newProp.GetId() != oldProp.GetId() &&
      seq.PropIndex(newProp.GetId()) >= 0)
    at = -1;
  for (int i = 0; i < n; ++i) {
    if (i == at) {
      _source = _parent.NthProperty(i);
      _renamed = _template.AddProperty(newProp);
      _typeClash = _source.Type() != newProp.Type();
    } else {
      _template.AddProperty(_parent.NthProperty(i));
    }
  }
}

int c4_RenameViewer::GetSize() {
  return _parent.GetSize();
}

bool c4_RenameViewer::Source(int row, int column, Cell& cell) {
  const c4_Property* prop = ColumnProp(column);
  if (column == _renamed && _renamed >= 0) prop = _typeClash ? nullptr : &_source;
  return CellAt(*_parent.Sequence(), row, prop, cell);
}

// ---- factories

c4_CustomViewer* f4_CustSlice(c4_Sequence& seq, int first, int limit, int step) {
  return new c4_SliceViewer(seq, first, limit, step);
}

c4_CustomViewer* f4_CustProduct(c4_Sequence& seq, const c4_View& view) {
  return new c4_ProductViewer(seq, view);
}

c4_CustomViewer* f4_CustRemapWith(c4_Sequence& seq, const c4_View& view) {
  return new c4_RemapWithViewer(seq, view);
}

c4_CustomViewer* f4_CustPair(c4_Sequence& seq, const c4_View& view) {
  return new c4_PairViewer(seq, view);
}

c4_CustomViewer* f4_CustConcat(c4_Sequence& seq, const c4_View& view) {
  return new c4_ConcatViewer(seq, view);
}

c4_CustomViewer* f4_CustRename(c4_Sequence& seq, const c4_Property& oldProp,
                               const c4_Property& newProp) {
  return new c4_RenameViewer(seq, oldProp, newProp);
}
