// c4_Property and the process-wide name registry. A property's id indexes two parallel
// registry arrays: the name as first written and the number of live property objects with
// that id. Sequences find columns by id, so names are compared only when a property is
// made. Names match without regard to case and regardless of type.
//
// Scripts make properties from strings all the time, so claiming an id must not cost time
// in proportion to the number of registered names. Two structures sit beside the arrays:
//   - a hash index from the case-folded name to its id. Claiming only ever gives a new name
//     to a slot when no registered name matches it, so every name in the registry is
//     distinct under case folding and the index finds "the highest matching id" as the only
//     matching one;
//   - a two-level bitmap of the slots whose use count is 0, which finds the lowest free id
//     in a few word operations.
#include "tabula/core/property.h"

#include <cassert>
#include <cstdint>
#include <vector>

#include "tabula/core/array.h"
#include "tabula/core/view.h"

namespace {

// Ids are 16-bit signed.
const int kMaxIds = 32768;

// Bit 5 distinguishes ASCII lower from upper case.
const int kCaseBit = 0x20;

// Names compare ignoring ASCII letter case and are otherwise byte-exact. The comparison is
// deliberately independent of the C library's locale: the index hashes folded names, and a
// fold that changed with the locale would let one name be registered twice. (In the C and
// UTF-8 locales the runtime runs in, this is exactly what strcasecmp does.)
inline unsigned char FoldCase(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? (unsigned char)(c | kCaseBit) : c;
}

bool SameName(const char* stored, const char* name) {
  // Clearing bit 5 of the first bytes is a cheap pre-test before the full comparison.
  if (((stored[0] ^ name[0]) & ~kCaseBit) != 0) return false;
  const unsigned char* a = (const unsigned char*)stored;
  const unsigned char* b = (const unsigned char*)name;
  for (;; ++a, ++b) {
    if (FoldCase(*a) != FoldCase(*b)) return false;
    if (*a == 0) return true;
  }
}

// FNV-1a over the case-folded bytes.
uint32_t HashName(const char* name) {
  uint32_t hash = 2166136261u;
  for (const unsigned char* p = (const unsigned char*)name; *p != 0; ++p) {
    hash ^= FoldCase(*p);
    hash *= 16777619u;
  }
  return hash;
}

// An open-addressing hash table (linear probing) of registry ids, keyed on the names held
// in the registry's name array; the hash of each id's name is kept per id.
class NameIndex {
 public:
  explicit NameIndex(const c4_StringArray& names) : _names(names), _slots(64, kEmpty) {}

  // The id registered under name (ignoring case), or -1.
  int Find(const char* name, uint32_t hash) const {
    for (size_t i = hash & Mask();; i = (i + 1) & Mask()) {
      const int id = _slots[i];
      if (id == kEmpty) return -1;
      if (_hashes[id] == hash && SameName(_names.GetAt(id), name)) return id;
    }
  }

  // Adds id, whose name is already in the name array and matches no other id.
  void Insert(int id, uint32_t hash) {
    assert(Find(_names.GetAt(id), hash) < 0);
    if ((size_t)id >= _hashes.size()) _hashes.resize(id + 1);
    _hashes[id] = hash;
    if (2 * (_count + 1) > _slots.size()) Grow();
    Place(id);
    ++_count;
  }

  // Removes id, before the name array changes its name (backward-shift deletion, so no
  // tombstones pile up as slots are reused).
  void Erase(int id) {
    size_t hole = _hashes[id] & Mask();
    while (_slots[hole] != id) hole = (hole + 1) & Mask();
    for (size_t next = (hole + 1) & Mask(); _slots[next] != kEmpty; next = (next + 1) & Mask()) {
      // An entry may fill the hole when its home position does not lie cyclically in
      // (hole, next].
      const size_t home = _hashes[_slots[next]] & Mask();
      const bool homeBetween =
          hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (!homeBetween) {
        _slots[hole] = _slots[next];
        hole = next;
      }
    }
    _slots[hole] = kEmpty;
    --_count;
  }

 private:
  static constexpr int kEmpty = -1;

  size_t Mask() const { return _slots.size() - 1; }

  void Place(int id) {
    size_t i = _hashes[id] & Mask();
    while (_slots[i] != kEmpty) i = (i + 1) & Mask();
    _slots[i] = id;
  }

  void Grow() {
    std::vector<int> old(_slots.size() * 2, kEmpty);
    old.swap(_slots);
    for (int id : old) {
      if (id != kEmpty) Place(id);
    }
  }

  const c4_StringArray& _names;
  std::vector<int> _slots;  // a power of two in size, at most half full
  std::vector<uint32_t> _hashes;
  size_t _count = 0;
};

// The ids whose use count is 0, as a bitmap with a one-bit-per-word summary above it.
class FreeIds {
 public:
  void Mark(int id, bool isFree) {
    const int word = id / 64;
    const uint64_t bit = uint64_t(1) << (id % 64);
    if (isFree) {
      _words[word] |= bit;
    } else {
      _words[word] &= ~bit;
    }
    const uint64_t summaryBit = uint64_t(1) << (word % 64);
    if (_words[word] != 0) {
      _summary[word / 64] |= summaryBit;
    } else {
      _summary[word / 64] &= ~summaryBit;
    }
  }

  // The lowest free id, or -1.
  int Lowest() const {
    for (int s = 0; s < kSummaryWords; ++s) {
      if (_summary[s] != 0) {
        const int word = s * 64 + __builtin_ctzll(_summary[s]);
        return word * 64 + __builtin_ctzll(_words[word]);
      }
    }
    return -1;
  }

 private:
  static constexpr int kWords = kMaxIds / 64;
  static constexpr int kSummaryWords = kWords / 64;
  uint64_t _words[kWords] = {};
  uint64_t _summary[kSummaryWords] = {};
};

struct Registry {
  c4_StringArray names;
  c4_DWordArray useCounts;
  NameIndex index{names};
  FreeIds freeIds;
};

Registry* sRegistry = nullptr;

int ClaimId(const char* name) {
  if (sRegistry == nullptr) sRegistry = new Registry;
  Registry& r = *sRegistry;

  // A registered name matching this one (there is at most one) is taken, whatever its use
  // count: a freed slot keeps its old name and comes back to it until another name takes it.
  const uint32_t hash = HashName(name);
  int id = r.index.Find(name, hash);
  if (id >= 0) return id;

  id = r.freeIds.Lowest();
  if (id >= 0) {
    r.index.Erase(id);
    r.names.SetAt(id, name);
    r.index.Insert(id, hash);
    return id;
  }
  // Every one of the 32768 ids is in use by a live property of another name. Such a
  // property gets no id (kNoId): it is counted nowhere, has the empty name, and every
  // sequence treats it as a column that does not exist (reads yield the default, writes
  // and new columns are refused). The process keeps running; whoever made the property
  // (a structure being loaded, a script) can see IsValid() false and refuse.
  id = r.names.GetSize();
  if (id >= kMaxIds) return c4_Property::kNoId;
  r.names.Add(name);
  r.useCounts.Add(0);
  r.index.Insert(id, hash);
  return id;
}

}  // namespace

c4_Property::c4_Property(char type, const char* name) : _id(0), _type(type) {
  _id = (short)ClaimId(name ? name : "");
  Refs(+1);
}

c4_Property::c4_Property(const c4_Property& other) : _id(other._id), _type(other._type) {
  Refs(+1);
}

c4_Property::~c4_Property() {
  Refs(-1);
}

c4_Property& c4_Property::operator=(const c4_Property& other) {
  other.Refs(+1);
  Refs(-1);
  _id = other._id;
  _type = other._type;
  return *this;
}

const char* c4_Property::Name() const {
  return IsValid() ? sRegistry->names.GetAt(_id) : "";
}

int c4_Property::Refs(int diff) const {
  if (!IsValid()) return 0;
  t4_i32& count = sRegistry->useCounts.ElementAt(_id);
  const bool wasFree = count == 0;
  count += diff;
  if (wasFree != (count == 0)) sRegistry->freeIds.Mark(_id, count == 0);
  return count;
}

void c4_Property::CleanupInternalData() {
  delete sRegistry;
  sRegistry = nullptr;
}

c4_Reference c4_Property::operator()(const c4_RowRef& row) const {
  return c4_Reference(row, *this);
}

c4_View c4_Property::operator,(const c4_Property&prop) const {
  return (c4_View(*this), prop);
}
