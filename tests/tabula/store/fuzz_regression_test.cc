// Datafiles the fuzz harnesses (tests/fuzz) found faults with, kept here as hex so that
// the ordinary test run covers them without libFuzzer. Each is read the way the datafile
// harness reads it: opened read-only, every cell read with its size, committed, saved to a
// stream and loaded back. None of that may crash or leave the data, opening must find what the case
// names, every cell's size must agree with the value it reads, and a storage that saves
// must load back reading the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabula/store/column.h"
#include "tabula/store/storage.h"
#include "tests/fuzz/fuzz_walk.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"
#include "tests/tabula/store/wide_file.h"

namespace {

std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
  return bytes;
}

// Where a cell's size (c4_Reference::GetSize) disagrees with the value it reads: for text
// the value without its terminating NUL, for bytes the value itself.
std::string SizeMismatches(const c4_View& view) {
  std::string out;
  c4_View v = view;
  for (int r = 0; r < v.GetSize(); ++r) {
    for (int c = 0; c < v.NumProperties(); ++c) {
      const c4_Property& prop = v.NthProperty(c);
      if (prop.Type() == c4_Property::kView) {
        out += SizeMismatches(c4_ViewProp(prop.Name())(v[r]));
        continue;
      }
      if (prop.Type() != c4_Property::kBytes && prop.Type() != c4_Property::kString) continue;
      c4_Bytes value;
      v.GetItem(r, c, value);
      const int expect = prop.Type() == c4_Property::kString ? value.Size() - 1 : value.Size();
      const int size = prop(v[r]).GetSize();
      if (size != expect)
        out += std::string(prop.Name()) + "[" + std::to_string(r) + "]: " + std::to_string(size) +
               " for " + std::to_string(expect) + " ";
    }
  }
  return out;
}

// See kFindings and NamedSizesBeyondTheFileCostNoMemory.
const char kHugeMemoFile[] =
    "4a4c1a000000006b6100616100616100436120808061040800000000808080806b000000829c0500000080"
    "80829380010000039780889e81808084898882918093a680947c7265655b6e616d653a532c6b6964735b"
    "de5d5d8189b9800000000000005b8000001900000042";

struct Finding {
  const char* what;
  const char* hex;
  c4_Persist::LoadState state;  // what opening it must find
  bool damaged;                 // whether reading all of it finds damage
};

const Finding kFindings[] = {
    // v[i:I,s:S], whose last text item lost its NUL: its size was one short of its text,
    // and a save (which stores the text with a NUL) changed it.
    {"a text item without its NUL",
     "4a4c1a0000000039f9fcff62006262583880838388858b819080808a"
     "765b693a492c733a535d81899180000000000000298000000f0000001a",
     c4_Persist::kLoaded, false},
    // An older-format datafile whose structure is a single text column of the root (no
    // views): it loaded, but what a save made of it did not load back, because the root
    // read the sizes of its text column at the width it had before the datafile was read.
    {"an older text column of the root", "4a4c1a8009000000538281888589", c4_Persist::kLoaded,
     false},
    // That saved form: the root's text column "xyz".
    {"a text column of the root",
     "4a4c1a000000002d78797a000400000000008083613a53818488868c8080"
     "0000000000001d8000000b00000012",
     c4_Persist::kLoaded, false},
    // An older-format datafile with a double column of 5 bytes for its one row: it loaded
    // as a narrow integer column, and what a save made of it did not load back.
    {"an older 64-bit column of the wrong size", "4a4c1a800800000085893a64648188888589888589",
     c4_Persist::kDamaged, true},
    // The same with its eight bytes (1.5): it loads.
    {"an older 64-bit column", "4a4c1a8010000000000000000000f83f8083643a448888",
     c4_Persist::kLoaded, false},
    // tree[name:S,kids[^]] whose nested structures name each other's bytes, two rows a
    // level: reading or committing it set up nested views without end (out of memory).
    {"nested structures that share their bytes",
     "4a4c1a000000006b61006161006161610020438080610008000000008080278080818080829c8040008180"
     "80829380828295859780889e80808084898882918093a68094747265655b6e616d653a532c6b6964735b5e"
     "5d5d8189b9800000000000005b8000001900000042",
     c4_Persist::kLoaded, true},
    // An older-format header, and at the end what looks like a commit tail but has no skip
    // tail before it: the datafile was taken for a current one with the commit tail's root
    // length, and a commit reused the stray tails, leaving no datafile at all.
    {"an older header behind stray tails",
     "4a4c1a800e0000000601004a4c1a8080808200000f0042800000000000425b8000000900000042",
     c4_Persist::kLoaded, false},
    // An older-format datafile of a quarter million rows for a handful of bytes: the
    // datafile harness adds a row to each view and sets its cells from the row number,
    // and its own arithmetic overflowed on that number (see HarnessValuesOfLargeSeeds).
    {"an older datafile of many rows",
     "4a4c1a800e000000066162006300808a6f5b6e3a492c9a9a9a9a0f389a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a"
     "743a535dff818888c589",
     c4_Persist::kLoaded, false},
    // tree[name:S,kids[...]] of 107 bytes whose nested text column names a memo column of
    // 256 MB: reading the nested view sized a buffer (and the column's blocks) from it.
    {"a nested memo column far larger than the file", kHugeMemoFile, c4_Persist::kLoaded, true},
};

TEST(FuzzRegressionTest, FoundDatafilesReadConsistently) {
  TempDir dir;
  for (const Finding& finding : kFindings) {
    const std::string path = dir.Write("found", Unhex(finding.hex));
    c4_Storage storage(path.c_str(), c4_Storage::kReadOnly);
    EXPECT_EQ(storage.LoadState(), finding.state)
        << finding.what << ": " << (storage.Damage() != nullptr ? storage.Damage() : "");
    const std::string dump = DumpStorage(storage);
    EXPECT_EQ(storage.Damage() != nullptr, finding.damaged) << finding.what;
    EXPECT_EQ(SizeMismatches(storage), "") << finding.what;

    if (finding.state == c4_Persist::kLoaded && !finding.damaged) {
      // A commit that reports success leaves a datafile that reopens as it was.
      const std::string copy = dir.Write("committed", Unhex(finding.hex));
      bool committed;
      {
        c4_Storage writable(copy.c_str(), c4_Storage::kReadWrite);
        committed = writable.Commit();
      }
      c4_Storage reopened(copy.c_str(), c4_Storage::kReadOnly);
      if (committed) {
        EXPECT_EQ(reopened.LoadState(), c4_Persist::kLoaded) << finding.what;
        EXPECT_EQ(DumpStorage(reopened), dump) << finding.what;
      }
    }

    StringStream saved;
    if (!storage.SaveTo(saved)) continue;  // refused as damaged: nothing to compare
    StringStream again(saved.Data());
    c4_Storage copy;
    if (!copy.LoadFrom(again)) {
      ADD_FAILURE() << finding.what << ": what it saved does not load";
      continue;
    }
    EXPECT_EQ(DumpStorage(copy), dump) << finding.what;
    EXPECT_EQ(SizeMismatches(copy), "") << finding.what;
  }
}

// A subview cell holds a sequence address. The datafile harness found that a column of
// another type under a view's name (here the root's double column d) was read as a view,
// its bytes taken for an address. Asked for as a view, such a column must read as an empty
// view; and no value of another type may be written into a subview column, whether cell
// by cell or by copying rows, nor a subview into a column of another type.
TEST(FuzzRegressionTest, OnlySubviewColumnsHoldViews) {
  // Eight bytes each: as long as an address, so that a length check alone would pass.
  c4_Row other;
  c4_DoubleProp("d")(other) = 1.5;
  c4_LongProp("l")(other) = 0x4141414141414141LL;
  c4_BytesProp("b")(other) = c4_Bytes("AAAAAAAA", 8);
  const char* const kNames[] = {"d", "l", "b"};

  c4_View plain = (c4_DoubleProp("d"), c4_LongProp("l"), c4_BytesProp("b"));
  plain.Add(other);
  c4_View views = (c4_ViewProp("d"), c4_ViewProp("l"), c4_ViewProp("b"));
  views.Add(other);  // a row copy between columns of another type
  views.SetSize(2);
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(c4_View(c4_ViewProp(name)(plain[0])).GetSize(), 0);
    EXPECT_EQ(c4_View(c4_ViewProp(name)(views[0])).GetSize(), 0);
    c4_View(c4_ViewProp(name)(views[1])).SetSize(3);
  }
  views.SetAt(1, other);  // a whole row of another type over the subviews
  c4_DoubleProp("d")(views[1]) = 2.5;
  c4_LongProp("l")(views[1]) = 7;
  c4_BytesProp("b")(views[1]) = c4_Bytes("BBBBBBBB", 8);
  plain.Add(views[1]);             // and subviews into columns of other types
  for (const char* name : kNames)  // cleared by SetAt, unchanged by the cell writes
    EXPECT_EQ(c4_View(c4_ViewProp(name)(views[1])).GetSize(), 0) << name;
  EXPECT_EQ((double)c4_DoubleProp("d")(plain[1]), 0.0);
  EXPECT_EQ((t4_i64)c4_LongProp("l")(plain[1]), 0);
  EXPECT_EQ(c4_BytesProp("b")(plain[1]).GetSize(), 0);
}

// A row count takes a few bytes but every row read costs memory, and copying a view
// costs more: the datafile harness ran out of memory on a few bytes naming millions of
// rows. Rows whose values are all cleared take no bytes, so a datafile may hold a number
// of them for free; beyond that, its rows are bounded by its size. The engine never
// writes what it would refuse to read: such a commit fails and the file keeps its
// version, while the rows stay in memory.
TEST(FuzzRegressionTest, RowsAreBoundedByTheDatafileSize) {
  TempDir dir;
  const t4_i32 kSmallFile = 1024;  // larger than the datafiles made here
  struct {
    t4_i32 rows;
    bool written;
  } cases[] = {
      {c4_Persist::kFreeRows, true},
      {c4_Persist::kFreeRows + c4_Persist::kRowsPerByte * kSmallFile, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.File("rows" + std::to_string(c.rows));
    {
      c4_Storage storage(path.c_str(), c4_Storage::kReadWrite);
      ASSERT_TRUE(storage.SetStructure("v[a:I,s:S]"));
      c4_View v = storage.View("v");
      v.Add(c4_Row());
      ASSERT_TRUE(storage.Commit());  // a first version, which a refused commit keeps
      v.SetSize(c.rows);              // zeros and empty strings: no bytes
      EXPECT_EQ(storage.Commit(), c.written) << c.rows;
      EXPECT_EQ(v.GetSize(), c.rows);
    }
    ASSERT_LT(TempDir::Read(path).size(), (size_t)kSmallFile);
    c4_Storage storage(path.c_str(), c4_Storage::kReadOnly);
    EXPECT_EQ(storage.LoadState(), c4_Persist::kLoaded) << c.rows;
    EXPECT_EQ(c4_View(storage.View("v")).GetSize(), c.written ? c.rows : 1);
  }
}

// A datafile of v[k[b:B]] with one row, whose nested view k has one row, and b's memo
// column there at the given location. Nested views are read when first used, so the
// location is only looked at then.
std::string NestedMemoDatafile(t4_i32 memoSize, t4_i32 memoPos) {
  const auto push = [](std::string& out, t4_i32 value) {
    t4_byte buffer[c4_Column::kMaxValueBytes];
    t4_byte* p = buffer;
    c4_Column::PushValue(p, value);
    out.append((const char*)buffer, (size_t)(p - buffer));
  };
  const std::string desc = "v[k[b:B]]";
  std::string k;  // k of v's row: tag, 1 row; b: no data, then the memo column
  for (t4_i32 n : {0, 1, 0, memoSize, memoPos}) push(k, n);
  const t4_i32 kPos = 8;
  std::string v;  // v of the root's row: tag, 1 row, k's structure column
  for (t4_i32 n : {0, 1, (t4_i32)k.size(), kPos}) push(v, n);
  const t4_i32 vPos = kPos + (t4_i32)k.size();
  std::string walk;
  for (t4_i32 n : {0, (t4_i32)desc.size()}) push(walk, n);
  walk += desc;
  for (t4_i32 n : {1, (t4_i32)v.size(), vPos}) push(walk, n);
  const t4_i32 walkPos = vPos + (t4_i32)v.size();
  const t4_i32 tail = walkPos + (t4_i32)walk.size();
  std::string file = "JL\x1a";
  file += '\0';
  PushBigEndian(file, (uint32_t)tail + 16, 4);
  file += k + v + walk;
  file += '\x80';
  PushBigEndian(file, 0, 3);
  PushBigEndian(file, (uint32_t)tail, 4);
  file += '\x80';
  PushBigEndian(file, (uint32_t)walk.size(), 3);
  PushBigEndian(file, (uint32_t)walkPos, 4);
  return file;
}

// A column location is a few bytes of structure and may name any size. The datafile
// harness read files of a hundred bytes whose nested views named columns of hundreds of
// megabytes, and buffers and blocks were sized from them before anything was checked.
// A location that the file cannot hold is damage, found before anything is allocated:
// reading, committing and saving such a file costs memory by its size.
TEST(FuzzRegressionTest, NamedSizesBeyondTheFileCostNoMemory) {
  const t4_i32 kHuge = 1 << 28;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"the fuzzer's file", Unhex(kHugeMemoFile)},
      {"a memo beyond the end of the file", NestedMemoDatafile(kHuge, 8)},
      {"a memo at position 0", NestedMemoDatafile(kHuge, 0)},
      {"a memo naming a diff without an aside store", NestedMemoDatafile(kHuge, ~0)},
  };
  // Reading these takes well below a megabyte; the sizes they name take gigabytes.
  const long long kBoundKb = 32 * 1024;
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.bytes.size(), 200u);
    const std::string path = dir.Write("huge.tb", c.bytes);
    const long long kb = PeakGrowthKb([&] {
      std::string dump;
      {
        c4_Storage storage(path.c_str(), c4_Storage::kReadOnly);
        if (storage.LoadState() != c4_Persist::kLoaded) return false;
        dump = DumpStorage(storage);
        StringStream saved;
        storage.SaveTo(saved);
        if (storage.Damage() == nullptr) return false;  // such a column is damage
      }
      c4_Storage writable(path.c_str(), c4_Storage::kReadWrite);
      return !writable.Commit() && DumpStorage(writable) == dump;
    });
    EXPECT_GE(kb, 0) << "the child failed";
    EXPECT_LT(kb, kBoundKb);
    EXPECT_EQ(TempDir::Read(path), c.bytes);  // a damaged file is not written
  }
}

// The datafile harness fills the cells of a row it adds from the row's number, and views
// of a quarter million rows made numbers whose integer value overflowed an int in the
// harness itself (a fault the sanitizer reports). Every such value must be stored and
// read back as the harness computes it, for numbers up to the largest row count.
TEST(FuzzRegressionTest, HarnessValuesOfLargeSeeds) {
  c4_Storage storage;
  c4_View v = storage.GetAs("v[i:I,l:L,s:S]");
  v.SetSize(1);
  for (int seed : {0, 21474, 21477, 252954, 1 << 30, INT32_MAX}) {
    for (int column = 0; column < v.NumProperties(); ++column)
      EXPECT_TRUE(fuzz::SetCell(v, 0, column, seed)) << seed << " " << column;
  }
}

}  // namespace
