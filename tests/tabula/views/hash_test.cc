// Hash views: the slot table, polynomial and spare count through inserts, overwrites,
// removals, dummy reuse and resizes (checked slot by slot against a small reference table
// built from the documented layout), case-insensitive text keys, long and empty keys, and
// maps that are reused, written under another hash rule, or damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tabula/core/view.h"
#include "tabula/store/storage.h"
#include "tabula/views/algebra.h"
#include "tabula/views/mapped.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

c4_IntProp pKey("key");
c4_StringProp pVal("val");
c4_StringProp pName("name");
c4_BytesProp pData("data");
c4_IntProp pH("_H");
c4_IntProp pR("_R");

// ---- reference hash and table, written from the layout description ----

uint32_t RefHashBytes(const std::vector<uint8_t>& b, int index) {
  int n = (int)b.size();
  if (n == 0) return 0;
  uint32_t x = (uint32_t)b[0] << 7;
  auto step = [&](int from, int to) {
    for (int i = from; i < to; ++i) x = (x * 1000003u) ^ b[i];
  };
  if (n <= 200) {
    step(0, n);
  } else {
    step(0, 100);
    step(n - 100, n);
  }
  return x ^ (uint32_t)n ^ (uint32_t)index;
}

int32_t Finish(uint32_t h) {
  return h == 0 ? -1 : (int32_t)h;
}

std::vector<uint8_t> LittleEndian(int32_t v) {
  uint32_t u = (uint32_t)v;
  return {(uint8_t)u, (uint8_t)(u >> 8), (uint8_t)(u >> 16), (uint8_t)(u >> 24)};
}

int32_t RefIntHash(int32_t key) {
  return Finish(RefHashBytes(LittleEndian(key), 0));
}

std::vector<uint8_t> TextBytes(const std::string& s, bool fold) {
  std::vector<uint8_t> b;
  for (char c : s) b.push_back((uint8_t)(fold ? tolower((unsigned char)c) : c));
  b.push_back(0);
  return b;
}

const int kAddend[] = {0, 0, 3, 3, 3, 5, 3, 3, 29, 17, 9, 5, 83};

// The table a hash view over one integer key must hold, maintained by the documented steps.
struct RefTable {
  std::vector<int32_t> keys;  // the base rows
  std::vector<int32_t> hash, row;
  uint32_t poly = 0;
  int spare = 0;

  uint32_t Mask() const { return (uint32_t)hash.size() - 1; }
  bool Unused(uint32_t i) const { return row[i] < 0 && hash[i] == 0; }
  bool Dummy(uint32_t i) const { return row[i] < 0 && hash[i] < 0; }
  bool Same(uint32_t i, int32_t h, int32_t key) const {
    return hash[i] == h && row[i] >= 0 && keys[row[i]] == key;
  }

  int Look(int32_t key) const {
    int32_t h = RefIntHash(key);
    uint32_t mask = Mask(), code = (uint32_t)h;
    uint32_t i = mask & ~code;
    if (Unused(i) || Same(i, h, key)) return (int)i;
    int freeslot = Dummy(i) ? (int)i : -1;
    uint32_t incr = (code ^ (code >> 3)) & mask;
    if (incr == 0) incr = mask;
    for (;;) {
      i = (i + incr) & mask;
      if (Unused(i)) break;
      if (Same(i, h, key)) return (int)i;
      if (freeslot == -1 && Dummy(i)) freeslot = (int)i;
      incr <<= 1;
      if (incr > mask) incr ^= poly;
    }
    return freeslot != -1 ? freeslot : (int)i;
  }
  void InsertDict(int r) {
    int s = Look(keys[r]);
    if (Dummy(s)) --spare;
    hash[s] = RefIntHash(keys[r]);
    row[s] = r;
  }
  void Resize(int minimum) {
    int bits = 2;
    while ((1 << bits) <= minimum) ++bits;
    hash.assign(1 << bits, 0);
    row.assign(1 << bits, -1);
    poly = (1u << bits) + kAddend[bits];
    spare = 0;
    for (int r = 0; r < (int)keys.size(); ++r) InsertDict(r);
  }
  void Shift(int from, int delta) {
    for (auto& r : row)
      if (r >= from) r += delta;
  }
  void Insert(int position, int32_t key) {
    int s = Look(key);
    if (row[s] >= 0) return;  // an existing key: the row is overwritten in place
    if (position < (int)keys.size()) Shift(position, 1);
    keys.insert(keys.begin() + position, key);
    InsertDict(position);
    int used = (int)keys.size();
    if (3 * (used + spare) >= 2 * (int)hash.size()) Resize(2 * used);
  }
  void Remove(int position) {
    if (3 * (int)keys.size() < (int)hash.size()) Resize((int)keys.size());
    int s = Look(keys[position]);
    hash[s] = -1;
    row[s] = -1;
    ++spare;
    Shift(position + 1, -1);
    keys.erase(keys.begin() + position);
  }
};

c4_Row KeyRow(int32_t key, const char* val = "") {
  c4_Row r;
  pKey(r) = key;
  pVal(r) = val;
  return r;
}

// A row with the key alone, as Find's criterion: a row with a value would also match on it.
c4_Row KeyOnly(int32_t key) {
  c4_Row r;
  pKey(r) = key;
  return r;
}

void ExpectMapEquals(const RefTable& ref, const c4_View& map, const std::string& context) {
  SCOPED_TRACE(context);
  ASSERT_EQ(map.GetSize(), (int)ref.hash.size() + 1);
  for (int s = 0; s < (int)ref.hash.size(); ++s) {
    EXPECT_EQ((int32_t)pH(map[s]), ref.hash[s]) << "slot " << s;
    EXPECT_EQ((int32_t)pR(map[s]), ref.row[s]) << "slot " << s;
  }
  int control = map.GetSize() - 1;
  EXPECT_EQ((int32_t)pH(map[control]), (int32_t)ref.poly);
  EXPECT_EQ((int32_t)pR(map[control]), ref.spare);
}

class HashViewTest : public ::testing::Test {
 protected:
  c4_View base{pKey};
  c4_View map;
  RefTable ref;

  void SetUp() override {
    base.AddProperty(pVal);
    ref.Resize(0);
  }
  c4_View View() { return base.Hash(map, 1); }
};

TEST_F(HashViewTest, FreshViewHasFourSlotsPolynomialSevenNoSpare) {
  c4_View hv = View();
  EXPECT_EQ(hv.GetSize(), 0);
  ASSERT_EQ(map.GetSize(), 5);
  EXPECT_EQ((int32_t)pH(map[4]), 7);
  EXPECT_EQ((int32_t)pR(map[4]), 0);
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ((int32_t)pR(map[s]), -1);
    EXPECT_EQ((int32_t)pH(map[s]), 0);
  }
}

TEST_F(HashViewTest, ThirdInsertResizesToEightSlotsWithPolynomialEleven) {
  c4_View hv = View();
  hv.Add(KeyRow(10));
  hv.Add(KeyRow(20));
  EXPECT_EQ(map.GetSize(), 5);  // 3 x 2 < 2 x 4: still four slots
  hv.Add(KeyRow(30));
  ASSERT_EQ(map.GetSize(), 9);
  EXPECT_EQ((int32_t)pH(map[8]), 11);
  for (int32_t k : {10, 20, 30}) ref.Insert((int)ref.keys.size(), k);
  ExpectMapEquals(ref, map, "after three inserts");
}

// Each scenario is a list of steps; after every step the map must equal the reference table
// and the rows the reference rows.
struct Step {
  char op;  // 'a' add key, 'i' insert key at pos, 'r' remove at pos
  int32_t arg;
  int pos;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

std::vector<Step> Adds(int from, int to) {
  std::vector<Step> steps;
  for (int k = from; k < to; ++k) steps.push_back({'a', k * 7 + 1, 0});
  return steps;
}

std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(HashViewTest, SlotTableFollowsReferenceThroughScenarios) {
  const std::vector<Scenario> scenarios = {
      {"grow through several resizes", Adds(0, 40)},
      {"duplicate key leaves the table alone", Concat(Adds(0, 5), {{'a', 8, 0}, {'a', 1, 0}})},
      {"removal leaves a dummy, reinsert reuses it",
       Concat(Adds(0, 6), {{'r', 0, 2}, {'a', 2 * 7 + 1, 0}, {'r', 0, 0}, {'r', 0, 0}})},
      {"insert in the middle renumbers slots", Concat(Adds(0, 6), {{'i', 1000, 2}, {'i', -5, 0}})},
      {"shrinking removals", Concat(Adds(0, 30), std::vector<Step>(25, {'r', 0, 0}))},
      {"remove from the end and the front",
       Concat(Adds(0, 10), {{'r', 0, 9}, {'r', 0, 0}, {'r', 0, 4}})},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    base.RemoveAll();
    map = c4_View();
    ref = RefTable();
    ref.Resize(0);
    c4_View hv = View();
    int n = 0;
    for (const Step& st : sc.steps) {
      if (st.op == 'a') {
        hv.Add(KeyRow(st.arg));
        ref.Insert((int)ref.keys.size(), st.arg);
      } else if (st.op == 'i') {
        hv.InsertAt(st.pos, KeyRow(st.arg));
        ref.Insert(st.pos, st.arg);
      } else {
        hv.RemoveAt(st.pos);
        ref.Remove(st.pos);
      }
      ExpectMapEquals(ref, map, "step " + std::to_string(n++));
      ASSERT_EQ(base.GetSize(), (int)ref.keys.size());
      for (int r = 0; r < base.GetSize(); ++r) ASSERT_EQ((int32_t)pKey(base[r]), ref.keys[r]);
    }
  }
}

TEST_F(HashViewTest, RemovalLeavesDummyThatTheSameKeyReuses) {
  c4_View hv = View();
  hv.Add(KeyRow(5));
  hv.Add(KeyRow(9));
  int slot = -1;
  for (int s = 0; s < map.GetSize() - 1; ++s)
    if ((int32_t)pR(map[s]) == 0) slot = s;
  ASSERT_GE(slot, 0);
  hv.RemoveAt(0);
  EXPECT_EQ((int32_t)pR(map[slot]), -1);
  EXPECT_EQ((int32_t)pH(map[slot]), -1);
  EXPECT_EQ((int32_t)pR(map[map.GetSize() - 1]), 1);
  hv.Add(KeyRow(5));
  EXPECT_EQ((int32_t)pR(map[slot]), 1);
  EXPECT_EQ((int32_t)pH(map[slot]), RefIntHash(5));
  EXPECT_EQ((int32_t)pR(map[map.GetSize() - 1]), 0);
}

TEST_F(HashViewTest, DuplicateKeyOverwritesValuesAndKeepsRowCount) {
  c4_View hv = View();
  hv.Add(KeyRow(1, "one"));
  hv.Add(KeyRow(2, "two"));
  hv.InsertAt(0, KeyRow(2, "TWO"));
  ASSERT_EQ(hv.GetSize(), 2);
  EXPECT_STREQ((const char*)pVal(hv[1]), "TWO");
  EXPECT_STREQ((const char*)pVal(hv[0]), "one");
}

TEST_F(HashViewTest, FindUsesTheTableAndSeesEveryRow) {
  c4_View hv = View();
  for (int k = 0; k < 200; ++k) hv.Add(KeyRow(k * 3));
  for (int k = 0; k < 200; ++k) {
    c4_Row probe;
    pKey(probe) = k * 3;
    int pos = 0, count = hv.GetSize();
    EXPECT_EQ(hv.RestrictSearch(probe, pos, count), 0);
    EXPECT_EQ(pos, k);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(hv.Find(probe), k);
  }
  c4_Row missing;
  pKey(missing) = 1;
  EXPECT_EQ(hv.Find(missing), -1);
  // A criterion without the key property cannot be narrowed, so every row is scanned.
  c4_Row byValue;
  pVal(byValue) = "";
  EXPECT_EQ(hv.Find(byValue), 0);
}

TEST_F(HashViewTest, SettingAKeyToAnotherRowsKeyRemovesThatRow) {
  c4_View hv = View();
  for (int k : {1, 2, 3, 4}) hv.Add(KeyRow(k, std::to_string(k).c_str()));
  pKey(hv[3]) = 2;  // row 3 takes the key of row 1, which gives way
  ASSERT_EQ(hv.GetSize(), 3);
  EXPECT_EQ((int32_t)pKey(hv[2]), 2);
  EXPECT_STREQ((const char*)pVal(hv[2]), "4");
  c4_Row probe;
  pKey(probe) = 2;
  EXPECT_EQ(hv.Find(probe), 2);
  pKey(probe) = 4;
  EXPECT_EQ(hv.Find(probe), -1);
  pKey(hv[0]) = 10;  // a fresh key: nothing else moves
  pKey(probe) = 10;
  EXPECT_EQ(hv.Find(probe), 0);
  EXPECT_EQ(hv.GetSize(), 3);
}

// ---- text keys and the hash rule ----

class TextHashTest : public ::testing::Test {
 protected:
  c4_View base{pName};
  c4_View map;

  static c4_Row Name(const char* text) {
    c4_Row r;
    pName(r) = text;
    return r;
  }
};

TEST_F(TextHashTest, KeysDifferingOnlyInCaseAreOneRowInEveryInsertionOrder) {
  // Different fillers put the two spellings on different probe paths and positions.
  const std::vector<std::vector<std::string>> orders = {
      {"abc", "ABC"},
      {"ABC", "abc"},
      {"x", "y", "abc", "z", "AbC"},
      {"aBc", "q1", "q2", "q3", "q4", "q5", "q6", "ABC", "abc"},
  };
  for (const auto& order : orders) {
    base.RemoveAll();
    map = c4_View();
    c4_View hv = base.Hash(map, 1);
    std::map<std::string, int> distinct;
    for (const std::string& name : order) {
      hv.Add(Name(name.c_str()));
      std::string folded;
      for (char c : name) folded += (char)tolower((unsigned char)c);
      distinct[folded] = 1;
    }
    EXPECT_EQ(hv.GetSize(), (int)distinct.size()) << order.front() << ".." << order.back();
    EXPECT_EQ(hv.Find(Name("ABC")), hv.Find(Name("abc")));
    EXPECT_GE(hv.Find(Name("aBC")), 0);
  }
}

TEST_F(TextHashTest, TextHashFoldsCaseAndStopsAtTheTerminator) {
  c4_View hv = base.Hash(map, 1);
  hv.Add(Name("Hello"));
  int32_t folded = Finish(RefHashBytes(TextBytes("hello", true), 0));
  bool found = false;
  for (int s = 0; s < map.GetSize() - 1; ++s)
    if ((int32_t)pR(map[s]) == 0) {
      EXPECT_EQ((int32_t)pH(map[s]), folded);
      found = true;
    }
  EXPECT_TRUE(found);
}

TEST(HashKeyTest, LongValuesHashOnTheirEdgesAndLength) {
  c4_View base(pData);
  auto hashOf = [&](const std::vector<uint8_t>& bytes) {
    c4_Row r;
    pData(r) = c4_Bytes(bytes.data(), (int)bytes.size());
    c4_MappedKey key;
    EXPECT_TRUE(key.Fetch(base, {0}, &r, false));
    return c4_HashViewer::HashKey(key);
  };
  std::vector<uint8_t> a(1000);
  for (int i = 0; i < 1000; ++i) a[i] = (uint8_t)(i * 31);
  std::vector<uint8_t> middle = a, edge = a, longer = a;
  middle[500] ^= 0xff;
  edge[950] ^= 0xff;
  longer.insert(longer.begin() + 500, 0);
  EXPECT_EQ(hashOf(a), Finish(RefHashBytes(a, 0)));
  EXPECT_EQ(hashOf(middle), hashOf(a));
  EXPECT_NE(hashOf(edge), hashOf(a));
  EXPECT_NE(hashOf(longer), hashOf(a));
  EXPECT_EQ(hashOf({}), -1);  // an empty value contributes nothing
}

TEST(HashKeyTest, EmptyBytesKeysAreOneKey) {
  c4_View base = (pData, pVal);
  c4_View map;
  c4_View hv = base.Hash(map, 1);
  c4_Row r;
  pData(r) = c4_Bytes();
  pVal(r) = "first";
  hv.Add(r);
  pVal(r) = "second";
  hv.Add(r);
  ASSERT_EQ(hv.GetSize(), 1);
  EXPECT_STREQ((const char*)pVal(hv[0]), "second");
  bool found = false;
  for (int s = 0; s < map.GetSize() - 1; ++s)
    if ((int32_t)pR(map[s]) == 0) found = (int32_t)pH(map[s]) == -1;
  EXPECT_TRUE(found);
}

TEST(HashKeyTest, SignedZeroIsOneKey) {
  c4_DoubleProp pD("d");
  c4_View base(pD);
  c4_View map;
  c4_View hv = base.Hash(map, 1);
  for (double v : {0.0, -0.0, 1.5, 0.0}) {
    c4_Row r;
    pD(r) = v;
    hv.Add(r);
  }
  EXPECT_EQ(hv.GetSize(), 2);
}

// ---- existing maps ----

TEST(HashMapReuseTest, AFittingMapIsUsedAsItIs) {
  c4_View base(pKey);
  c4_View map;
  c4_IntProp pMark("mark");
  {
    c4_View hv = base.Hash(map, 1);
    for (int k = 0; k < 50; ++k) hv.Add(KeyRow(k));
  }
  // A rebuild would empty the map and lose this column's values.
  for (int s = 0; s < map.GetSize(); ++s) pMark(map[s]) = s + 1;
  c4_View again = base.Hash(map, 1);
  for (int s = 0; s < map.GetSize(); ++s) ASSERT_EQ((int32_t)pMark(map[s]), s + 1);
  EXPECT_EQ(again.Find(KeyRow(42)), 42);
}

// Writes a table as a writer hashing raw text bytes would have: same layout, but the code of
// "Hello" taken over its upper-case H.
TEST(HashMapReuseTest, AMapHashedOverRawTextIsRebuiltAndFindsKeysInAnyCase) {
  c4_View base(pName);
  c4_Row r;
  pName(r) = "Hello";
  base.Add(r);
  pName(r) = "world";
  base.Add(r);

  c4_View map;
  c4_Row unused;
  pH(unused) = 0;
  pR(unused) = -1;
  map.InsertAt(0, unused, 5);
  pH(map[4]) = 7;
  pR(map[4]) = 0;
  for (int row = 0; row < 2; ++row) {
    std::string text = row == 0 ? "Hello" : "world";
    int32_t code = Finish(RefHashBytes(TextBytes(text, false), 0));
    uint32_t slot = 3 & ~(uint32_t)code;
    while ((int32_t)pR(map[slot]) >= 0) slot = (slot + 1) & 3;  // collision: any free slot
    pH(map[slot]) = code;
    pR(map[slot]) = row;
  }

  c4_View hv = base.Hash(map, 1);
  c4_Row probe;
  pName(probe) = "HELLO";
  EXPECT_EQ(hv.Find(probe), 0);
  pName(probe) = "hello";
  hv.Add(probe);
  EXPECT_EQ(hv.GetSize(), 2);  // the same key: no second row
  int32_t folded = Finish(RefHashBytes(TextBytes("hello", true), 0));
  bool rehashed = false;
  for (int s = 0; s < map.GetSize() - 1; ++s)
    if ((int32_t)pR(map[s]) == 0) rehashed = (int32_t)pH(map[s]) == folded;
  EXPECT_TRUE(rehashed);
}

TEST(HashMapDamageTest, DamagedMapsAreRebuiltNotFollowed) {
  struct Damage {
    const char* name;
    void (*apply)(c4_View& map);
  };
  const Damage damages[] = {
      {"row beyond the base",
       [](c4_View& m) {
         pR(m[0]) = 1000000;
         pH(m[0]) = 5;
       }},
      {"slot count not a power of two",
       [](c4_View& m) {
         c4_Row copy(m[0]);
         m.InsertAt(0, copy);
       }},
      {"wrong polynomial", [](c4_View& m) { pH(m[m.GetSize() - 1]) = 12345; }},
      {"spare count wrong", [](c4_View& m) { pR(m[m.GetSize() - 1]) = 3; }},
      {"no unused slot left",
       [](c4_View& m) {
         for (int s = 0; s < m.GetSize() - 1; ++s)
           if ((int32_t)pR(m[s]) < 0) pH(m[s]) = -1;
       }},
      {"negative row with a positive code",
       [](c4_View& m) {
         for (int s = 0; s < m.GetSize() - 1; ++s)
           if ((int32_t)pR(m[s]) < 0) pH(m[s]) = 77;
       }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    c4_View base(pKey);
    c4_View map;
    {
      c4_View hv = base.Hash(map, 1);
      for (int k = 0; k < 20; ++k) hv.Add(KeyRow(k * 11));
    }
    d.apply(map);
    c4_View hv = base.Hash(map, 1);
    for (int k = 0; k < 20; ++k) ASSERT_EQ(hv.Find(KeyRow(k * 11)), k);
    hv.Add(KeyRow(5 * 11));
    EXPECT_EQ(hv.GetSize(), 20);
    hv.Add(KeyRow(-1));
    EXPECT_EQ(hv.GetSize(), 21);
  }
}

TEST(HashMapDamageTest, MapWithNonIntegerColumnsIsLeftAlone) {
  c4_View base(pKey);
  c4_StringProp pTextH("_H");
  c4_View map(pTextH);
  c4_Row r;
  pTextH(r) = "not a table";
  map.Add(r);
  c4_View hv = base.Hash(map, 1);
  hv.Add(KeyRow(1));
  hv.Add(KeyRow(1));
  EXPECT_EQ(hv.GetSize(), 1);
  ASSERT_EQ(map.GetSize(), 1);
  EXPECT_STREQ((const char*)pTextH(map[0]), "not a table");
}

// ---- maps checked as they are used ----
//
// Opening a view checks the map's shape; that every base row has exactly one slot is
// checked whole before the first answer that relies on it (a miss, a change). The slots'
// codes and places are checked by the probes that meet them, which rebuild the table when
// it cannot be right.

// A base with keys 0, 7, 14, ..., the table a hash view made over it (as full as tables
// get: the smallest that holds the rows, so probe paths are long), and a "mark" on every
// map row: a rebuilt table loses the marks.
struct MappedBase {
  c4_View base{pKey};
  c4_View map;
  c4_IntProp pMark{"mark"};

  MappedBase(int rows, int removed) {
    base.AddProperty(pVal);
    for (int k = 0; k < rows; ++k) base.Add(KeyRow(k * 7, std::to_string(k).c_str()));
    c4_View hv = base.Hash(map, 1);
    for (int i = 0; i < removed; ++i) hv.RemoveAt(i);  // leaves dummies on probe paths
    Mark();
  }
  void Mark() {
    for (int s = 0; s < map.GetSize(); ++s) pMark(map[s]) = 1;
  }
  bool Marked() const {
    for (int s = 0; s < map.GetSize(); ++s)
      if ((int32_t)pMark(map[s]) != 1) return false;
    return true;
  }
  // A view whose viewer can be asked for its repairs.
  c4_View Open(c4_HashViewer*& viewer) {
    viewer = new c4_HashViewer(*base.Sequence(), 1, map.Sequence());
    return c4_View(viewer);
  }
};

// Every key of the base is found at its row, and keys the base lacks are not found.
void ExpectFindsTheBase(const c4_View& hv, const c4_View& base) {
  ASSERT_EQ(hv.GetSize(), base.GetSize());
  for (int r = 0; r < base.GetSize(); ++r) {
    c4_Row probe;
    pKey(probe) = (int32_t)pKey(base[r]);
    ASSERT_EQ(hv.Find(probe), r) << "key " << (int32_t)pKey(base[r]);
  }
  for (int32_t absent : {-3, 1, 100001}) {
    c4_Row probe;
    pKey(probe) = absent;
    EXPECT_EQ(hv.Find(probe), -1) << absent;
  }
}

// Changes through the view after a repair keep the view, its base and its table in step.
void ChangeAndCheck(c4_View& hv, MappedBase& m) {
  hv.Add(KeyRow(100000, "new"));
  hv.RemoveAt(1);
  pKey(hv[0]) = 50000;
  ExpectFindsTheBase(hv, m.base);
  // The table accounts for every row: a new view over it uses it as it is.
  m.Mark();
  c4_HashViewer* again;
  c4_View view = m.Open(again);
  ExpectFindsTheBase(view, m.base);
  EXPECT_EQ(again->Repairs(), 0);
  EXPECT_TRUE(m.Marked());
}

TEST(HashLazyCheckTest, MapsLeftBehindByChangesToTheBaseAreRebuiltBeforeTheyAnswer) {
  struct Change {
    const char* name;
    void (*apply)(c4_View& base);
  };
  const Change changes[] = {
      {"row appended to the base", [](c4_View& b) { b.Add(KeyRow(1000)); }},
      {"row removed from the base", [](c4_View& b) { b.RemoveAt(3); }},
      {"row inserted at the front", [](c4_View& b) { b.InsertAt(0, KeyRow(-5)); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    MappedBase m(40, 0);
    c.apply(m.base);
    c4_HashViewer* viewer;
    c4_View hv = m.Open(viewer);
    EXPECT_TRUE(m.Marked());  // opening reads the control row only
    ExpectFindsTheBase(hv, m.base);
    EXPECT_FALSE(m.Marked());
    EXPECT_EQ(viewer->Repairs(), 0);  // rebuilt when first relied on, sound since
    ChangeAndCheck(hv, m);
  }
}

// A key found through a map nobody has checked whole is at the row the map names (the row is
// compared there), so the lookup leaves the map as it is; each other first use checks the
// map whole first. The map holds row 20 in two slots: a table the whole-map check refuses
// but whose probes all run true.
TEST(HashLazyCheckTest, EachFirstUseOfAnUncheckedMapDoesItsPartOfTheCheck) {
  struct FirstUse {
    const char* name;
    void (*apply)(c4_View& hv);
    bool rebuilds;  // whether this use must check the map whole (and so rebuild it)
  };
  const FirstUse uses[] = {
      {"lookup that finds its key", [](c4_View& hv) { ASSERT_EQ(hv.Find(KeyOnly(20 * 7)), 20); },
       false},
      {"lookup that finds nothing", [](c4_View& hv) { ASSERT_EQ(hv.Find(KeyOnly(3)), -1); }, true},
      {"insert of a new key", [](c4_View& hv) { hv.InsertAt(0, KeyRow(-2)); }, true},
      {"insert of a key held", [](c4_View& hv) { hv.Add(KeyRow(20 * 7, "again")); }, false},
      {"removal of one row", [](c4_View& hv) { hv.RemoveAt(0); }, true},
      {"removal of many rows", [](c4_View& hv) { hv.RemoveAt(2, 5); }, true},
      {"key change", [](c4_View& hv) { pKey(hv[0]) = 2; }, true},
      {"change of a value", [](c4_View& hv) { pVal(hv[20]) = "x"; }, false},
  };
  for (const FirstUse& use : uses) {
    SCOPED_TRACE(use.name);
    MappedBase m(40, 0);
    int twin = -1, spare = -1;
    for (int s = 0; s + 1 < m.map.GetSize(); ++s) {
      if ((int32_t)pR(m.map[s]) == 20) twin = s;
      if ((int32_t)pR(m.map[s]) < 0 && spare < 0) spare = s;
    }
    ASSERT_GE(twin, 0);
    ASSERT_GE(spare, 0);
    pH(m.map[spare]) = (int32_t)pH(m.map[twin]);
    pR(m.map[spare]) = 20;
    m.Mark();
    c4_HashViewer* viewer;
    c4_View hv = m.Open(viewer);
    use.apply(hv);
    EXPECT_EQ(m.Marked(), !use.rebuilds);
    EXPECT_EQ(viewer->Repairs(), 0);
    if (use.rebuilds) {
      viewer->AssertValid();
      // The change went into a table checked or built whole: another view uses it as it is.
      m.Mark();
      c4_HashViewer* again;
      c4_View view = m.Open(again);
      ExpectFindsTheBase(view, m.base);
      EXPECT_TRUE(m.Marked());
    }
    ExpectFindsTheBase(hv, m.base);
    ChangeAndCheck(hv, m);
  }
}

// The whole-map check computes the code of an integer key from the value (the map's own
// inserts take the general path over the key's bytes): over keys of every byte pattern and
// sign, a sound map passes the check that a first miss makes, and stays as it is.
TEST(HashLazyCheckTest, ASoundMapOverIntegerKeysOfEveryShapePassesTheWholeCheck) {
  const int32_t keys[] = {
      INT32_MIN,  INT32_MIN + 1, -65536,        -256,     -129, -128,  -1,    0,
      1,          127,           128,           255,      256,  65535, 65536, 0x00ff00ff,
      0x7f000000, 0x12345678,    INT32_MAX - 1, INT32_MAX};
  MappedBase m(0, 0);
  for (int32_t key : keys) m.base.Add(KeyRow(key));
  c4_View built = m.base.Hash(m.map, 1);
  ASSERT_EQ(built.GetSize(), (int)(sizeof keys / sizeof keys[0]));
  m.Mark();
  c4_HashViewer* viewer;
  c4_View hv = m.Open(viewer);
  EXPECT_EQ(hv.Find(KeyOnly(2)), -1);  // a miss: the map is checked whole
  EXPECT_TRUE(m.Marked()) << "the check refused a sound map and rebuilt it";
  EXPECT_EQ(viewer->Repairs(), 0);
  for (int r = 0; r < m.base.GetSize(); ++r) EXPECT_EQ(hv.Find(KeyOnly(keys[r])), r) << keys[r];
}

// A row held once, but under a code not its own key's, lies off its key's probe path: no
// probe meets it, so only the whole-map check can refuse the table. Integer keys have the
// same codes under every rule the map may have been written with, which must not exempt
// them. Before the check, a lookup of the key missed and an insert added it a second time.
TEST(HashLazyCheckTest, ARowHeldUnderAnotherCodeIsFoundAndNotAddedTwice) {
  struct Misfile {
    const char* name;
    int32_t (*code)(int32_t own);  // the code the row is held under, from its own
  };
  const Misfile misfiles[] = {
      {"another key's code", [](int32_t own) { return own + 1; }},
      {"the code of unused slots", [](int32_t) { return (int32_t)0; }},
  };
  const int kRow = 20;
  for (const Misfile& misfile : misfiles) {
    for (bool insertFirst : {false, true}) {
      SCOPED_TRACE(std::string(misfile.name) + (insertFirst ? ", insert first" : ", find first"));
      MappedBase m(40, 0);
      // Row 20 moves from its slot to an unused one off its path, under the other code.
      int own = -1, other = -1;
      for (int s = 0; s + 1 < m.map.GetSize(); ++s) {
        if ((int32_t)pR(m.map[s]) == kRow) own = s;
        if ((int32_t)pR(m.map[s]) < 0 && (int32_t)pH(m.map[s]) == 0) other = s;
      }
      ASSERT_GE(own, 0);
      ASSERT_GE(other, 0);
      pH(m.map[other]) = misfile.code((int32_t)pH(m.map[own]));
      pR(m.map[other]) = kRow;
      pH(m.map[own]) = 0;
      pR(m.map[own]) = -1;
      c4_HashViewer* viewer;
      c4_View hv = m.Open(viewer);
      if (insertFirst) {
        hv.Add(KeyRow(kRow * 7, "again"));
        ASSERT_EQ(m.base.GetSize(), 40);
        EXPECT_STREQ((const char*)pVal(m.base[kRow]), "again");
      }
      ExpectFindsTheBase(hv, m.base);
      ChangeAndCheck(hv, m);
    }
  }
}

TEST(HashLazyCheckTest, AProbeThatMeetsAnImpossibleSlotRebuildsTheTableFirst) {
  struct Damage {
    const char* name;
    void (*apply)(c4_View& base, c4_View& map);
    int32_t probe;  // a key whose lookup meets the damage
    int found;      // the row it is at, after the damage
  };
  const Damage damages[] = {
      // Row 4's slot keeps the code of its old key, which the probe for that key meets.
      {"key changed in the base", [](c4_View& b, c4_View&) { pKey(b[4]) = 999; }, 4 * 7, -1},
      // Row 39's slot now names a row past the base's end.
      {"base shortened", [](c4_View& b, c4_View&) { b.RemoveAt(39); }, 39 * 7, -1},
      // Every unused slot, where the probes for absent keys end, turns impossible.
      {"unused slots with codes",
       [](c4_View&, c4_View& m) {
         for (int s = 0; s < m.GetSize() - 1; ++s)
           if ((int32_t)pR(m[s]) < 0 && (int32_t)pH(m[s]) == 0) pH(m[s]) = 77;
       },
       3, -1},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    MappedBase m(40, 0);
    c4_HashViewer* viewer;
    c4_View hv = m.Open(viewer);
    ASSERT_EQ(hv.Find(KeyOnly(3)), -1);  // a miss: the map is checked whole, and found sound
    ASSERT_TRUE(m.Marked());
    d.apply(m.base, m.map);
    c4_Row probe;
    pKey(probe) = d.probe;
    EXPECT_EQ(hv.Find(probe), d.found);
    EXPECT_EQ(viewer->Repairs(), 1);
    ExpectFindsTheBase(hv, m.base);
    EXPECT_EQ(viewer->Repairs(), 1);
    ChangeAndCheck(hv, m);
  }
}

// Dummies lie on the probe paths of keys inserted before their removal; made impossible,
// they are met part way through a removal of many rows, which must leave no slot for the
// rows it removed.
TEST(HashLazyCheckTest, ARepairDuringARemovalOfManyRowsKeepsTheTableExact) {
  MappedBase m(60, 20);
  for (int s = 0; s < m.map.GetSize() - 1; ++s)
    if ((int32_t)pR(m.map[s]) < 0 && (int32_t)pH(m.map[s]) < 0) pH(m.map[s]) = 77;
  c4_HashViewer* viewer;
  c4_View hv = m.Open(viewer);
  // Row 24's probe is the first to meet one, after rows 20 to 23 gave up their slots; the
  // table is left too full to shrink (which would rebuild it anyway).
  hv.RemoveAt(20, 10);
  EXPECT_GE(viewer->Repairs(), 1);
  ASSERT_EQ(m.base.GetSize(), 30);
  ExpectFindsTheBase(hv, m.base);
  ChangeAndCheck(hv, m);
}

// A criterion row of the view or of its base is read while the view reads the base.
TEST(HashLazyCheckTest, FindTakesRowsOfTheViewAndOfItsBaseAsCriteria) {
  MappedBase m(30, 0);
  c4_HashViewer* viewer;
  c4_View hv = m.Open(viewer);
  for (int r = 0; r < 30; r += 7) {
    EXPECT_EQ(hv.Find(m.base[r]), r);
    EXPECT_EQ(hv.Find(hv[r]), r);
    EXPECT_EQ(m.base.Find(hv[r]), r);
    EXPECT_EQ(hv.Find(m.base.Sort()[r]), r);  // a temporary view sharing the base's columns
  }
}

TEST(HashLazyCheckTest, AStoredMapDamagedOnDiskGivesRightAnswersAndIsMadeSoundByChanges) {
  TempDir dir;
  const std::string path = dir.File("hash.dat");
  std::map<int32_t, std::string> model;
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("data[key:I,val:S],map[_H:I,_R:I]"));
    c4_View data = st.View("data"), map = st.View("map");
    for (int k = 0; k < 500; ++k) data.Add(KeyRow(k * 3, std::to_string(k).c_str()));
    c4_View hv = data.Hash(map, 1);
    for (int k = 0; k < 100; ++k) hv.RemoveAt(k);  // dummies on probe paths
    for (int r = 0; r < data.GetSize(); ++r)
      model[(int32_t)pKey(data[r])] = (const char*)pVal(data[r]);
    ASSERT_TRUE(st.Commit());
  }
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    c4_View map = st.View("map");
    for (int s = 0; s < map.GetSize() - 1; ++s)
      if ((int32_t)pR(map[s]) < 0 && (int32_t)pH(map[s]) < 0) pH(map[s]) = 77;
    ASSERT_TRUE(st.Commit());
  }
  auto expectModel = [&](c4_View& hv) {
    ASSERT_EQ(hv.GetSize(), (int)model.size());
    for (const auto& entry : model) {
      c4_Row probe;
      pKey(probe) = entry.first;
      int at = hv.Find(probe);
      ASSERT_GE(at, 0) << entry.first;
      EXPECT_EQ((const char*)pVal(hv[at]), entry.second);
    }
  };
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
    c4_View data = st.View("data"), map = st.View("map");
    auto* viewer = new c4_HashViewer(*data.Sequence(), 1, map.Sequence());
    c4_View hv(viewer);
    expectModel(hv);
    EXPECT_EQ(viewer->Repairs(), 1);
  }
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    c4_View data = st.View("data"), map = st.View("map");
    c4_View hv = data.Hash(map, 1);
    for (int k = 0; k < 50; ++k) {
      hv.Add(KeyRow(-k - 1, "added"));
      model[-k - 1] = "added";
    }
    for (int k = 0; k < 20; ++k) {
      model.erase((int32_t)pKey(hv[k * 5]));
      hv.RemoveAt(k * 5);
    }
    ASSERT_TRUE(st.Commit());
  }
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  c4_View data = st.View("data"), map = st.View("map");
  auto* viewer = new c4_HashViewer(*data.Sequence(), 1, map.Sequence());
  c4_View hv(viewer);
  expectModel(hv);
  EXPECT_EQ(viewer->Repairs(), 0);
}

// ---- stored tables ----

TEST(HashStoredTest, TheTableIsCommittedWithTheDataAndReusedWhenReopened) {
  TempDir dir;
  const std::string path = dir.File("hash.dat");
  c4_IntProp pMark("mark");
  std::map<int32_t, std::string> model;
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("data[key:I,val:S],map[_H:I,_R:I,mark:I]"));
    c4_View data = st.View("data"), map = st.View("map");
    c4_View hv = data.Hash(map, 1);
    for (int k = 0; k < 300; ++k) {
      std::string val = "v" + std::to_string(k);
      hv.Add(KeyRow(k * 5, val.c_str()));
      model[k * 5] = val;
    }
    for (int s = 0; s < map.GetSize(); ++s) pMark(map[s]) = 1;
    ASSERT_TRUE(st.Commit());
  }
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    c4_View data = st.View("data"), map = st.View("map");
    c4_View hv = data.Hash(map, 1);
    for (int s = 0; s < map.GetSize(); ++s) ASSERT_EQ((int32_t)pMark(map[s]), 1) << s;
    for (int k = 0; k < 100; ++k) {
      c4_Row probe;
      pKey(probe) = k * 15;
      hv.RemoveAt(hv.Find(probe));
      model.erase(k * 15);
      hv.Add(KeyRow(-k, "new"));
      model[-k] = "new";
    }
    ASSERT_TRUE(st.Commit());
  }
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  c4_View data = st.View("data"), map = st.View("map");
  c4_View hv = data.Hash(map, 1);
  ASSERT_EQ(hv.GetSize(), (int)model.size());
  for (const auto& entry : model) {
    c4_Row probe;
    pKey(probe) = entry.first;
    int at = hv.Find(probe);
    ASSERT_GE(at, 0) << entry.first;
    EXPECT_EQ((const char*)pVal(hv[at]), entry.second);
  }
}

// ---- model check ----

TEST(HashModelTest, RandomChangesMatchAModelWithCaseInsensitiveKeys) {
  c4_View base(pName);
  base.AddProperty(pKey);
  c4_View map;
  c4_View hv = base.Hash(map, 1);
  std::map<std::string, int32_t> model;  // folded key -> value
  std::mt19937 rng(7);
  auto randomKey = [&] {
    std::string s = "k" + std::to_string(rng() % 60);
    for (char& c : s)
      if (rng() % 2) c = (char)toupper((unsigned char)c);
    return s;
  };
  auto fold = [](std::string s) {
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
  };
  for (int step = 0; step < 3000; ++step) {
    int op = rng() % 4;
    if (op < 2 || hv.GetSize() == 0) {
      std::string k = randomKey();
      c4_Row r;
      pName(r) = k.c_str();
      pKey(r) = step;
      hv.InsertAt(rng() % (hv.GetSize() + 1), r);
      model[fold(k)] = step;
    } else if (op == 2) {
      int at = rng() % hv.GetSize();
      model.erase(fold((const char*)pName(hv[at])));
      hv.RemoveAt(at);
    } else {
      int at = rng() % hv.GetSize();
      std::string k = randomKey();
      int32_t value = (int32_t)pKey(hv[at]);
      model.erase(fold((const char*)pName(hv[at])));
      pName(hv[at]) = k.c_str();
      model[fold(k)] = value;
    }
    ASSERT_EQ(hv.GetSize(), (int)model.size()) << "step " << step;
  }
  for (const auto& entry : model) {
    c4_Row probe;
    pName(probe) = entry.first.c_str();
    int at = hv.Find(probe);
    ASSERT_GE(at, 0) << entry.first;
    EXPECT_EQ((int32_t)pKey(hv[at]), entry.second);
  }
  // The map still accounts for every row exactly: a new view over it finds it fitting.
  c4_IntProp pMark("mark");
  for (int s = 0; s < map.GetSize(); ++s) pMark(map[s]) = 1;
  c4_View again = base.Hash(map, 1);
  for (int s = 0; s < map.GetSize(); ++s) ASSERT_EQ((int32_t)pMark(map[s]), 1);
}

}  // namespace

namespace {

// The first slot of map whose row is (active) or is not (unused or dummy) a base row.
int FirstSlot(const c4_View& map, bool active) {
  for (int s = 0; s + 1 < map.GetSize(); ++s)
    if (((int32_t)pR(map[s]) >= 0) == active) return s;
  return -1;
}

// Each fault of the table's own layout stops AssertValid with a message naming it. The
// table starts as a hash view over 20 keys makes it: 32 slots and the control row.
TEST(HashTest, AssertValidNamesEachBrokenTableRule) {
  struct Case {
    const char* name;
    void (*damage)(c4_View& map);
    const char* message;
  };
  const Case kCases[] = {
      {"control row lost", [](c4_View& map) { map.SetSize(map.GetSize() - 1); },
       "the map is not 2\\^k slots and a control row"},
      {"slot added", [](c4_View& map) { map.InsertAt(0, c4_Row()); },
       "the map is not 2\\^k slots and a control row"},
      {"polynomial off", [](c4_View& map) { pH(map[map.GetSize() - 1]) = 32 + 4; },
       "the control row's polynomial is not that of the table size"},
      {"negative dummy count", [](c4_View& map) { pR(map[map.GetSize() - 1]) = -1; },
       "the control row's dummy count is negative"},
      {"row in two slots",
       [](c4_View& map) {
         pR(map[FirstSlot(map, false)]) = (int32_t)pR(map[FirstSlot(map, true)]);
       },
       "two slots hold one row"},
      {"no unused slot left", [](c4_View& map) { pR(map[map.GetSize() - 1]) = 32 - 20; },
       "the rows and dummies leave no unused slot"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    c4_View base(pKey), map;
    base.AddProperty(pVal);
    auto* viewer = new c4_HashViewer(*base.Sequence(), 1, map.Sequence());
    c4_View hv(viewer);
    for (int k = 0; k < 20; ++k) hv.Add(KeyRow(k * 3));
    ASSERT_EQ(map.GetSize(), 33);
    viewer->AssertValid();
    EXPECT_DEATH(
        {
          test.damage(map);
          viewer->AssertValid();
        },
        std::string("c4_HashViewer: invariant broken: ") + test.message);
  }
}

// A key change frees the row's slot as a dummy and may put the row in an unused slot: a run
// of them must not use up the unused slots, which end every probe path (else a search for
// an absent key walks the whole table, finds it broken and rebuilds it).
// Rows added one after another are copied through one kept row: a row's values must not
// leak into the next, whatever properties each has (or lacks, or has in another order).
TEST(HashTest, RowsOfDifferentPropertiesAddedInTurnKeepTheirOwnValues) {
  c4_IntProp pOther("other");
  c4_View base(pKey), map;
  base.AddProperty(pVal);
  c4_View hv = base.Hash(map, 1);
  c4_Row full = KeyRow(1, "one");
  c4_Row bare;
  pKey(bare) = 2;
  c4_Row extra = KeyRow(3, "three");
  pOther(extra) = 33;
  c4_Row keyOnly;
  pKey(keyOnly) = 4;
  c4_Row reordered;
  pVal(reordered) = "five";
  pKey(reordered) = 5;
  // Keys 2 and 1 come twice: the second time they replace their rows' values.
  for (const c4_Row& row : std::vector<c4_Row>{full, bare, extra, bare, keyOnly, full, reordered})
    hv.Add(row);
  const char* const expected[] = {"one", "", "three", "", "five"};
  ASSERT_EQ(base.GetSize(), 5);
  for (int r = 0; r < 5; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ((int32_t)pKey(base[r]), r + 1);
    EXPECT_STREQ((const char*)pVal(base[r]), expected[r]);
    EXPECT_EQ((int32_t)pOther(base[r]), r == 2 ? 33 : 0);
    EXPECT_EQ(hv.Find(KeyOnly(r + 1)), r);
  }
}

TEST(HashTest, KeyChangesLeaveUnusedSlots) {
  c4_View base(pKey), map;
  auto* viewer = new c4_HashViewer(*base.Sequence(), 1, map.Sequence());
  c4_View hv(viewer);
  hv.Add(KeyRow(1));
  hv.Add(KeyRow(2));
  for (int32_t key = 10; key < 200; ++key) {
    pKey(hv[0]) = key;
    int unused = 0;
    for (int s = 0; s + 1 < map.GetSize(); ++s)
      unused += (int32_t)pR(map[s]) < 0 && (int32_t)pH(map[s]) == 0 ? 1 : 0;
    ASSERT_GT(unused, 0) << "after key " << key;
    c4_Row absent;
    pKey(absent) = -key;
    EXPECT_EQ(hv.Find(absent), -1);
  }
  EXPECT_EQ(viewer->Repairs(), 0);
  EXPECT_EQ(hv.GetSize(), 2);
}

// Adds, removals of one and of many rows, and key changes that push out another row grow,
// shrink and reuse the table; after each the table passes AssertValid and finds every key.
TEST(HashTest, AssertValidPassesAfterRandomChanges) {
  std::mt19937 rng(26);
  c4_View base(pKey), map;
  base.AddProperty(pVal);
  auto* viewer = new c4_HashViewer(*base.Sequence(), 1, map.Sequence());
  c4_View hv(viewer);
  for (int step = 0; step < 1500; ++step) {
    const int n = hv.GetSize();
    const int at = n > 0 ? (int)(rng() % n) : 0;
    switch (rng() % 4) {
      case 0:
      case 1:
        hv.InsertAt(n > 0 ? (int)(rng() % (n + 1)) : 0, KeyRow((int32_t)(rng() % 400)));
        break;
      case 2:
        if (n > 0) hv.RemoveAt(at, 1 + (int)(rng() % std::min(n - at, 30)));
        break;
      default:
        if (n > 0) pKey(hv[at]) = (int32_t)(rng() % 400);
        break;
    }
    viewer->AssertValid();
    ASSERT_EQ(hv.GetSize(), base.GetSize()) << "step " << step;
  }
  for (int r = 0; r < base.GetSize(); ++r) {
    c4_Row probe;
    pKey(probe) = (int32_t)pKey(base[r]);
    ASSERT_EQ(hv.Find(probe), r);
  }
  EXPECT_EQ(viewer->Repairs(), 0);
}

}  // namespace
