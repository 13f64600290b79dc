// Tests of sorted views (Sort, SortOn, SortOnReverse): the order they present, its
// stability, descending columns, and that the order is kept, row by row, as the base
// changes, always equal to the order of a sort made afresh.
#include "tabula/views/algebra.h"
#include "tabula/views/sort.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "tests/tabula/views/algebra_tables.h"

namespace {

using algebra_tables::Props;
using algebra_tables::Rows;
using algebra_tables::Table;

c4_StringProp pName("name");
c4_IntProp pId("id");
c4_IntProp pA("a");
c4_IntProp pB("b");

std::string Show(const c4_View& v) {
  return Rows(v, {&pName, &pId});
}

// The base row of each row of a sorted view, in sorted order.
std::string BaseRows(const c4_View& base, const c4_View& sorted) {
  std::string out;
  for (int i = 0; i < sorted.GetSize(); ++i) {
    if (i > 0) out += " ";
    out += std::to_string(base.GetIndexOf(sorted[i]));
  }
  return out;
}

struct Order {
  const char* what;
  std::function<c4_View(const c4_View&)> sort;
  const char* expected;  // base rows in sorted order
};

TEST(SortTest, OrdersStablyAndDescending) {
  // Names b, a, c, a: the two a rows are equal in every column.
  const Order cases[] = {
      {"ascending keeps equal rows in base order", [](const c4_View& v) { return v.Sort(); },
       "1 3 0 2"},
      {"descending, equal rows still in base order",
       [](const c4_View& v) { return v.SortOnReverse(pName, pName); }, "2 0 1 3"},
  };
  for (const Order& c : cases) {
    c4_View base = Table({&pName}, {{"b"}, {"a"}, {"c"}, {"a"}});
    EXPECT_EQ(BaseRows(base, c.sort(base)), c.expected) << c.what;
  }
}

TEST(SortTest, DescendingAppliesPerColumn) {
  c4_View base = Table({&pId, &pName}, {{"1", "b"}, {"2", "a"}, {"3", "c"}, {"4", "a"}});
  EXPECT_EQ(Show(base.SortOnReverse((pName, pId), pId)), "a,4 a,2 b,1 c,3");
  EXPECT_EQ(Show(base.SortOnReverse((pName, pId), pName)), "c,3 b,1 a,2 a,4");
  EXPECT_EQ(Show(base.SortOn(pId)), "b,1 a,2 c,3 a,4");
}

TEST(SortTest, SortOnUsesRemainingPropertiesAsLaterKeys) {
  c4_View base = Table({&pId, &pName}, {{"9", "x"}, {"3", "x"}, {"5", "a"}});
  EXPECT_EQ(Show(base.SortOn(pName)), "a,5 x,3 x,9");
}

TEST(SortTest, IntegersAndCaseFollowTheTypeComparison) {
  c4_View base = Table({&pA, &pName}, {{"5", "b"}, {"-7", "B"}, {"300", "a"}, {"0", "A"}});
  EXPECT_EQ(Rows(base.SortOn(pA), {&pA}), "-7 0 5 300");
  // Text ignores case: a and A tie on the name and are ordered by the next key (case
  // sensitive text would put A and B before a and b).
  EXPECT_EQ(Rows(base.SortOn(pName), {&pName}), "A a B b");
}

// Each numeric type sorts by value (the sort reads these columns into an array first).
TEST(SortTest, NumericTypesSortByValue) {
  c4_LongProp pLong("long");
  c4_FloatProp pFloat("float");
  c4_DoubleProp pDouble("double");
  c4_View base = Table({}, {});
  const double values[] = {2.5, -1e10, 0, -2.25, 7e9};
  for (double v : values) {
    c4_Row r;
    pLong(r) = (t4_i64)v;
    pFloat(r) = v;
    pDouble(r) = v;
    base.Add(r);
  }
  EXPECT_EQ(BaseRows(base, base.SortOn(pLong)), "1 3 2 0 4");
  EXPECT_EQ(BaseRows(base, base.SortOn(pFloat)), "1 3 2 0 4");
  EXPECT_EQ(BaseRows(base, base.SortOnReverse(pDouble, pDouble)), "4 0 2 3 1");
}

TEST(SortTest, DescendingListHonouredForRowsAddedToAnEmptyBase) {
  c4_View base = Table({&pName, &pId}, {});
  c4_View sorted = base.SortOnReverse(pName, pName);
  for (const char* name : {"m", "z", "a", "q"}) {
    c4_Row r;
    pName(r) = name;
    base.Add(r);
  }
  EXPECT_EQ(Rows(sorted, {&pName}), "z q m a");
}

TEST(SortTest, SearchFollowsTheDescendingOrder) {
  c4_View base = Table({&pA}, {{"1"}, {"5"}, {"3"}, {"3"}});
  c4_View down = base.SortOnReverse(pA, pA);
  ASSERT_EQ(Rows(down, {&pA}), "5 3 3 1");
  c4_Row key;
  pA(key) = 3;
  EXPECT_EQ(down.Search(key), 1);
  pA(key) = 4;
  EXPECT_EQ(down.Search(key), 1);
  pA(key) = 0;
  EXPECT_EQ(down.Search(key), 4);
}

struct Change {
  const char* what;
  std::function<void(c4_View&)> apply;
  const char* expected;  // name,id@base row, in sorted order
};

TEST(SortTest, KeepsOrderThroughBaseChanges) {
  auto row = [](const char* name, const char* id) {
    return algebra_tables::RowOf({{&pName, name}, {&pId, id}});
  };
  // Sorted on the name only, so rows with equal names are ordered by base position.
  const Change cases[] = {
      {"value change that breaks the order moves that row", [](c4_View& v) { pName(v[0]) = "z"; },
       "a,2@1 a,4@3 c,3@2 z,1@0"},
      {"value change that keeps the order", [](c4_View& v) { pName(v[0]) = "bb"; },
       "a,2@1 a,4@3 bb,1@0 c,3@2"},
      {"tie decided by base order after a change", [](c4_View& v) { pName(v[2]) = "a"; },
       "a,2@1 a,3@2 a,4@3 b,1@0"},
      {"whole row replaced", [&](c4_View& v) { v.SetAt(1, row("d", "7")); },
       "a,4@3 b,1@0 c,3@2 d,7@1"},
      {"rows inserted among equal ones", [&](c4_View& v) { v.InsertAt(2, row("a", "9"), 2); },
       "a,2@1 a,9@2 a,9@3 a,4@5 b,1@0 c,3@4"},
      {"rows removed renumber the rest", [](c4_View& v) { v.RemoveAt(1, 2); }, "a,4@1 b,1@0"},
      {"move changes the base order of equal rows", [](c4_View& v) { v.Sequence()->Move(3, 0); },
       "a,4@0 a,2@2 b,1@1 c,3@3"},
      {"other column changed", [](c4_View& v) { pId(v[3]) = 0; }, "a,2@1 a,0@3 b,1@0 c,3@2"},
  };
  for (const Change& c : cases) {
    c4_View base = Table({&pName, &pId}, {{"b", "1"}, {"a", "2"}, {"c", "3"}, {"a", "4"}});
    c4_View sorted = base.Project(pName).Sort();
    c.apply(base);
    std::string shown;
    for (int i = 0; i < sorted.GetSize(); ++i) {
      int at = base.GetIndexOf(sorted[i]);
      ASSERT_GE(at, 0) << c.what;
      shown += (i ? " " : "") + Show(base.Slice(at, at + 1)) + "@" + std::to_string(at);
    }
    EXPECT_EQ(shown, c.expected) << c.what;
  }
}

// Many small changes with many equal values: after each one the kept order must equal a
// fresh sort, including the width shortcut that skips columns no comparison needed.
TEST(SortTest, RandomChangesMatchAFreshSort) {
  std::mt19937 random(12345);
  auto pick = [&](int n) { return (int)(random() % (unsigned)n); };
  for (bool descending : {false, true}) {
    c4_View base = Table({&pA, &pB}, {{"0", "5"}, {"1", "4"}, {"2", "3"}});
    c4_View down = descending ? c4_View(pB) : c4_View();
    c4_View sorted = base.SortOnReverse((pA, pB), down);
    for (int step = 0; step < 400; ++step) {
      int n = base.GetSize();
      c4_Row r;
      pA(r) = pick(3);
      pB(r) = pick(3);
      switch (pick(n < 3 ? 2 : 6)) {
        case 0:
        case 1:
          base.InsertAt(pick(n + 1), r, 1 + pick(2));
          break;
        case 2:
          pA(base[pick(n)]) = pick(3);
          break;
        case 3:
          pB(base[pick(n)]) = pick(3);
          break;
        case 4:
          base.RemoveAt(pick(n - 1), 1 + pick(2));
          break;
        case 5:
          base.Sequence()->Move(pick(n), pick(n + 1));
          break;
      }
      ASSERT_EQ(Rows(sorted, {&pA, &pB}), Rows(base.SortOnReverse((pA, pB), down), {&pA, &pB}))
          << "step " << step << (descending ? " descending" : "");
      for (int i = 0; i < sorted.GetSize(); ++i)
        ASSERT_EQ(pB(base[base.GetIndexOf(sorted[i])]), pB(sorted[i])) << "step " << step;
    }
  }
}

TEST(SortTest, ViewsOverASortReadStaleRowsSafely) {
  c4_View base = Table({&pName, &pId}, {{"b", "1"}, {"a", "2"}, {"c", "3"}});
  c4_View sorted = base.Sort();
  c4_View all = sorted.SelectRange(c4_Row(), c4_Row());
  ASSERT_EQ(all.GetSize(), 3);
  // A sort does not pass changes on, so the filter over it keeps three rows; those the
  // sort no longer has read as cleared values instead of out of range.
  base.RemoveAt(0, 2);
  EXPECT_EQ(sorted.GetSize(), 1);
  EXPECT_EQ(Show(all), "c,3 -,- -,-");
  EXPECT_EQ(all.GetIndexOf(all[2]), 2);
  EXPECT_EQ(base.GetIndexOf(all[2]), -1);
}

TEST(SortTest, ChangesThroughTheSortAreIgnored) {
  c4_View base = Table({&pName, &pId}, {{"b", "1"}, {"a", "2"}});
  c4_View sorted = base.Sort();
  sorted.Add(c4_Row());
  sorted.RemoveAt(0);
  pName(sorted[0]) = "z";
  EXPECT_EQ(Show(base), "b,1 a,2");
  EXPECT_EQ(Show(sorted), "a,2 b,1");
}

}  // namespace
