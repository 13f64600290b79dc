// The hash view: a base view whose leading key properties are unique, found in constant
// time through an open-addressing hash table kept in a second view, the map. Because the
// map is an ordinary view it can be a stored one, so the table is committed with the data
// and reused when the view is opened again.
//
// Map layout: 2^k slot rows plus one control row. A slot holds a hash code ("_H") and a base
// row number ("_R"): unused is (row -1, hash 0), a dummy left by a removal is (row -1,
// hash -1), an active slot is (row, hash of that row's key). The control row holds the
// probing polynomial of the table size in "_H" and the number of dummies in "_R".
//
// Keys compare by the type comparison of the column formats, which matches text without
// regard to letter case. The hash code therefore folds text to lower case before hashing (and
// treats -0.0 as 0.0, and a subview by its row count): keys that compare equal always get the
// same code and meet on the same probe path, so "abc" and "ABC" are one key whatever the
// probe order. A table written under another rule (codes over the raw text bytes) is not
// trusted blindly: when a view is opened over an existing map, every active slot is checked
// against this rule and the table is rebuilt when any slot disagrees.
#include <cctype>
#include <cstring>

#include "tabula/core/handler.h"
#include "tabula/core/sequence.h"
#include "tabula/views/mapped.h"

namespace {

const uint32_t kHashMultiplier = 1000003;
// Values longer than this are hashed on their first and last kHashEdge bytes only.
const int kHashWhole = 200;
const int kHashEdge = 100;
// The first byte of a value, shifted left by this, seeds its hash.
const int kHashSeedShift = 7;
// Hash code 0 marks unused slots, so a key that hashes to 0 takes this code instead.
const t4_i32 kZeroHashCode = -1;

const t4_i32 kNoRow = -1;
const t4_i32 kDummyHash = -1;

// Smallest table and the largest one a polynomial is known for (2^kMaxBits slots).
const int kMinBits = 2;
const int kMaxBits = 30;
// The probing polynomial of a table of 2^k slots is 2^k + kPolyAddend[k].
const int kPolyAddend[kMaxBits + 1] = {0,  0, 3,  3,  3, 5, 3, 3,  29, 17, 9,  5,  83, 27, 43, 3,
                                       45, 9, 39, 39, 9, 5, 3, 33, 27, 9,  71, 39, 9,  5,  83};

bool HostIsLittleEndian() {
  const uint16_t one = 1;
  uint8_t first;
  memcpy(&first, &one, 1);
  return first == 1;
}

// The bytes a key value enters the hash with: text up to its terminating zero (which is
// where the text comparison stops), numbers in little-endian order, zero without its sign,
// a subview as its row count.
struct HashInput {
  const t4_byte* data;
  int size;
  bool fold;
  t4_byte local[8];

  HashInput(char type, const c4_Bytes& value)
      : data(value.Contents()), size(value.Size()), fold(false) {
    switch (type) {
      case 'S': {
        const void* end = memchr(data, 0, size);
        if (end != nullptr) size = (int)((const t4_byte*)end - data) + 1;
        fold = true;
        break;
      }
      case 'I':
      case 'L':
        Number(data, size);
        break;
      case 'F':
      case 'D':
        Number(IsZero(type, value) ? nullptr : data, size);
        break;
      case 'V': {
        c4_Sequence* seq = nullptr;
        if (size == (int)sizeof seq) memcpy(&seq, data, sizeof seq);
        t4_i32 rows = seq != nullptr ? seq->NumRows() : 0;
        Number((const t4_byte*)&rows, (int)sizeof rows);
        break;
      }
      default:
        break;
    }
  }

  static bool IsZero(char type, const c4_Bytes& value) {
    if (type == 'F' && value.Size() == (int)sizeof(float)) {
      float f;
      memcpy(&f, value.Contents(), sizeof f);
      return f == 0;
    }
    if (type == 'D' && value.Size() == (int)sizeof(double)) {
      double d;
      memcpy(&d, value.Contents(), sizeof d);
      return d == 0;
    }
    return false;
  }

  // Copies a native number (nullptr: zero) into `local` in little-endian order.
  void Number(const t4_byte* native, int n) {
    if (n > (int)sizeof local) n = (int)sizeof local;
    bool little = HostIsLittleEndian();
    for (int i = 0; i < n; ++i) local[i] = native == nullptr ? 0 : native[little ? i : n - 1 - i];
    data = local;
    size = n;
  }

  uint32_t At(int i) const { return fold ? (uint32_t)tolower(data[i]) : data[i]; }
};

uint32_t HashRange(const HashInput& in, int from, int to, uint32_t x) {
  for (int i = from; i < to; ++i) x = (x * kHashMultiplier) ^ in.At(i);
  return x;
}

}  // namespace

c4_HashViewer::c4_HashViewer(c4_Sequence& seq, int numKeys, c4_Sequence* map)
    : c4_MappedViewer(seq),
      _map(map),
      _numKeys(numKeys < 0 ? 0 : numKeys),
      _pHash("_H"),
      _pRow("_R"),
      _hashCol(-1),
      _rowCol(-1),
      _usable(false) {
  _hashCol = _map.AddProperty(_pHash);
  _rowCol = _map.AddProperty(_pRow);
  // A map whose "_H" or "_R" is not an integer column cannot hold the table: rather than
  // misread it, keep the table in a private in-memory map.
  if (_hashCol < 0 || _rowCol < 0 || _map.NthProperty(_hashCol).Type() != 'I' ||
      _map.NthProperty(_rowCol).Type() != 'I') {
    _map = c4_View();
    _hashCol = _map.AddProperty(_pHash);
    _rowCol = _map.AddProperty(_pRow);
  }
  _usable = MapFits() || DictResize(_base.GetSize());
}

c4_HashViewer::~c4_HashViewer() = default;

// --- slot access ---------------------------------------------------------------------------

t4_i32 c4_HashViewer::GetInt(int slot, int column) {
  c4_Bytes value;
  t4_i32 result = 0;
  if (_map.GetItem(slot, column, value) && value.Size() == (int)sizeof result)
    memcpy(&result, value.Contents(), sizeof result);
  return result;
}

void c4_HashViewer::SetInt(int slot, int column, t4_i32 value) {
  _map.SetItem(slot, column, c4_Bytes(&value, (int)sizeof value));
}

t4_i32 c4_HashViewer::Row(int slot) {
  return GetInt(slot, _rowCol);
}
t4_i32 c4_HashViewer::Hash(int slot) {
  return GetInt(slot, _hashCol);
}
void c4_HashViewer::SetRow(int slot, t4_i32 row) {
  SetInt(slot, _rowCol, row);
}
void c4_HashViewer::SetHash(int slot, t4_i32 hash) {
  SetInt(slot, _hashCol, hash);
}

bool c4_HashViewer::IsUnused(int slot) {
  return Row(slot) < 0 && Hash(slot) == 0;
}
bool c4_HashViewer::IsDummy(int slot) {
  return Row(slot) < 0 && Hash(slot) < 0;
}

int c4_HashViewer::GetPoly() {
  return GetInt(_map.GetSize() - 1, _hashCol);
}
void c4_HashViewer::SetPoly(int value) {
  SetInt(_map.GetSize() - 1, _hashCol, value);
}
int c4_HashViewer::GetSpare() {
  return GetInt(_map.GetSize() - 1, _rowCol);
}
void c4_HashViewer::SetSpare(int value) {
  SetInt(_map.GetSize() - 1, _rowCol, value);
}

// --- hashing and probing -------------------------------------------------------------------

std::vector<int> c4_HashViewer::KeyColumns() const {
  return f4_LeadingColumns(_base, _numKeys);
}

t4_i32 c4_HashViewer::HashKey(const c4_MappedKey& key) {
  uint32_t h = 0;
  for (int i = 0; i < key.Count(); ++i) {
    HashInput in(key.Type(i), key.Value(i));
    int n = in.size;
    if (n <= 0) continue;  // an empty value contributes nothing
    uint32_t x = in.At(0) << kHashSeedShift;
    if (n <= kHashWhole) {
      x = HashRange(in, 0, n, x);
    } else {
      x = HashRange(in, 0, kHashEdge, x);
      x = HashRange(in, n - kHashEdge, n, x);
    }
    h ^= x ^ (uint32_t)n ^ (uint32_t)i;
  }
  return h == 0 ? kZeroHashCode : (t4_i32)h;
}

bool c4_HashViewer::FetchRow(int row, c4_MappedKey& key) {
  return key.Fetch(_base, KeyColumns(), c4_Cursor(*_base.Sequence(), row), true);
}

t4_i32 c4_HashViewer::CalcHash(c4_Cursor cursor) {
  c4_MappedKey key;
  key.Fetch(_base, KeyColumns(), cursor, true);
  return HashKey(key);
}

int c4_HashViewer::LookDict(t4_i32 hash, c4_Cursor cursor) {
  c4_MappedKey key;
  key.Fetch(_base, KeyColumns(), cursor, true);
  return LookKey(hash, key);
}

bool c4_HashViewer::KeySame(int row, c4_Cursor cursor) {
  c4_MappedKey key;
  std::vector<int> cols = KeyColumns();
  return key.Fetch(_base, cols, cursor, true) && key.CompareRow(_base, cols, row) == 0;
}

int c4_HashViewer::LookKey(t4_i32 hash, const c4_MappedKey& key) {
  if (_map.GetSize() < (1 << kMinBits) + 1) return -1;
  std::vector<int> cols = KeyColumns();
  const uint32_t mask = (uint32_t)_map.GetSize() - 2;
  const uint32_t code = (uint32_t)hash;
  auto matches = [&](int slot, t4_i32 row) {
    return Hash(slot) == hash && key.CompareRow(_base, cols, row) == 0;
  };

  uint32_t i = mask & ~code;
  t4_i32 row = Row(i);
  if ((row < 0 && Hash(i) == 0) || (row >= 0 && matches(i, row))) return (int)i;
  int freeslot = IsDummy(i) ? (int)i : -1;

  uint32_t incr = (code ^ (code >> 3)) & mask;
  if (incr == 0) incr = mask;
  const uint32_t poly = (uint32_t)GetPoly();
  // The increments cycle with period slots - 1 and the probe position returns to its start
  // after two such cycles, so this many steps see every slot the path can ever reach. The
  // bound only matters for a damaged table; a sound one always has unused slots.
  const uint32_t limit = 2 * (mask + 1);
  for (uint32_t step = 0; step < limit; ++step) {
    i = (i + incr) & mask;
    row = Row(i);
    if (row < 0) {
      t4_i32 h = Hash(i);
      if (h == 0) return freeslot != -1 ? freeslot : (int)i;
      if (freeslot == -1 && h < 0) freeslot = (int)i;
    } else if (matches(i, row)) {
      return (int)i;
    }
    incr <<= 1;
    if (incr > mask) incr ^= poly;
  }
  return freeslot;
}

bool c4_HashViewer::InsertDict(int row) {
  c4_MappedKey key;
  FetchRow(row, key);
  t4_i32 hash = HashKey(key);
  int slot = LookKey(hash, key);
  if (slot < 0) return false;
  if (IsDummy(slot)) SetSpare(GetSpare() - 1);
  SetHash(slot, hash);
  SetRow(slot, row);
  return true;
}

void c4_HashViewer::RemoveDict(int row) {
  c4_MappedKey key;
  FetchRow(row, key);
  int slot = LookKey(HashKey(key), key);
  // Only the slot of this very row: a row whose key another row also holds (possible in
  // data written under another hash rule) has no slot of its own, and must not free the
  // other row's slot.
  if (slot < 0 || Row(slot) != row) return;
  SetHash(slot, kDummyHash);
  SetRow(slot, kNoRow);
  SetSpare(GetSpare() + 1);
}

bool c4_HashViewer::DictResize(int minimum) {
  int bits = kMinBits;
  while ((1 << bits) <= minimum) {
    if (bits == kMaxBits) return false;
    ++bits;
  }
  int slots = 1 << bits;

  c4_Row unused;
  _pHash(unused) = 0;
  _pRow(unused) = kNoRow;
  _map.SetSize(0);
  _map.InsertAt(0, unused, slots + 1);
  SetPoly(slots + kPolyAddend[bits]);
  SetSpare(0);

  int rows = _base.GetSize();
  for (int r = 0; r < rows; ++r)
    if (!InsertDict(r)) return false;
  return true;
}

// Whether the map already holds a sound table for the base under this view's hash rule, so
// it can be used as it is: the right shape and polynomial, every base row reachable through
// its own probe path with its hash code, the dummy count recorded, and an unused slot left.
bool c4_HashViewer::MapFits() {
  int rows = _base.GetSize();
  int slots = _map.GetSize() - 1;
  if (slots < (1 << kMinBits) || slots > (1 << kMaxBits) || (slots & (slots - 1)) != 0)
    return false;
  if (slots + 1 <= rows) return false;
  int bits = 0;
  while ((1 << bits) < slots) ++bits;
  if (GetPoly() != slots + kPolyAddend[bits]) return false;

  int active = 0, dummies = 0;
  c4_MappedKey key;
  for (int s = 0; s < slots; ++s) {
    t4_i32 row = Row(s), hash = Hash(s);
    if (row < 0) {
      if (hash > 0) return false;
      if (hash < 0) ++dummies;
      continue;
    }
    if (row >= rows) return false;
    FetchRow(row, key);
    if (hash != HashKey(key) || LookKey(hash, key) != s) return false;
    ++active;
  }
  return active == rows && dummies == GetSpare() && active + dummies < slots;
}

void c4_HashViewer::ShiftRows(int from, int delta) {
  int slots = _map.GetSize() - 1;
  for (int s = 0; s < slots; ++s) {
    t4_i32 row = Row(s);
    if (row >= from) SetRow(s, row + delta);
  }
}

// --- the viewer operations -----------------------------------------------------------------

int c4_HashViewer::Lookup(c4_Cursor cursor, int& count) {
  std::vector<int> cols = KeyColumns();
  c4_MappedKey key;
  if (!_usable || !key.Fetch(_base, cols, cursor, false)) return -1;
  int slot = LookKey(HashKey(key), key);
  t4_i32 row = slot >= 0 ? Row(slot) : kNoRow;
  if (row >= 0 && key.CompareRow(_base, cols, row) == 0) {
    count = 1;
    return row;
  }
  count = 0;
  return 0;
}

bool c4_HashViewer::SetItem(int row, int column, const c4_Bytes& buffer) {
  // A column beyond the base's (a property set through the view that the base lacks) has no
  // base column to write.
  if (!_usable || !HasRow(row) || column < 0 || column >= _base.NumProperties()) return false;
  std::vector<int> cols = KeyColumns();
  bool isKey = column < (int)cols.size();
  if (isKey) {
    c4_Bytes current;
    _base.GetItem(row, column, current);
    if (current == buffer) return true;
    RemoveDict(row);
  }
  _base.SetItem(row, column, buffer);
  if (!isKey) return true;

  // The new key may be one another row holds already: that other row gives way.
  c4_MappedKey key;
  FetchRow(row, key);
  int slot = LookKey(HashKey(key), key);
  t4_i32 other = slot >= 0 ? Row(slot) : kNoRow;
  if (other >= 0 && other != row && key.CompareRow(_base, cols, other) == 0) {
    if (!RemoveRows(other, 1)) return false;
    if (other < row) --row;
  }
  return InsertDict(row) || DictResize(2 * _base.GetSize());
}

bool c4_HashViewer::InsertRows(int position, c4_Cursor value, int count) {
  if (!_usable) return false;
  if (count <= 0) return true;
  int size = _base.GetSize();
  if (position < 0) position = 0;
  if (position > size) position = size;

  // A private copy of the row: the cursor may name a row of this very view or of its base,
  // which the insertion below renumbers.
  c4_Row copy(*value);
  std::vector<int> cols = KeyColumns();
  c4_MappedKey key;
  key.Fetch(_base, cols, &copy, true);
  int slot = LookKey(HashKey(key), key);
  t4_i32 existing = slot >= 0 ? Row(slot) : kNoRow;
  if (existing >= 0 && key.CompareRow(_base, cols, existing) == 0) {
    _base.SetAt(existing, copy);  // keys are unique: the new values replace the old row's
    return true;
  }

  if (position < size) ShiftRows(position, 1);
  _base.InsertAt(position, copy);
  if (!InsertDict(position)) return DictResize(2 * _base.GetSize());
  int used = _base.GetSize();
  int fill = used + GetSpare();
  if (3 * fill >= 2 * (_map.GetSize() - 1)) return DictResize(2 * used);
  return true;
}

bool c4_HashViewer::RemoveRows(int position, int count) {
  if (!_usable) return false;
  int size = _base.GetSize();
  if (position < 0 || position >= size || count <= 0) return true;
  if (count > size - position) count = size - position;

  if (count == 1) {
    if (3 * size < _map.GetSize() - 1 && !DictResize(size)) return false;
    RemoveDict(position);
    ShiftRows(position + 1, -1);
    _base.RemoveAt(position);
    return true;
  }

  // Many rows at once: free their slots, renumber the rest in one pass and shrink the table
  // afterwards when it became too sparse, instead of one renumbering pass per row.
  for (int r = position; r < position + count; ++r) RemoveDict(r);
  ShiftRows(position + count, -count);
  _base.RemoveAt(position, count);
  size = _base.GetSize();
  if (3 * size < _map.GetSize() - 1) return DictResize(size);
  return true;
}

c4_CustomViewer* f4_CreateHash(c4_Sequence& seq, int numKeys, c4_Sequence* map) {
  return new c4_HashViewer(seq, numKeys, map);
}
