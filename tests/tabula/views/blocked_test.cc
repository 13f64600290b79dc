// Blocked views: the block layout after appends and a massive insert, separator rows, the
// deletes that drop whole blocks, rotate a separator or merge blocks, a long random run
// against a plain vector, and block tables that do not hold a blocked view.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tabula/core/view.h"
#include "tabula/store/storage.h"
#include "tabula/views/algebra.h"
#include "tabula/views/mapped.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

c4_ViewProp pB("_B");
c4_IntProp pV("v");

class BlockedViewTest : public ::testing::Test {
 protected:
  c4_View table;
  c4_View view;

  void SetUp() override {
    table.AddProperty(pB);
    table.SetSize(2);
    for (int i = 0; i < 2; ++i) {
      c4_View block = pB(table[i]);
      block.AddProperty(pV);
    }
    view = table.Blocked();
  }

  static c4_Row Value(int v) {
    c4_Row r;
    pV(r) = v;
    return r;
  }

  std::vector<int> BlockSizes() const {
    std::vector<int> sizes;
    for (int i = 0; i + 1 < table.GetSize(); ++i)
      sizes.push_back(((c4_View)pB(table[i])).GetSize());
    return sizes;
  }
  c4_View Separators() const { return pB(table[table.GetSize() - 1]); }

  std::vector<int> Values() const {
    std::vector<int> values;
    for (int i = 0; i < view.GetSize(); ++i) values.push_back(pV(view[i]));
    return values;
  }

  // The block table must account for every logical row: blocks plus one separator between
  // each pair of them.
  void ExpectConsistent() const {
    std::vector<int> sizes = BlockSizes();
    int blocks = (int)sizes.size();
    EXPECT_EQ(Separators().GetSize(), blocks - 1);
    EXPECT_EQ(view.GetSize(), std::accumulate(sizes.begin(), sizes.end(), 0) + blocks - 1);
  }

  void FillNumbered(int n) {
    view.InsertAt(0, Value(0), n);
    for (int i = 0; i < n; ++i) pV(view[i]) = i;
  }
};

TEST_F(BlockedViewTest, NewTableHasTwoRowsOneOffsetAndNoRows) {
  c4_View fresh;
  c4_View blocked = fresh.Blocked();
  EXPECT_EQ(fresh.GetSize(), 2);
  EXPECT_EQ(blocked.GetSize(), 0);
  c4_BlockedViewer inspect(*fresh.Sequence());
  ASSERT_EQ(inspect.NumBlocks(), 1);
  EXPECT_EQ(inspect.Offset(0), 0);
}

TEST_F(BlockedViewTest, SingleAppendsFillBlocksTo999PlusASeparator) {
  for (int i = 0; i < 1001; ++i) view.Add(Value(i));
  EXPECT_EQ(BlockSizes(), (std::vector<int>{999, 1}));
  ASSERT_EQ(Separators().GetSize(), 1);
  EXPECT_EQ((int)pV(Separators()[0]), 999);
  c4_BlockedViewer inspect(*table.Sequence());
  ASSERT_EQ(inspect.NumBlocks(), 2);
  EXPECT_EQ(inspect.Offset(0), 999);
  EXPECT_EQ(inspect.Offset(1), 1001);
  std::vector<int> expected(1001);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(Values(), expected);
}

TEST_F(BlockedViewTest, MassiveInsertCutsTailBlocksOf1001) {
  FillNumbered(5000);
  EXPECT_EQ(BlockSizes(), (std::vector<int>{999, 994, 1001, 1001, 1001}));
  EXPECT_EQ(Separators().GetSize(), 4);
  // Separator i sits at logical row offset i: 999, 1994, 2996, 3998.
  const int offsets[] = {999, 1994, 2996, 3998};
  for (int i = 0; i < 4; ++i) EXPECT_EQ((int)pV(Separators()[i]), offsets[i]);
  std::vector<int> expected(5000);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(Values(), expected);
}

TEST_F(BlockedViewTest, InsertInTheMiddleHalvesTheBlock) {
  FillNumbered(1000);
  view.InsertAt(10, Value(-1));
  EXPECT_EQ(BlockSizes(), (std::vector<int>{500, 500}));
  EXPECT_EQ((int)pV(view[10]), -1);
  EXPECT_EQ((int)pV(view[1000]), 999);
  ExpectConsistent();
}

TEST_F(BlockedViewTest, InsertAtASeparatorGoesToTheEndOfTheBlockBefore) {
  for (int i = 0; i < 1001; ++i) view.Add(Value(i));
  view.InsertAt(999, Value(-1));
  EXPECT_EQ((int)pV(view[999]), -1);
  EXPECT_EQ((int)pV(view[1000]), 999);  // the separator row, one further on
  ExpectConsistent();
}

struct DeleteCase {
  const char* name;
  int position, count;
  std::vector<int> blocks;  // expected data block sizes afterwards
};

TEST_F(BlockedViewTest, DeletesDropRotateAndMerge) {
  const DeleteCase cases[] = {
      // Rows 500..4499 cover blocks 1 to 3 whole: they go without their rows moving; the
      // rest of block 0 and of block 4 then merge into one block of the 1000 rows left.
      {"whole blocks dropped", 500, 4000, {1000}},
      // Ends 10 rows into block 1, which stays above 500 rows: one of its rows is rotated
      // into the separator instead of merging.
      {"separator rotated", 990, 20, {990, 983, 1001, 1001, 1001}},
      // Block 0 falls below 500 rows and merges with block 1; the result is split in two.
      {"small block merged then split", 0, 600, {697, 696, 1001, 1001, 1001}},
      {"last block shrinks without a merge", 4990, 10, {999, 994, 1001, 1001, 991}},
      {"everything", 0, 5000, {0}},
      // Block 0 empties and merges with the separator and block 1.
      {"block emptied up to its separator", 0, 999, {995, 1001, 1001, 1001}},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    table.SetSize(0);
    SetUp();
    FillNumbered(5000);
    std::vector<int> model(5000);
    std::iota(model.begin(), model.end(), 0);
    view.RemoveAt(c.position, c.count);
    model.erase(model.begin() + c.position, model.begin() + c.position + c.count);
    EXPECT_EQ(BlockSizes(), c.blocks);
    EXPECT_EQ(Values(), model);
    ExpectConsistent();
  }
}

TEST_F(BlockedViewTest, RandomChangesMatchAVector) {
  std::mt19937 rng(11);
  std::vector<int> model;
  int next = 0;
  for (int step = 0; step < 1500; ++step) {
    int size = (int)model.size();
    int op = rng() % 10;
    if (op < 5 || size == 0) {
      int at = rng() % (size + 1);
      int count = rng() % 4 == 0 ? 1 + rng() % 2500 : 1;
      view.InsertAt(at, Value(next), count);
      model.insert(model.begin() + at, count, next);
      ++next;
    } else if (op < 8) {
      int at = rng() % size;
      int count = 1 + rng() % (rng() % 3 == 0 ? size - at : std::min(size - at, 40));
      view.RemoveAt(at, count);
      model.erase(model.begin() + at, model.begin() + at + count);
    } else {
      int at = rng() % size;
      pV(view[at]) = -step;
      model[at] = -step;
    }
    if (step % 100 == 0) {
      ASSERT_EQ(Values(), model) << "step " << step;
      ExpectConsistent();
    }
  }
  EXPECT_EQ(Values(), model);
  ExpectConsistent();
  // Offsets recomputed from the stored blocks agree with the live ones.
  c4_BlockedViewer again(*table.Sequence());
  EXPECT_EQ(again.GetSize(), view.GetSize());
}

TEST_F(BlockedViewTest, OutOfRangeChangesAreClampedOrIgnored) {
  FillNumbered(10);
  view.RemoveAt(8, 100);  // clamped to the end
  EXPECT_EQ(view.GetSize(), 8);
  view.RemoveAt(50, 1);  // beyond the end: nothing
  EXPECT_EQ(view.GetSize(), 8);
  ExpectConsistent();
}

// Stored blocks share one structure, so rows move between them by exchanging column entries;
// the whole layout is ordinary data and comes back as it was.
TEST(BlockedStoredTest, BlocksAreCommittedAndReopenedInOrder) {
  TempDir dir;
  const std::string path = dir.File("blocked.dat");
  std::vector<int> model;
  std::vector<int> sizes;
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("blk[_B[v:I]]"));
    c4_View table = st.View("blk");
    c4_View view = table.Blocked();
    c4_Row r;
    pV(r) = 0;
    view.InsertAt(0, r, 3000);
    for (int i = 0; i < 3000; ++i) pV(view[i]) = i;
    model.resize(3000);
    std::iota(model.begin(), model.end(), 0);
    std::mt19937 rng(5);
    for (int step = 0; step < 300; ++step) {
      int at = rng() % (model.size() + 1);
      if (step % 3 == 2 && at < (int)model.size()) {
        int count = 1 + rng() % std::min<int>(700, model.size() - at);
        view.RemoveAt(at, count);
        model.erase(model.begin() + at, model.begin() + at + count);
      } else {
        pV(r) = -step;
        view.InsertAt(at, r, 1 + rng() % 300);
        model.insert(model.begin() + at, view.GetSize() - (int)model.size(), -step);
      }
    }
    for (int i = 0; i + 1 < table.GetSize(); ++i)
      sizes.push_back(((c4_View)pB(table[i])).GetSize());
    ASSERT_TRUE(st.Commit());
  }
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  c4_View table = st.View("blk");
  c4_View view = table.Blocked();
  ASSERT_EQ(view.GetSize(), (int)model.size());
  for (int i = 0; i < view.GetSize(); ++i) ASSERT_EQ((int)pV(view[i]), model[i]) << i;
  std::vector<int> reopened;
  for (int i = 0; i + 1 < table.GetSize(); ++i)
    reopened.push_back(((c4_View)pB(table[i])).GetSize());
  EXPECT_EQ(reopened, sizes);
}

// A storage makes a view in the blocked layout from the description of its columns alone;
// it reopens as the same blocked view, and a later call with more columns reshapes the
// blocks and keeps their rows.
TEST(BlockedStoredTest, StorageMakesAndReopensABlockedView) {
  TempDir dir;
  const std::string path = dir.File("made.dat");
  c4_StringProp pS("s");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    c4_View view = st.GetAsBlocked("v[v:I]");
    ASSERT_EQ(view.NumProperties(), 1);
    c4_Row r;
    for (int i = 0; i < 2500; ++i) {
      pV(r) = i;
      view.Add(r);
    }
    ASSERT_TRUE(st.Commit());
    EXPECT_STREQ(st.Description(), "v[_B[v:I]]");
    EXPECT_EQ(st.View("v").GetSize(), 4);  // three blocks and the separator block
  }
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    c4_View view = st.GetAsBlocked("v[v:I,s:S]");
    ASSERT_EQ(view.GetSize(), 2500);
    ASSERT_EQ(view.NumProperties(), 2);
    pS(view[1700]) = "added";
    ASSERT_TRUE(st.Commit());
  }
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  c4_View view = st.GetAsBlocked("v[v:I,s:S]");
  ASSERT_EQ(view.GetSize(), 2500);
  for (int i = 0; i < view.GetSize(); ++i) ASSERT_EQ((int)pV(view[i]), i) << i;
  EXPECT_STREQ((const char*)pS(view[1700]), "added");
  EXPECT_STREQ((const char*)pS(view[1699]), "");
}

// Descriptions that name no single view, and a view of that name in the plain layout, get
// an empty view; the storage keeps its structure and rows.
TEST(BlockedStoredTest, StorageRefusesABlockedViewItCannotMake) {
  const char* const kRefused[] = {
      "v[a:I]",         // v holds its columns itself
      "w[a:I],x[b:I]",  // two views
      "w",              // no columns: GetAs would remove the view
      "w:I",            // not a view
      "w[a:Q]",         // an unknown type
      "w[a:I,a:S]",     // a name used twice
  };
  for (const char* description : kRefused) {
    SCOPED_TRACE(description);
    c4_Storage st;
    ASSERT_TRUE(st.SetStructure("v[a:I,s:S]"));
    c4_IntProp pA("a");
    c4_Row r;
    pA(r) = 42;
    c4_View plain = st.View("v");
    plain.Add(r);
    c4_View view = st.GetAsBlocked(description);
    EXPECT_EQ(view.NumProperties(), 0);
    EXPECT_EQ(view.GetSize(), 0);
    EXPECT_STREQ(st.Description(), "v[a:I,s:S]");
    plain = st.View("v");
    ASSERT_EQ(plain.GetSize(), 1);
    EXPECT_EQ((int)pA(plain[0]), 42);
  }
  c4_Storage st;
  EXPECT_EQ(st.GetAsBlocked(nullptr).NumProperties(), 0);
}

TEST(BlockedDamageTest, TablesThatHoldNoBlockedViewPresentNoRows) {
  {
    // Three blocks, but the separator block holds no rows.
    c4_View table(pB);
    table.SetSize(4);
    for (int i = 0; i < 3; ++i) {
      c4_View block = pB(table[i]);
      block.InsertAt(0, c4_Row(), 5);
    }
    c4_View view = table.Blocked();
    EXPECT_EQ(view.GetSize(), 0);
    c4_Row r;
    pV(r) = 1;
    view.Add(r);
    EXPECT_EQ(view.GetSize(), 0);
    EXPECT_EQ(table.GetSize(), 4);
  }
  {
    // "_B" holds text, not blocks.
    c4_StringProp pText("_B");
    c4_View table(pText);
    c4_Row r;
    pText(r) = "text";
    table.Add(r);
    table.Add(r);
    c4_View view = table.Blocked();
    EXPECT_EQ(view.GetSize(), 0);
    EXPECT_STREQ((const char*)pText(table[0]), "text");
  }
}

}  // namespace

// Reaches a blocked view's offsets to damage them, as a fault in the code would.
class c4_BlockedTestAccess {
 public:
  static c4_DWordArray& Offsets(c4_BlockedViewer& viewer) { return viewer._offsets; }
};

namespace {

// Each fault of the offsets against the blocks stops AssertValid with a message naming it;
// so does a block table changed behind the view's back. The table holds 2500 rows in three
// data blocks.
TEST_F(BlockedViewTest, AssertValidNamesEachBrokenOffset) {
  struct Case {
    const char* name;
    void (*damage)(c4_BlockedViewer&, c4_View& table);
    const char* message;
  };
  const Case kCases[] = {
      {"last offset off",
       [](c4_BlockedViewer& v, c4_View&) { ++c4_BlockedTestAccess::Offsets(v).ElementAt(2); },
       "an offset is not the logical number of its separator"},
      {"middle offset off",
       [](c4_BlockedViewer& v, c4_View&) { --c4_BlockedTestAccess::Offsets(v).ElementAt(1); },
       "an offset is not the logical number of its separator"},
      {"offset missing",
       [](c4_BlockedViewer& v, c4_View&) { c4_BlockedTestAccess::Offsets(v).RemoveAt(2); },
       "the offsets are not one per data block"},
      {"block grown behind the view",
       [](c4_BlockedViewer&, c4_View& table) {
         c4_View block = pB(table[1]);
         block.Add(Value(7));
       },
       "an offset is not the logical number of its separator"},
      {"separator added behind the view",
       [](c4_BlockedViewer&, c4_View& table) {
         c4_View separators = pB(table[table.GetSize() - 1]);
         separators.Add(Value(7));
       },
       "the separator block does not hold one row between each two data blocks"},
  };
  FillNumbered(2500);
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    auto* viewer = new c4_BlockedViewer(*table.Sequence());
    c4_View blocked(viewer);
    ASSERT_EQ(viewer->NumBlocks(), 3);
    viewer->AssertValid();
    EXPECT_DEATH(
        {
          test.damage(*viewer, table);
          viewer->AssertValid();
        },
        std::string("c4_BlockedViewer: invariant broken: ") + test.message);
  }
}

// Inserts and removals at random places and of random sizes, through splits, merges and
// rotations, leave offsets that AssertValid takes, with the last one the row count.
TEST_F(BlockedViewTest, AssertValidPassesAfterRandomChanges) {
  std::mt19937 rng(26);
  auto* viewer = new c4_BlockedViewer(*table.Sequence());
  c4_View blocked(viewer);
  for (int step = 0; step < 300; ++step) {
    const int n = blocked.GetSize();
    if (n < 500 || rng() % 2 == 0) {
      blocked.InsertAt((int)(rng() % (n + 1)), Value(step), 1 + (int)(rng() % 700));
    } else {
      const int at = (int)(rng() % n);
      blocked.RemoveAt(at, 1 + (int)(rng() % std::min(n - at, 1500)));
    }
    viewer->AssertValid();
    ASSERT_EQ(viewer->Offset(viewer->NumBlocks() - 1), blocked.GetSize()) << "step " << step;
  }
  c4_BlockedViewer reopened(*table.Sequence());
  EXPECT_EQ(reopened.GetSize(), blocked.GetSize());
  EXPECT_GT(reopened.NumBlocks(), 1);
}

}  // namespace
