// Positions in a datafile are 32-bit: a datafile ends before 2 GiB. A commit that cannot
// place its columns, its structures and its tails below that limit must be refused before
// it writes anything, with a reason, and leave the file, its readers and the storage as
// they were. The files here come that close to the limit as sparse files: one item fills
// almost all of the datafile and is a hole on disk, so a test costs a few kilobytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tabula/store/allocator.h"
#include "tabula/store/storage.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"
#include "tests/tabula/store/wide_file.h"

namespace {

const char kStructure[] = "v[b:B,i:I,t:B]";
// What the datafile leaves free below the limit.
const t4_i32 kRoom = 64 * 1024;
// The head of the big item carries a pattern, so that the bytes the tests compare are not
// all zeros.
const int kPatternSize = 4096;

c4_IntProp pI("i");
c4_BytesProp pB("b"), pT("t");

// The layout behind a big item of `itemSize` bytes at 8: the columns after it (b's sizes,
// i), v's structure, the root walk and the tails. Numbers of 2^28 and more all take five
// bytes, so the layout's length is the same for every big item size.
std::string LayoutAfter(uint32_t itemSize) {
  const uint32_t sizesPos = 8 + itemSize;
  const uint32_t iPos = sizesPos + 4;
  const uint32_t nestedPos = iPos + 1;
  std::string nested;  // the one row of v: 0, rows, then b, i and t
  PushNumber(nested, 0);
  PushNumber(nested, 1);
  PushNumber(nested, itemSize);  // b: data, sizes, memos
  PushNumber(nested, 8);
  PushNumber(nested, 4);
  PushNumber(nested, sizesPos);
  PushNumber(nested, 0);
  PushNumber(nested, 1);  // i: one byte
  PushNumber(nested, iPos);
  PushNumber(nested, 0);  // t: no data, no memos
  PushNumber(nested, 0);
  const uint32_t walkPos = nestedPos + (uint32_t)nested.size();
  std::string walk;
  PushNumber(walk, 0);
  PushNumber(walk, sizeof kStructure - 1);
  walk += kStructure;
  PushNumber(walk, 1);
  PushNumber(walk, (uint32_t)nested.size());
  PushNumber(walk, nestedPos);
  const uint32_t tail = walkPos + (uint32_t)walk.size();

  std::string out;
  out += std::string("\x00\x00\x00\x00", 4);  // b's size, stored at 32 bits below
  out[0] = (char)itemSize;
  out[1] = (char)(itemSize >> 8);
  out[2] = (char)(itemSize >> 16);
  out[3] = (char)(itemSize >> 24);
  out += '\x07';  // i
  out += nested + walk;
  out += '\x80';  // skip tail
  PushBigEndian(out, 0, 3);
  PushBigEndian(out, tail, 4);
  out += '\x80';  // commit tail
  PushBigEndian(out, (uint32_t)walk.size(), 3);
  PushBigEndian(out, walkPos, 4);
  return out;
}

// The size of the big item of a datafile that starts at base in its file and ends kRoom
// bytes before the limit.
uint32_t BigItemSize(t4_i32 base) {
  return (uint32_t)(c4_Allocator::kOpenEnd - kRoom - base - 8 -
                    (t4_i32)LayoutAfter(1u << 30).size());
}

// Writes a file of base bytes (a line of text, the rest a hole) followed by a datafile of
// one row (b: the big item, i = 7, t empty), as a sparse file.
bool WriteNearLimit(const std::string& path, t4_i32 base) {
  const uint32_t itemSize = BigItemSize(base);
  const std::string layout = LayoutAfter(itemSize);
  const t4_i32 length = 8 + (t4_i32)itemSize + (t4_i32)layout.size();
  if (base + length != c4_Allocator::kOpenEnd - kRoom) return false;
  std::string head = "JL\x1a";
  head += '\0';
  PushBigEndian(head, (uint32_t)length, 4);
  head += std::string(kPatternSize, '\0');
  for (int i = 0; i < kPatternSize; ++i) head[8 + i] = (char)(i * 7 + 1);
  const std::string stub = "other bytes before the datafile\n";
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = (base == 0 || fwrite(stub.data(), 1, stub.size(), f) == stub.size()) &&
            fseek(f, base, SEEK_SET) == 0 &&
            fwrite(head.data(), 1, head.size(), f) == head.size() &&
            fseek(f, (long)(base + 8 + itemSize), SEEK_SET) == 0 &&
            fwrite(layout.data(), 1, layout.size(), f) == layout.size();
  return fclose(f) == 0 && ok;
}

// The bytes of the file that are not the hole: its head, the datafile's head and
// everything from shortly before the datafile's end on, and the file's size.
std::string WrittenParts(const std::string& path, t4_i32 base) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char chunk[4096];
  for (long at : {0L, (long)base, -2L * kRoom}) {
    if (fseek(f, at, at < 0 ? SEEK_END : SEEK_SET) != 0) return out + "no seek";
    size_t n;
    do {
      n = fread(chunk, 1, sizeof chunk, f);
      out.append(chunk, n);
    } while (n > 0 && at < 0);
    out += "|";
  }
  out += std::to_string(ftell(f));
  fclose(f);
  return out;
}

// i and t of the one row (b is too big to read whole).
std::string Contents(c4_Storage& storage) {
  c4_View v = storage.View("v");
  if (v.GetSize() != 1) return "rows " + std::to_string(v.GetSize());
  return "i=" + std::to_string((int)pI(v[0])) + " t=" + std::to_string(pT(v[0]).GetSize()) +
         " b=" + std::to_string(pB(v[0]).GetSize());
}

// Each sets i to 8 and t to a value of t bytes.
struct Change {
  const char* what;
  t4_i32 t;
  bool fits;
};

// From the room left, the storage's structures take about a hundred bytes and a growing
// commit's tails 16 bytes plus up to a sector of padding.
const Change kChanges[] = {
    {"a small change", 0, true},
    {"a value that fits with its structures and tails", kRoom - 1024, true},
    {"a value that leaves no room for the tails", kRoom - 300, false},
    {"a value after which the structures do not fit", kRoom - 8 - 10, false},
    {"a value larger than the room left", 2 * kRoom, false},
};

struct Setting {
  const char* what;
  int mode;
  bool reader;  // a reader holds the file while the commit runs
  t4_i32 base;  // where the datafile starts in its file
};

// The limit counts from the start of the file, also for a datafile after other bytes.
const t4_i32 kBase = 1 << 20;

const Setting kSettings[] = {
    {"read-write", c4_Storage::kReadWrite, false, 0},
    {"read-write with a reader", c4_Storage::kReadWrite, true, 0},
    {"extend", c4_Storage::kExtend, false, 0},
    {"read-write after other bytes", c4_Storage::kReadWrite, false, kBase},
    {"extend after other bytes", c4_Storage::kExtend, false, kBase},
};

TEST(PositionLimitTest, CommitsBeyondTheLimitAreRefusedAndWriteNothing) {
  TempDir dir;
  const std::string path = dir.File("near.tb");
  for (const Setting& setting : kSettings) {
    for (const Change& change : kChanges) {
      SCOPED_TRACE(std::string(setting.what) + ": " + change.what);
      ASSERT_TRUE(WriteNearLimit(path, setting.base));
      const std::string before = WrittenParts(path, setting.base);
      const std::string big = " b=" + std::to_string(BigItemSize(setting.base));
      std::unique_ptr<c4_Storage> reader;
      if (setting.reader) {
        reader.reset(new c4_Storage(path.c_str(), c4_Storage::kReadOnly));
        ASSERT_EQ(Contents(*reader), "i=7 t=0" + big);
      }

      RecordingStrategy* rec = new RecordingStrategy;
      rec->DataOpen(path.c_str(), setting.mode);
      c4_Storage storage(*rec, true, setting.mode);
      ASSERT_EQ(storage.LoadState(), c4_Persist::kLoaded);
      const std::string old = Contents(storage);
      c4_View v = storage.View("v");
      pI(v[0]) = 8;
      pT(v[0]) = c4_Bytes(std::string((size_t)change.t, 'x').data(), change.t);
      const std::string changed = Contents(storage);

      const bool committed = storage.Commit();
      EXPECT_EQ(committed, change.fits);
      // Whatever happened, the storage keeps its changes in memory and reads them.
      EXPECT_EQ(Contents(storage), changed);
      if (!committed) {
        EXPECT_STREQ(storage.CommitFailure(), c4_Persist::kTooLargeReason);
        EXPECT_EQ(rec->Log().find('W'), std::string::npos) << rec->Log();
        EXPECT_EQ(WrittenParts(path, setting.base), before);
        // Dropping the change that did not fit lets the rest commit.
        pT(v[0]) = c4_Bytes();
        EXPECT_TRUE(storage.Commit()) << storage.CommitFailure();
      }
      if (reader) {
        EXPECT_EQ(Contents(*reader), old);  // its version stays
      }

      c4_Storage reopened(path.c_str(), c4_Storage::kReadOnly);
      EXPECT_EQ(reopened.LoadState(), c4_Persist::kLoaded);
      EXPECT_EQ(Contents(reopened), "i=8 t=" + std::to_string(committed ? change.t : 0) + big);
      dir.Clear();
    }
  }
}

}  // namespace
