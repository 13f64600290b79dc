// Tests of committing aside: changes of a storage whose file must not change go into a
// second storage as diffs, and come back when the first is loaded with it again.
#include <gtest/gtest.h>

#include <string>

#include "tabula/store/differ.h"
#include "tabula/store/storage.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

class AsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c4_Storage st(_main.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("v[a:I,s:S,sub[x:I]]"));
    c4_View v = st.View("v");
    for (int r = 0; r < 4; ++r) {
      c4_Row row;
      a(row) = r;
      s(row) = ("row" + std::to_string(r)).c_str();
      v.Add(row);
      c4_View nested = sub(v[r]);
      nested.SetSize(r);
    }
    ASSERT_TRUE(st.Commit());
    _original = DumpStorage(st);
  }

  static int DiffRows(c4_Storage& aside) { return c4_View(aside.View("_C")).GetSize(); }

  TempDir _dir;
  std::string _main = _dir.File("main");
  std::string _aside = _dir.File("aside");
  std::string _original;
  c4_IntProp a{"a"};
  c4_StringProp s{"s"};
  c4_ViewProp sub{"sub"};
  c4_IntProp x{"x"};
};

TEST_F(AsideTest, ChangesGoAsideAndComeBackWithTheAsideStore) {
  const std::string mainBytes = TempDir::Read(_main);
  std::string changed;
  {
    c4_Storage aside(_aside.c_str(), c4_Storage::kReadWrite);
    c4_Storage st(_main.c_str(), c4_Storage::kReadOnly);
    ASSERT_TRUE(st.SetAside(aside));
    EXPECT_EQ(st.GetAside()->Sequence(), aside.Sequence());
    c4_View v = st.View("v");
    a(v[1]) = 1000;
    x(c4_View(sub(v[3]))[2]) = 7;
    ASSERT_TRUE(st.Commit());
    changed = DumpStorage(st);
    EXPECT_GT(DiffRows(aside), 1);  // changed columns and the new root walk
    int diffs = DiffRows(aside);
    ASSERT_TRUE(st.Commit());  // nothing changed since (only read): no new diff
    EXPECT_EQ(DiffRows(aside), diffs);
    ASSERT_TRUE(aside.Commit());
  }
  EXPECT_EQ(TempDir::Read(_main), mainBytes);  // byte for byte

  c4_Storage aside(_aside.c_str(), c4_Storage::kReadWrite);
  c4_Storage st(_main.c_str(), c4_Storage::kReadOnly);
  EXPECT_EQ(DumpStorage(st), _original);
  ASSERT_TRUE(st.SetAside(aside));
  EXPECT_EQ(st.LoadState(), c4_Persist::kLoaded);
  EXPECT_EQ(DumpStorage(st), changed);
  int diffs = DiffRows(aside);
  ASSERT_TRUE(st.Commit());  // columns rebuilt from diffs are not diffed again
  EXPECT_EQ(DiffRows(aside), diffs);
  ASSERT_TRUE(st.Rollback(true));  // the main file alone
  EXPECT_EQ(DumpStorage(st), _original);
  EXPECT_EQ(st.GetAside(), nullptr);
}

TEST_F(AsideTest, FullCommitWritesColumnsThatOnlyTheDiffsHold) {
  std::string changed;
  {
    c4_Storage aside(_aside.c_str(), c4_Storage::kReadWrite);
    c4_Storage st(_main.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetAside(aside));
    a(c4_View(st.View("v"))[0]) = 55;
    x(c4_View(sub(c4_View(st.View("v"))[2]))[0]) = 66;
    ASSERT_TRUE(st.Commit());
    ASSERT_TRUE(aside.Commit());
  }
  {
    // Loaded through the diffs, the changed columns name diffs; they are not touched
    // here, yet the full commit must put their contents into the main datafile.
    c4_Storage aside(_aside.c_str(), c4_Storage::kReadWrite);
    c4_Storage st(_main.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetAside(aside));
    s(c4_View(st.View("v"))[3]) = "three";
    changed = DumpStorage(st);
    ASSERT_TRUE(st.Commit(true));
    EXPECT_EQ(DiffRows(aside), 0);  // folded into the main datafile
    EXPECT_EQ(DumpStorage(st), changed);
  }
  c4_Storage st(_main.c_str(), c4_Storage::kReadOnly);
  EXPECT_EQ(st.LoadState(), c4_Persist::kLoaded);
  EXPECT_EQ(st.Damage(), nullptr);
  EXPECT_EQ(DumpStorage(st), changed);
}

TEST_F(AsideTest, ColumnsGrowingBeyondTheMainFileAreRebuiltFromTheDiffAlone) {
  const int kBig = 300000;  // far more than the main file holds
  std::string big(kBig, 'q');
  {
    c4_Storage aside(_aside.c_str(), c4_Storage::kReadWrite);
    c4_Storage st(_main.c_str(), c4_Storage::kReadOnly);
    ASSERT_TRUE(st.SetAside(aside));
    s(c4_View(st.View("v"))[0]) = big.c_str();
    ASSERT_TRUE(st.Commit());
    ASSERT_TRUE(aside.Commit());
  }
  ASSERT_LT(TempDir::Read(_main).size(), (size_t)kBig);
  c4_Storage aside(_aside.c_str(), c4_Storage::kReadWrite);
  c4_Storage st(_main.c_str(), c4_Storage::kReadOnly);
  ASSERT_TRUE(st.SetAside(aside));
  EXPECT_EQ(st.Damage(), nullptr);
  EXPECT_EQ(std::string((const char*)s(c4_View(st.View("v"))[0])), big);
  EXPECT_STREQ((const char*)s(c4_View(st.View("v"))[1]), "row1");
}

TEST_F(AsideTest, DiffsThatDoNotFitTheirColumnMarkTheStorageDamaged) {
  {
    c4_Storage aside(_aside.c_str(), c4_Storage::kReadWrite);
    c4_Storage st(_main.c_str(), c4_Storage::kReadOnly);
    ASSERT_TRUE(st.SetAside(aside));
    a(c4_View(st.View("v"))[0]) = 12345;
    ASSERT_TRUE(st.Commit());
    // Damage every diff of a column (not the root walk, the last one): its bytes no
    // longer match the column's size.
    c4_View diffs = aside.View("_C");
    c4_ViewProp changes("_D");
    c4_BytesProp bytes("_B");
    for (int d = 0; d + 1 < diffs.GetSize(); ++d) {
      c4_View list = changes(diffs[d]);
      bytes(list[0]) = c4_Bytes("x", 1);
    }
    ASSERT_TRUE(aside.Commit());
  }
  c4_Storage aside(_aside.c_str(), c4_Storage::kReadWrite);
  c4_Storage st(_main.c_str(), c4_Storage::kReadOnly);
  ASSERT_TRUE(st.SetAside(aside));
  EXPECT_EQ(st.LoadState(), c4_Persist::kDamaged);
  EXPECT_NE(st.Damage(), nullptr);
  EXPECT_EQ(st.NumProperties(), 0);
}

}  // namespace

// A read-only file with no datafile (an executable, say) can still take commits aside: the
// aside store holds the whole storage, and reopening the pair shows it, twice over.
TEST(AsideOverHostTest, VersionsCommittedAsideOverAFileWithoutDatafileComeBack) {
  TempDir dir;
  const std::string host = dir.File("host"), aside = dir.File("aside");
  FILE* f = fopen(host.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("#!/bin/sh\nexit 0\n", f);
  fclose(f);
  c4_IntProp a("a");
  for (int round = 1; round <= 2; ++round) {
    c4_Storage diffs(aside.c_str(), c4_Storage::kReadWrite);
    c4_Storage st(host.c_str(), c4_Storage::kReadOnly);
    ASSERT_TRUE(st.SetAside(diffs));
    ASSERT_EQ(c4_View(st.View("v")).GetSize(), round - 1);
    ASSERT_TRUE(st.SetStructure("v[a:I]"));
    c4_Row row;
    a(row) = 40 + round;
    c4_View(st.View("v")).Add(row);
    ASSERT_TRUE(st.Commit());
    ASSERT_TRUE(diffs.Commit());
  }
  c4_Storage diffs(aside.c_str(), c4_Storage::kReadOnly);
  c4_Storage st(host.c_str(), c4_Storage::kReadOnly);
  ASSERT_TRUE(st.SetAside(diffs));
  c4_View v = st.View("v");
  ASSERT_EQ(v.GetSize(), 2);
  EXPECT_EQ(a(v[0]), 41);
  EXPECT_EQ(a(v[1]), 42);
  EXPECT_EQ(TempDir::Read(host), "#!/bin/sh\nexit 0\n");
}
