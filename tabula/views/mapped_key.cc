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
  if (type == 'S') {
    const t4_byte* p = value.Contents();
    if (value.Size() > 0 && memchr(p, 0, value.Size()) != nullptr) return;
    c4_Bytes text;
    t4_byte* q = text.SetBuffer(value.Size() + 1);
    if (value.Size() > 0) memcpy(q, p, value.Size());
    q[value.Size()] = 0;
    value.Swap(text);
    return;
  }
  int width = type == 'V' ? (int)sizeof(c4_Sequence*) : f4_ClearFormat(type);
  if (width > 0 && value.Size() != width) value.SetBufferClear(width);
}

}  // namespace

std::vector<int> f4_LeadingColumns(const c4_View& base, int numKeys) {
  int n = numKeys < base.NumProperties() ? numKeys : base.NumProperties();
  std::vector<int> cols;
  for (int i = 0; i < n; ++i) cols.push_back(i);
  return cols;
}

bool c4_MappedKey::Fetch(c4_View& base, const std::vector<int>& cols, c4_Cursor row,
                         bool clearMissing) {
  _values.resize(cols.size());
  _types.resize(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    const c4_Property& prop = base.NthProperty(cols[i]);
    char type = prop.Type();
    c4_Sequence& seq = *row._seq;
    int col = seq.PropIndex(prop.GetId());
    bool present = col >= 0 && seq.NthHandler(col).Property().Type() == type;
    c4_Bytes value;
    if (present) {
      seq.Get(row._index, prop.GetId(), value);
    } else if (!clearMissing) {
      return false;
    }
    // A private copy: the next read through the same sequence may reuse its buffer.
    _values[i] = c4_Bytes(value.Contents(), value.Size(), true);
    Normalise(type, _values[i]);
    _types[i] = type;
  }
  return true;
}

int c4_MappedKey::CompareRow(c4_View& base, const std::vector<int>& cols, int row) const {
  if (row < 0 || row >= base.GetSize()) return 1;
  for (size_t i = 0; i < cols.size() && i < _values.size(); ++i) {
    c4_Bytes stored;
    base.GetItem(row, cols[i], stored);
    Normalise(_types[i], stored);
    int diff = f4_CompareFormat(_types[i], _values[i], stored);
    if (diff != 0) return diff < 0 ? -1 : 1;
  }
  return 0;
}

int c4_MappedKey::Compare(const c4_MappedKey& other) const {
  for (size_t i = 0; i < _values.size() && i < other._values.size(); ++i) {
    int diff = f4_CompareFormat(_types[i], _values[i], other._values[i]);
    if (diff != 0) return diff < 0 ? -1 : 1;
  }
  return 0;
}
