// Group-by, flattening and join. Decisions on requests outside the data model:
// - flattening on a property the parent lacks, or that is not a subview column, is refused:
//   the result has the parent's columns and no rows;
// - a join without key properties, or on a key that either view lacks (or holds with
//   another type), is refused the same way: the joined columns and no rows;
// - a group-by on a key the parent lacks groups as if every row held the cleared value.
#include "tabula/views/group.h"

#include <cstring>
#include <vector>

#include "tabula/views/algebra.h"
#include "tabula/views/cell_access.h"

namespace {

// Runs longer than this are split in two before their rows are compared one by one.
const int kScanSplit = 4;

// The subview value of a cell as the sequence it holds, or null.
c4_Sequence* SubviewSeq(const c4_Bytes& data) {
  c4_Sequence* seq = nullptr;
  if (data.Size() == (int)sizeof seq) memcpy(&seq, data.Contents(), sizeof seq);
  return seq;
}

}  // namespace

// ---- c4_GroupByViewer

c4_GroupByViewer::c4_GroupByViewer(c4_Sequence& seq, const c4_View& keys, const c4_Property& result)
    : c4_TemplateViewer(false),
      _parent(&seq),
      _keys(keys),
      _resultType(result.Type()),
      _comparisons(0) {
  _sorted = _parent.SortOn(_keys);
  _template = _keys.Clone();
  _resultColumn = _template.AddProperty(result);

  int n = _sorted.GetSize();
  std::vector<t4_byte> flags(n > 0 ? n : 1, 0);
  if (n > 0) {
    flags[0] = 1;
    ScanTransitions(1, n, flags.data(), _sorted.Project(_keys));
  }
  for (int i = 0; i < n; ++i)
    if (flags[i]) _map.Add(i);
  _map.Add(n);
  _groupViews.SetSize(_map.GetSize() - 1);
}

c4_GroupByViewer::~c4_GroupByViewer() {
  for (int i = 0; i < _groupViews.GetSize(); ++i) {
    c4_Sequence* seq = (c4_Sequence*)_groupViews.GetAt(i);
    if (seq != nullptr) seq->DecRef();
  }
}

bool c4_GroupByViewer::IsKeyEqual(c4_Sequence& keys, int a, int b) {
  ++_comparisons;
  return keys.Compare(a, c4_Cursor(keys, b)) == 0;
}

int c4_GroupByViewer::ScanTransitions(int lo, int hi, t4_byte* flags, const c4_View& keyView) {
  c4_Sequence& keys = *keyView.Sequence();
  if (lo >= hi) return 0;
  // Sorted keys: when both ends of the range agree, no key changes inside it.
  if (IsKeyEqual(keys, lo - 1, hi - 1)) return 0;
  if (hi == lo + 1) {
    flags[lo] = 1;
    return 1;
  }
  if (hi - lo > kScanSplit) {
    int mid = lo + (hi - lo) / 2;
    return ScanTransitions(lo, mid, flags, keyView) + ScanTransitions(mid, hi, flags, keyView);
  }
  int count = 0;
  for (int r = lo; r < hi; ++r)
    if (!IsKeyEqual(keys, r - 1, r)) {
      flags[r] = 1;
      ++count;
    }
  return count;
}

int c4_GroupByViewer::GetSize() {
  return _map.GetSize() - 1;
}

c4_Sequence* c4_GroupByViewer::GroupView(int group) {
  c4_Sequence* seq = (c4_Sequence*)_groupViews.GetAt(group);
  if (seq == nullptr) {
    c4_View rows = _sorted.Slice(_map.GetAt(group), _map.GetAt(group + 1), 1);
    c4_View subview = rows.ProjectWithout(_keys);
    seq = subview.Sequence();
    seq->IncRef();
    _groupViews.SetAt(group, seq);
  }
  return seq;
}

bool c4_GroupByViewer::Source(int row, int column, Cell& cell) {
  if (row >= GetSize() || column == _resultColumn) return false;
  return CellAt(*_sorted.Sequence(), _map.GetAt(row), ColumnProp(column), cell);
}

bool c4_GroupByViewer::GetItem(int row, int column, c4_Bytes& buffer) {
  if (column != _resultColumn || row < 0 || row >= GetSize())
    return c4_TemplateViewer::GetItem(row, column, buffer);
  if (_resultType == c4_Property::kInt) {
    t4_i32 count = _map.GetAt(row + 1) - _map.GetAt(row);
    buffer = c4_Bytes(&count, sizeof count, true);
    return true;
  }
  if (_resultType == c4_Property::kView) {
    c4_Sequence* seq = GroupView(row);
    buffer = c4_Bytes(&seq, sizeof seq, true);
    return true;
  }
  return false;
}

// ---- c4_JoinPropViewer

c4_JoinPropViewer::c4_JoinPropViewer(c4_Sequence& seq, const c4_ViewProp& subview, bool outer)
    : c4_TemplateViewer(false), _parent(&seq), _subview(subview) {
  int at = f4_TypedColumn(seq, subview);
  int rows = at < 0 ? 0 : _parent.GetSize();

  c4_Sequence& layout = *_template.Sequence();
  auto add = [&](const c4_Property& prop, bool fromSubview) {
    if (layout.PropIndex(prop.GetId()) >= 0) return;  // the first source of a name wins
    _template.AddProperty(prop);
    _fromSubview.Add(fromSubview);
  };
  for (int i = 0; i < _parent.NumProperties(); ++i) {
    if (i != at) {
      add(_parent.NthProperty(i), false);
    } else if (rows > 0) {
      c4_View first = SubviewAt(0);
      for (int j = 0; j < first.NumProperties(); ++j) add(first.NthProperty(j), true);
    }
  }

  for (int r = 0; r < rows; ++r) {
    int n = SubviewAt(r).GetSize();
    if (n == 0 && outer) {
      _base.Add(r);
      _offset.Add(-1);
    }
    for (int j = 0; j < n; ++j) {
      _base.Add(r);
      _offset.Add(j);
    }
  }
}

c4_View c4_JoinPropViewer::SubviewAt(int row) {
  c4_Bytes data;
  c4_Sequence* seq = nullptr;
  if (f4_ReadCell(*_parent.Sequence(), row, _subview, data)) seq = SubviewSeq(data);
  return seq != nullptr ? c4_View(seq) : c4_View();
}

int c4_JoinPropViewer::GetSize() {
  return _base.GetSize();
}

bool c4_JoinPropViewer::GetItem(int row, int column, c4_Bytes& buffer) {
  const c4_Property* prop = ColumnProp(column);
  if (prop == nullptr || row < 0 || row >= GetSize()) return false;
  int base = _base.GetAt(row);
  if (!_fromSubview.GetAt(column)) return f4_ReadCell(*_parent.Sequence(), base, *prop, buffer);

  int offset = _offset.GetAt(row);
  if (offset < 0) return false;
  c4_View sub = SubviewAt(base);
  if (!f4_ReadCell(*sub.Sequence(), offset, *prop, buffer)) return false;
  // A subview that only this read keeps alive takes its value with it when it goes.
  if (sub.Sequence()->NumRefs() == 1) f4_OwnCopy(buffer);
  return true;
}

// ---- c4_JoinViewer

c4_JoinViewer::c4_JoinViewer(c4_Sequence& seq, const c4_View& keys, const c4_View& view, bool outer)
    : c4_BinaryViewer(seq, Usable(seq, keys, view) ? view.SortOn(keys) : view.Clone(), false,
                      true) {
  if (Usable(seq, keys, view)) Merge(keys, outer);
}

bool c4_JoinViewer::Usable(c4_Sequence& seq, const c4_View& keys, const c4_View& view) {
  if (keys.NumProperties() == 0) return false;
  for (int i = 0; i < keys.NumProperties(); ++i)
    if (f4_TypedColumn(seq, keys.NthProperty(i)) < 0 ||
        f4_TypedColumn(*view.Sequence(), keys.NthProperty(i)) < 0)
      return false;
  return true;
}

// A merge of the parent's and the argument's keys, both sorted: each parent row is paired
// with the run of argument rows holding its key.
void c4_JoinViewer::Merge(const c4_View& keys, bool outer) {
  c4_View parentKeys = _parent.SortOn(keys).Project(keys);
  c4_View argumentKeys = _argument.Project(keys);
  c4_Sequence& pk = *parentKeys.Sequence();
  c4_Sequence& ak = *argumentKeys.Sequence();
  int np = pk.NumRows();
  int na = ak.NumRows();

  int j = 0;
  int m = 0;  // result rows the previous parent row produced
  for (int k = 0; k < np; ++k) {
    int p = pk.RemapIndex(k, _parent.Sequence());
    if (k > 0 && pk.Compare(k, c4_Cursor(pk, k - 1)) == 0) {
      int first = _base.GetSize() - m;
      for (int i = 0; i < m; ++i) {
        _base.Add(p);
        _offset.Add(_offset.GetAt(first + i));
      }
      continue;
    }

    c4_Cursor key(pk, k);
    while (j < na && ak.Compare(j, key) < 0) ++j;
    m = 0;
    while (j < na && ak.Compare(j, key) == 0) {
      _base.Add(p);
      _offset.Add(j++);
      ++m;
    }
    if (m == 0 && outer) {
      _base.Add(p);
      _offset.Add(-1);
      m = 1;
    }
  }
}

int c4_JoinViewer::GetSize() {
  return _base.GetSize();
}

bool c4_JoinViewer::Source(int row, int column, Cell& cell) {
  if (row >= GetSize()) return false;
  int sideRow = column < _parentColumns ? _base.GetAt(row) : _offset.GetAt(row);
  return CellAt(Side(column), sideRow, ColumnProp(column), cell);
}

// ---- factories

c4_CustomViewer* f4_CustGroupBy(c4_Sequence& seq, const c4_View& keys, const c4_Property& result) {
  return new c4_GroupByViewer(seq, keys, result);
}

c4_CustomViewer* f4_CustJoinProp(c4_Sequence& seq, const c4_ViewProp& subview, bool outer) {
  return new c4_JoinPropViewer(seq, subview, outer);
}

c4_CustomViewer* f4_CustJoin(c4_Sequence& seq, const c4_View& keys, const c4_View& view,
                             bool outer) {
  return new c4_JoinViewer(seq, keys, view, outer);
}
