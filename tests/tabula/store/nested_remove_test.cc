// Removing rows from a stored view and committing: the bytes and strings columns rebuild
// their sizes at commit, and a rebuilt sizes column may only keep its stored place when
// the stored bytes read back as the same sizes for the new row count. Three sizes of 2
// bits and two of 4 bits both fill one byte: after removing the last of three rows, a
// kept byte would be read as other sizes, and the view (for a nested view, every nested
// view of that property) would come back empty.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tabula/store/persist.h"
#include "tabula/store/storage.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

struct Item {
  const char* text;
  int blobSize;  // 20000 bytes always make a memo item
};

struct RemoveCase {
  const char* name;
  bool nested;  // the rows live in the nested view n of each row of v
  Item items[3];
  int remove;  // the row removed before the commit
  int mode;
};

const RemoveCase kCases[] = {
    // Sizes 0, 3, 0 of the strings: one byte at 2 bits, then 0, 3 at 4 bits.
    {"NestedTextsLastRow", true, {{"", 0}, {"ab", 0}, {"", 0}}, 2, c4_Storage::kReadWrite},
    {"NestedTextsLastRowExtend", true, {{"", 0}, {"ab", 0}, {"", 0}}, 2, c4_Storage::kExtend},
    {"NestedBytesBesideMemo", true, {{"", 20000}, {"", 3}, {"", 0}}, 2, c4_Storage::kReadWrite},
    {"TopLevelTextsLastRow", false, {{"", 0}, {"ab", 0}, {"", 0}}, 2, c4_Storage::kReadWrite},
    // Removals that change the stored bytes: the sizes column is written anew.
    {"NestedTextsMiddleRow", true, {{"", 0}, {"", 0}, {"ab", 0}}, 1, c4_Storage::kReadWrite},
    {"NestedTextsFirstRow", true, {{"ab", 0}, {"", 0}, {"", 0}}, 0, c4_Storage::kReadWrite},
};

// Failures name the case rather than dump its bytes.
void PrintTo(const RemoveCase& c, std::ostream* os) {
  *os << c.name;
}

void FillRows(c4_View view, const Item (&items)[3], char fill) {
  c4_StringProp s("s");
  c4_BytesProp b("b");
  for (const Item& item : items) {
    const std::string blob(item.blobSize, fill);
    c4_Row row;
    s(row) = item.text;
    b(row) = c4_Bytes(blob.data(), (int)blob.size());
    view.Add(row);
  }
}

// Writes the fixture: either v[s:S,b:B] holding the items, or v[n[s:S,b:B]] with two
// rows whose nested views both hold them (with different blob bytes).
void WriteFixture(const std::string& path, const RemoveCase& c) {
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  if (!c.nested) {
    ASSERT_TRUE(st.SetStructure("v[s:S,b:B]"));
    FillRows(st.View("v"), c.items, 'x');
  } else {
    ASSERT_TRUE(st.SetStructure("v[n[s:S,b:B]]"));
    c4_View v = st.View("v");
    v.SetSize(2);
    c4_ViewProp n("n");
    FillRows(n(v[0]), c.items, 'x');
    FillRows(n(v[1]), c.items, 'y');
  }
  ASSERT_TRUE(st.Commit());
}

class NestedRemoveTest : public ::testing::TestWithParam<RemoveCase> {
 protected:
  TempDir _dir;
};

TEST_P(NestedRemoveTest, CommittedRemovalReadsBack) {
  const RemoveCase& c = GetParam();
  const std::string path = _dir.File("data");
  WriteFixture(path, c);

  std::string expected;
  {
    c4_Storage st(path.c_str(), c.mode);
    ASSERT_EQ(st.LoadState(), c4_Persist::kLoaded);
    c4_View v = st.View("v");
    c4_View rows = c.nested ? c4_ViewProp("n")(v[0]) : v;
    ASSERT_EQ(rows.GetSize(), 3);
    rows.RemoveAt(c.remove, 1);
    expected = DumpStorage(st);
    ASSERT_TRUE(st.Commit());
    EXPECT_EQ(DumpStorage(st), expected);
  }

  c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
  ASSERT_EQ(back.LoadState(), c4_Persist::kLoaded);
  EXPECT_EQ(DumpStorage(back), expected);
  EXPECT_EQ(back.Damage(), nullptr);
  c4_View v = back.View("v");
  c4_View rows = c.nested ? c4_ViewProp("n")(v[0]) : v;
  EXPECT_EQ(rows.GetSize(), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, NestedRemoveTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RemoveCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
