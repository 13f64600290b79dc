// The bytes the engine writes, pinned. Each scenario below writes datafiles through a history
// of commits (every column type, memo-sized values, nested views, restructuring, extend mode,
// a blocked view, a stored hash view, a serialised stream) and checks the size and digest of
// the file after every step against the figures recorded from an earlier revision. Speed work
// on loading, sorting or hashing must leave every byte where it was: files written before and
// after a change are interchangeable, so a mismatch here is a format change, not a new golden.
//
// To print the figures of the current build (only when the format is meant to change):
//   TABULA_PRINT_DIGESTS=1 tabula_views_tests --gtest_filter='WrittenBytes*'
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tabula/core/view.h"
#include "tabula/views/algebra.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

struct Written {
  const char* step;
  long size;
  uint64_t digest;
};

// Recorded from revision 6f69f10 (the step types-extend since; see its figures).
const Written kExpected[] = {
#include "tests/tabula/views/written_bytes.inc"
};

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string ReadAll(const std::string& path) {
  std::string bytes;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
  }
  return bytes;
}

class WrittenBytesTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<Written> seen;

  // Records the file as it stands after a step.
  void Step(const char* step, const std::string& path) {
    const std::string bytes = ReadAll(path);
    seen.push_back({step, (long)bytes.size(), Fnv1a(bytes)});
  }

  void TearDown() override {
    if (getenv("TABULA_PRINT_DIGESTS") != nullptr) {
      for (const Written& w : seen)
        printf("    {\"%s\", %ld, 0x%016llxULL},\n", w.step, w.size, (unsigned long long)w.digest);
      return;
    }
    for (const Written& w : seen) {
      const Written* expected = nullptr;
      for (const Written& e : kExpected)
        if (std::string(e.step) == w.step) expected = &e;
      ASSERT_NE(expected, nullptr) << "no recorded figures for step " << w.step;
      EXPECT_EQ(w.size, expected->size) << "size after step " << w.step;
      EXPECT_EQ(w.digest, expected->digest) << "bytes after step " << w.step;
    }
  }
};

c4_IntProp pZero("zero"), pBit("bit"), pNibble("nib"), pByte("byte"), pShort("short"), pInt("int"),
    pKey("k");
c4_LongProp pLong("l");
c4_FloatProp pFloat("f");
c4_DoubleProp pDouble("d");
c4_StringProp pText("s");
c4_BytesProp pBytes("b");
c4_ViewProp pSub("sub"), pBlocks("_B");
c4_IntProp pX("x");
c4_StringProp pY("y");

const char kTypes[] = "t[zero:I,bit:I,nib:I,byte:I,short:I,int:I,l:L,f:F,d:D,s:S,b:B,sub[x:I,y:S]]";

// A text whose length follows the row: empty, short, and past the size kept inline in a
// column (memo items) every so often.
std::string TextOf(int i) {
  if (i % 7 == 0) return "";
  std::string s = "row-" + std::to_string(i);
  if (i % 29 == 3) s += std::string(150 + i % 300, (char)('a' + i % 26));
  return s;
}

c4_Bytes BytesOf(int i, std::string& keep) {
  keep.assign((size_t)(i % 11 == 0 ? 0 : i % 61 == 5 ? 5000 + i : i % 13), '\0');
  for (size_t j = 0; j < keep.size(); ++j) keep[j] = (char)(i * 31 + j * 7);
  return c4_Bytes(keep.data(), (int)keep.size());
}

void FillTypes(c4_View t, int from, int count) {
  std::string keep;
  for (int i = from; i < from + count; ++i) {
    c4_Row r;
    pZero(r) = 0;
    pBit(r) = i & 1;
    pNibble(r) = i % 16;
    pByte(r) = i % 200 - 100;
    pShort(r) = i * 37 % 60000 - 30000;
    pInt(r) = i * 2654435761u;
    pLong(r) = (t4_i64)i * 1000003 * 1000003 - 7;
    pFloat(r) = (float)i / 3;
    pDouble(r) = -(double)i / 7;
    pText(r) = TextOf(i).c_str();
    pBytes(r) = BytesOf(i, keep);
    t.Add(r);
    c4_View sub = pSub(t[t.GetSize() - 1]);
    for (int j = 0; j < i % 4; ++j) {
      c4_Row s;
      pX(s) = i * 10 + j;
      pY(s) = TextOf(i + j).c_str();
      sub.Add(s);
    }
  }
}

// Every column type through commits that change cells, insert, remove, grow and shrink
// memo-sized values, then a restructure and an extend-mode commit.
TEST_F(WrittenBytesTest, EveryTypeThroughAHistoryOfCommits) {
  const std::string path = dir.File("types.tb");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    c4_View t = st.GetAs(kTypes);
    FillTypes(t, 0, 400);
    ASSERT_TRUE(st.Commit());
    Step("types-fill", path);

    std::string keep;
    for (int i = 0; i < 400; i += 37) {
      pInt(t[i]) = -i;
      pText(t[i]) = TextOf(i + 3).c_str();
      pBytes(t[i]) = BytesOf(i + 5, keep);
    }
    t.RemoveAt(100, 25);
    c4_Row r;
    pText(r) = std::string(400, 'z').c_str();
    pInt(r) = 123456;
    t.InsertAt(50, r, 3);
    c4_View emptied = pSub(t[7]);
    emptied.SetSize(0);
    ASSERT_TRUE(st.Commit());
    Step("types-change", path);

    t.SetSize(200);
    ASSERT_TRUE(st.Commit());
    Step("types-shrink", path);
  }
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("t[int:I,s:S,sub[y:S]],u[k:I]"));
    c4_View u = st.View("u");
    for (int i = 0; i < 50; ++i) {
      c4_Row r;
      pKey(r) = i * i;
      u.Add(r);
    }
    ASSERT_TRUE(st.Commit());
    Step("types-restructure", path);
  }
  {
    c4_Storage st(path.c_str(), c4_Storage::kExtend);
    c4_View u = st.View("u");
    c4_Row r;
    pKey(r) = -1;
    u.Add(r);
    c4_View t = st.View("t");
    pText(t[3]) = "extended";
    ASSERT_TRUE(st.Commit());
    Step("types-extend", path);
  }
}

// A blocked view across several blocks: the fill, a one-cell change, a massive insert in the
// middle and a delete across a block boundary.
TEST_F(WrittenBytesTest, BlockedView) {
  const std::string path = dir.File("blocked.tb");
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  c4_View b = st.GetAs("b[_B[k:I,s:S]]").Blocked();
  for (int i = 0; i < 2500; ++i) {
    c4_Row r;
    pKey(r) = i;
    pText(r) = TextOf(i).c_str();
    b.Add(r);
  }
  ASSERT_TRUE(st.Commit());
  Step("blocked-fill", path);

  pKey(b[1234]) = -5;
  ASSERT_TRUE(st.Commit());
  Step("blocked-one-cell", path);

  c4_Row r;
  pKey(r) = 77;
  pText(r) = "inserted";
  b.InsertAt(1500, r, 2100);
  b.RemoveAt(990, 30);
  ASSERT_TRUE(st.Commit());
  Step("blocked-insert-remove", path);
}

// A stored hash view, filled and thinned through the view.
TEST_F(WrittenBytesTest, StoredHashView) {
  const std::string path = dir.File("hashed.tb");
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  c4_View t = st.GetAs("t[k:I,s:S]");
  c4_View map = st.GetAs("map[_H:I,_R:I]");
  c4_View hv = t.Hash(map, 1);
  for (int i = 0; i < 700; ++i) {
    c4_Row r;
    pKey(r) = i * 7919 % 10007;
    pText(r) = TextOf(i).c_str();
    hv.Add(r);
  }
  ASSERT_TRUE(st.Commit());
  Step("hashed-fill", path);

  for (int i = 0; i < 60; ++i) hv.RemoveAt(i * 5);
  ASSERT_TRUE(st.Commit());
  Step("hashed-remove", path);
}

// The serialised form of a storage, written to a stream.
TEST_F(WrittenBytesTest, SerialisedStream) {
  const std::string path = dir.File("stream.bin");
  c4_Storage st;
  c4_View t = st.GetAs(kTypes);
  FillTypes(t, 0, 150);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  {
    c4_FileStream stream(f);
    ASSERT_TRUE(st.SaveTo(stream));
  }
  fclose(f);
  Step("stream", path);
}

}  // namespace
