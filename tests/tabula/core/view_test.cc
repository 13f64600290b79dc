// Views, rows and row references over in-memory sequences: row operations, copies,
// subviews by value, the three searches, view comparison and moving rows.
#include "tabula/core/view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabula/core/handler.h"
#include "tabula/core/sequence.h"
#include "tabula/store/view_store.h"

namespace {

// Shared properties for every test; assigning through one of them on a row that lacks the column
// adds it, and a row or view that lacks it reads as the cleared value.
c4_IntProp pNum("num");
c4_StringProp pName("name");
c4_DoubleProp pReal("real");
c4_BytesProp pData("data");
c4_ViewProp pSub("sub");

// Builds a view with the single column num and one row per value, in order; an empty list gives a
// view with no rows.
c4_View Ints(std::initializer_list<int> values) {
  c4_View view;
  for (int v : values) {
    c4_Row row;
    pNum(row) = v;
    view.Add(row);
  }
  return view;
}

c4_View Names(std::initializer_list<const char*> values) {
  c4_View view;
  for (const char* v : values) {
    c4_Row row;
    pName(row) = v;
    view.Add(row);
  }
  return view;
}

// Reads num from each row in turn; rows made without a value read as 0, so the tests can compare
// cleared rows too.
std::vector<int> IntsOf(const c4_View& view) {
  std::vector<int> out;
  for (int i = 0; i < view.GetSize(); ++i) out.push_back(pNum(view[i]));
  return out;
}

// A one-column row, used both as a value to add and as a search or comparison key.
c4_Row IntRow(int v) {
  c4_Row row;
  pNum(row) = v;
  return row;
}

// --- rows and views ---------------------------------------------------------------------

TEST(ViewTest, AddAppendsAndReturnsTheNewIndex) {
  c4_View view;
  EXPECT_EQ(view.GetSize(), 0);
  EXPECT_EQ(view.Add(IntRow(4)), 0);
  EXPECT_EQ(view.Add(IntRow(5)), 1);
  EXPECT_EQ(IntsOf(view), (std::vector<int>{4, 5}));
}

TEST(ViewTest, SetAtGrowFillsTheGapWithEmptyRows) {
  c4_View view = Ints({1, 2});
  // Index 5 is three past the end of a two-row view, so rows 2 to 4 are made cleared before row 5
  // takes 9.
  view.SetAtGrow(5, IntRow(9));
  EXPECT_EQ(IntsOf(view), (std::vector<int>{1, 2, 0, 0, 0, 9}));
}

TEST(ViewTest, InsertRemoveAndSetSize) {
  c4_View view = Ints({1, 2, 3});
  // Inserts two copies at index 1, giving {1, 7, 7, 2, 3}; the removal of three rows from 0 then
  // leaves {2, 3}, and growing to four adds cleared rows.
  view.InsertAt(1, IntRow(7), 2);
  EXPECT_EQ(IntsOf(view), (std::vector<int>{1, 7, 7, 2, 3}));
  view.RemoveAt(0, 3);
  EXPECT_EQ(IntsOf(view), (std::vector<int>{2, 3}));
  view.SetSize(4);
  EXPECT_EQ(IntsOf(view), (std::vector<int>{2, 3, 0, 0}));
  view.RemoveAll();
  EXPECT_EQ(view.GetSize(), 0);
}

TEST(ViewTest, InsertingAViewIntoItselfCopiesItsOriginalRows) {
  c4_View view = Ints({1, 2, 3});
  // Only the three rows present before the call are inserted, so the result has six rows, not an
  // endless copy.
  view.InsertAt(1, view);
  EXPECT_EQ(IntsOf(view), (std::vector<int>{1, 1, 2, 3, 2, 3}));
}

TEST(ViewTest, ViewsShareTheirSequence) {
  c4_View a = Ints({1});
  // The copy shares the sequence, so b's Add shows in a; assigning a new view to b rebinds b only.
  c4_View b = a;
  b.Add(IntRow(2));
  EXPECT_EQ(a.GetSize(), 2);
  b = Ints({3});
  EXPECT_EQ(a.GetSize(), 2);
  c4_View& alias = a;
  a = alias;  // assignment between views on one sequence changes nothing
  EXPECT_EQ(a.GetSize(), 2);
}

TEST(ViewTest, PropertiesAreFoundByNameWithoutRegardToCase) {
  // The comma operator builds an empty view with num then name as its columns.
  c4_View view = (c4_View(pNum), pName);
  EXPECT_EQ(view.NumProperties(), 2);
  EXPECT_EQ(view.FindPropIndexByName("NAME"), 1);
  EXPECT_EQ(view.FindPropIndexByName("Num"), 0);
  EXPECT_EQ(view.FindPropIndexByName("missing"), -1);
  EXPECT_EQ(view.FindProperty(pName.GetId()), 1);
  // Adding a property the view already has returns its existing index and adds no column.
  EXPECT_EQ(view.AddProperty(pName), 1);
  EXPECT_EQ(view.AddProperty(pReal), 2);
  EXPECT_EQ(view.NthProperty(2).Type(), 'D');
}

TEST(ViewTest, ItemsByColumn) {
  c4_View view = Ints({5, 6});
  c4_Bytes value;
  // GetItem(row, column) fills raw bytes; an int column holds a t4_i32.
  ASSERT_TRUE(view.GetItem(1, 0, value));
  EXPECT_EQ(*(const t4_i32*)value.Contents(), 6);
  t4_i32 seven = 7;
  view.SetItem(0, 0, c4_Bytes(&seven, sizeof seven));
  EXPECT_EQ(IntsOf(view), (std::vector<int>{7, 6}));
}

TEST(ViewTest, CloneHasTheColumnsDuplicateAlsoTheRows) {
  c4_View view = Ints({1, 2});
  view.AddProperty(pName);
  // Clone copies the columns but no rows, while Duplicate copies the rows, so rows added to view
  // later do not reach copy.
  c4_View clone = view.Clone();
  EXPECT_EQ(clone.GetSize(), 0);
  EXPECT_EQ(clone.NumProperties(), 2);
  EXPECT_EQ(clone.NthProperty(1).GetId(), pName.GetId());
  c4_View copy = view.Duplicate();
  view.Add(IntRow(3));
  EXPECT_EQ(IntsOf(copy), (std::vector<int>{1, 2}));
}

TEST(ViewTest, SubviewsAreCopiedByValue) {
  c4_View inner = Ints({1, 2});
  c4_Row row;
  // Storing a view in a row stores a copy; each of the two added rows gets its own sequence.
  pSub(row) = inner;
  c4_View outer;
  outer.Add(row);
  outer.Add(row);
  inner.Add(IntRow(3));  // the source stays with its owner
  c4_View first = pSub(outer[0]);
  c4_View second = pSub(outer[1]);
  EXPECT_EQ(IntsOf(first), (std::vector<int>{1, 2}));
  EXPECT_NE(first.Sequence(), second.Sequence());

  // Duplicate copies subviews too: the row added through first, which shares outer[0]'s sequence,
  // shows in outer but not in copy.
  c4_View copy = outer.Duplicate();
  first.Add(IntRow(4));
  EXPECT_EQ(IntsOf(pSub(copy[0])), (std::vector<int>{1, 2}));
  EXPECT_EQ(IntsOf(pSub(outer[0])), (std::vector<int>{1, 2, 4}));
}

TEST(ViewTest, AViewStoredIntoItsOwnRowIsCopiedOnce) {
  c4_View view;
  c4_Row row;
  pNum(row) = 1;
  view.Add(row);
  // The subview takes the one row as it was before the assignment, so its own sub column is empty.
  pSub(view[0]) = view;  // the row would otherwise contain itself
  c4_View sub = pSub(view[0]);
  ASSERT_EQ(sub.GetSize(), 1);
  EXPECT_EQ((int)pNum(sub[0]), 1);
  EXPECT_EQ(c4_View(pSub(sub[0])).GetSize(), 0);
}

TEST(ViewTest, RowsConcatenate) {
  c4_Row a, b;
  pNum(a) = 1;
  pName(a) = "a";
  pName(b) = "b";
  pReal(b) = 2.5;
  // The result has the union of both rows' columns.
  c4_Row both = a + b;
  EXPECT_EQ((int)pNum(both), 1);
  EXPECT_STREQ(pName(both), "b");  // the right-hand value wins
  EXPECT_DOUBLE_EQ(pReal(both), 2.5);
  EXPECT_STREQ(pName(a), "a");
  // Concatenating a row with itself keeps its values unchanged.
  a.ConcatRow(a);
  EXPECT_STREQ(pName(a), "a");
}

TEST(ViewTest, RowReferencesCompareOverTheLeftHandProperties) {
  c4_View view = Ints({1, 2});
  // Comparisons use only the left operand's columns.
  EXPECT_TRUE(view[0] < view[1]);
  EXPECT_TRUE(view[0] == IntRow(1));
  c4_Row empty;
  EXPECT_TRUE(empty == view[1]);   // no properties on the left: equal
  EXPECT_FALSE(view[1] == empty);  // 2 against the cleared 0
  c4_RowRef target = view[0];
  // Assigning to a row reference copies the values into the referenced row; it does not rebind the
  // reference.
  target = view[1];
  EXPECT_EQ(IntsOf(view), (std::vector<int>{2, 2}));
  EXPECT_EQ(target.Container().Sequence(), view.Sequence());
}

// --- searching --------------------------------------------------------------------------

struct FindCase {
  const char* what;
  c4_View view;
  c4_Row criterion;
  int start;
  int expected;
};

// A criterion with no properties matches any row, so Find returns start itself; a view without the
// criterion's column reads it as cleared, so only a zero, empty or 0.0 criterion matches.
TEST(ViewTest, FindReturnsTheFirstMatchAtOrAfterStart) {
  c4_Row three = IntRow(3), nothing, abc, zero, real0, bytes0;
  pName(abc) = "abc";
  pNum(zero) = 0;
  pReal(real0) = 0.0;
  pData(bytes0) = c4_Bytes();
  c4_View mixed = Names({"x", "ABC", "abc"});
  const FindCase cases[] = {
      {"empty view", c4_View(), three, 0, -1},
      {"start at the end", Ints({3}), three, 1, -1},
      {"first match", Ints({1, 3, 3}), three, 0, 1},
      {"from start", Ints({1, 3, 3}), three, 2, 2},
      {"no match", Ints({1, 2}), three, 0, -1},
      {"no properties matches at start", Ints({1, 2}), nothing, 1, 1},
      {"text ignores case", mixed, abc, 0, 1},
      {"missing property equals only cleared", Names({"q"}), zero, 0, 0},
      {"missing property, nonzero", Names({"q"}), three, 0, -1},
      {"missing double", Names({"q"}), real0, 0, 0},
      {"missing bytes", Names({"q"}), bytes0, 0, 0},
  };
  for (const FindCase& c : cases)
    EXPECT_EQ(c.view.Find(c.criterion, c.start), c.expected) << c.what;
}

struct SearchCase {
  int key;
  int search;
  int count;
  int position;
};

// Search gives the first index whose row is not less than the key, e.g. 3 for key 4 and the size 4
// for key 6; Locate counts the equal rows and sets position to the first of them, or to that
// insertion point when none match.
TEST(ViewTest, SearchAndLocateInASortedView) {
  c4_View view = Ints({1, 3, 3, 5});
  const SearchCase cases[] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {3, 1, 2, 1},
                              {4, 3, 0, 3}, {5, 3, 1, 3}, {6, 4, 0, 4}};
  for (const SearchCase& c : cases) {
    c4_Row key = IntRow(c.key);
    EXPECT_EQ(view.Search(key), c.search) << c.key;
    int position = -1;
    EXPECT_EQ(view.Locate(key, &position), c.count) << c.key;
    EXPECT_EQ(position, c.position) << c.key;
    EXPECT_EQ(view.Locate(key), c.count) << c.key;
  }
  EXPECT_EQ(c4_View().Search(IntRow(1)), 0);
}

struct CompareCase {
  c4_View a, b;
  int expected;
};

// The first differing row decides before length, so {5} ranks above {1, 2}; a prefix ranks below
// the longer view.
TEST(ViewTest, ViewsCompareRowByRowThenByLength) {
  c4_View same = Ints({1, 2});
  const CompareCase cases[] = {
      {Ints({1, 2}), Ints({1, 2, 3}), -1}, {Ints({1, 2}), Ints({1, 1}), +1},
      {Ints({1, 2}), Ints({1, 2}), 0},     {Ints({}), Ints({}), 0},
      {Ints({5}), Ints({1, 2}), +1},       {same, same, 0},
      {Names({"a"}), Names({"A"}), 0},
  };
  for (const CompareCase& c : cases) EXPECT_EQ(c.a.Compare(c.b), c.expected);
  EXPECT_TRUE(Ints({1}) == Ints({1}));
  EXPECT_TRUE(Ints({1}) < Ints({2}));
}

TEST(ViewTest, IndexOfARowOfThisView) {
  c4_View view = Ints({4, 5});
  // Only a reference into this view's own sequence is found; an equal row of another view gives
  // -1.
  EXPECT_EQ(view.GetIndexOf(view[1]), 1);
  EXPECT_EQ(view.GetIndexOf(Ints({4, 5})[1]), -1);
  int pos = 0, count = 2;
  EXPECT_EQ(view.RestrictSearch(IntRow(4), pos, count), 0);
}

// --- moving rows ------------------------------------------------------------------------

TEST(ViewTest, RelocatingRowsWithinAView) {
  // Moves the two rows from index 2 to position 0: {0, 1, 2, 3, 4} becomes {2, 3, 0, 1, 4}.
  c4_View view = Ints({0, 1, 2, 3, 4});
  view.RelocateRows(2, 2, view, 0);
  EXPECT_EQ(IntsOf(view), (std::vector<int>{2, 3, 0, 1, 4}));
  c4_View other = view;  // another view object on the same sequence
  // A position of -1 appends, so the first row, 2, moves to the end.
  view.RelocateRows(0, 1, other, -1);
  EXPECT_EQ(IntsOf(view), (std::vector<int>{3, 0, 1, 4, 2}));
}

TEST(ViewTest, RelocatingRowsBetweenViewsMovesSubviews) {
  c4_View from, to;
  for (int i = 0; i < 3; ++i) {
    c4_Row row;
    pNum(row) = i;
    pSub(row) = Ints({i * 10});
    from.Add(row);
  }
  to.Add(from[0]);  // same columns, in the same order
  c4_View moving = pSub(from[1]);
  // A count of -1 takes every row from index 1 on, and both are inserted at 0 before the existing
  // row.
  from.RelocateRows(1, -1, to, 0);
  EXPECT_EQ(IntsOf(from), (std::vector<int>{0}));
  EXPECT_EQ(IntsOf(to), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(c4_View(pSub(to[0])).Sequence(), moving.Sequence());  // moved, not copied
  EXPECT_EQ(IntsOf(pSub(to[1])), (std::vector<int>{20}));
}

TEST(ViewTest, RelocatingBetweenDifferentColumnsIsRefused) {
  c4_View ints = Ints({1, 2});
  c4_View names = Names({"a"});
  // The columns differ, so no row moves and both views keep their sizes.
  ints.RelocateRows(0, 1, names, 0);
  EXPECT_EQ(ints.GetSize(), 2);
  EXPECT_EQ(names.GetSize(), 1);
  EXPECT_FALSE(ints.IsCompatibleWith(ints));  // in-memory views belong to no storage
}

}  // namespace
