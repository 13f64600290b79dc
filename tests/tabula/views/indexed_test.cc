// Indexed views: the map is built in key order over an unsorted base, searches go through it,
// and inserts, removals and key changes through the view keep it an exact index of the base;
// with the unique flag present keys overwrite. Maps that do not index the base are rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <strings.h>
#include <vector>

#include "tabula/core/view.h"
#include "tabula/views/algebra.h"
#include "tabula/views/mapped.h"

namespace {

c4_StringProp pName("name");
c4_IntProp pVal("val");
c4_IntProp pIndex("index");

c4_Row Row(const std::string& name, int val) {
  c4_Row r;
  pName(r) = name.c_str();
  pVal(r) = val;
  return r;
}

std::string NameAt(const c4_View& v, int row) {
  return (const char*)pName(v[row]);
}

// The map must list every base row once, in key order (text ignoring case).
void ExpectIndexes(const c4_View& base, const c4_View& map) {
  ASSERT_EQ(map.GetSize(), base.GetSize());
  // One flag per base row, so a row named twice by the map is caught on its second entry.
  std::vector<bool> seen(base.GetSize(), false);
  for (int i = 0; i < map.GetSize(); ++i) {
    int row = pIndex(map[i]);
    ASSERT_GE(row, 0);
    ASSERT_LT(row, base.GetSize());
    ASSERT_FALSE(seen[row]) << "row " << row << " twice";
    seen[row] = true;
    if (i > 0) {
      int prev = pIndex(map[i - 1]);
      ASSERT_LE(strcasecmp(NameAt(base, prev).c_str(), NameAt(base, row).c_str()), 0) << i;
    }
  }
}

class IndexedViewTest : public ::testing::Test {
 protected:
  // The base carries the key and a payload, the map holds only the integer row column, and keys
  // names the property the map is sorted on.
  c4_View base = (pName, pVal);
  c4_View map{pIndex};
  c4_View keys{pName};

  // Each row's val is its insert position, so rows with equal names can still be told apart.
  void Fill(const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) base.Add(Row(names[i], (int)i));
  }
};

TEST_F(IndexedViewTest, MapIsBuiltInKeyOrderAndStable) {
  Fill({"pear", "Apple", "fig", "apple", "kiwi"});
  c4_View iv = base.Indexed(map, keys, false);
  std::vector<int> rows;
  for (int i = 0; i < map.GetSize(); ++i) rows.push_back(pIndex(map[i]));
  // Sorting ignores case, so Apple(1) and apple(3) tie. They keep base order, then fig(2), kiwi(4)
  // and pear(0) follow.
  EXPECT_EQ(rows, (std::vector<int>{1, 3, 2, 4, 0}));
  EXPECT_EQ(iv.GetSize(), 5);
  EXPECT_EQ(NameAt(iv, 0), "pear");  // the view shows the base in its own order
}

TEST_F(IndexedViewTest, FindGoesThroughTheMapOnAnUnsortedBase) {
  Fill({"pear", "Apple", "fig", "kiwi", "apple"});
  c4_View iv = base.Indexed(map, keys, false);
  c4_Row probe;
  pName(probe) = "FIG";
  // "FIG" matches fig at base row 2 because keys compare without case.
  EXPECT_EQ(iv.Find(probe), 2);
  pName(probe) = "apple";
  int pos = 0, count = iv.GetSize();
  EXPECT_EQ(iv.RestrictSearch(probe, pos, count), 0);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(count, 4);  // equal keys at rows 1 and 4: the range spans both
  EXPECT_EQ(iv.Find(probe), 1);
  // Starting at row 2 skips the match at row 1, so the next equal key found is row 4.
  EXPECT_EQ(iv.Find(probe, 2), 4);
  pName(probe) = "plum";
  EXPECT_EQ(iv.Find(probe), -1);
}

TEST_F(IndexedViewTest, ChangesThroughTheViewKeepTheMapAnIndex) {
  // The same random walk runs once with duplicates allowed and once with the unique flag. Each
  // pass uses its own seed, so both runs are repeatable.
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique ? "unique" : "not unique");
    base.RemoveAll();
    map.RemoveAll();
    c4_View iv = base.Indexed(map, keys, unique);
    std::vector<std::pair<std::string, int>> model;
    // Lowercasing mirrors the view's case-blind key compare, so the model treats "aX" and "ax" as
    // one key.
    auto fold = [](std::string s) {
      for (char& c : s) c = (char)tolower((unsigned char)c);
      return s;
    };
    auto findKey = [&](const std::string& k) {
      for (size_t i = 0; i < model.size(); ++i)
        if (fold(model[i].first) == fold(k)) return (int)i;
      return -1;
    };
    std::mt19937 rng(unique ? 5 : 9);
    for (int step = 0; step < 600; ++step) {
      int size = iv.GetSize();
      // Keys are a letter plus X or x, giving 26 keys in 52 spellings, so case-only collisions
      // happen often.
      std::string k = std::string(1, (char)('a' + rng() % 26)) + (rng() % 2 ? "X" : "x");
      int op = rng() % 4;
      // An empty view always inserts, since removing or renaming needs a row to pick.
      if (op < 2 || size == 0) {
        int at = rng() % (size + 1);
        iv.InsertAt(at, Row(k, step));
        // With unique set, inserting a present key overwrites that row where it stands and ignores
        // the chosen position. Otherwise the row goes in at that position.
        int present = unique ? findKey(k) : -1;
        if (present >= 0)
          model[present] = {k, step};
        else
          model.insert(model.begin() + at, {k, step});
      } else if (op == 2) {
        int at = rng() % size;
        iv.RemoveAt(at);
        model.erase(model.begin() + at);
      } else {
        int at = rng() % size;
        // An identical name is skipped with continue, which also skips this step's size check.
        if (NameAt(iv, at) == k) continue;
        pName(iv[at]) = k.c_str();
        model[at].first = k;
        // Under unique, renaming a row onto another row's key drops that other row, and the model
        // removes it to match.
        if (unique) {
          for (int i = 0; i < (int)model.size(); ++i)
            if (i != at && fold(model[i].first) == fold(k)) {
              model.erase(model.begin() + i);
              break;
            }
        }
      }
      ASSERT_EQ(iv.GetSize(), (int)model.size()) << "step " << step;
    }
    for (int i = 0; i < iv.GetSize(); ++i) {
      ASSERT_EQ(NameAt(iv, i), model[i].first);
      ASSERT_EQ((int)pVal(iv[i]), model[i].second);
    }
    // After 600 mixed edits the map must still list every base row once, in key order.
    ExpectIndexes(base, map);
    for (const auto& entry : model) {
      c4_Row probe;
      pName(probe) = entry.first.c_str();
      int at = iv.Find(probe);
      ASSERT_GE(at, 0);
      EXPECT_EQ(fold(NameAt(iv, at)), fold(entry.first));
    }
  }
}

TEST_F(IndexedViewTest, MapsThatDoNotIndexTheBaseAreRebuilt) {
  Fill({"c", "a", "b"});
  struct Bad {
    const char* name;
    std::vector<int> rows;
  } bads[] = {
      {"wrong order", {0, 1, 2}},
      {"row out of range", {1, 2, 7}},
      {"row twice", {1, 1, 2}},
      {"too short", {1, 2}},
  };
  // Each entry breaks one rule of a valid map. Indexed must replace it, after which "b" is found
  // at its base row 2.
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.name);
    map.RemoveAll();
    for (int r : bad.rows) {
      c4_Row entry;
      pIndex(entry) = r;
      map.Add(entry);
    }
    c4_View iv = base.Indexed(map, keys, false);
    ExpectIndexes(base, map);
    c4_Row probe;
    pName(probe) = "b";
    EXPECT_EQ(iv.Find(probe), 2);
  }
}

TEST_F(IndexedViewTest, AFittingMapIsKept) {
  Fill({"c", "a", "b"});
  c4_View first = base.Indexed(map, keys, false);
  c4_IntProp pMark("mark");
  // Marks written on the map survive the second Indexed call, which shows a fitting map is reused
  // rather than rebuilt.
  for (int i = 0; i < map.GetSize(); ++i) pMark(map[i]) = 10 + i;
  c4_View again = base.Indexed(map, keys, false);
  for (int i = 0; i < map.GetSize(); ++i) EXPECT_EQ((int)pMark(map[i]), 10 + i);
}

TEST_F(IndexedViewTest, AMapWithoutAnIntegerFirstPropertyIsLeftAlone) {
  Fill({"c", "a", "b"});
  // The first property here is text, not an integer.
  c4_View textMap(pName);
  textMap.Add(Row("keep", 0));
  c4_View iv = base.Indexed(textMap, keys, false);
  c4_Row probe;
  pName(probe) = "a";
  // Find still locates "a" at row 1, while textMap keeps its single row unchanged.
  EXPECT_EQ(iv.Find(probe), 1);
  ASSERT_EQ(textMap.GetSize(), 1);
  EXPECT_EQ(NameAt(textMap, 0), "keep");
}

}  // namespace
