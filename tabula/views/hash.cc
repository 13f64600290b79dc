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
// probe order.
//
// Opening a view over an existing map checks only its shape: the slot count, the polynomial
// and the spare count, read from the control row. The map as a whole is vetted when an
// answer first depends on it: one pass over the map's row column proves every base row held
// by exactly one slot, which catches a map left behind by changes made to the base directly.
// A lookup that finds its key needs no such proof (the row it names holds the key, compared
// there), so reading rows by key never pays for the pass; a lookup that finds nothing, a
// probe that meets an impossible slot and every change vet the map first, and a map that
// fails is rebuilt from the base, as if it had failed when opened. The pass also computes
// every active slot's code again: a row held under a code not its own lies off its key's
// probe path, where no probe meets it, so the miss the pass is there to vouch for would be
// false (and an insert would then add the key a second time). This also catches a table
// written under another rule (codes over the raw text bytes, or -0.0 apart from 0.0). What
// the pass does not prove (each slot lies on its key's probe path) is checked by the probes
// as they go: a slot that no sound table holds makes the probe report the table broken, and
// the table is rebuilt from the base before the operation goes on.
//
// A base that refuses a change (a hash view over a selection, a sort or a read-only view)
// changes nothing, and neither does the view: each change is passed to the base before the
// slots that depend on it are written, and the view refuses in turn. Only work the table
// needed anyway may have been done by then (shrinking it, or rebuilding one found broken).
#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "tabula/core/check.h"
#include "tabula/core/handler.h"
#include "tabula/core/sequence.h"
#include "tabula/store/format.h"
#include "tabula/store/handler_seq.h"
#include "tabula/views/cell_access.h"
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
      case c4_Property::kString: {
        const void* end = memchr(data, 0, size);
        if (end != nullptr) size = (int)((const t4_byte*)end - data) + 1;
        fold = true;
        break;
      }
      case c4_Property::kInt:
      case c4_Property::kLong:
        Number(data, size);
        break;
      case c4_Property::kFloat:
      case c4_Property::kDouble:
        Number(IsZero(type, value) ? nullptr : data, size);
        break;
      case c4_Property::kView: {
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
    if (type == c4_Property::kFloat && value.Size() == (int)sizeof(float)) {
      float f;
      memcpy(&f, value.Contents(), sizeof f);
      return f == 0;
    }
    if (type == c4_Property::kDouble && value.Size() == (int)sizeof(double)) {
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

// The value column behind column of seq when it can be read straight, else null: only the
// integer format itself is known to keep its values there at the sequence's row numbers.
c4_ColOfInts* IntColumnAt(c4_Sequence& seq, int column) {
  if (column < 0) return nullptr;
  c4_Handler& handler = seq.NthHandler(column);
  if (typeid(handler) != typeid(c4_FormatX)) return nullptr;
  return &static_cast<c4_FormatX&>(handler).ValueColumn();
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
      _usable(false),
      _hashData(nullptr),
      _rowData(nullptr),
      _mapIsHandlerSeq(false),
      _broken(false),
      _vetted(false),
      _repairs(0) {
  _hashCol = _map.AddProperty(_pHash);
  _rowCol = _map.AddProperty(_pRow);
  // A map whose "_H" or "_R" is not an integer column cannot hold the table: rather than
  // misread it, keep the table in a private in-memory map.
  if (_hashCol < 0 || _rowCol < 0 || _map.NthProperty(_hashCol).Type() != c4_Property::kInt ||
      _map.NthProperty(_rowCol).Type() != c4_Property::kInt) {
    _map = c4_View();
    _hashCol = _map.AddProperty(_pHash);
    _rowCol = _map.AddProperty(_pRow);
  }
  // Only a handler sequence has its handlers' rows as its own (a derived one maps them).
  _mapIsHandlerSeq = dynamic_cast<c4_HandlerSeq*>(_map.Sequence()) != nullptr;
  BindMap();
  _usable = MapShapeFits() || DictResize(_base.GetSize());
  _broken = false;
  TB_CHECK_VALID_SIZED(*this, _map.GetSize());
}

c4_HashViewer::~c4_HashViewer() = default;

// --- slot access ---------------------------------------------------------------------------

void c4_HashViewer::BindMap() {
  c4_Sequence& seq = *_map.Sequence();
  _hashCol = seq.PropIndex(_pHash.GetId());
  _rowCol = seq.PropIndex(_pRow.GetId());
  _hashData = _mapIsHandlerSeq ? IntColumnAt(seq, _hashCol) : nullptr;
  _rowData = _mapIsHandlerSeq ? IntColumnAt(seq, _rowCol) : nullptr;
}

inline t4_i32 c4_HashViewer::RowAt(int slot) const {
  if (_rowData != nullptr) return _rowData->GetIntAt(slot);
  t4_i32 value;
  _map.Sequence()->GetScalar(slot, _pRow.GetId(), &value, (int)sizeof value);
  return value;
}

inline t4_i32 c4_HashViewer::HashAt(int slot) const {
  if (_hashData != nullptr) return _hashData->GetIntAt(slot);
  t4_i32 value;
  _map.Sequence()->GetScalar(slot, _pHash.GetId(), &value, (int)sizeof value);
  return value;
}

t4_i32 c4_HashViewer::GetInt(int slot, int column) {
  c4_Bytes value;
  t4_i32 result = 0;
  if (_map.GetItem(slot, column, value) && value.Size() == (int)sizeof result)
    memcpy(&result, value.Contents(), sizeof result);
  return result;
}

void c4_HashViewer::SetInt(int slot, int column, t4_i32 value) {
  const c4_Bytes bytes(&value, (int)sizeof value);
  c4_Sequence& map = *_map.Sequence();
  if (_mapIsHandlerSeq && column >= 0 && map.GetDependencies() == nullptr) {
    // What the sequence's Set does for a map nobody watches, without finding the column
    // again for every slot written: the change counted, the value stored.
    map.CountChange();
    map.NthHandler(column).Set(slot, bytes);
    return;
  }
  _map.SetItem(slot, column, bytes);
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

int c4_HashViewer::NumKeys() const {
  int n = _base.NumProperties();
  return _numKeys < n ? _numKeys : n;
}

namespace {

// What key value i of the given type adds to its key's code.
uint32_t HashPart(char type, const c4_Bytes& value, int i) {
  HashInput in(type, value);
  int n = in.size;
  if (n <= 0) return 0;  // an empty value contributes nothing
  uint32_t x = in.At(0) << kHashSeedShift;
  if (n <= kHashWhole) {
    x = HashRange(in, 0, n, x);
  } else {
    x = HashRange(in, 0, kHashEdge, x);
    x = HashRange(in, n - kHashEdge, n, x);
  }
  return x ^ (uint32_t)n ^ (uint32_t)i;
}

t4_i32 FinalCode(uint32_t h) {
  return h == 0 ? kZeroHashCode : (t4_i32)h;
}

// The code of a key that is one integer: HashPart of its four little-endian bytes, worked
// out on the value itself. The whole-map check computes it for every row of the base.
t4_i32 IntKeyCode(t4_i32 value) {
  static_assert(kHashWhole >= (int)sizeof value, "an integer is hashed whole");
  const uint32_t v = (uint32_t)value;
  uint32_t x = (v & 0xff) << kHashSeedShift;
  for (int i = 0; i < (int)sizeof value; ++i) x = (x * kHashMultiplier) ^ ((v >> (8 * i)) & 0xff);
  return FinalCode(x ^ (uint32_t)sizeof value);
}

}  // namespace

t4_i32 c4_HashViewer::HashKey(const c4_MappedKey& key) {
  uint32_t h = 0;
  for (int i = 0; i < key.Count(); ++i) h ^= HashPart(key.Type(i), key.Value(i), i);
  return FinalCode(h);
}

bool c4_HashViewer::FetchRow(int row, c4_MappedKey& key) {
  return key.FetchLeading(_base, NumKeys(), c4_Cursor(*_base.Sequence(), row), true);
}

t4_i32 c4_HashViewer::CalcHash(c4_Cursor cursor) {
  c4_MappedKey key;
  key.FetchLeading(_base, NumKeys(), cursor, true);
  return HashKey(key);
}

int c4_HashViewer::LookDict(t4_i32 hash, c4_Cursor cursor) {
  BindMap();
  c4_MappedKey key;
  key.FetchLeading(_base, NumKeys(), cursor, true);
  bool matched;
  return LookKey(hash, key, matched);
}

bool c4_HashViewer::KeySame(int row, c4_Cursor cursor) {
  c4_MappedKey key;
  int n = NumKeys();
  return key.FetchLeading(_base, n, cursor, true) && key.CompareLeading(_base, n, row) == 0;
}

int c4_HashViewer::LookKey(t4_i32 hash, const c4_MappedKey& key, bool& matched) {
  matched = false;
  const int size = _map.GetSize();
  if (size < (1 << kMinBits) + 1) return -1;
  const int rows = _base.GetSize();
  const int numKeys = NumKeys();
  const uint32_t mask = (uint32_t)size - 2;
  const uint32_t code = (uint32_t)hash;
  int freeslot = -1;

  // Whether slot i ends the probe, with its answer in `found`. An active slot with this
  // code but another key is a collision of codes, which a sound table allows; a code that
  // is not the code of its row's key is not.
  auto ends = [&](uint32_t i, int& found) {
    t4_i32 row = RowAt((int)i);
    t4_i32 h = HashAt((int)i);
    if (row < 0) {
      if (h == 0) {
        found = freeslot != -1 ? freeslot : (int)i;
        return true;
      }
      if (h > 0) {
        _broken = true;
      } else if (freeslot == -1) {
        freeslot = (int)i;
      }
      return false;
    }
    if (row >= rows) {
      _broken = true;
    } else if (h == hash) {
      if (key.CompareLeading(_base, numKeys, row) == 0) {
        found = (int)i;
        matched = true;
        return true;
      }
      c4_MappedKey other;
      if (FetchRow(row, other) && HashKey(other) != hash) _broken = true;
    }
    return false;
  };

  int found = -1;
  uint32_t i = mask & ~code;
  if (ends(i, found)) return found;
  uint32_t incr = (code ^ (code >> 3)) & mask;
  if (incr == 0) incr = mask;
  const uint32_t poly = (uint32_t)HashAt(size - 1);
  // The increments cycle with period slots - 1 and the probe position returns to its start
  // after two such cycles, so this many steps see every slot the path can ever reach. A
  // sound table always has unused slots on the way; running out of steps means damage.
  const uint32_t limit = 2 * (mask + 1);
  for (uint32_t step = 0; step < limit; ++step) {
    i = (i + incr) & mask;
    if (ends(i, found)) return found;
    incr <<= 1;
    if (incr > mask) incr ^= poly;
  }
  _broken = true;
  return freeslot;
}

int c4_HashViewer::Probe(t4_i32 hash, const c4_MappedKey& key, bool& matched) {
  int slot = LookKey(hash, key, matched);
  if (!_broken && (matched || _vetted)) return slot;
  if (!_vetted) {
    // A miss is only as good as the map's hold on every row, and an impossible slot may be
    // what the whole-map pass catches: vet the map (rebuilding it when it fails) and ask
    // again; only damage the pass cannot see is left to the repair below.
    _broken = false;
    if (!Vet()) return -1;
    slot = LookKey(hash, key, matched);
    if (!_broken) return slot;
  }
  matched = false;
  if (!Repair()) return -1;
  slot = LookKey(hash, key, matched);
  _broken = false;  // a table built just now: what the probe met is the base's own doing
  return slot;
}

bool c4_HashViewer::Vet() {
  if (_vetted) return _usable;
  _vetted = true;
  if (!MapHoldsTheBase()) _usable = DictResize(_base.GetSize());
  _broken = false;
  return _usable;
}

bool c4_HashViewer::Repair() {
  _broken = false;
  ++_repairs;
  _usable = DictResize(_base.GetSize());
  _broken = false;
  return _usable;
}

bool c4_HashViewer::InsertDict(int row) {
  c4_MappedKey key;
  FetchRow(row, key);
  t4_i32 hash = HashKey(key);
  bool matched;
  int slot = LookKey(hash, key, matched);
  if (slot < 0) return false;
  if (RowAt(slot) < 0 && HashAt(slot) < 0) SetSpare(GetSpare() - 1);  // a dummy reused
  SetHash(slot, hash);
  SetRow(slot, row);
  return true;
}

int c4_HashViewer::OwnSlot(int row) {
  c4_MappedKey key;
  FetchRow(row, key);
  bool matched;
  int slot = Probe(HashKey(key), key, matched);
  // Only the slot of this very row: a row whose key another row also holds (a base
  // changed directly) has no slot of its own, and must not free the other row's slot.
  return slot >= 0 && RowAt(slot) == row ? slot : -1;
}

void c4_HashViewer::FreeSlot(int slot) {
  if (slot < 0) return;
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
  c4_RefusalWatch mapWatch(_map);
  _map.SetSize(0);
  _map.InsertAt(0, unused, slots + 1);
  BindMap();
  SetPoly(slots + kPolyAddend[bits]);
  SetSpare(0);
  if (mapWatch.Refused()) return false;  // a map that refuses changes cannot hold a table

  int rows = _base.GetSize();
  bool done = true;
  for (int r = 0; r < rows && done; ++r) done = InsertDict(r);
  // A fresh table holds only codes of its own making: what a probe met while it was being
  // filled (keys the base holds twice) is no damage.
  _broken = false;
  _vetted = true;
  return done;
}

// Whether the map has the shape of a table for the base as it is: 2^k slots, more than the
// base has rows, and a control row with the polynomial of that size and a spare count >= 0.
bool c4_HashViewer::MapShapeFits() {
  int rows = _base.GetSize();
  int slots = _map.GetSize() - 1;
  if (slots < (1 << kMinBits) || slots > (1 << kMaxBits) || (slots & (slots - 1)) != 0)
    return false;
  if (rows >= slots) return false;
  int bits = 0;
  while ((1 << bits) < slots) ++bits;
  return HashAt(slots) == slots + kPolyAddend[bits] && RowAt(slots) >= 0;
}

// Whether the map can serve as the table of the base as it is: the right shape, every base
// row in exactly one slot with a spare count that leaves an unused slot, and every code its
// row's.
bool c4_HashViewer::MapHoldsTheBase() {
  if (!MapShapeFits()) return false;
  int rows = _base.GetSize();
  int slots = _map.GetSize() - 1;
  t4_i32 spare = RowAt(slots);
  std::vector<uint64_t> seen(((size_t)rows + 63) / 64);
  // The code each row is held under, by row: the codes are then checked in row order,
  // which reads the keys in order instead of jumping through the base slot by slot.
  std::vector<t4_i32> codes((size_t)rows);
  int active = 0;
  for (int s = 0; s < slots; ++s) {
    t4_i32 row = _rowData != nullptr ? _rowData->GetInt(s) : RowAt(s);  // in order: windowed
    if (row < 0) continue;
    if (row >= rows) return false;
    uint64_t bit = (uint64_t)1 << (row & 63);
    if ((seen[row >> 6] & bit) != 0) return false;
    seen[row >> 6] |= bit;
    codes[row] = _hashData != nullptr ? _hashData->GetInt(s) : HashAt(s);
    ++active;
  }
  if (active != rows || (int64_t)active + spare >= slots) return false;
  return CodesFollowTheRule(codes);
}

bool c4_HashViewer::CodesFollowTheRule(const std::vector<t4_i32>& codes) {
  // One integer key stored in its own column is read straight from it: going through a key
  // row for each of a million rows costs ten times as much, on every first miss.
  c4_Sequence& base = *_base.Sequence();
  c4_ColOfInts* ints = nullptr;
  if (NumKeys() == 1 && dynamic_cast<c4_HandlerSeq*>(&base) != nullptr &&
      base.NumHandlers() > 0 && base.NthHandler(0).Property().Type() == c4_Property::kInt)
    ints = IntColumnAt(base, 0);
  if (ints != nullptr) {
    for (int row = 0; row < (int)codes.size(); ++row) {
      const t4_i32 value = ints->GetInt(row);
      assert(IntKeyCode(value) ==
             FinalCode(HashPart(c4_Property::kInt, c4_Bytes(&value, sizeof value), 0)));
      if (codes[row] != IntKeyCode(value)) return false;
    }
    return true;
  }
  c4_MappedKey key;
  for (int row = 0; row < (int)codes.size(); ++row) {
    FetchRow(row, key);
    if (codes[row] != HashKey(key)) return false;
  }
  return true;
}

void c4_HashViewer::ShiftRows(int from, int delta) {
  int slots = _map.GetSize() - 1;
  for (int s = 0; s < slots; ++s) {
    t4_i32 row = RowAt(s);
    if (row >= from) SetRow(s, row + delta);
  }
}

void c4_HashViewer::AssertValid() const {
  if (!_usable || !_vetted) return;  // an unvetted map is checked whole before it is relied on
  const char* const kClass = "c4_HashViewer";
  c4_Sequence& map = *_map.Sequence();
  auto read = [&](int slot, const c4_IntProp& prop) {
    t4_i32 value;
    map.GetScalar(slot, prop.GetId(), &value, (int)sizeof value);
    return value;
  };
  const int slots = _map.GetSize() - 1;
  int bits = kMinBits;
  while (bits < kMaxBits && (1 << bits) < slots) ++bits;
  f4_Invariant(slots == 1 << bits, kClass, "the map is not 2^k slots and a control row", slots);
  f4_Invariant(read(slots, _pHash) == slots + kPolyAddend[bits], kClass,
               "the control row's polynomial is not that of the table size", slots);
  const t4_i32 spare = read(slots, _pRow);
  f4_Invariant(spare >= 0, kClass, "the control row's dummy count is negative", spare);

  std::vector<t4_i32> held;
  for (int s = 0; s < slots; ++s) {
    const t4_i32 row = read(s, _pRow);
    if (row >= 0) held.push_back(row);
  }
  std::sort(held.begin(), held.end());
  const auto twice = std::adjacent_find(held.begin(), held.end());
  f4_Invariant(twice == held.end(), kClass, "two slots hold one row",
               twice == held.end() ? -1 : *twice);
  const int active = (int)held.size();
  // Inserts grow the table before it fills, so every probe path meets an unused slot.
  f4_Invariant((int64_t)active + spare < slots, kClass, "the rows and dummies leave no unused slot",
               active);
}

// Each change of the rows checks the table afterwards (check.h); a whole check reads every
// slot, so a large table is checked at the pace check.h sets.

// --- the viewer operations -----------------------------------------------------------------

int c4_HashViewer::Lookup(c4_Cursor cursor, int& count) {
  c4_MappedKey key;
  int numKeys = NumKeys();
  if (!_usable || !key.FetchLeading(_base, numKeys, cursor, false)) return -1;
  BindMap();
  bool matched;
  int slot = Probe(HashKey(key), key, matched);
  if (!_usable) return -1;
  if (matched) {
    count = 1;
    return RowAt(slot);
  }
  count = 0;
  return 0;
}

bool c4_HashViewer::SetItem(int row, int column, const c4_Bytes& buffer) {
  // A column beyond the base's (a property set through the view that the base lacks) has no
  // base column to write.
  if (!_usable || !HasRow(row) || column < 0 || column >= _base.NumProperties()) return false;
  TB_CHECK_ON_RETURN_SIZED(*this, _map.GetSize());
  BindMap();
  int numKeys = NumKeys();
  bool isKey = column < numKeys;
  c4_Bytes current;
  int ownSlot = -1;
  if (isKey) {
    _base.GetItem(row, column, current);
    if (current == buffer) return true;
    if (!Vet()) return false;
    f4_OwnCopy(current);  // kept to undo the change, past reads of other rows
    ownSlot = OwnSlot(row);
  }
  c4_RefusalWatch watch(_base);
  _base.SetItem(row, column, buffer);
  if (watch.Refused()) return false;
  if (!isKey) return true;
  FreeSlot(ownSlot);

  // The new key may be one another row holds already: that other row gives way.
  c4_MappedKey key;
  FetchRow(row, key);
  bool matched;
  int slot = Probe(HashKey(key), key, matched);
  if (!_usable) return false;
  t4_i32 other = matched ? RowAt(slot) : kNoRow;
  if (matched && other != row) {
    c4_RefusalWatch removal(_base);
    if (!DropRows(other, 1)) {
      // A base that takes values but not row removals (a rename, a remap): the old key goes
      // back, so that the refused change leaves the rows as they were and keys unique.
      if (removal.Refused()) {
        _base.SetItem(row, column, current);
        Repair();
      }
      return false;
    }
    BindMap();
    if (other < row) --row;
  }
  return AddToDict(row);
}

bool c4_HashViewer::AddToDict(int row) {
  if (!InsertDict(row)) return DictResize(2 * _base.GetSize());
  // The slot was found on a path the probe proved unsound: start over from the base.
  if (_broken) return Repair();
  // Dummies fill the table as rows do: a key change leaves one and may take an unused slot,
  // and without a rebuild such changes would use up the unused slots that end probe paths.
  int used = _base.GetSize();
  if (3 * (used + GetSpare()) >= 2 * (_map.GetSize() - 1)) return DictResize(2 * used);
  return true;
}

bool c4_HashViewer::InsertRows(int position, c4_Cursor value, int count) {
  if (!_usable) return false;
  if (count <= 0) return true;
  TB_CHECK_ON_RETURN_SIZED(*this, _map.GetSize());
  BindMap();
  int size = _base.GetSize();
  if (position < 0) position = 0;
  if (position > size) position = size;

  // A private copy of the row: the cursor may name a row of this very view or of its base,
  // which the insertion below renumbers.
  const c4_Row& copy = CopyOf(value);
  int numKeys = NumKeys();
  c4_MappedKey key;
  key.FetchLeading(_base, numKeys, &copy, true);
  bool matched;
  int slot = Probe(HashKey(key), key, matched);
  if (!_usable) return false;
  c4_RefusalWatch watch(_base);
  if (matched) {
    _base.SetAt(RowAt(slot), copy);  // keys are unique: the new values replace the old row's
    return !watch.Refused();
  }

  _base.InsertAt(position, copy);
  if (watch.Refused()) return false;
  if (position < size) ShiftRows(position, 1);
  return AddToDict(position);
}

const c4_Row& c4_HashViewer::CopyOf(c4_Cursor value) {
  // Rows added one after another have the same properties: the copy of the last one has the
  // columns already, so only its values are set. A row of other properties gets a new copy,
  // as one with properties left over from an earlier row would add them to the base.
  c4_Sequence& from = *value._seq;
  bool same = _copy != nullptr;
  c4_Sequence* to = same ? (&*_copy)._seq : nullptr;
  same = same && to->NumHandlers() == from.NumHandlers();
  for (int i = 0; same && i < from.NumHandlers(); ++i)
    same = to->NthHandler(i).PropId() == from.NthHandler(i).PropId() &&
           to->NthHandler(i).Property().Type() == from.NthHandler(i).Property().Type();
  if (!same) _copy.reset(new c4_Row);
  *_copy = *value;
  return *_copy;
}

bool c4_HashViewer::RemoveRows(int position, int count) {
  TB_CHECK_ON_RETURN_SIZED(*this, _map.GetSize());
  return DropRows(position, count);
}

bool c4_HashViewer::DropRows(int position, int count) {
  if (!_usable) return false;
  int size = _base.GetSize();
  if (position < 0 || position >= size || count <= 0) return true;
  if (count > size - position) count = size - position;
  if (!Vet()) return false;
  BindMap();

  if (count == 1) {
    if (3 * size < _map.GetSize() - 1 && !DictResize(size)) return false;
    int slot = OwnSlot(position);
    if (!_usable) return false;
    c4_RefusalWatch watch(_base);
    _base.RemoveAt(position);
    if (watch.Refused()) return false;
    FreeSlot(slot);
    ShiftRows(position + 1, -1);
    return true;
  }

  // Many rows at once: free their slots, renumber the rest in one pass and shrink the table
  // afterwards when it became too sparse, instead of one renumbering pass per row.
  int repairs = _repairs;
  std::vector<int> slots;
  slots.reserve(count);
  for (int r = position; r < position + count; ++r) slots.push_back(OwnSlot(r));
  c4_RefusalWatch watch(_base);
  _base.RemoveAt(position, count);
  if (watch.Refused()) return false;
  for (int slot : slots) FreeSlot(slot);
  ShiftRows(position + count, -count);
  // A table rebuilt part way holds the rows freed before the rebuild again.
  if (_repairs != repairs) return Repair();
  size = _base.GetSize();
  if (3 * size < _map.GetSize() - 1) return DictResize(size);
  return true;
}

c4_CustomViewer* f4_CreateHash(c4_Sequence& seq, int numKeys, c4_Sequence* map) {
  return new c4_HashViewer(seq, numKeys, map);
}
