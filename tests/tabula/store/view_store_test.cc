// Tests of the view members that need the store: when a storage lets go of the views taken
// from it (IsDetached), and the change count of a stored view for a value its handler
// edits in place.
#include "tabula/store/view_store.h"

#include <gtest/gtest.h>

#include <string>

#include "tabula/store/storage.h"
#include "tabula/views/algebra.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

class ViewStoreTest : public ::testing::Test {
 protected:
  // v holds three rows; the subview sub of each holds one row whose subview deep holds one.
  void Fill(c4_Storage& st) {
    ASSERT_TRUE(st.SetStructure("v[name:S,sub[x:I,deep[z:I]]]"));
    c4_View v = st.View("v");
    for (int r = 0; r < 3; ++r) {
      c4_Row row;
      name(row) = ("row" + std::to_string(r)).c_str();
      v.Add(row);
      c4_View nested = sub(v[r]);
      nested.SetSize(1);
      x(nested[0]) = r;
      c4_View(deep(nested[0])).SetSize(1);
    }
  }

  TempDir _dir;
  std::string _path = _dir.File("data");
  c4_StringProp name{"name"};
  c4_ViewProp sub{"sub"};
  c4_IntProp x{"x"};
  c4_ViewProp deep{"deep"};
};

TEST_F(ViewStoreTest, RemovedRowsLetGoOfTheirSubviewsOnly) {
  c4_Storage st(_path.c_str(), c4_Storage::kReadWrite);
  Fill(st);
  ASSERT_TRUE(st.Commit());
  c4_View v = st.View("v");
  c4_View moved = sub(v[2]);
  c4_View gone = sub(v[1]);
  c4_View goneDeep = deep(gone[0]);
  v.RemoveAt(0);  // row 2 moves up: its subview stays the storage's
  EXPECT_FALSE(moved.IsDetached());
  EXPECT_EQ((int)x(moved[0]), 2);
  v.RemoveAt(0);  // the old row 1
  EXPECT_TRUE(gone.IsDetached());
  EXPECT_TRUE(goneDeep.IsDetached());
  EXPECT_FALSE(moved.IsDetached());
  EXPECT_FALSE(v.IsDetached());
  ASSERT_TRUE(st.Commit());
  EXPECT_FALSE(moved.IsDetached());
}

TEST_F(ViewStoreTest, RollbackAndCloseLetGoOfEveryViewTaken) {
  c4_View before, nested, afterRollback;
  {
    c4_Storage st(_path.c_str(), c4_Storage::kReadWrite);
    Fill(st);
    ASSERT_TRUE(st.Commit());
    before = st.View("v");
    nested = sub(before[0]);
    ASSERT_TRUE(st.Rollback());
    EXPECT_TRUE(before.IsDetached());
    EXPECT_TRUE(nested.IsDetached());
    afterRollback = st.View("v");
    EXPECT_FALSE(afterRollback.IsDetached());
    EXPECT_EQ(afterRollback.GetSize(), 3);
  }
  EXPECT_TRUE(afterRollback.IsDetached());  // the storage closed
}

TEST_F(ViewStoreTest, ViewsOfNoStorageAreNeverDetached) {
  c4_Storage memory;
  Fill(memory);
  c4_View v = memory.View("v");
  const c4_View free = c4_View(name);
  const c4_View sorted = v.Sort();
  c4_Row row;
  EXPECT_FALSE(free.IsDetached());
  EXPECT_FALSE(sorted.IsDetached());
  EXPECT_FALSE(c4_View(sub(row)).IsDetached());
  EXPECT_FALSE(v.IsDetached());
}

// Changes made through views derived from a stored view count for it.
TEST_F(ViewStoreTest, ChangesThroughDerivedViewsAreCounted) {
  c4_Storage st(_path.c_str(), c4_Storage::kReadWrite);
  Fill(st);
  c4_View v = st.View("v");
  c4_View projected = v.Project(name);
  c4_View hashed = v.Hash(c4_View(), 1);
  t4_i64 before = v.NumChanges();
  name(projected[0]) = "renamed";
  EXPECT_GT(v.NumChanges(), before);
  before = v.NumChanges();
  c4_Row row;
  name(row) = "added";
  hashed.Add(row);
  EXPECT_GT(v.NumChanges(), before);
  before = v.NumChanges();
  EXPECT_EQ(hashed.Find(row), 3);
  EXPECT_EQ(v.NumChanges(), before);
}

// A value long enough to live in its own memo column is edited in place by its handler,
// past the sequence: the change still counts.
TEST_F(ViewStoreTest, InPlaceEditsOfLongValuesAreCounted) {
  c4_Storage st(_path.c_str(), c4_Storage::kReadWrite);
  ASSERT_TRUE(st.SetStructure("b[data:B]"));
  c4_View b = st.View("b");
  c4_BytesProp data("data");
  const std::string big(20000, 'x');
  c4_Row row;
  data(row) = c4_Bytes(big.data(), (int)big.size());
  b.Add(row);
  ASSERT_TRUE(st.Commit());
  const t4_i64 before = b.NumChanges();
  ASSERT_TRUE(data(b[0]).Modify(c4_Bytes("yy", 2), 10));
  EXPECT_GT(b.NumChanges(), before);
  const t4_i64 edited = b.NumChanges();
  ASSERT_TRUE(st.Commit());
  EXPECT_EQ(b.NumChanges(), edited);  // a commit changes no value
}

}  // namespace
