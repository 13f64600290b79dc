// Loading reads little: a loaded text or bytes column finds its rows from marks over the
// packed sizes until something changes it, and nested rows are read on first use. These
// tests check that every operation gives the same values, and commits the same bytes,
// whether a column or nested row was read before or not.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tabula/core/view.h"
#include "tabula/views/algebra.h"
#include "tabula/store/format.h"
#include "tabula/store/storage.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

c4_IntProp pK("k");
c4_StringProp pS("s");
c4_BytesProp pB("b");
c4_ViewProp pSub("sub");
c4_IntProp pX("x");

// Texts of varied lengths: empty ones, lengths that cross the mark step, and every so
// often one long enough to be stored as a memo.
std::string TextFor(int row) {
  if (row % 7 == 3) return "";
  if (row % 97 == 50) return std::string(12000, (char)('a' + row % 26));
  return std::string(1 + row * 13 % 300, (char)('a' + row % 26)) + std::to_string(row);
}

const int kRows = 700;

// A datafile with a view t of kRows rows (text, bytes, and a small subview per row), and
// the model of its texts.
std::string MakeFile(TempDir& dir, const char* name) {
  const std::string path = dir.File(name);
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  EXPECT_TRUE(st.SetStructure("t[k:I,s:S,b:B,sub[x:I]]"));
  c4_View t = st.View("t");
  for (int r = 0; r < kRows; ++r) {
    c4_Row row;
    pK(row) = r;
    pS(row) = TextFor(r).c_str();
    const std::string bytes = TextFor(r + 1);
    pB(row) = c4_Bytes(bytes.data(), (int)bytes.size());
    t.Add(row);
    c4_View sub = pSub(t[r]);
    for (int i = 0; i < r % 4; ++i) {
      c4_Row x;
      pX(x) = r * 10 + i;
      sub.Add(x);
    }
  }
  EXPECT_TRUE(st.Commit());
  return path;
}

std::string BytesOf(const c4_RowRef& row) {
  c4_Bytes b = pB(row);
  return std::string((const char*)b.Contents(), b.Size());
}

// Every value of t against the model, in the order given.
void ExpectRows(c4_View t, const std::vector<std::string>& texts, const std::vector<int>& order) {
  ASSERT_EQ(t.GetSize(), (int)texts.size());
  for (int r : order) {
    ASSERT_EQ(std::string((const char*)pS(t[r])), texts[r]) << r;
    ASSERT_EQ(pS(t[r]).GetSize(), (int)texts[r].size()) << r;  // ItemSize agrees
  }
}

std::vector<int> Shuffled(int n, unsigned seed) {
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  return order;
}

class LazyLoadTest : public ::testing::Test {
 protected:
  TempDir _dir;
};

TEST_F(LazyLoadTest, ReadsInAnyOrderGiveTheStoredValues) {
  const std::string path = MakeFile(_dir, "any_order");
  std::vector<std::string> texts;
  for (int r = 0; r < kRows; ++r) texts.push_back(TextFor(r));
  std::vector<int> forward(kRows), backward(kRows);
  for (int i = 0; i < kRows; ++i) forward[i] = i, backward[i] = kRows - 1 - i;
  // Each order on a fresh open: random reads go past the point where the offsets are built.
  for (const std::vector<int>& order : {forward, backward, Shuffled(kRows, 1), Shuffled(40, 2)}) {
    c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
    ExpectRows(st.View("t"), texts, order);
    c4_View t = st.View("t");
    EXPECT_EQ(BytesOf(t[kRows - 1]), TextFor(kRows));
    EXPECT_EQ(c4_View(pSub(t[kRows - 2])).GetSize(), (kRows - 2) % 4);
  }
}

// One edit applied to a freshly opened storage, and to one whose rows were all read first:
// the values and the committed datafiles must be the same.
TEST_F(LazyLoadTest, ChangesBeforeAndAfterReadingCommitTheSameBytes) {
  struct Edit {
    const char* what;
    void (*apply)(c4_View& t);
  } edits[] = {
      {"set a text", [](c4_View& t) { pS(t[333]) = "changed"; }},
      {"set a longer text", [](c4_View& t) { pS(t[3]) = std::string(500, 'z').c_str(); }},
      {"insert rows",
       [](c4_View& t) {
         c4_Row row;
         pS(row) = "new";
         t.InsertAt(100, row, 3);
       }},
      {"remove rows", [](c4_View& t) { t.RemoveAt(64, 130); }},
      {"set a number only", [](c4_View& t) { pK(t[650]) = -1; }},
      {"change a subview", [](c4_View& t) { c4_View(pSub(t[5])).SetSize(0); }},
      {"remove rows with subviews", [](c4_View& t) { t.RemoveAt(1, 5); }},
  };
  const std::string original = TempDir::Read(MakeFile(_dir, "original"));
  for (const Edit& edit : edits) {
    std::string files[2], dumps[2];
    for (int readFirst = 0; readFirst < 2; ++readFirst) {
      const std::string path = _dir.Write("edited" + std::to_string(readFirst), original);
      {
        c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
        c4_View t = st.View("t");
        if (readFirst)
          for (int r = 0; r < t.GetSize(); ++r) {
            (void)(const char*)pS(t[r]);
            (void)BytesOf(t[r]);
            (void)c4_View(pSub(t[r])).GetSize();
          }
        edit.apply(t);
        ASSERT_TRUE(st.Commit()) << edit.what;
      }
      files[readFirst] = TempDir::Read(path);
      c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
      c4_View t = st.View("t");
      for (int r = 0; r < t.GetSize(); ++r) {
        dumps[readFirst] += std::to_string((int)pK(t[r])) + (const char*)pS(t[r]) + BytesOf(t[r]);
        c4_View sub = pSub(t[r]);
        for (int i = 0; i < sub.GetSize(); ++i) dumps[readFirst] += std::to_string((int)pX(sub[i]));
        dumps[readFirst] += ';';
      }
    }
    EXPECT_EQ(dumps[0], dumps[1]) << edit.what;
    EXPECT_TRUE(files[0] == files[1]) << edit.what;
  }
}

// A stored blocked view: opening it reads only the blocks asked for, and changes made
// without reading the others (removing whole blocks among them) commit and read back.
TEST_F(LazyLoadTest, BlockedViewReadsAndChangesUnreadBlocks) {
  const std::string path = _dir.File("blocked");
  const int rows = 5500;
  std::vector<int> model;
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("b[_B[k:I,s:S]]"));
    c4_View v = c4_View(st.View("b")).Blocked();
    for (int r = 0; r < rows; ++r) {
      c4_Row row;
      pK(row) = r;
      pS(row) = TextFor(r).c_str();
      v.Add(row);
      model.push_back(r);
    }
    ASSERT_TRUE(st.Commit());
  }
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    c4_View v = c4_View(st.View("b")).Blocked();
    ASSERT_EQ(v.GetSize(), rows);
    EXPECT_EQ((int)pK(v[rows / 2]), rows / 2);
    EXPECT_EQ(std::string((const char*)pS(v[rows - 1])), TextFor(rows - 1));
    v.RemoveAt(1200, 2600);  // whole blocks in the middle go
    model.erase(model.begin() + 1200, model.begin() + 3800);
    c4_Row row;
    pK(row) = -7;
    pS(row) = "inserted";
    v.InsertAt(10, row);
    model.insert(model.begin() + 10, -7);
    ASSERT_TRUE(st.Commit());
  }
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  c4_View v = c4_View(st.View("b")).Blocked();
  ASSERT_EQ(v.GetSize(), (int)model.size());
  for (int r = 0; r < v.GetSize(); ++r) {
    ASSERT_EQ((int)pK(v[r]), model[r]) << r;
    const std::string text = model[r] < 0 ? "inserted" : TextFor(model[r]);
    ASSERT_EQ(std::string((const char*)pS(v[r])), text) << r;
  }
}

// Byte-wide sizes (texts under 100 bytes, which stay inline) over many 4096-byte segments and
// more than one of the chunks the open reads them from the file in, the layout the open sums a
// piece at a time: every row reads back in any order, and a size damaged on disk (its sign bit
// set, one more, one less), in the first chunk or a later one, is refused at the open like any
// other.
TEST_F(LazyLoadTest, ByteWideSizesReadBackAndDamageIsFound) {
  const int rows = 2 * c4_FormatB::kSizesChunk + 5000;
  auto length = [](int r) {
    return r % 11 == 0 ? 0 : (int)(((unsigned)r * 2654435761u) >> 9) % 90;
  };
  std::vector<std::string> texts;
  for (int r = 0; r < rows; ++r) texts.push_back(std::string(length(r), (char)('a' + r % 26)));
  const std::string path = _dir.File("bytewide");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("t[s:S]"));
    c4_View t = st.View("t");
    for (int r = 0; r < rows; ++r) {
      c4_Row row;
      pS(row) = texts[r].c_str();
      t.Add(row);
    }
    ASSERT_TRUE(st.Commit());
  }
  {
    // A few rows spread over the column (found from the marks alone), then all of them.
    std::vector<int> spread;
    for (int r = 5; r < rows; r += 61) spread.push_back(r);
    for (int r : {c4_FormatB::kSizesChunk - 1, c4_FormatB::kSizesChunk, rows - 1})
      spread.push_back(r);
    for (const std::vector<int>& order : {spread, Shuffled(rows, 3)}) {
      c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
      EXPECT_EQ(st.Damage(), nullptr);
      ExpectRows(st.View("t"), texts, order);
    }
  }

  // The sizes of rows from..from + 31 as stored (a text with its NUL, an empty one as nothing):
  // one byte each, found by their run in the file.
  auto stored = [&](int r) { return length(r) == 0 ? 0 : length(r) + 1; };
  const std::string full = TempDir::Read(path);
  for (const int from : {9000, c4_FormatB::kSizesChunk + 9000}) {
    std::string run;
    for (int r = from; r < from + 32; ++r) run += (char)stored(r);
    const size_t at = full.find(run);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(full.find(run, at + 1), std::string::npos);
    int row = from + 1;
    while (length(row) == 0) ++row;  // a size not 0, so that one less is a size too
    const struct {
      const char* name;
      char size;
    } cases[] = {
        {"sign bit set", (char)(0x80 | stored(row))},
        {"one more", (char)(stored(row) + 1)},
        {"one less", (char)(stored(row) - 1)},
    };
    for (const auto& c : cases) {
      std::string bytes = full;
      bytes[at + (row - from)] = c.size;
      const std::string copy = _dir.Write("damaged", bytes);
      c4_Storage st(copy.c_str(), c4_Storage::kReadOnly);
      EXPECT_NE(st.Damage(), nullptr) << c.name << " at row " << row;
    }
  }
}

// Damage in a part read on demand: any byte of a datafile with nested rows flipped, then
// everything read. Whatever is found, nothing crashes, and damage found stops commits.
TEST_F(LazyLoadTest, DamageFoundInRowsReadLaterStopsCommits) {
  const std::string path = _dir.File("small");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("t[s:S,sub[x:I,y:S]]"));
    c4_View t = st.View("t");
    for (int r = 0; r < 6; ++r) {
      c4_Row row;
      pS(row) = TextFor(r).substr(0, 20).c_str();
      t.Add(row);
      c4_View sub = pSub(t[r]);
      for (int i = 0; i < r; ++i) {
        c4_Row x;
        pX(x) = i;
        c4_StringProp("y")(x) = TextFor(i + r).substr(0, 9).c_str();
        sub.Add(x);
      }
    }
    ASSERT_TRUE(st.Commit());
  }
  const std::string full = TempDir::Read(path);
  int damaged = 0;
  for (size_t at = 0; at < full.size(); ++at) {
    std::string bytes = full;
    bytes[at] = (char)(bytes[at] ^ 0x41);
    const std::string copy = _dir.Write("flipped", bytes);
    c4_Storage st(copy.c_str(), c4_Storage::kReadWrite);
    c4_View t = st.View("t");
    for (int r = 0; r < t.GetSize(); ++r) {
      (void)(const char*)pS(t[r]);
      c4_View sub = pSub(t[r]);
      for (int i = 0; i < sub.GetSize(); ++i) (void)(const char*)c4_StringProp("y")(sub[i]);
    }
    if (st.Damage() != nullptr) {
      ++damaged;
      EXPECT_FALSE(st.Commit()) << at;
      EXPECT_EQ(TempDir::Read(copy), bytes) << at;
    }
  }
  EXPECT_GT(damaged, 0);
}

}  // namespace
