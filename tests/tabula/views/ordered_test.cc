// Ordered views: rows go to their sorted place whatever position they are inserted at, a
// present key overwrites, key changes move rows, searches narrow to the one matching row and
// compare the key properties only.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tabula/core/view.h"
#include "tabula/views/algebra.h"
#include "tabula/views/mapped.h"

namespace {

// Ordered(1) orders on the first property only, here key; val is carried along and never decides a
// row's place.
c4_IntProp pKey("key");
c4_IntProp pVal("val");
c4_StringProp pName("name");

c4_Row Pair(int key, int val) {
  c4_Row r;
  pKey(r) = key;
  pVal(r) = val;
  return r;
}

// Reads (key, val) pairs in view order, so one comparison against a sorted std::map checks both
// the order and the value kept for each key.
std::vector<std::pair<int, int>> Rows(const c4_View& v) {
  std::vector<std::pair<int, int>> rows;
  for (int i = 0; i < v.GetSize(); ++i) rows.push_back({(int)pKey(v[i]), (int)pVal(v[i])});
  return rows;
}

TEST(OrderedViewTest, InsertsAtAnyPositionLandSortedAndPresentKeysOverwrite) {
  std::mt19937 rng(3);
  c4_View base = (pKey, pVal);
  c4_View ov = base.Ordered(1);
  std::map<int, int> model;
  // After 400 steps the map holds the last step written for each key, which is the value an
  // overwriting insert must leave behind.
  for (int step = 0; step < 400; ++step) {
    // rng() % 150 gives 0..149, so keys fall in -75..74; with 400 draws most keys repeat.
    int key = (int)(rng() % 150) - 75;
    // rng() % (size + 1) picks 0..size, so appending at the end is among the requested positions.
    ov.InsertAt(rng() % (ov.GetSize() + 1), Pair(key, step));
    model[key] = step;
  }
  std::vector<std::pair<int, int>> expected(model.begin(), model.end());
  EXPECT_EQ(Rows(ov), expected);
  // The base ends sorted too, because the ordered view stores its rows in the base in key order.
  EXPECT_EQ(Rows(base), expected);
}

TEST(OrderedViewTest, LookupNarrowsToTheMatchingRow) {
  c4_View base = (pKey, pVal);
  c4_View ov = base.Ordered(1);
  // Added as 40, 10, 30, 20, the rows sort to 10, 20, 30, 40 at positions 0..3, so key 30 is
  // expected at position 2.
  for (int k : {40, 10, 30, 20}) ov.Add(Pair(k, k + 1));
  struct Case {
    int key, result, pos, count;
  } cases[] = {{10, 0, 0, 1}, {30, 0, 2, 1}, {40, 0, 3, 1}, {25, -1, 0, 0}, {99, -1, 0, 0}};
  for (const Case& c : cases) {
    c4_Row probe;
    pKey(probe) = c.key;
    // The whole view is the starting range; RestrictSearch narrows pos and count in place.
    int pos = 0, count = ov.GetSize();
    EXPECT_EQ(ov.RestrictSearch(probe, pos, count), c.result) << c.key;
    if (c.result == 0) {
      EXPECT_EQ(pos, c.pos) << c.key;
      EXPECT_EQ(count, c.count) << c.key;
      EXPECT_EQ(ov.Find(probe), c.pos);
    } else {
      EXPECT_EQ(ov.Find(probe), -1);
    }
  }
}

TEST(OrderedViewTest, SearchComparesKeysOnlyEvenWhenOtherValuesSortBelowCleared) {
  c4_View base = (pKey, pVal);
  c4_View ov = base.Ordered(1);
  ov.Add(Pair(5, -3));
  ov.Add(Pair(7, -9));
  c4_Row probe;
  pKey(probe) = 5;  // no value: a comparison over all properties would place it after (5, -3)
  EXPECT_EQ(ov.Find(probe), 0);
  // Key 5 is present, so this replaces (5, -3) and adds no row.
  ov.Add(Pair(5, 8));
  EXPECT_EQ(Rows(ov), (std::vector<std::pair<int, int>>{{5, 8}, {7, -9}}));
}

TEST(OrderedViewTest, ChangingAKeyMovesTheRow) {
  c4_View base = (pKey, pVal);
  c4_View ov = base.Ordered(1);
  for (int k : {1, 2, 3}) ov.Add(Pair(k, k * 10));
  // Row 0 is (1, 10); its new key 9 sends it to the end.
  pKey(ov[0]) = 9;
  EXPECT_EQ(Rows(ov), (std::vector<std::pair<int, int>>{{2, 20}, {3, 30}, {9, 10}}));
  pVal(ov[1]) = 33;  // not a key: stays
  EXPECT_EQ(Rows(ov), (std::vector<std::pair<int, int>>{{2, 20}, {3, 33}, {9, 10}}));
  // ov[2] is now (9, 10); its new key 2 merges it into the row holding (2, 20), leaving two rows.
  pKey(ov[2]) = 2;  // onto a present key: the moved row overwrites it
  EXPECT_EQ(Rows(ov), (std::vector<std::pair<int, int>>{{2, 10}, {3, 33}}));
}

TEST(OrderedViewTest, TextKeysIgnoreCaseAndRowsLackingTheKeySortAsCleared) {
  c4_View base(pName);
  c4_View ov = base.Ordered(1);
  // "A" and "a" compare equal, so the later "a" replaces "A" and three rows remain: a, b, c.
  for (const char* n : {"b", "A", "c", "a"}) {
    c4_Row r;
    pName(r) = n;
    ov.Add(r);
  }
  ASSERT_EQ(ov.GetSize(), 3);
  EXPECT_STREQ((const char*)pName(ov[0]), "a");
  EXPECT_STREQ((const char*)pName(ov[2]), "c");

  c4_View ints = (pKey, pVal);
  c4_View oi = ints.Ordered(1);
  oi.Add(Pair(-1, 0));
  oi.Add(Pair(1, 0));
  c4_Row noKey;
  pVal(noKey) = 42;
  // Inserted at position 0, the row without a key still sorts as key 0, between -1 and 1.
  oi.InsertAt(0, noKey);
  EXPECT_EQ(Rows(oi), (std::vector<std::pair<int, int>>{{-1, 0}, {0, 42}, {1, 0}}));
}

TEST(OrderedViewTest, RemovalsAreClamped) {
  c4_View base = (pKey, pVal);
  c4_View ov = base.Ordered(1);
  for (int k : {1, 2, 3}) ov.Add(Pair(k, 0));
  // Only two rows follow position 1, so the count of 10 removes just those two.
  ov.RemoveAt(1, 10);
  EXPECT_EQ(ov.GetSize(), 1);
  // Position 5 lies past the single remaining row, so nothing is removed.
  ov.RemoveAt(5, 1);
  EXPECT_EQ(ov.GetSize(), 1);
}

}  // namespace
