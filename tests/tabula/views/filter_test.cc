// Tests of filtered views (Select, SelectRange): which rows a criterion keeps, and that a
// filter and the views derived from it follow every kind of change of the base exactly as
// a filter made afresh after the change would.
#include "tabula/views/algebra.h"
#include "tabula/views/filter.h"
#include "tabula/views/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/tabula/views/algebra_tables.h"

namespace {

using algebra_tables::Props;
using algebra_tables::RowOf;
using algebra_tables::Rows;
using algebra_tables::RowText;
using algebra_tables::Table;
using algebra_tables::Value;

c4_StringProp pName("name");
c4_IntProp pAge("age");
c4_IntProp pMissing("missing");
c4_StringProp pNote("note");
const Props kShown = {&pName, &pAge};

c4_View People() {
  return Table({&pName, &pAge},
               {{"a", "10"}, {"b", "20"}, {"c", "25"}, {"d", "40"}, {"e", "30"}, {"f", "15"}});
}

std::string Show(const c4_View& v) {
  return Rows(v, kShown);
}

struct Criteria {
  const char* what;
  bool select;  // Select(low) instead of SelectRange(low, high)
  std::vector<Value> low, high;
  const char* expected;
};

TEST(FilterTest, CriteriaChooseRows) {
  const Criteria cases[] = {
      {"no criteria keeps all", false, {}, {}, "a,10 b,20 c,25 d,40 e,30 f,15"},
      {"select ignores letter case", true, {{&pName, "C"}}, {}, "c,25"},
      {"range is inclusive", false, {{&pAge, "20"}}, {{&pAge, "30"}}, "b,20 c,25 e,30"},
      {"low only", false, {{&pAge, "26"}}, {}, "d,40 e,30"},
      {"two properties must both hold", false, {{&pAge, "15"}}, {{&pName, "c"}}, "b,20 c,25"},
      {"missing property above its cleared value keeps nothing", false, {{&pMissing, "1"}}, {}, ""},
      {"missing property at its cleared value keeps all",
       false,
       {{&pMissing, "0"}},
       {},
       "a,10 b,20 c,25 d,40 e,30 f,15"},
  };
  for (const Criteria& c : cases) {
    c4_View base = People();
    c4_View filter =
        c.select ? base.Select(RowOf(c.low)) : base.SelectRange(RowOf(c.low), RowOf(c.high));
    EXPECT_EQ(Show(filter), c.expected) << c.what;
  }
}

// The filter under test keeps ages 20..30 and names up to "e"; its dependents are a filter
// with no criteria (which must mirror it) and one keeping names from "c" on.
struct Tracking {
  c4_Row lo, hi, fromC;
  Tracking() {
    pAge(lo) = 20;
    pAge(hi) = 30;
    pName(hi) = "e";
    pName(fromC) = "c";
  }
  c4_View Filter(const c4_View& base) const { return base.SelectRange(lo, hi); }
  c4_View Dependent(const c4_View& filter) const { return filter.SelectRange(fromC, c4_Row()); }
};

struct Change {
  const char* what;
  std::function<void(c4_View&)> apply;
  const char* expected;  // the filter's rows afterwards
};

TEST(FilterTest, FollowsBaseChangesAndNotifiesDependents) {
  auto row = [](const char* name, const char* age) {
    return RowOf({{&pName, name}, {&pAge, age}});
  };
  const Change cases[] = {
      {"value change makes a row join", [](c4_View& v) { pAge(v[0]) = 22; }, "a,22 b,20 c,25 e,30"},
      {"value change makes a row leave", [](c4_View& v) { pAge(v[2]) = 31; }, "b,20 e,30"},
      {"criterion property changes in place", [](c4_View& v) { pName(v[2]) = "cc"; },
       "b,20 cc,25 e,30"},
      {"property no criterion uses changes", [](c4_View& v) { pNote(v[2]) = "x"; },
       "b,20 c,25 e,30"},
      {"value change cannot admit a row another criterion rejects",
       [](c4_View& v) {
         pName(v[3]) = "z";
         pAge(v[3]) = 25;
       },
       "b,20 c,25 e,30"},
      {"whole row joins", [&](c4_View& v) { v.SetAt(5, row("ab", "21")); }, "b,20 c,25 e,30 ab,21"},
      {"whole row leaves", [&](c4_View& v) { v.SetAt(1, row("bb", "50")); }, "c,25 e,30"},
      {"matching rows inserted", [&](c4_View& v) { v.InsertAt(2, row("ca", "29"), 2); },
       "b,20 ca,29 ca,29 c,25 e,30"},
      {"other rows inserted shift the map", [&](c4_View& v) { v.InsertAt(0, row("y", "99"), 3); },
       "b,20 c,25 e,30"},
      {"rows removed", [](c4_View& v) { v.RemoveAt(1, 2); }, "e,30"},
      {"rows before the filter removed", [](c4_View& v) { v.RemoveAt(0, 1); }, "b,20 c,25 e,30"},
      {"member moved later", [](c4_View& v) { v.Sequence()->Move(1, 5); }, "c,25 e,30 b,20"},
      {"member moved earlier", [](c4_View& v) { v.Sequence()->Move(4, 0); }, "e,30 b,20 c,25"},
      {"non-member moved across members", [](c4_View& v) { v.Sequence()->Move(0, 5); },
       "b,20 c,25 e,30"},
  };
  Tracking t;
  for (const Change& c : cases) {
    c4_View base = People();
    c4_View filter = t.Filter(base);
    c4_View dependent = t.Dependent(filter);
    c.apply(base);
    EXPECT_EQ(Show(filter), c.expected) << c.what;
    // A filter made afresh is the oracle for the maps kept incrementally.
    EXPECT_EQ(Show(filter), Show(t.Filter(base))) << c.what;
    EXPECT_EQ(Show(dependent), Show(t.Dependent(t.Filter(base)))) << c.what;
    for (int i = 0; i < filter.GetSize(); ++i) {
      int at = base.GetIndexOf(filter[i]);
      ASSERT_GE(at, 0) << c.what;
      EXPECT_EQ(RowText(base[at], kShown), RowText(filter[i], kShown)) << c.what << " row " << i;
    }
  }
}

TEST(FilterTest, ChangesThroughTheFilterAreIgnored) {
  c4_View base = People();
  c4_Row lo;
  pAge(lo) = 20;
  c4_View filter = base.SelectRange(lo, c4_Row());
  std::string before = Show(base);

  c4_Row extra;
  pName(extra) = "new";
  pAge(extra) = 25;
  filter.Add(extra);
  filter.RemoveAt(0);
  filter.Sequence()->Move(0, 2);
  pAge(filter[0]) = 99;
  filter.SetAt(0, extra);  // a whole row too: it must not land on base row 0
  base.Sort().SetAt(0, extra);
  c4_IntProp pLate("late");
  EXPECT_LT(filter.AddProperty(pLate), 0);

  EXPECT_EQ(Show(base), before);
  EXPECT_EQ(base.NumProperties(), 2);
  EXPECT_EQ(Show(filter), "b,20 c,25 d,40 e,30");
}

TEST(FilterTest, RowIndexFollowsChainsOfFilters) {
  c4_View base = People();
  c4_Row lo, hi;
  pAge(lo) = 15;
  c4_View outer = base.SelectRange(lo, c4_Row());
  pAge(hi) = 25;
  c4_View inner = outer.SelectRange(c4_Row(), hi);
  ASSERT_EQ(Show(inner), "b,20 c,25 f,15");
  EXPECT_EQ(base.GetIndexOf(inner[2]), 5);
  EXPECT_EQ(outer.GetIndexOf(inner[2]), 4);
  EXPECT_EQ(People().GetIndexOf(inner[0]), -1);
}

}  // namespace

namespace {

// The maps of a filter or sort, reached as a fault in the code would reach them.
struct MapsOf : c4_FilterSeq {
  static c4_DWordArray& Rows(c4_FilterSeq& seq) { return seq.*(&MapsOf::_rowMap); }
  static c4_DWordArray& Reverse(c4_FilterSeq& seq) { return seq.*(&MapsOf::_revMap); }
};

// People aged 15..30: base rows 1, 2, 4, 5 (b, c, e, f).
c4_View Aged15To30(c4_View& base) {
  c4_Row low, high;
  pAge(low) = 15;
  pAge(high) = 30;
  return base.SelectRange(low, high);
}

// Each fault of a filter's maps stops AssertValid with a message naming it; a sort's map is
// held to its own rule (every base row once, in any order).
TEST(FilterTest, AssertValidNamesEachBrokenMap) {
  struct Case {
    const char* name;
    bool sort;
    void (*damage)(c4_FilterSeq&);
    const char* message;
  };
  const Case kCases[] = {
      {"rows out of order", false,
       [](c4_FilterSeq& f) {  // rows 1 and 2 swapped
         MapsOf::Rows(f).SetAt(0, 2);
         MapsOf::Rows(f).SetAt(1, 1);
       },
       "c4_FilterSeq: invariant broken: the row map is not ascending"},
      {"row the base lacks", false, [](c4_FilterSeq& f) { MapsOf::Rows(f).SetAt(3, 6); },
       "c4_FilterSeq: invariant broken: the row map names a row the base lacks"},
      {"reverse map elsewhere", true,
       [](c4_FilterSeq& f) { MapsOf::Reverse(f).SetAt(MapsOf::Rows(f).GetAt(0), 1); },
       "c4_SortSeq: invariant broken: the reverse map does not lead back to a row"},
      {"reverse map short", true, [](c4_FilterSeq& f) { MapsOf::Reverse(f).SetSize(5); },
       "c4_SortSeq: invariant broken: the reverse map does not have one entry per base row"},
      {"reverse map holds an outsider", true,
       [](c4_FilterSeq& f) {  // the last sort row goes, its base row still leads to row 0
         const int last = MapsOf::Rows(f).GetSize() - 1;
         MapsOf::Reverse(f).SetAt(MapsOf::Rows(f).GetAt(last), 0);
         MapsOf::Rows(f).SetSize(last);
       },
       "c4_SortSeq: invariant broken: the reverse map holds rows the row map does not"},
      {"reverse map past the sort", true,
       [](c4_FilterSeq& f) { MapsOf::Reverse(f).SetAt(MapsOf::Rows(f).GetAt(0), 99); },
       "c4_SortSeq: invariant broken: the reverse map names a row the filter lacks"},
      {"sort loses a row", true,
       [](c4_FilterSeq& f) {
         const int last = MapsOf::Rows(f).GetSize() - 1;
         MapsOf::Reverse(f).SetAt(MapsOf::Rows(f).GetAt(last), -1);
         MapsOf::Rows(f).SetSize(last);
       },
       "c4_SortSeq: invariant broken: the row map does not hold every base row"},
      {"sort holds a row twice", true,
       [](c4_FilterSeq& f) { MapsOf::Rows(f).SetAt(0, MapsOf::Rows(f).GetAt(1)); },
       "c4_SortSeq: invariant broken: the reverse map does not lead back to a row"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    c4_View base = People();
    c4_View derived = test.sort ? base.SortOn(c4_View(pAge)) : Aged15To30(base);
    auto* seq = dynamic_cast<c4_FilterSeq*>(derived.Sequence());
    ASSERT_NE(seq, nullptr);
    auto check = [&] {
      if (test.sort)
        static_cast<c4_SortSeq*>(seq)->AssertValid();
      else
        seq->AssertValid();
    };
    check();
    EXPECT_DEATH(
        {
          test.damage(*seq);
          check();
        },
        test.message);
  }
}

// A filter and a sort over one base follow a run of random changes of the base (rows in
// and out, criterion values changed, rows moved) with maps that AssertValid takes, and the
// filter's rows stay the base's rows that meet the criteria.
TEST(FilterTest, AssertValidPassesWhileFollowingTheBase) {
  std::mt19937 rng(26);
  c4_View base = People();
  c4_View filter = Aged15To30(base);
  c4_View sort = base.SortOn(c4_View(pAge));
  auto* filterSeq = dynamic_cast<c4_FilterSeq*>(filter.Sequence());
  auto* sortSeq = dynamic_cast<c4_SortSeq*>(sort.Sequence());
  ASSERT_NE(filterSeq, nullptr);
  ASSERT_NE(sortSeq, nullptr);
  for (int step = 0; step < 400; ++step) {
    const int n = base.GetSize();
    const int at = n > 0 ? (int)(rng() % n) : 0;
    switch (rng() % 4) {
      case 0: {
        c4_Row row;
        pName(row) = "z";
        pAge(row) = (int)(rng() % 50);
        base.InsertAt(n > 0 ? (int)(rng() % (n + 1)) : 0, row, 1 + (int)(rng() % 3));
        break;
      }
      case 1:
        if (n > 0) base.RemoveAt(at, 1 + (int)(rng() % std::min(n - at, 3)));
        break;
      case 2:
        if (n > 0) pAge(base[at]) = (int)(rng() % 50);
        break;
      default:
        if (n > 1) base.Sequence()->Move(at, (int)(rng() % (n + 1)));
        break;
    }
    filterSeq->AssertValid();
    sortSeq->AssertValid();
    // Each base row leads to the filter row that holds it, or to none, and to its sort row.
    int expected = 0;
    for (int r = 0; r < base.GetSize(); ++r) {
      const int age = (int)pAge(base[r]);
      const bool held = age >= 15 && age <= 30;
      ASSERT_EQ(filterSeq->FilterRow(r), held ? expected : -1) << "step " << step << " row " << r;
      if (held) ++expected;
      const int sorted = sortSeq->FilterRow(r);
      ASSERT_GE(sorted, 0) << "step " << step << " row " << r;
      ASSERT_EQ(sortSeq->BaseRow(sorted), r) << "step " << step;
    }
    ASSERT_EQ(filter.GetSize(), expected) << "step " << step;
    EXPECT_EQ(filterSeq->FilterRow(base.GetSize()), -1);
    EXPECT_EQ(filterSeq->FilterRow(-1), -1);
  }
}

}  // namespace
