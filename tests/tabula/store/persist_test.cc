// Tests of the datafile format as c4_Persist and c4_SaveContext write and read it: the
// exact bytes of small datafiles (worked out by hand from the format), the order of the
// writes of each kind of commit, and round trips of every kind of content.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tabula/store/filemark.h"
#include "tabula/store/format.h"
#include "tabula/store/handler_seq.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

// --- the storages whose layouts are checked ---------------------------------------------

// v[i:I,s:S,b:B] with rows (1, "ab", 01 02), (2, "", -), (3, "xyz", ff).
void FillFlat(c4_Storage& st) {
  ASSERT_TRUE(st.SetStructure("v[i:I,s:S,b:B]"));
  c4_View v = st.View("v");
  c4_IntProp i("i");
  c4_StringProp s("s");
  c4_BytesProp b("b");
  const char* texts[] = {"ab", "", "xyz"};
  const std::string blobs[] = {"\x01\x02", "", "\xff"};
  for (int r = 0; r < 3; ++r) {
    c4_Row row;
    i(row) = r + 1;
    s(row) = texts[r];
    b(row) = c4_Bytes(blobs[r].data(), (int)blobs[r].size());
    v.Add(row);
  }
}

const std::string kFlatLayout =
    "4a4c1a0000000047"  // header: "JL", 1A, 00, datafile length 71
    "39"                // 8: i = 1, 2, 3 at 2 bits
    "616200"            // 9: s data "ab\0", "" takes no bytes,
    "78797a00"          //    "xyz\0"
    "0304"              // 16: s sizes 3, 0, 4 at 4 bits
    "0102ff"            // 18: b data
    "12"                // 21: b sizes 2, 0, 1 at 2 bits
    "8083"              // 22: structure of v: tag 0, 3 rows,
    "8188"              //     i: 1 byte at 8,
    "8789"
    "8290"
    "80"  //     s: data 7 at 9, sizes 2 at 16, no memos,
    "8392"
    "8195"
    "80"                            //     b: data 3 at 18, sizes 1 at 21, no memos
    "808e"                          // 36: root walk: tag 0, description of 14 bytes
    "765b693a492c733a532c623a425d"  //   "v[i:I,s:S,b:B]"
    "81"
    "8e96"               //     1 row, v's structure: 14 bytes at 22
    "8000000000000037"   // 55: skip tail, back 55 bytes to the header
    "8000001300000024";  // 63: commit tail, root walk of 19 bytes at 36

// t[n:I,sub[x:I]] with rows (5, [(1), (2)]) and (0, no subview).
void FillNested(c4_Storage& st) {
  ASSERT_TRUE(st.SetStructure("t[n:I,sub[x:I]]"));
  c4_View t = st.View("t");
  c4_IntProp n("n"), x("x");
  c4_ViewProp sub("sub");
  t.SetSize(2);
  n(t[0]) = 5;
  c4_View s = sub(t[0]);
  for (int k = 1; k <= 2; ++k) {
    c4_Row row;
    x(row) = k;
    s.Add(row);
  }
}

const std::string kNestedLayout =
    "4a4c1a000000003e"  // header, length 62
    "05"                // 8: n = 5, 0 at 4 bits
    "0900000000"        // 9: x = 1, 2 at 2 bits: two rows take 5 bytes
    "8082"
    "8589"
    "8080"  // 14: sub: row 0 has 2 rows, x 5 bytes at 9; row 1 none
    "8082"
    "8188"
    "868e"                            // 20: t: 2 rows, n 1 byte at 8, sub 6 bytes at 14
    "808f"                            // 26: root walk, description of 15 bytes
    "745b6e3a492c7375625b783a495d5d"  // "t[n:I,sub[x:I]]"
    "81"
    "8694"               //     1 row, t: 6 bytes at 20
    "800000000000002e"   // 46: skip tail
    "800000140000001a";  // 54: commit tail, 20 bytes at 26

// m[b:B] with one item of 20000 bytes 0xab, which is kept as a memo.
const int kMemoSize = 20000;
void FillMemo(c4_Storage& st) {
  ASSERT_TRUE(st.SetStructure("m[b:B]"));
  c4_View m = st.View("m");
  std::string big(kMemoSize, '\xab');
  c4_Row row;
  c4_BytesProp("b")(row) = c4_Bytes(big.data(), kMemoSize);
  m.Add(row);
}

std::string MemoLayout() {
  return "4a4c1a0000004e51"                       // header, length 20049
         + Hex(std::string(kMemoSize, '\xab')) +  // 8: the memo item
         "80"
         "011ca0"
         "88"  // 20008: memo list: 0 rows skipped, 20000 bytes at 8
         "8081"
         "80"
         "85011ca8"  // 20013: m: 1 row, b: no inline data, memo list 5 at 20008
         "8086"
         "6d5b623a425d"  // 20020: root walk, "m[b:B]"
         "81"
         "87011cad"           //     1 row, m: 7 bytes at 20013
         "8000000000004e41"   // 20033: skip tail
         "8000000d00004e34";  // 20041: commit tail, 13 bytes at 20020
}

struct LayoutCase {
  const char* name;
  void (*fill)(c4_Storage&);
  std::string layout;
};

class LayoutTest : public ::testing::TestWithParam<int> {
 protected:
  static LayoutCase Case(int index) {
    LayoutCase cases[] = {{"flat", FillFlat, kFlatLayout},
                          {"nested", FillNested, kNestedLayout},
                          {"memo", FillMemo, MemoLayout()}};
    return cases[index];
  }
  TempDir _dir;
};

TEST_P(LayoutTest, FirstCommitWritesTheLayoutByteForByte) {
  LayoutCase c = Case(GetParam());
  std::string path = _dir.File(c.name);
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    c.fill(st);
    ASSERT_TRUE(st.Commit());
  }
  EXPECT_EQ(Hex(TempDir::Read(path)), c.layout);
}

TEST_P(LayoutTest, SaveToWritesTheSameLayout) {
  LayoutCase c = Case(GetParam());
  c4_Storage st;
  c.fill(st);
  StringStream out;
  ASSERT_TRUE(st.SaveTo(out));
  EXPECT_EQ(Hex(out.Data()), c.layout);
}

TEST_P(LayoutTest, ReadsBackAndSavesAgainUnchanged) {
  LayoutCase c = Case(GetParam());
  std::string path = _dir.File(c.name);
  c4_Storage fresh;
  c.fill(fresh);
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    c.fill(st);
    ASSERT_TRUE(st.Commit());
  }
  c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
  ASSERT_EQ(back.LoadState(), c4_Persist::kLoaded);
  EXPECT_EQ(DumpStorage(back), DumpStorage(fresh));
  StringStream out;
  ASSERT_TRUE(back.SaveTo(out));
  EXPECT_EQ(Hex(out.Data()), c.layout);
}

INSTANTIATE_TEST_SUITE_P(Datafiles, LayoutTest, ::testing::Values(0, 1, 2));

// --- the order of writes --------------------------------------------------------------

// The second commit of the flat layout, changing one integer (see GrowingAndInPlaceCommits).
const char kGrowingCommit[] = "W121:8 W71:8 W113:8 W79:1 W80:14 W94:19 F0 W121:8 F0 W0:8 F129";

class WriteOrderTest : public ::testing::Test {
 protected:
  // A storage over the file through a recording strategy (owned by the storage).
  c4_Storage Open(int mode, RecordingStrategy*& strategy) {
    strategy = new RecordingStrategy;
    strategy->DataOpen(_path.c_str(), mode);
    return c4_Storage(*strategy, true, mode);
  }
  // The flat layout as the first version of the file.
  void CommitFlat() {
    c4_Storage st(_path.c_str(), c4_Storage::kReadWrite);
    FillFlat(st);
    ASSERT_TRUE(st.Commit());
  }
  static void SetFirst(c4_Storage& st, int value) {
    c4_View v = st.View("v");
    c4_IntProp("i")(v[0]) = value;
  }

  TempDir _dir;
  std::string _path = _dir.File("order");
};

TEST_F(WriteOrderTest, FirstCommitWritesHeaderAndSkipTailFirstAndTheCommitTailLast) {
  RecordingStrategy* rec;
  c4_Storage st = Open(c4_Storage::kReadWrite, rec);
  FillFlat(st);
  ASSERT_TRUE(st.Commit());
  // Header (length 71), skip tail at 55, the columns and the root walk in walk order, a
  // flush, the commit tail, a flush, the header again, the final flush with the new end.
  EXPECT_EQ(rec->Log(),
            "W0:8 W55:8 W8:1 W9:7 W16:2 W18:3 W21:1 W22:14 W36:19 F0 W63:8 F0 W0:8 F71");
}

TEST_F(WriteOrderTest, GrowingAndInPlaceCommits) {
  ASSERT_NO_FATAL_FAILURE(CommitFlat());
  RecordingStrategy* rec;
  c4_Storage st = Open(c4_Storage::kReadWrite, rec);
  SetFirst(st, 0);
  ASSERT_TRUE(st.Commit());
  // No free space inside the datafile: the new i column, v's structure and the root walk
  // go after the old end (71). First a skip tail at the new end that leads readers back
  // to the version on file, then the extending header at the old end and the new skip
  // tail; after the data and a flush the commit tail replaces the first mark.
  EXPECT_EQ(rec->Log(), kGrowingCommit);
  std::string bytes = TempDir::Read(_path);
  EXPECT_EQ(Hex(bytes.substr(71, 8)), "4a4c0a000000003a");  // extending: 58 bytes to the end
  EXPECT_EQ(Hex(bytes.substr(0, 8)), "4a4c1a0000000081");   // the header names the new end

  // The space the first version used is free now: the next change fits into it and the
  // commit rewrites only the commit tail and the header besides the data.
  rec->ClearLog();
  SetFirst(st, 1);
  ASSERT_TRUE(st.Commit());
  EXPECT_EQ(rec->Log(), "W8:1 W22:14 W36:19 F0 W121:8 F0 W0:8 F129");
  EXPECT_EQ(TempDir::Read(_path).size(), 129u);
}

TEST_F(WriteOrderTest, ExtendingCommitOnlyAppends) {
  ASSERT_NO_FATAL_FAILURE(CommitFlat());
  std::string before = TempDir::Read(_path);
  RecordingStrategy* rec;
  {
    c4_Storage st = Open(c4_Storage::kExtend, rec);
    SetFirst(st, 0);
    ASSERT_TRUE(st.Commit());
    EXPECT_EQ(rec->Log(), "W121:8 W71:8 W113:8 W79:1 W80:14 W94:19 F0 W121:8 F129");
  }
  std::string after = TempDir::Read(_path);
  EXPECT_EQ(after.substr(0, before.size()), before);  // header included: never rewritten
  EXPECT_EQ(Hex(after.substr(113)),
            "8000000000000071"
            "800000130000005e");
  c4_Storage back(_path.c_str(), c4_Storage::kReadOnly);
  EXPECT_EQ((int)c4_IntProp("i")(c4_View(back.View("v"))[0]), 0);
}

TEST_F(WriteOrderTest, UnchangedCommitWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(CommitFlat());
  RecordingStrategy* rec;
  c4_Storage st = Open(c4_Storage::kReadWrite, rec);
  DumpStorage(st);  // reading everything changes nothing
  ASSERT_TRUE(st.Commit());
  ASSERT_TRUE(st.Commit());
  EXPECT_EQ(rec->Log(), "");
  // ... and the no-op commits left no space taken: a real change is laid out exactly as
  // in GrowingAndInPlaceCommits.
  SetFirst(st, 0);
  ASSERT_TRUE(st.Commit());
  EXPECT_EQ(rec->Log(), kGrowingCommit);
}

TEST_F(WriteOrderTest, UnchangedCommitWithMemosWritesNothing) {
  {
    c4_Storage st(_path.c_str(), c4_Storage::kReadWrite);
    FillMemo(st);
    ASSERT_TRUE(st.Commit());
  }
  RecordingStrategy* rec;
  c4_Storage st = Open(c4_Storage::kReadWrite, rec);
  DumpStorage(st);
  ASSERT_TRUE(st.Commit());
  EXPECT_EQ(rec->Log(), "");
}

// --- round trips ----------------------------------------------------------------------

class RoundTripTest : public ::testing::Test {
 protected:
  // Commits st's contents into a fresh file, reopens it read-only and returns the dump of
  // what was read; also checks the stream form reads back the same.
  std::string ThroughFile(void (*fill)(c4_Storage&)) {
    std::string path = _dir.File("rt" + std::to_string(_count++));
    std::string expect;
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      fill(st);
      expect = DumpStorage(st);
      EXPECT_TRUE(st.Commit());
    }
    c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
    EXPECT_EQ(back.LoadState(), c4_Persist::kLoaded);
    std::string got = DumpStorage(back);
    EXPECT_EQ(got, expect);

    StringStream stream;
    EXPECT_TRUE(back.SaveTo(stream));
    StringStream in(stream.Data());
    c4_Storage copy;
    EXPECT_TRUE(copy.LoadFrom(in));
    EXPECT_EQ(DumpStorage(copy), expect);
    return got;
  }

  TempDir _dir;
  int _count = 0;
};

void FillEveryType(c4_Storage& st) {
  ASSERT_TRUE(st.SetStructure("all[i:I,l:L,f:F,d:D,s:S,b:B,v[x:I]],e[a:I],z[]"));
  c4_View all = st.View("all");
  c4_IntProp i("i");
  c4_LongProp l("l");
  c4_FloatProp f("f");
  c4_DoubleProp d("d");
  c4_StringProp s("s");
  c4_BytesProp b("b");
  c4_ViewProp v("v");
  c4_IntProp x("x");
  const t4_i32 ints[] = {0, -1, 2147483647, (t4_i32)0x80000000, 70000};
  const t4_i64 longs[] = {0, -1, 0x7fffffffffffffffLL, (t4_i64)0x8000000000000000ULL, 1};
  const double reals[] = {0.0, -0.0, 1.5e300, -2.25, 1e-310};
  const char* texts[] = {"", "a", "caf\xc3\xa9", "with\nnewline", "x"};
  for (int r = 0; r < 5; ++r) {
    c4_Row row;
    i(row) = ints[r];
    l(row) = longs[r];
    f(row) = (float)reals[r];
    d(row) = reals[r];
    s(row) = texts[r];
    std::string blob(r * 3, (char)r);
    b(row) = c4_Bytes(blob.data(), (int)blob.size());
    all.Add(row);
    c4_View sub = v(all[r]);
    for (int k = 0; k < r; ++k) {
      c4_Row item;
      x(item) = k * 1000;
      sub.Add(item);
    }
  }
}

TEST_F(RoundTripTest, EveryTypeIncludingEmptyValuesAndZeroRowViews) {
  std::string dump = ThroughFile(FillEveryType);
  EXPECT_NE(dump.find("e=[]"), std::string::npos);  // the zero-row view is there
}

void FillRecursive(c4_Storage& st) {
  ASSERT_TRUE(st.SetStructure("tree[name:S,kids[^]]"));
  c4_View tree = st.View("tree");
  c4_StringProp name("name");
  c4_ViewProp kids("kids");
  c4_Row root;
  name(root) = "root";
  tree.Add(root);
  c4_View level1 = kids(tree[0]);
  for (int k = 0; k < 3; ++k) {
    c4_Row child;
    name(child) = ("child" + std::to_string(k)).c_str();
    level1.Add(child);
    c4_View level2 = kids(level1[k]);
    for (int g = 0; g < k; ++g) {
      c4_Row grand;
      name(grand) = ("grand" + std::to_string(g)).c_str();
      level2.Add(grand);
    }
  }
}

TEST_F(RoundTripTest, RecursiveSubviews) {
  std::string dump = ThroughFile(FillRecursive);
  EXPECT_NE(dump.find(Hex(std::string("grand1", 7))), std::string::npos);
}

// The memo state of row r of the bytes column of view name.
bool IsMemo(c4_Storage& st, const char* view, int row) {
  c4_View v = st.View(view);
  c4_HandlerSeq* seq = dynamic_cast<c4_HandlerSeq*>(v.Sequence());
  c4_FormatB* handler = dynamic_cast<c4_FormatB*>(&seq->NthHandler(0));
  return handler->MemoAt(row) != nullptr;
}

TEST_F(RoundTripTest, ItemsMoveBetweenInlineAndMemoAcrossCommits) {
  std::string path = _dir.File("memo");
  c4_BytesProp b("b");
  const int sizes[] = {50, 20000, 10001, 10000, 0, 20000, 99};
  bool memo[] = {false, true, true, false, false, true, false};
  for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
    std::string item(sizes[k], (char)('a' + k));
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      if (k == 0) {
        // With 9 rows the memo limit (1,000,000 / 10) lies above the memo ceiling, so only
        // items above 10,000 bytes are memos.
        ASSERT_TRUE(st.SetStructure("m[b:B]"));
        c4_View(st.View("m")).SetSize(9);
      }
      b(c4_View(st.View("m"))[4]) = c4_Bytes(item.data(), (int)item.size());
      ASSERT_TRUE(st.Commit());
    }
    c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
    c4_Bytes got = b(c4_View(back.View("m"))[4]);
    EXPECT_EQ(std::string((const char*)got.Contents(), got.Size()), item) << sizes[k];
    EXPECT_EQ(IsMemo(back, "m", 4), memo[k]) << sizes[k];
    EXPECT_EQ(c4_View(back.View("m")).GetSize(), 9);
  }
}

TEST_F(RoundTripTest, RestructuredViewsKeepTheirData) {
  std::string path = _dir.File("restructure");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    FillFlat(st);
    ASSERT_TRUE(st.Commit());
  }
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("w[q:D],v[s:S,i:I,n:L]"));
    c4_LongProp("n")(c4_View(st.View("v"))[1]) = 77;
    ASSERT_TRUE(st.Commit());
  }
  c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
  EXPECT_STREQ(back.Description(), "w[q:D],v[s:S,i:I,n:L]");
  c4_View v = back.View("v");
  EXPECT_STREQ((const char*)c4_StringProp("s")(v[2]), "xyz");
  EXPECT_EQ((int)c4_IntProp("i")(v[2]), 3);
  EXPECT_EQ((t4_i64)c4_LongProp("n")(v[1]), 77);
  EXPECT_EQ(v.NumProperties(), 3);  // b is gone from the datafile
}

TEST_F(RoundTripTest, FlippedDatafilesKeepTheirByteOrder) {
  std::string path = _dir.File("flipped");
  std::string expect;
  {
    c4_FileStrategy* strategy = new c4_FileStrategy;
    strategy->DataOpen(path.c_str(), c4_Storage::kReadWrite);
    strategy->SetBytesFlipped(true);
    c4_Storage st(*strategy, true, c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("v[i:I,l:L]"));
    c4_Row row;
    c4_IntProp("i")(row) = 0x1234;
    c4_LongProp("l")(row) = 0x0102030405060708LL;
    c4_View(st.View("v")).Add(row);
    expect = DumpStorage(st);
    ASSERT_TRUE(st.Commit());
  }
  std::string bytes = TempDir::Read(path);
  EXPECT_EQ(bytes.substr(0, 3), "LJ\x1a");
  EXPECT_NE(bytes.find("\x12\x34", 0, 2), std::string::npos);  // 16 bits, high byte first
  EXPECT_NE(bytes.find("\x01\x02\x03\x04\x05\x06\x07\x08", 0, 8), std::string::npos);
  {
    c4_Storage back(path.c_str(), c4_Storage::kReadWrite);
    EXPECT_EQ(DumpStorage(back), expect);
    c4_IntProp("i")(c4_View(back.View("v"))[0]) = 0x123456;  // widens to 32 bits, still flipped
    ASSERT_TRUE(back.Commit());
  }
  EXPECT_NE(TempDir::Read(path).find("\x00\x12\x34\x56", 0, 4), std::string::npos);
  c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
  EXPECT_EQ((int)c4_IntProp("i")(c4_View(back.View("v"))[0]), 0x123456);
}

// An older-format datafile: header with byte 3 = 80 and the root position little-endian,
// no tails; at the root: an unused number, the description, then per view its row count
// and the column locations (strings are zero-terminated, without sizes).
std::string OlderDatafile() {
  return std::string("JL\x1a\x80\x15\x00\x00\x00", 8)  // root at 21
         + "\x09"                                      // 8: i = 1, 2, 0 at 2 bits
         + std::string("hello\0\0world", 12)           // 9: "hello", "", "world" (no zero)
         +
         "\x80\x8a"
         "v[i:I,s:S]"   // 21: 0, description
         + "\x83"       //     v has 3 rows
         + "\x81\x88"   //     i: 1 byte at 8
         + "\x8c\x89";  //     s: 12 bytes at 9
}

TEST_F(RoundTripTest, OlderFormatDatafileLoadsAndCommitsAfterIt) {
  std::string old = OlderDatafile();
  std::string path = _dir.Write("older", old);
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_EQ(st.LoadState(), c4_Persist::kLoaded);
    EXPECT_STREQ(st.Description(), "v[i:I,s:S]");
    c4_View v = st.View("v");
    ASSERT_EQ(v.GetSize(), 3);
    EXPECT_EQ((int)c4_IntProp("i")(v[1]), 2);
    const char* expect[] = {"hello", "", "world"};
    for (int r = 0; r < 3; ++r) EXPECT_STREQ((const char*)c4_StringProp("s")(v[r]), expect[r]);
    c4_IntProp("i")(v[2]) = 9;
    ASSERT_TRUE(st.Commit());
  }
  std::string now = TempDir::Read(path);
  // Nothing of the older data is overwritten: only the header becomes a current one.
  EXPECT_EQ(now.substr(8, old.size() - 8), old.substr(8));
  EXPECT_EQ(now.substr(0, 4), std::string("JL\x1a\x00", 4));
  c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
  c4_View v = back.View("v");
  EXPECT_EQ((int)c4_IntProp("i")(v[2]), 9);
  EXPECT_STREQ((const char*)c4_StringProp("s")(v[2]), "world");
}

// The older layouts of bytes: a data and a sizes column stored the other way round, and
// M, every item in a column of its own (a sizes and a positions column).
TEST_F(RoundTripTest, OlderBytesLayoutsLoad) {
  std::string old = std::string("JL\x1a\x80\x15\x00\x00\x00", 8)  // root at 21
                    + "\x23"                                      // 8: sizes 3, 2 (4 bits)
                    + "\x10\x20\x30\x40\x50"                      // 9: b's items
                    + "\x04"                                      // 14: m sizes 4, 0
                    + std::string("\x11\x00", 2)                  // 15: m positions 17, 0
                    + "WXYZ"                                      // 17: m's item
                    +
                    "\x80\x8a"
                    "v[b:B,m:M]"
                    "\x82"  // 21: 2 rows
                    +
                    "\x81\x88"
                    "\x85\x89"  // b: sizes first, then data
                    +
                    "\x81\x8e"
                    "\x82\x8f";  // m: sizes, positions
  std::string path = _dir.Write("older-bytes", old);
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  ASSERT_EQ(st.LoadState(), c4_Persist::kLoaded) << st.Damage();
  EXPECT_STREQ(st.Description(), "v[b:B,m:B]");
  EXPECT_EQ(DumpStorage(st), "v[b:B,m:B] v=[(b=102030,m=5758595a)(b=4050,m=)]");
}

TEST_F(RoundTripTest, DatafileAppendedToAnotherFileNeverTouchesTheHost) {
  std::string host(5000, '\0');
  for (size_t k = 0; k < host.size(); ++k) host[k] = (char)(k * 7 + 3);
  std::string path = _dir.Write("host", host);
  std::string expect;
  for (int round = 0; round < 3; ++round) {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    if (round == 0) {
      EXPECT_EQ(st.LoadState(), c4_Persist::kNoDatafile);
      FillFlat(st);
    } else {
      EXPECT_EQ(DumpStorage(st), expect);
      c4_IntProp("i")(c4_View(st.View("v"))[0]) = 100 * round;
    }
    expect = DumpStorage(st);
    ASSERT_TRUE(st.Commit());
    EXPECT_EQ(st.Strategy().BaseOffset(), (t4_i32)host.size());
    EXPECT_EQ(TempDir::Read(path).substr(0, host.size()), host);
  }
  c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
  EXPECT_EQ(DumpStorage(back), expect);
  // The datafile itself starts with its header right after the host.
  EXPECT_EQ(TempDir::Read(path).substr(host.size(), 3), "JL\x1a");
}

}  // namespace
