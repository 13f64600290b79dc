// Key values shared by the keyed mapped views (hash, ordered, indexed): fetching the key of
// a row into private copies and comparing it with base rows by the per-type comparison.
#include <cstring>

#include "tabula/core/handler.h"
#include "tabula/core/sequence.h"
#include "tabula/views/mapped.h"

namespace {

// A value that the type comparison can read without running past its end: fixed-width types
// must have their width and text must hold its terminating zero. Anything else (a property
// of the same name but another type, damaged data) is replaced by a well-formed value, so a
// key never makes a comparison read out of bounds.
void Normalise(char type, c4_Bytes& value) {
  if (type == c4_Property::kString) {
    const t4_byte* p = value.Contents();
    if (value.Size() > 0 && memchr(p, 0, value.Size()) != nullptr) return;
    c4_Bytes text;
    t4_byte* q = text.SetBuffer(value.Size() + 1);
    if (value.Size() > 0) memcpy(q, p, value.Size());
    q[value.Size()] = 0;
    value.Swap(text);
    return;
  }
  int width = type == c4_Property::kView ? (int)sizeof(c4_Sequence*) : f4_ClearFormat(type);
  if (width > 0 && value.Size() != width) value.SetBufferClear(width);
}

template <typename T>
int CompareNumbers(const c4_Bytes& a, const c4_Bytes& b) {
  T x, y;
  memcpy(&x, a.Contents(), sizeof x);
  memcpy(&y, b.Contents(), sizeof y);
  return x == y ? 0 : x < y ? -1 : 1;
}

// Sign of (a - b) for two normalised values of type: integers directly (the most common
// keys, compared once per probe), every other type by its column format.
int CompareValues(char type, const c4_Bytes& a, const c4_Bytes& b) {
  if (a.Size() == b.Size()) {
    if (type == c4_Property::kInt && a.Size() == (int)sizeof(t4_i32))
      return CompareNumbers<t4_i32>(a, b);
    if (type == c4_Property::kLong && a.Size() == (int)sizeof(int64_t))
      return CompareNumbers<int64_t>(a, b);
  }
  int diff = f4_CompareFormat(type, a, b);
  return diff < 0 ? -1 : diff > 0 ? 1 : 0;
}

}  // namespace

std::vector<int> f4_LeadingColumns(const c4_View& base, int numKeys) {
  int n = numKeys < base.NumProperties() ? numKeys : base.NumProperties();
  std::vector<int> cols;
  for (int i = 0; i < n; ++i) cols.push_back(i);
  return cols;
}

void c4_MappedKey::SetCount(int n) {
  _count = n;
  _more.resize(n > kInline ? n - kInline : 0);
  _types.resize(n);
}

template <typename ColumnOf>
bool c4_MappedKey::FetchColumns(c4_View& base, int n, ColumnOf column, c4_Cursor row,
                                bool clearMissing) {
  SetCount(n);
  c4_Sequence& seq = *row._seq;
  c4_Bytes value;
  for (int i = 0; i < n; ++i) {
    const c4_Property& prop = base.NthProperty(column(i));
    char type = prop.Type();
    int col = seq.PropIndex(prop.GetId());
    c4_Bytes& slot = At(i);
    if (col >= 0 && seq.NthHandler(col).Property().Type() == type) {
      if (type == c4_Property::kInt) {
        // The typed read, which integer columns serve without a byte buffer.
        t4_i32 number;
        seq.GetScalar(row._index, prop.GetId(), &number, (int)sizeof number);
        slot.Assign(&number, (int)sizeof number, true);
        _types[i] = type;
        continue;
      }
      seq.NthHandler(col).GetBytes(row._index, value);
      // A private copy: the next read through the same sequence may reuse its buffer.
      slot.Assign(value.Contents(), value.Size(), true);
    } else if (!clearMissing) {
      return false;
    } else {
      slot.Assign(nullptr, 0, true);
    }
    Normalise(type, slot);
    _types[i] = type;
  }
  return true;
}

template <typename ColumnOf>
int c4_MappedKey::CompareColumns(c4_View& base, int n, ColumnOf column, int row) const {
  c4_Sequence& seq = *base.Sequence();
  if (row < 0 || row >= seq.NumRows()) return 1;
  c4_Bytes stored;
  for (int i = 0; i < n && i < _count; ++i) {
    if (column(i) >= seq.NumHandlers()) return 1;  // the base lost the column since
    const c4_Property& prop = seq.NthHandler(column(i)).Property();
    if (_types[i] == c4_Property::kInt && prop.Type() == c4_Property::kInt) {
      t4_i32 mine, theirs;
      memcpy(&mine, Value(i).Contents(), sizeof mine);
      seq.GetScalar(row, prop.GetId(), &theirs, (int)sizeof theirs);
      if (mine != theirs) return mine < theirs ? -1 : 1;
      continue;
    }
    seq.Get(row, prop.GetId(), stored);
    Normalise(_types[i], stored);
    int diff = CompareValues(_types[i], Value(i), stored);
    if (diff != 0) return diff;
  }
  return 0;
}

bool c4_MappedKey::Fetch(c4_View& base, const std::vector<int>& cols, c4_Cursor row,
                         bool clearMissing) {
  return FetchColumns(
      base, (int)cols.size(), [&cols](int i) { return cols[i]; }, row, clearMissing);
}

bool c4_MappedKey::FetchLeading(c4_View& base, int numCols, c4_Cursor row, bool clearMissing) {
  return FetchColumns(
      base, numCols, [](int i) { return i; }, row, clearMissing);
}

int c4_MappedKey::CompareRow(c4_View& base, const std::vector<int>& cols, int row) const {
  return CompareColumns(
      base, (int)cols.size(), [&cols](int i) { return cols[i]; }, row);
}

int c4_MappedKey::CompareLeading(c4_View& base, int numCols, int row) const {
  return CompareColumns(
      base, numCols, [](int i) { return i; }, row);
}

int c4_MappedKey::Compare(const c4_MappedKey& other) const {
  for (int i = 0; i < _count && i < other._count; ++i) {
    int diff = CompareValues(_types[i], Value(i), other.Value(i));
    if (diff != 0) return diff;
  }
  return 0;
}
