// The ordered, indexed and read-only views.
//
// An ordered view keeps its base sorted and unique on the leading key properties: every row
// goes to its sorted place and a row with a key already present overwrites that row. Its
// searches compare the key properties only, so rows that tie on the key are found whatever
// their other values.
//
// An indexed view presents its base as it is and keeps beside it a map: one row per base row,
// in key order, holding base row numbers. Lookups are binary searches through the map, so
// they hold whatever order the base rows are in, and every change through the view (insert,
// remove, key change) keeps the map in step. With the unique flag an insert whose key is
// present overwrites that row, and a key change onto another row's key removes that other
// row, as in a hash view; without it, equal keys may repeat.
//
// A read-only view passes reads and searches through to its base and refuses every change.
//
// The ordered and indexed views pass every change on to their base; a base that refuses it
// (a selection, a sort, a read-only view) changes nothing, and then neither does the view,
// which refuses in turn: the base is changed before the map is brought in step, and a key
// change whose second step the base refuses (removing the row that held the new key, or
// moving the row to its sorted place) puts the old key back.
#include <algorithm>
#include <numeric>

#include "tabula/core/array.h"
#include "tabula/core/sequence.h"
#include "tabula/views/cell_access.h"
#include "tabula/views/mapped.h"

namespace {

// The property a fresh indexed map gets when the given map has no column to hold row numbers.
const char* const kIndexMapName = "_I";

bool HoldsRowNumbers(const c4_View& map) {
  return map.NumProperties() > 0 && map.NthProperty(0).Type() == c4_Property::kInt;
}

const char* MapPropertyName(c4_Sequence& map) {
  c4_View view(&map);
  return HoldsRowNumbers(view) ? view.NthProperty(0).Name() : kIndexMapName;
}

void ClampRange(int size, int& position, int& count) {
  if (position < 0 || position >= size || count <= 0) {
    count = 0;
    return;
  }
  if (count > size - position) count = size - position;
}

}  // namespace

// --- shared by the viewers over one base --------------------------------------------------

c4_MappedViewer::~c4_MappedViewer() = default;

c4_View c4_MappedViewer::GetTemplate() {
  return _base.Clone();
}

int c4_MappedViewer::GetSize() {
  return _base.GetSize();
}

bool c4_MappedViewer::GetItem(int row, int column, c4_Bytes& buffer) {
  // Columns set through the view that the base lacks read as absent.
  return HasRow(row) && column >= 0 && column < _base.NumProperties() &&
         _base.GetItem(row, column, buffer);
}

// --- ordered view --------------------------------------------------------------------------

c4_OrderedViewer::c4_OrderedViewer(c4_Sequence& seq, int numKeys)
    : c4_MappedViewer(seq), _numKeys(numKeys < 0 ? 0 : numKeys) {}

c4_OrderedViewer::~c4_OrderedViewer() = default;

int c4_OrderedViewer::KeyCompare(int row, c4_Cursor cursor) {
  std::vector<int> cols = f4_LeadingColumns(_base, _numKeys);
  c4_MappedKey key;
  key.Fetch(_base, cols, cursor, true);
  return key.CompareRow(_base, cols, row);
}

// The first row whose key is not below `key`. Only the key properties take part, so the
// place found does not depend on the values of the other properties.
int c4_OrderedViewer::LowerBound(const c4_MappedKey& key, const std::vector<int>& cols) {
  return f4_LowerBound(0, _base.GetSize(),
                       [&](int mid) { return key.CompareRow(_base, cols, mid) > 0; });
}

int c4_OrderedViewer::Lookup(c4_Cursor cursor, int& count) {
  std::vector<int> cols = f4_LeadingColumns(_base, _numKeys);
  c4_MappedKey key;
  if (!key.Fetch(_base, cols, cursor, false)) return -1;
  int position = LowerBound(key, cols);
  count = position < _base.GetSize() && key.CompareRow(_base, cols, position) == 0 ? 1 : 0;
  return position;
}

bool c4_OrderedViewer::SetItem(int row, int column, const c4_Bytes& buffer) {
  if (!HasRow(row) || column < 0 || column >= _base.NumProperties()) return false;
  bool isKey = column < (int)f4_LeadingColumns(_base, _numKeys).size();
  c4_Bytes current;
  if (isKey) {
    _base.GetItem(row, column, current);
    if (current == buffer) return true;
    f4_OwnCopy(current);
  }
  c4_RefusalWatch watch(_base);
  _base.SetItem(row, column, buffer);
  if (watch.Refused()) return false;
  if (isKey) {
    // A changed key moves its row to the new sorted place.
    c4_Row copy(_base[row]);
    _base.RemoveAt(row);
    if (watch.Refused()) {
      _base.SetItem(row, column, current);  // the base takes values but not moves
      return false;
    }
    return InsertRows(0, &copy);
  }
  return true;
}

bool c4_OrderedViewer::InsertRows(int, c4_Cursor value, int count) {
  if (count <= 0) return true;
  c4_Row copy(*value);  // the cursor may name a row of this view, which the insert moves
  std::vector<int> cols = f4_LeadingColumns(_base, _numKeys);
  c4_MappedKey key;
  // A key property the row lacks is stored as its cleared value, so that is where it sorts.
  key.Fetch(_base, cols, &copy, true);
  int position = LowerBound(key, cols);
  c4_RefusalWatch watch(_base);
  if (position < _base.GetSize() && key.CompareRow(_base, cols, position) == 0)
    _base.SetAt(position, copy);
  else
    _base.InsertAt(position, copy);
  return !watch.Refused();
}

bool c4_OrderedViewer::RemoveRows(int position, int count) {
  ClampRange(_base.GetSize(), position, count);
  c4_RefusalWatch watch(_base);
  if (count > 0) _base.RemoveAt(position, count);
  return !watch.Refused();
}

// --- indexed view --------------------------------------------------------------------------

c4_IndexedViewer::c4_IndexedViewer(c4_Sequence& seq, c4_Sequence& map, const c4_View& props,
                                   bool unique)
    : c4_MappedViewer(seq),
      _map(&map),
      _props(props),
      _unique(unique),
      _mapProp(MapPropertyName(map)) {
  // A map whose first property is not an integer cannot hold row numbers; rather than
  // overwrite the caller's data, the index then lives in a private in-memory map.
  if (_map.NumProperties() > 0 && !HoldsRowNumbers(_map)) _map = c4_View();
  _map.AddProperty(_mapProp);
  if (!MapFits()) RebuildMap();
}

c4_IndexedViewer::~c4_IndexedViewer() = default;

std::vector<int> c4_IndexedViewer::KeyColumns() {
  // Key properties the base lacks hold the cleared value in every row and order nothing.
  std::vector<int> cols;
  for (int i = 0; i < _props.NumProperties(); ++i) {
    int col = _base.FindProperty(_props.NthProperty(i).GetId());
    if (col >= 0) cols.push_back(col);
  }
  return cols;
}

bool c4_IndexedViewer::FetchRow(int row, const std::vector<int>& cols, c4_MappedKey& key) {
  return key.Fetch(_base, cols, c4_Cursor(*_base.Sequence(), row), true);
}

t4_i32 c4_IndexedViewer::MapRow(int index) {
  return _mapProp(_map[index]);
}

int c4_IndexedViewer::KeyCompare(int row, c4_Cursor cursor) {
  std::vector<int> cols = KeyColumns();
  c4_MappedKey key;
  key.Fetch(_base, cols, cursor, true);
  return key.CompareRow(_base, cols, row);
}

// The first map index whose row's key is not below `key` (after: above `key`).
int c4_IndexedViewer::MapBound(const c4_MappedKey& key, const std::vector<int>& cols, bool after) {
  return f4_LowerBound(0, _map.GetSize(), [&](int mid) {
    int diff = key.CompareRow(_base, cols, MapRow(mid));
    return diff > 0 || (after && diff == 0);
  });
}

int c4_IndexedViewer::MapIndexOf(int row) {
  std::vector<int> cols = KeyColumns();
  c4_MappedKey key;
  FetchRow(row, cols, key);
  int last = MapBound(key, cols, true);
  for (int i = MapBound(key, cols, false); i < last; ++i)
    if (MapRow(i) == row) return i;
  // Not where its key says: the base changed around the view. Find the entry anyway, so the
  // map never holds a row twice.
  for (int i = 0; i < _map.GetSize(); ++i)
    if (MapRow(i) == row) return i;
  return -1;
}

void c4_IndexedViewer::InsertMapEntry(int row) {
  std::vector<int> cols = KeyColumns();
  c4_MappedKey key;
  FetchRow(row, cols, key);
  c4_Row entry;
  _mapProp(entry) = row;
  _map.InsertAt(MapBound(key, cols, true), entry);  // after equal keys: ties keep row order
}

// Whether the map indexes the base as it is now: one entry per row, each row once, in key
// order. A map left behind by changes made around the view is rebuilt rather than trusted.
bool c4_IndexedViewer::MapFits() {
  int rows = _base.GetSize();
  if (_map.GetSize() != rows) return false;
  std::vector<bool> seen(rows, false);
  std::vector<int> cols = KeyColumns();
  c4_MappedKey previous;
  for (int i = 0; i < rows; ++i) {
    t4_i32 row = MapRow(i);
    if (row < 0 || row >= rows || seen[row]) return false;
    seen[row] = true;
    if (i > 0 && previous.CompareRow(_base, cols, row) > 0) return false;
    FetchRow(row, cols, previous);
  }
  return true;
}

void c4_IndexedViewer::RebuildMap() {
  int rows = _base.GetSize();
  std::vector<int> cols = KeyColumns();
  std::vector<c4_MappedKey> keys(rows);
  for (int r = 0; r < rows; ++r) FetchRow(r, cols, keys[r]);
  std::vector<int> order(rows);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return keys[a].Compare(keys[b]) < 0; });
  _map.SetSize(rows);
  for (int i = 0; i < rows; ++i) _mapProp(_map[i]) = order[i];
}

int c4_IndexedViewer::Lookup(c4_Cursor cursor, int& count) {
  std::vector<int> cols = KeyColumns();
  c4_MappedKey key;
  if (!key.Fetch(_base, cols, cursor, false)) return -1;
  int first = MapBound(key, cols, false), last = MapBound(key, cols, true);
  if (first == last) {
    count = 0;
    return 0;
  }
  // Rows with equal keys may lie anywhere in the base: the range spans all of them.
  t4_i32 low = MapRow(first), high = low;
  for (int i = first + 1; i < last; ++i) {
    t4_i32 row = MapRow(i);
    low = std::min(low, row);
    high = std::max(high, row);
  }
  count = high - low + 1;
  return low;
}

bool c4_IndexedViewer::SetItem(int row, int column, const c4_Bytes& buffer) {
  if (!HasRow(row) || column < 0 || column >= _base.NumProperties()) return false;
  bool isKey = _props.FindProperty(_base.NthProperty(column).GetId()) >= 0;
  int entry = -1;
  c4_Bytes current;
  if (isKey) {
    _base.GetItem(row, column, current);
    if (current == buffer) return true;
    f4_OwnCopy(current);
    entry = MapIndexOf(row);
  }
  c4_RefusalWatch watch(_base);
  _base.SetItem(row, column, buffer);
  if (watch.Refused()) return false;
  if (!isKey) return true;

  if (entry >= 0) _map.RemoveAt(entry);
  if (_unique) {
    std::vector<int> cols = KeyColumns();
    c4_MappedKey key;
    FetchRow(row, cols, key);
    int first = MapBound(key, cols, false);
    if (first < _map.GetSize() && key.CompareRow(_base, cols, MapRow(first)) == 0) {
      int other = MapRow(first);
      if (!RemoveRows(other, 1)) {
        _base.SetItem(row, column, current);  // the base takes values but not removals
        InsertMapEntry(row);
        return false;
      }
      if (other < row) --row;
    }
  }
  InsertMapEntry(row);
  return true;
}

bool c4_IndexedViewer::InsertRows(int position, c4_Cursor value, int count) {
  if (count <= 0) return true;
  int size = _base.GetSize();
  if (position < 0) position = 0;
  if (position > size) position = size;

  c4_Row copy(*value);  // the cursor may name a row of this view, which the insert moves
  std::vector<int> cols = KeyColumns();
  if (_unique) {
    c4_MappedKey key;
    key.Fetch(_base, cols, &copy, true);
    int first = MapBound(key, cols, false);
    if (first < _map.GetSize() && key.CompareRow(_base, cols, MapRow(first)) == 0) {
      c4_RefusalWatch watch(_base);
      _base.SetAt(MapRow(first), copy);
      return !watch.Refused();
    }
    count = 1;  // keys are unique
  }

  c4_RefusalWatch watch(_base);
  _base.InsertAt(position, copy, count);
  if (watch.Refused()) return false;
  for (int i = 0; i < _map.GetSize(); ++i) {
    t4_i32 row = MapRow(i);
    if (row >= position) _mapProp(_map[i]) = row + count;
  }
  for (int k = 0; k < count; ++k) InsertMapEntry(position + k);
  return true;
}

bool c4_IndexedViewer::RemoveRows(int position, int count) {
  ClampRange(_base.GetSize(), position, count);
  if (count == 0) return true;
  c4_RefusalWatch watch(_base);
  _base.RemoveAt(position, count);
  if (watch.Refused()) return false;
  for (int i = _map.GetSize() - 1; i >= 0; --i) {
    t4_i32 row = MapRow(i);
    if (row >= position && row < position + count)
      _map.RemoveAt(i);
    else if (row >= position + count)
      _mapProp(_map[i]) = row - count;
  }
  return true;
}

// --- read-only view ------------------------------------------------------------------------

c4_ReadOnlyViewer::c4_ReadOnlyViewer(c4_Sequence& seq) : c4_MappedViewer(seq) {}

c4_ReadOnlyViewer::~c4_ReadOnlyViewer() = default;

int c4_ReadOnlyViewer::Lookup(c4_Cursor key, int& count) {
  int position = 0;
  count = _base.GetSize();
  if (_base.RestrictSearch(*key, position, count) < 0) count = 0;
  return position;
}

// --- factories -----------------------------------------------------------------------------

c4_CustomViewer* f4_CreateReadOnly(c4_Sequence& seq) {
  return new c4_ReadOnlyViewer(seq);
}

c4_CustomViewer* f4_CreateOrdered(c4_Sequence& seq, int numKeys) {
  return new c4_OrderedViewer(seq, numKeys);
}

c4_CustomViewer* f4_CreateIndexed(c4_Sequence& seq, c4_Sequence& map, const c4_View& props,
                                  bool unique) {
  return new c4_IndexedViewer(seq, map, props, unique);
}
