// Refused changes are visible to whoever made them: a change a view cannot make leaves its
// rows as they were and a reason on the view (c4_View::Failure) that stays until cleared.
// Changes the views take leave none, so that a caller can check after every change.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tabula/tabula.h"
#include "tabula/views/custom_seq.h"
#include "tabula/views/filter.h"

namespace {

c4_IntProp pKey("key");
c4_StringProp pName("name");
c4_StringProp pNote("note");

c4_Row Row(int key, const char* name) {
  c4_Row r;
  pKey(r) = key;
  pName(r) = name;
  return r;
}

c4_View Base() {
  c4_View base = (pKey, pName);
  for (int k : {3, 1, 2}) base.Add(Row(k, "x"));
  return base;
}

// Three rows of notes, to pair with the rows of Base.
c4_View Notes() {
  c4_View notes = pNote;
  for (const char* note : {"a", "b", "c"}) {
    c4_Row row;
    pNote(row) = note;
    notes.Add(row);
  }
  return notes;
}

// Rows 1, 2, 3 in key order, for the views that need a sorted base.
c4_View SortedBase() {
  c4_View base = (pKey, pName);
  for (int k : {1, 2, 3}) base.Add(Row(k, "x"));
  return base;
}

// A blocked view of 3 rows over a block table that refuses changes of its own rows (its
// blocks are the stored subviews, which take changes).
c4_View BlockedOverReadOnlyTable() {
  c4_View blocks = c4_ViewProp("_B");
  c4_View blocked = blocks.Blocked();
  for (int k : {3, 1, 2}) blocked.Add(Row(k, "x"));
  return blocks.ReadOnly().Blocked();
}

// The rows of a view as text, to tell that a refused change changed nothing.
std::string Dump(const c4_View& view) {
  std::string text;
  for (int i = 0; i < view.GetSize(); ++i)
    text += std::to_string((int)pKey(view[i])) + ":" + (const char*)pName(view[i]) + " ";
  return text;
}

struct Case {
  const char* name;
  std::function<c4_View(const c4_View& base)> make;  // the view the change goes through
  std::function<void(c4_View& view)> change;
  const char* reason;  // the failure expected; null when the change is taken
};

const Case kCases[] = {
    // Selections and sorts are changed through their base.
    {"set a value through a selection", [](const c4_View& b) { return b.Select(Row(1, "x")); },
     [](c4_View& v) { pKey(v[0]) = 9; }, c4_FilterSeq::kRefused},
    {"append to a sort", [](const c4_View& b) { return b.Sort(); },
     [](c4_View& v) { v.Add(Row(7, "y")); }, c4_FilterSeq::kRefused},
    {"remove from a sort", [](const c4_View& b) { return b.SortOn(pKey); },
     [](c4_View& v) { v.RemoveAt(0); }, c4_FilterSeq::kRefused},
    {"replace a row of a selection",
     [](const c4_View& b) {
       c4_Row low, high;
       pKey(low) = 1;
       pKey(high) = 2;
       return b.SelectRange(low, high);
     },
     [](c4_View& v) { v.SetAt(0, Row(5, "z")); }, c4_FilterSeq::kRefused},
    {"shrink a selection", [](const c4_View& b) { return b.Select(c4_Row()); },
     [](c4_View& v) { v.SetSize(1); }, c4_FilterSeq::kRefused},
    // Computed views that do not take the change.
    {"set a value of a read-only view", [](const c4_View& b) { return b.ReadOnly(); },
     [](c4_View& v) { pName(v[1]) = "changed"; }, c4_CustomSeq::kRefusedSet},
    {"insert into a read-only view", [](const c4_View& b) { return b.ReadOnly(); },
     [](c4_View& v) { v.InsertAt(1, Row(7, "new")); }, c4_CustomSeq::kRefusedInsert},
    {"remove from a read-only view", [](const c4_View& b) { return b.ReadOnly(); },
     [](c4_View& v) { v.RemoveAt(0, 2); }, c4_CustomSeq::kRefusedRemove},
    {"insert into a stepped slice", [](const c4_View& b) { return b.Slice(0, -1, 2); },
     [](c4_View& v) { v.Add(Row(7, "new")); }, c4_CustomSeq::kRefusedInsert},
    {"append to a product", [](const c4_View& b) { return b.Product(c4_View(pKey)); },
     [](c4_View& v) { v.Add(Row(7, "new")); }, c4_CustomSeq::kRefusedInsert},
    {"insert into a grouping", [](const c4_View& b) { return b.Counts(pKey, c4_IntProp("n")); },
     [](c4_View& v) { v.Add(Row(7, "new")); }, c4_CustomSeq::kRefusedInsert},
    // Refusals below a view that passes changes on reach the caller's view too.
    {"append to a projection of a read-only view",
     [](const c4_View& b) { return b.ReadOnly().Project(pKey); },
     [](c4_View& v) { v.Add(Row(7, "new")); }, c4_CustomSeq::kRefusedInsert},
    {"insert into a slice of a sort", [](const c4_View& b) { return b.Sort().Slice(0); },
     [](c4_View& v) { v.Add(Row(7, "new")); }, c4_CustomSeq::kRefusedInsert},
    {"set a value in a pair with a read-only side",
     [](const c4_View& b) { return b.Project(pKey).Pair(b.ReadOnly().Project(pName)); },
     [](c4_View& v) { pName(v[0]) = "changed"; }, c4_CustomSeq::kRefusedSet},
    // Keyed, ordered and blocked views pass the refusal of their base on, and put back what
    // they had done before it (the table of a hash view, the other side of a pair).
    {"append to a hash view over a sort", [](const c4_View& b) { return b.Sort().Hash(c4_View()); },
     [](c4_View& v) { v.Add(Row(7, "new")); }, c4_CustomSeq::kRefusedInsert},
    {"replace a key's row through a hash view over a selection",
     [](const c4_View& b) { return b.Select(c4_Row()).Hash(c4_View()); },
     [](c4_View& v) { v.Add(Row(1, "again")); }, c4_CustomSeq::kRefusedInsert},
    {"set a key through a hash view over a read-only view",
     [](const c4_View& b) { return b.ReadOnly().Hash(c4_View()); },
     [](c4_View& v) { pKey(v[0]) = 9; }, c4_CustomSeq::kRefusedSet},
    {"set a value through a hash view over a read-only view",
     [](const c4_View& b) { return b.ReadOnly().Hash(c4_View()); },
     [](c4_View& v) { pName(v[0]) = "changed"; }, c4_CustomSeq::kRefusedSet},
    {"remove a row from a hash view over a sort",
     [](const c4_View& b) { return b.Sort().Hash(c4_View()); }, [](c4_View& v) { v.RemoveAt(1); },
     c4_CustomSeq::kRefusedRemove},
    {"remove rows from a hash view over a sort",
     [](const c4_View& b) { return b.Sort().Hash(c4_View()); },
     [](c4_View& v) { v.RemoveAt(0, 2); }, c4_CustomSeq::kRefusedRemove},
    // A rename takes values but not row removals: the key set onto row 0 is another row's,
    // which cannot give way, so the old key goes back.
    {"set a key held by another row through a hash view over a rename",
     [](const c4_View& b) { return b.Rename(pName, c4_StringProp("title")).Hash(c4_View()); },
     [](c4_View& v) { pKey(v[0]) = 1; }, c4_CustomSeq::kRefusedSet},
    {"insert into an ordered view over a read-only view",
     [](const c4_View&) { return SortedBase().ReadOnly().Ordered(); },
     [](c4_View& v) { v.Add(Row(0, "new")); }, c4_CustomSeq::kRefusedInsert},
    {"move a key through an ordered view over a rename",
     [](const c4_View&) { return SortedBase().Rename(pName, c4_StringProp("title")).Ordered(); },
     [](c4_View& v) { pKey(v[0]) = 9; }, c4_CustomSeq::kRefusedSet},
    {"remove from an ordered view over a sort",
     [](const c4_View&) { return SortedBase().Sort().Ordered(); },
     [](c4_View& v) { v.RemoveAt(0, 2); }, c4_CustomSeq::kRefusedRemove},
    {"insert into an indexed view over a sort",
     [](const c4_View& b) { return b.Sort().Indexed(c4_View(), c4_View(pKey)); },
     [](c4_View& v) { v.Add(Row(0, "new")); }, c4_CustomSeq::kRefusedInsert},
    {"set a key held by another row through a unique indexed view over a rename",
     [](const c4_View& b) {
       return b.Rename(pName, c4_StringProp("title")).Indexed(c4_View(), c4_View(pKey), true);
     },
     [](c4_View& v) { pKey(v[0]) = 2; }, c4_CustomSeq::kRefusedSet},
    {"remove from an indexed view over a read-only view",
     [](const c4_View& b) { return b.ReadOnly().Indexed(c4_View(), c4_View(pKey)); },
     [](c4_View& v) { v.RemoveAt(1); }, c4_CustomSeq::kRefusedRemove},
    {"insert a new block's worth into a blocked view over a read-only table",
     [](const c4_View&) { return BlockedOverReadOnlyTable(); },
     [](c4_View& v) { v.InsertAt(1, Row(7, "new"), 1000); }, c4_CustomSeq::kRefusedInsert},
    {"append to a pair whose argument is read-only",
     [](const c4_View& b) { return b.Pair(Notes().ReadOnly()); },
     [](c4_View& v) { v.Add(Row(7, "new")); }, c4_CustomSeq::kRefusedInsert},
    {"remove from a pair whose argument is read-only",
     [](const c4_View& b) { return b.Pair(Notes().ReadOnly()); }, [](c4_View& v) { v.RemoveAt(0); },
     c4_CustomSeq::kRefusedRemove},
    {"insert into a pair whose parent is a sort",
     [](const c4_View& b) { return b.Sort().Project(pKey).Pair(b.Project(pName)); },
     [](c4_View& v) { v.InsertAt(0, Row(7, "new")); }, c4_CustomSeq::kRefusedInsert},
};

TEST(FailureTest, RefusedChangesLeaveTheirReasonAndChangeNothing) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c4_View base = Base();
    c4_View view = c.make(base);
    std::string before = Dump(base);
    std::string seen = Dump(view);
    ASSERT_EQ(view.Failure(), nullptr);
    c.change(view);
    EXPECT_STREQ(view.Failure(), c.reason);
    EXPECT_EQ(Dump(base), before);
    EXPECT_EQ(Dump(view), seen);
    EXPECT_EQ(base.Failure(), nullptr);  // the base's own changes are still all taken
  }
}

// Views that take changes leave no failure behind, including the hash view's replacement
// of a row by one with the same key and the ordered view's sorted insert.
TEST(FailureTest, TakenChangesLeaveNone) {
  const Case taken[] = {
      {"append to a plain view", [](const c4_View& b) { return b; },
       [](c4_View& v) { v.Add(Row(7, "y")); }, nullptr},
      {"replace a key through a hash view", [](const c4_View& b) { return b.Hash(c4_View()); },
       [](c4_View& v) { v.Add(Row(1, "again")); }, nullptr},
      {"insert into an ordered view", [](const c4_View& b) { return b.Ordered(); },
       [](c4_View& v) { v.InsertAt(0, Row(0, "first")); }, nullptr},
      {"remove through a blocked view",
       [](const c4_View&) {
         c4_View blocks = c4_ViewProp("_B");
         c4_View blocked = blocks.Blocked();
         blocked.Add(Row(1, "a"));
         return blocked;
       },
       [](c4_View& v) { v.RemoveAt(0); }, nullptr},
      {"insert into a slice", [](const c4_View& b) { return b.Slice(1); },
       [](c4_View& v) { v.Add(Row(7, "new")); }, nullptr},
      {"set a value through a projection", [](const c4_View& b) { return b.Project(pName); },
       [](c4_View& v) { pName(v[0]) = "changed"; }, nullptr},
  };
  for (const Case& c : taken) {
    SCOPED_TRACE(c.name);
    c4_View base = Base();
    c4_View view = c.make(base);
    c.change(view);
    EXPECT_EQ(view.Failure(), nullptr);
    EXPECT_EQ(base.Failure(), nullptr);
  }
}

// What a keyed view keeps beside its base survives the refusals: a hash view over a
// read-only base still finds every row by its key, as does an indexed one.
TEST(FailureTest, KeyedViewsStillFindEveryRowAfterRefusals) {
  c4_View base = Base();
  c4_View hash = base.ReadOnly().Hash(c4_View());
  c4_View indexed = base.ReadOnly().Indexed(c4_View(), c4_View(pKey), true);
  for (c4_View* view : {&hash, &indexed}) {
    pKey((*view)[0]) = 1;
    view->RemoveAt(1);
    view->RemoveAt(0, 3);
    view->Add(Row(5, "new"));
    ASSERT_NE(view->Failure(), nullptr);
    for (int row = 0; row < 3; ++row) {
      c4_Row key;
      pKey(key) = pKey(base[row]);
      EXPECT_EQ(view->Find(key), row);
    }
  }
}

// Over a block table that keeps its blocks, a blocked view still takes the changes that need
// no new block: a removal across a separator has the next block's row take its place.
TEST(FailureTest, BlockedViewOverAFixedTableTakesChangesWithinItsBlocks) {
  c4_View blocks = c4_ViewProp("_B");
  c4_View plain = (pKey, pName);
  {
    c4_View writable = blocks.Blocked();
    for (int k = 0; k < 1001; ++k) {
      writable.Add(Row(k, "x"));
      plain.Add(Row(k, "x"));
    }
  }
  c4_View view = blocks.ReadOnly().Blocked();
  ASSERT_EQ(view.GetSize(), 1001);
  view.RemoveAt(998, 2);  // row 998 and the separator after the first block
  plain.RemoveAt(998, 2);
  view.RemoveAt(0, 600);  // leaves the first block too small to stand alone
  plain.RemoveAt(0, 600);
  view.InsertAt(3, Row(-1, "in"), 2);
  plain.InsertAt(3, Row(-1, "in"), 2);
  EXPECT_EQ(view.Failure(), nullptr);
  EXPECT_EQ(Dump(view), Dump(plain));
}

// The failure is the sequence's: every view on it sees it, the first reason stays while
// other refusals follow, and after ClearFailure the next refusal is reported afresh.
TEST(FailureTest, FirstReasonStaysUntilCleared) {
  c4_View base = Base();
  c4_View ro = base.ReadOnly();
  c4_View same = ro;
  ro.Add(Row(7, "new"));
  ro.RemoveAt(0);
  EXPECT_STREQ(same.Failure(), c4_CustomSeq::kRefusedInsert);

  same.ClearFailure();
  EXPECT_EQ(ro.Failure(), nullptr);
  ro.RemoveAt(0);
  EXPECT_STREQ(ro.Failure(), c4_CustomSeq::kRefusedRemove);
  EXPECT_EQ(ro.GetSize(), 3);
}

// A storage is a view: a change refused through one of its stored views is reported on
// the view it was made through, and a commit still writes the rows as they are.
TEST(FailureTest, StoredViewsReportThroughTheirDerivedViews) {
  c4_Storage storage;
  c4_View stored = storage.GetAs("v[key:I,name:S]");
  stored.Add(Row(2, "b"));
  c4_View sorted = stored.SortOn(pKey);
  sorted.Add(Row(1, "a"));
  EXPECT_STREQ(sorted.Failure(), c4_FilterSeq::kRefused);
  EXPECT_EQ(stored.GetSize(), 1);
  EXPECT_EQ(storage.Failure(), nullptr);
}

}  // namespace
