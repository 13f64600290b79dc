// Commits of byte and string columns whose items move between the data column and memo
// columns: the datafile bytes are pinned (any change to them is a format change), and the
// rebuild keeps every item.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tabula/core/property.h"
#include "tabula/core/view.h"
#include "tabula/store/persist.h"
#include "tabula/store/storage.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Item sizes around the memo thresholds: empty, short, at the floor, just above it,
// above the per-row budget of a few thousand rows, and above the ceiling.
int ItemSize(int row) {
  static const int kSizes[] = {0, 7, 100, 101, 150, 260, 40, 12000};
  return row % 97 == 0 ? kSizes[7] : kSizes[row % 7];
}

std::string Item(int row, int size) {
  std::string s(size, 'a');
  for (int i = 0; i < size; ++i) s[i] = (char)('a' + (row * 7 + i) % 26);
  return s;
}

class MemoCommitTest : public ::testing::Test {
 protected:
  c4_StringProp _s{"s"};
  c4_BytesProp _b{"b"};
  c4_IntProp _n{"n"};

  void Fill(c4_View v, int count) {
    for (int r = 0; r < count; ++r) {
      c4_Row row;
      _n(row) = r;
      _s(row) = Item(r, ItemSize(r)).c_str();
      const std::string b = Item(r + 3, ItemSize(r + 3));
      _b(row) = c4_Bytes(b.data(), (int)b.size());
      v.Add(row);
      _model.push_back({Item(r, ItemSize(r)), b});
    }
  }

  // Compares every row with the model (rows past it hold empty items).
  void ExpectModel(c4_View v) {
    for (int r = 0; r < v.GetSize(); ++r) {
      std::string s, b;
      if (r < (int)_model.size()) {
        s = _model[r].first;
        b = _model[r].second;
      }
      ASSERT_EQ(std::string((const char*)_s(v[r])), s) << "row " << r;
      c4_Bytes got = _b(v[r]);
      ASSERT_EQ(std::string((const char*)got.Contents(), got.Size()), b) << "row " << r;
    }
  }

  std::vector<std::pair<std::string, std::string>> _model;

  TempDir _dir;
};

// Each step commits and the file's bytes are compared with those the engine wrote before
// the commit of memos was made linear: a fresh file with a mix of inline items and
// memos; edits that move items both ways; rows added (the per-row budget drops, so stored
// inline items become memos sharing their stored bytes); rows removed (memos come back
// inline).
TEST_F(MemoCommitTest, DatafileBytesStayTheSame) {
  const std::string path = _dir.File("memos");
  std::vector<uint64_t> got;
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("v[n:I,s:S,b:B]"));
    Fill(st.View("v"), 6000);
    ASSERT_TRUE(st.Commit());
    got.push_back(Fnv1a(TempDir::Read(path)));
  }
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    c4_View v = st.View("v");
    for (int r = 0; r < v.GetSize(); r += 5) {
      const int size = ItemSize(r) > 100 ? 3 : 180;
      _s(v[r]) = Item(r + 1, size).c_str();
      _model[r].first = Item(r + 1, size);
    }
    v.RemoveAt(10, 20);
    _model.erase(_model.begin() + 10, _model.begin() + 30);
    ASSERT_TRUE(st.Commit());
    got.push_back(Fnv1a(TempDir::Read(path)));
  }
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    c4_View v = st.View("v");
    ExpectModel(v);
    for (int r = 0; r < 9000; ++r) {
      c4_Row row;
      _n(row) = -r;
      v.Add(row);
    }
    ASSERT_TRUE(st.Commit());
    got.push_back(Fnv1a(TempDir::Read(path)));
  }
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    c4_View v = st.View("v");
    v.RemoveAt(500, v.GetSize() - 500);
    _model.resize(500);
    ASSERT_TRUE(st.Commit());
    got.push_back(Fnv1a(TempDir::Read(path)));
  }
  c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
  ExpectModel(back.View("v"));
  const std::vector<uint64_t> want = {0xbc7b84febb1d5e03ull, 0xb0beb7f64cf3212full,
                                      0x6fba9a420e41a739ull, 0x9354a45196d364f2ull};
  EXPECT_EQ(got, want);
}

// A stored item emptied by a partial edit becomes an empty memo; its stale inline copy
// must not stay in the data column, where the stored sizes do not account for it.
TEST_F(MemoCommitTest, ItemEmptiedByAPartialEditLoadsBack) {
  const std::string path = _dir.File("emptied");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("v[b:B]"));
    c4_View v = st.View("v");
    for (int i = 0; i < 3; ++i) {
      c4_Row row;
      _b(row) = c4_Bytes("hello", 5);
      v.Add(row);
    }
    ASSERT_TRUE(st.Commit());
    ASSERT_TRUE(_b(v[1]).Modify(c4_Bytes(), 0, -5));
    ASSERT_TRUE(st.Commit());
  }
  c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
  EXPECT_EQ(back.LoadState(), c4_Persist::kLoaded);
  c4_View v = back.View("v");
  ASSERT_EQ(v.GetSize(), 3);
  const int want[] = {5, 0, 5};
  for (int r = 0; r < 3; ++r) EXPECT_EQ(((c4_Bytes)_b(v[r])).Size(), want[r]) << "row " << r;
}

// The first pass of a commit rebuilds a changed column's sizes, and the last pass writes
// them. A commit refused after its first pass (here: more rows than the datafile may hold,
// in another view) has rebuilt them without writing them; whatever the next commit writes,
// with or without further edits to the column, must read back as the rows hold.
TEST_F(MemoCommitTest, SizesRebuiltByARefusedCommitReachTheNextOne) {
  const t4_i32 kTooManyRows = c4_Persist::kFreeRows + c4_Persist::kRowsPerByte * (1 << 23);
  // Whether the column changes again between the refused commit and the next one.
  for (bool editAfter : {false, true}) {
    _model.clear();
    const std::string path = _dir.File(editAfter ? "refused-edit" : "refused");
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      ASSERT_TRUE(st.SetStructure("v[n:I,s:S,b:B],z[a:I]"));
      c4_View v = st.View("v");
      Fill(v, 50);
      ASSERT_TRUE(st.Commit());
      Fill(v, 3000);  // sizes up to 260 bytes: the rebuilt sizes widen, some items are memos
      c4_View z = st.View("z");
      z.SetSize(kTooManyRows);
      ASSERT_FALSE(st.Commit());
      z.SetSize(0);
      if (editAfter) {
        _s(v[7]) = "changed";
        _model[7].first = "changed";
      }
      ASSERT_TRUE(st.Commit());
    }
    c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
    ASSERT_EQ(back.LoadState(), c4_Persist::kLoaded);
    c4_View v = back.View("v");
    ASSERT_EQ(v.GetSize(), (int)_model.size());
    ExpectModel(v);
  }
}

}  // namespace
