// Tests of the set operations built on grouping (Unique, Union, Intersect, Different,
// Minus) on small tables, including rows that differ only in letter case, which the type
// comparison counts as equal.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tabula/core/view.h"
#include "tabula/views/algebra.h"
#include "tests/tabula/views/algebra_tables.h"

namespace {

using algebra_tables::Names;
using algebra_tables::Rows;
using algebra_tables::Table;

c4_StringProp pS("s");
c4_IntProp pN("n");

// The view keeps the values in the given order; an empty list still gives a view with the s
// column.
c4_View Strings(std::initializer_list<const char*> values) {
  c4_View v = Table({&pS}, {});
  for (const char* s : values) {
    c4_Row r;
    pS(r) = s;
    v.Add(r);
  }
  return v;
}

struct SetCase {
  const char* what;
  std::function<c4_View(const c4_View&, const c4_View&)> op;
  const char* rows;
};

TEST(SetOpsTest, OnTwoSmallTables) {
  // Different keeps the rows found on only one side, a and c; Minus keeps those of the left side
  // missing from the right.
  const SetCase cases[] = {
      {"union", [](const c4_View& a, const c4_View& b) { return a.Union(b); }, "a b c"},
      {"intersect", [](const c4_View& a, const c4_View& b) { return a.Intersect(b); }, "b"},
      {"different", [](const c4_View& a, const c4_View& b) { return a.Different(b); }, "a c"},
      {"minus", [](const c4_View& a, const c4_View& b) { return a.Minus(b); }, "a"},
      {"minus the other way", [](const c4_View& a, const c4_View& b) { return b.Minus(a); }, "c"},
  };
  for (const SetCase& c : cases) {
    // Each case gets fresh tables, so no operation sees rows left by another.
    c4_View result = c.op(Strings({"a", "b"}), Strings({"b", "c"}));
    EXPECT_EQ(Names(result), "s") << c.what;
    EXPECT_EQ(Rows(result, {&pS}), c.rows) << c.what;
  }
}

TEST(SetOpsTest, UniqueCollapsesEqualRowsInSortOrder) {
  // (1, y) and (1, Y) differ only in case and collapse to one row, as do the two (2, x) rows; the
  // result comes in n-then-s order.
  c4_View v = Table({&pN, &pS}, {{"2", "x"}, {"1", "y"}, {"2", "x"}, {"1", "Y"}, {"2", "z"}});
  c4_View unique = v.Unique();
  EXPECT_EQ(Names(unique), "n,s");
  EXPECT_EQ(Rows(unique, {&pN, &pS}), "1,y 2,x 2,z");
}

TEST(SetOpsTest, EmptyInputs) {
  // An empty side adds nothing to a union, leaves nothing to intersect, and removes nothing from a
  // minus.
  EXPECT_EQ(Rows(Strings({}).Union(Strings({"q"})), {&pS}), "q");
  EXPECT_EQ(Strings({"q"}).Intersect(Strings({})).GetSize(), 0);
  EXPECT_EQ(Rows(Strings({"q"}).Minus(Strings({})), {&pS}), "q");
  EXPECT_EQ(Strings({}).Unique().GetSize(), 0);
}

// Long values come through the concatenation's shared buffer while rows are compared.
TEST(SetOpsTest, LongValues) {
  c4_View a = Strings({"a-long-value-number-one-xxxxxxxxxxxxxxxx", "a-long-value-number-two"});
  c4_View b = Strings({"a-long-value-number-two", "a-long-value-number-three"});
  // The two sides share one value, so three distinct values remain.
  EXPECT_EQ(a.Union(b).GetSize(), 3);
  EXPECT_EQ(Rows(a.Intersect(b), {&pS}), "a-long-value-number-two");
  EXPECT_EQ(Rows(a.Minus(b), {&pS}), "a-long-value-number-one-xxxxxxxxxxxxxxxx");
}

TEST(SetOpsTest, LetterCaseDoesNotMakeRowsDifferent) {
  EXPECT_EQ(Strings({"Abc"}).Intersect(Strings({"aBC"})).GetSize(), 1);
  // "Abc" equals "ABC" ignoring case and is removed, leaving only "x".
  EXPECT_EQ(Strings({"Abc", "x"}).Minus(Strings({"ABC"})).GetSize(), 1);
}

}  // namespace
