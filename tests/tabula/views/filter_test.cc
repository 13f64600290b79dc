// Tests of filtered views (Select, SelectRange): which rows a criterion keeps, and that a
// filter and the views derived from it follow every kind of change of the base exactly as
// a filter made afresh after the change would.
#include "tabula/views/algebra.h"
#include "tabula/views/filter.h"

#include <gtest/gtest.h>

#include <functional>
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
