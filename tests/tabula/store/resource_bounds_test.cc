// What reading a datafile costs must follow the file's size, however many cells it
// names: a few kilobytes may describe a view of 262,144 rows and thousands of columns
// whose values are all cleared. Bytes, text and subview columns therefore keep per-row
// tables only as far as rows hold something; these tests bound the memory such files
// need and check that the shortened tables behave exactly like full ones. 64-bit columns
// stored empty hold no bytes for their zeros.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tabula/core/sequence.h"
#include "tabula/store/storage.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"
#include "tests/tabula/store/wide_file.h"

namespace {

const int kRows = 1 << 18;
const int kColumns = 1500;
// Generous: the engine needs a few megabytes here; a table per column and row needs
// gigabytes.
const long long kBoundKb = 200 * 1024;

TEST(ResourceBoundsTest, WideFilesOfClearedValuesCostMemoryByTheirSize) {
  for (char kind : {'I', 'L', 'D', 'S', 'B', 'V'}) {
    SCOPED_TRACE(std::string(1, kind));
    TempDir dir;
    const std::string file = WideDatafile(kind, kColumns, kRows);
    ASSERT_LT(file.size(), 20000u);
    const std::string path = dir.Write("wide.tb", file);
    const long long kb = PeakGrowthKb([&] {
      c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
      st.Persist()->LoadEverything();
      c4_View v = st.View("v");
      if (st.Damage() != nullptr || v.GetSize() != kRows || v.NumProperties() != kColumns)
        return false;
      // Cells at the end and in the middle of every column read as cleared.
      c4_Bytes value;
      for (int c = 0; c < kColumns; ++c)
        for (int row : {kRows / 2, kRows - 1}) {
          if (kind == 'V') {
            if (v.Sequence()->ItemSize(row, v.NthProperty(c).GetId()) != 0) return false;
            continue;
          }
          v.GetItem(row, c, value);
          for (int i = 0; i < value.Size(); ++i)
            if (value.Contents()[i] != 0) return false;
        }
      // Rows appended and changed in memory cost what they hold.
      v.SetSize(kRows + 1000);
      return v.GetSize() == kRows + 1000;
    });
    EXPECT_GE(kb, 0) << "the child failed";
    EXPECT_LT(kb, kBoundKb);
  }
}

// A storage loaded from a stream is a copy of what the stream holds, and a copy of cleared
// values must cost what the stream holds too: an empty subview copied took a sequence for each
// row, and a 64-bit zero eight bytes. A value in the last row of the first column is
// copied as it was.
TEST(ResourceBoundsTest, CopiesOfClearedValuesCostMemoryByTheirSize) {
  const int kCopiedColumns = 50;
#if defined(__SANITIZE_ADDRESS__)
  const int kAllocatorSlack = 2;  // AddressSanitizer pads and holds back every allocation
#else
  const int kAllocatorSlack = 1;
#endif
  const long long kCopyBoundKb = 32 * 1024;
  for (char kind : {'I', 'L', 'D', 'S', 'B', 'V'}) {
    SCOPED_TRACE(std::string(1, kind));
    TempDir dir;
    const std::string path = dir.Write("wide.tb", WideDatafile(kind, kCopiedColumns, kRows));
    StringStream saved;
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      c4_View v = st.View("v");
      c4_RowRef last = v[kRows - 1];
      switch (kind) {
        case 'I':
          c4_IntProp("c0")(last) = 7;
          break;
        case 'L':
          c4_LongProp("c0")(last) = 7;
          break;
        case 'D':
          c4_DoubleProp("c0")(last) = 7;
          break;
        case 'S':
          c4_StringProp("c0")(last) = "7";
          break;
        case 'B':
          c4_BytesProp("c0")(last) = c4_Bytes("7", 1);
          break;
        default:
          c4_View(c4_ViewProp("c0")(last)).SetSize(7);
      }
      ASSERT_TRUE(st.SaveTo(saved));
    }
    const long long kb = PeakGrowthKb([&] {
      StringStream in(saved.Data());
      c4_Storage copy;
      if (!copy.LoadFrom(in)) return false;
      c4_View v = copy.View("v");
      if (v.GetSize() != kRows || v.NumProperties() != kCopiedColumns) return false;
      c4_Sequence& seq = *v.Sequence();
      const int id = v.NthProperty(0).GetId();
      // The value in the last row, and a cleared one before it.
      c4_Bytes cleared;
      if (kind == 'V') return seq.ItemSize(kRows - 1, id) == 7 && seq.ItemSize(kRows - 2, id) == 0;
      if (!seq.Get(kRows - 2, id, cleared)) return false;
      for (int i = 0; i < cleared.Size(); ++i)
        if (cleared.Contents()[i] != 0) return false;
      c4_RowRef last = v[kRows - 1];
      switch (kind) {
        case 'I':
          return (t4_i32)c4_IntProp("c0")(last) == 7;
        case 'L':
          return (t4_i64)c4_LongProp("c0")(last) == 7;
        case 'D':
          return (double)c4_DoubleProp("c0")(last) == 7;
        case 'S':
          return std::string((const char*)c4_StringProp("c0")(last)) == "7";
        default:
          return c4_BytesProp("c0")(last).GetSize() == 1;
      }
    });
    EXPECT_GE(kb, 0) << "the child failed";
    // Loading reads the stream whole (a subview column stores two bytes for each row
    // without a subview, so its stream is not small) and copies it once.
    EXPECT_LT(kb, kAllocatorSlack * (kCopyBoundKb + 3 * (long long)saved.Data().size() / 1024));
  }
}

// Subviews nest only as deep as a reader follows them: a commit of anything deeper is
// refused and leaves the version on file as it was, rather than writing a datafile that
// would not open again.
TEST(ResourceBoundsTest, CommitsRefuseNestingDeeperThanReadersFollow) {
  for (int depth : {999, 1000}) {
    SCOPED_TRACE(depth);
    TempDir dir;
    const std::string path = dir.File("deep.tb");
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      ASSERT_TRUE(st.SetStructure("t[n:I,kids[^]]"));
      c4_View(st.View("t")).SetSize(1);
      ASSERT_TRUE(st.Commit());
      // A chain of `depth` sequences with one row each, below the root.
      c4_View level = st.View("t");
      for (int d = 1; d <= depth; ++d) {
        level.SetSize(1);
        c4_IntProp("n")(level[0]) = d;
        if (d < depth) level = c4_ViewProp("kids")(level[0]);
      }
      EXPECT_EQ(st.Commit(), depth < 1000);
    }
    c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
    back.Persist()->LoadEverything();
    EXPECT_EQ(back.Damage(), nullptr);
    EXPECT_EQ((int)c4_IntProp("n")(c4_View(back.View("t"))[0]), depth < 1000 ? 1 : 0);
  }
}

// A bytes and a subview column whose tables stop early (the rows after the last one that
// holds something hold nothing), changed at random around and beyond that point, must
// read like a model before and after every commit.
class SparseColumns {
 public:
  explicit SparseColumns(unsigned seed) : _rng(seed) {}

  void Run(const std::string& path) {
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      ASSERT_TRUE(st.SetStructure("v[b:B,s:S,sub[x:I]]"));
      c4_View v = st.View("v");
      v.SetSize(500);
      _rows.assign(500, Row());
      for (int i = 0; i < 3; ++i) Set(v, Pick(0, 40));  // a few early rows hold data
      ASSERT_TRUE(st.Commit());
    }
    for (int round = 0; round < 20 && !::testing::Test::HasFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      c4_View v = st.View("v");
      Check(v);
      for (int i = 0; i < 15; ++i) Step(v);
      Check(v);
      ASSERT_TRUE(st.Commit());
    }
  }

 private:
  struct Row {
    std::string b, s;
    int sub = 0;  // rows of the subview, each x = its index
  };

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(_rng); }

  void Set(c4_View& v, int r) {
    Row& row = _rows[r];
    row.b = std::string((size_t)Pick(0, 3) * 40, (char)Pick(1, 255));  // up to a memo's size
    row.s = Pick(0, 1) ? "" : "t" + std::to_string(r);
    row.sub = Pick(0, 2);
    c4_BytesProp("b")(v[r]) = c4_Bytes(row.b.data(), (int)row.b.size());
    c4_StringProp("s")(v[r]) = row.s.c_str();
    c4_View sub = c4_ViewProp("sub")(v[r]);
    sub.SetSize(row.sub);
    for (int i = 0; i < row.sub; ++i) c4_IntProp("x")(sub[i]) = i;
  }

  void Step(c4_View& v) {
    const int n = (int)_rows.size();
    // Mostly near the end, where the tables stop.
    const int at = Pick(0, 2) ? Pick(std::max(0, n - 30), n) : Pick(0, n);
    switch (Pick(0, 3)) {
      case 0: {  // insert empty rows
        const int count = Pick(1, 50);
        v.InsertAt(at, c4_Row(), count);
        _rows.insert(_rows.begin() + at, (size_t)count, Row());
        break;
      }
      case 1:
        if (at < n) Set(v, at);
        break;
      case 2: {
        const int count = std::min(Pick(1, 40), n - at);
        if (count > 0) {
          v.RemoveAt(at, count);
          _rows.erase(_rows.begin() + at, _rows.begin() + at + count);
        }
        break;
      }
      default: {  // insert a row with values
        c4_Row row;
        Row model;
        model.b = "inserted";
        model.s = "s";
        c4_BytesProp("b")(row) = c4_Bytes(model.b.data(), (int)model.b.size());
        c4_StringProp("s")(row) = model.s.c_str();
        v.InsertAt(at, row);
        _rows.insert(_rows.begin() + at, model);
      }
    }
  }

  void Check(c4_View& v) {
    ASSERT_EQ(v.GetSize(), (int)_rows.size());
    for (int r = 0; r < (int)_rows.size(); ++r) {
      const Row& row = _rows[r];
      c4_Bytes b = c4_BytesProp("b")(v[r]);
      ASSERT_EQ(std::string((const char*)b.Contents(), (size_t)b.Size()), row.b) << r;
      ASSERT_STREQ(c4_StringProp("s")(v[r]), row.s.c_str()) << r;
      c4_View sub = c4_ViewProp("sub")(v[r]);
      ASSERT_EQ(sub.GetSize(), row.sub) << r;
      for (int i = 0; i < row.sub; ++i) ASSERT_EQ((int)c4_IntProp("x")(sub[i]), i) << r;
    }
  }

  std::mt19937 _rng;
  std::vector<Row> _rows;
};

TEST(ResourceBoundsTest, ShortenedTablesReadLikeFullOnes) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    SparseColumns(seed).Run(dir.File("sparse.tb"));
  }
}

// 64-bit columns stored empty (as a few bytes may name 262,144 rows of them) hold no bytes
// for their zeros until a value needs them. Changed at random, they must read like a model
// before and after every commit; a commit that changed nothing leaves the file as it was.
TEST(ResourceBoundsTest, EmptyWideColumnsReadLikeFullOnes) {
  const int kStartRows = 300;
  const std::string file = WideDatafile('L', 2, kStartRows);
  const c4_LongProp props[] = {c4_LongProp("c0"), c4_LongProp("c1")};
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    const std::string path = dir.Write("wide.tb", file);
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      c4_View v = st.View("v");
      ASSERT_EQ((t4_i64)props[1](v[kStartRows - 1]), 0);
      ASSERT_TRUE(st.Commit());
    }
    ASSERT_EQ(TempDir::Read(path), file);

    std::mt19937 rng(seed);
    const auto pick = [&rng](int lo, int hi) {
      return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    std::vector<t4_i64> model[2] = {std::vector<t4_i64>(kStartRows),
                                    std::vector<t4_i64>(kStartRows)};
    for (int round = 0; round < 8 && !HasFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      c4_View v = st.View("v");
      for (int step = 0; step <= 12; ++step) {
        const int n = (int)model[0].size();
        ASSERT_EQ(v.GetSize(), n);
        for (int c = 0; c < 2; ++c)
          for (int r = 0; r < n; ++r)
            ASSERT_EQ((t4_i64)props[c](v[r]), model[c][r]) << c << " " << r;
        if (step == 12) break;
        const int at = pick(0, n);
        const int c = pick(0, 1);
        const t4_i64 value = pick(0, 1) ? 0 : ((t4_i64)pick(1, 1000) << 33) + step;
        switch (pick(0, 3)) {
          case 0: {  // zeros, in both columns
            const int count = pick(1, 40);
            v.InsertAt(at, c4_Row(), count);
            for (auto& m : model) m.insert(m.begin() + at, (size_t)count, 0);
            break;
          }
          case 1: {  // a row with a value in one column
            c4_Row row;
            props[c](row) = value;
            v.InsertAt(at, row);
            for (auto& m : model) m.insert(m.begin() + at, 0);
            model[c][at] = value;
            break;
          }
          case 2:
            if (at < n) {
              props[c](v[at]) = value;
              model[c][at] = value;
            }
            break;
          default: {
            const int count = std::min(pick(1, 30), n - at);
            if (count <= 0) break;
            v.RemoveAt(at, count);
            for (auto& m : model) m.erase(m.begin() + at, m.begin() + at + count);
          }
        }
      }
      ASSERT_TRUE(st.Commit());
    }
  }
}

}  // namespace
