// Damaged datafiles: whatever a file holds, opening it must give a clear state (no
// datafile, loaded, or rejected as damaged), reading it must stay inside the file, and a
// rejected datafile must never be written over. Crafted files name each kind of damage;
// truncations and flipped bytes sweep the rest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabula/store/filemark.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

// The variable-length number encoding, written out independently of the engine.
std::string Num(t4_i32 value) {
  std::string out;
  uint32_t v = (uint32_t)value;
  if (value < 0) {
    out += '\0';
    v = ~v;
  }
  int groups = 1;
  while (groups < 5 && (v >> (7 * groups)) != 0) ++groups;
  for (int g = groups - 1; g >= 0; --g) {
    t4_byte b = (t4_byte)((v >> (7 * g)) & 0x7f);
    out += (char)(g == 0 ? b | 0x80 : b);
  }
  return out;
}

std::string Mark(t4_i32 a, int count, bool header = false) {
  c4_FileMark m = header ? c4_FileMark(a, false, false) : c4_FileMark(a, count);
  return std::string((const char*)m.Data(), c4_FileMark::kSize);
}

// A datafile: header, body from position 8, root walk right after it, the two tails.
// walkPos and walkLen override what the commit tail names.
std::string Datafile(const std::string& body, const std::string& walk, t4_i32 walkPos = -1,
                     int walkLen = -1) {
  t4_i32 at = 8 + (t4_i32)body.size();
  t4_i32 end = at + (t4_i32)walk.size();
  return Mark(end + 16, 0, true) + body + walk + Mark(end, 0) +
         Mark(walkPos < 0 ? at : walkPos, walkLen < 0 ? (int)walk.size() : walkLen);
}

// v[i:I,s:S] with rows (1, "x"), (2, "y"), (3, "z"): the column data, then v's structure.
const std::string kColumns = std::string("\x39", 1)         // 8: i = 1, 2, 3 at 2 bits
                             + std::string("x\0y\0z\0", 6)  // 9: s data
                             + "\x2a";                      // 15: s sizes 2, 2, 2
std::string Structure(t4_i32 rows, t4_i32 iSize, t4_i32 iPos, t4_i32 sSize = 6,
                      t4_i32 sizesByte = 0x2a) {
  (void)sizesByte;
  return Num(0) + Num(rows) + Num(iSize) + (iSize > 0 ? Num(iPos) : "") + Num(sSize) + Num(9) +
         Num(1) + Num(15) + Num(0);
}
std::string Walk(const std::string& structure, const std::string& desc = "v[i:I,s:S]") {
  t4_i32 structPos = 8 + (t4_i32)kColumns.size();
  return Num(0) + Num((t4_i32)desc.size()) + desc + Num(1) + Num((t4_i32)structure.size()) +
         Num(structPos);
}
std::string Crafted(const std::string& structure, const std::string& desc = "v[i:I,s:S]") {
  return Datafile(kColumns + structure, Walk(structure, desc));
}

class DamagedTest : public ::testing::Test {
 protected:
  // Opens bytes read-only, reads everything, and returns the state; the storage's dump
  // goes to *dump.
  c4_Persist::LoadState Open(const std::string& bytes, std::string* dump = nullptr,
                             std::string* damage = nullptr) {
    std::string path = _dir.Write("damaged", bytes);
    c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
    c4_Persist::LoadState state = st.LoadState();
    std::string text = DumpStorage(st);
    if (dump != nullptr) *dump = text;
    if (damage != nullptr) *damage = st.Damage() != nullptr ? st.Damage() : "";
    return state;
  }

  // A read-write open of a rejected datafile must not write to it.
  void ExpectNeverWritten(const std::string& bytes) {
    std::string path = _dir.Write("rejected", bytes);
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      DumpStorage(st);
      ASSERT_TRUE(st.SetStructure("other[q:I]"));
      c4_View(st.View("other")).SetSize(3);
      EXPECT_FALSE(st.Commit());
      EXPECT_FALSE(st.Commit(true));
    }
    EXPECT_EQ(TempDir::Read(path), bytes);
  }

  TempDir _dir;
};

TEST_F(DamagedTest, TheCraftedBaselineLoads) {
  std::string dump;
  ASSERT_EQ(Open(Crafted(Structure(3, 1, 8)), &dump), c4_Persist::kLoaded);
  EXPECT_EQ(dump, "v[i:I,s:S] v=[(i=01000000,s=7800)(i=02000000,s=7900)(i=03000000,s=7a00)]");
}

TEST_F(DamagedTest, EachKindOfDamageIsRejected) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"column beyond the end of the file", Crafted(Structure(3, 1, 1000))},
      {"column inside the header", Crafted(Structure(3, 1, 2))},
      {"column with bytes at position 0", Crafted(Structure(3, 1, 0))},
      {"view structure with bytes at position 0",
       Datafile(kColumns + Structure(3, 1, 8), Num(0) + Num(10) + "v[i:I,s:S]" + Num(1) +
                                                   Num((t4_i32)Structure(3, 1, 8).size()) +
                                                   Num(0))},
      {"column size past the end", Crafted(Structure(3, 1, 8, 500))},
      {"integer column whose size fits no width", Crafted(Structure(3, 7, 8))},
      {"diff reference without an aside store", Crafted(Structure(3, 1, ~0))},
      {"absurd row count", Crafted(Structure(1 << 28, 1, 8))},
      {"sizes that do not add up to the data", Crafted(Structure(2, 1, 8))},
      {"unknown type letter", Crafted(Structure(3, 1, 8), "v[i:Q,s:S]")},
      {"numbers running past the walk",
       Datafile(kColumns + Structure(3, 1, 8),
                Walk(Structure(3, 1, 8)).substr(0, Walk(Structure(3, 1, 8)).size() - 1))},
      {"walk outside the datafile",
       Datafile(kColumns + Structure(3, 1, 8), Walk(Structure(3, 1, 8)), 5000)},
      {"walk longer than the datafile",
       Datafile(kColumns + Structure(3, 1, 8), Walk(Structure(3, 1, 8)), -1, 5000)},
      {"walk inside the header",
       Datafile(kColumns + Structure(3, 1, 8), Walk(Structure(3, 1, 8)), 4)},
      {"older format: root beyond the file",
       std::string("JL\x1a\x80\xff\x00\x00\x00", 8) + "abcdefgh"},
      {"older format: description beyond the file",
       std::string("JL\x1a\x80\x08\x00\x00\x00", 8) + Num(0) + Num(100000) + "v[a:I]"},
      {"older format: a number cut by the end of the file",
       std::string("JL\x1a\x80\x08\x00\x00\x00", 8) + Num(0) + Num(6) + "v[a:I]" + "\x01\x02"},
      {"older format: column beyond the file", std::string("JL\x1a\x80\x08\x00\x00\x00", 8) +
                                                   Num(0) + Num(6) + "v[a:I]" + Num(1) + Num(4) +
                                                   Num(9999)},
  };
  for (const Case& c : cases) {
    std::string dump, damage;
    EXPECT_EQ(Open(c.bytes, &dump, &damage), c4_Persist::kDamaged) << c.what;
    EXPECT_FALSE(damage.empty()) << c.what;
    EXPECT_EQ(dump, " ") << c.what;  // an empty storage
    ExpectNeverWritten(c.bytes);
  }
}

TEST_F(DamagedTest, DamageFoundOnFirstUseStopsCommits) {
  // t[sub[x:I]]: the structure of the nested view of row 0 names a column beyond the file;
  // it is read only when that row's subview is first used.
  std::string nested = Num(0) + Num(1) + Num(1) + Num(9999);  // 1 row, x: 1 byte at 9999
  std::string t = Num(0) + Num(1) + Num((t4_i32)nested.size()) + Num(8);
  std::string desc = "t[sub[x:I]]";
  std::string walk = Num(0) + Num((t4_i32)desc.size()) + desc + Num(1) + Num((t4_i32)t.size()) +
                     Num(8 + (t4_i32)nested.size());
  std::string bytes = Datafile(nested + t, walk);

  std::string path = _dir.Write("nested", bytes);
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    EXPECT_EQ(st.LoadState(), c4_Persist::kLoaded);
    c4_View sub = c4_ViewProp("sub")(c4_View(st.View("t"))[0]);
    for (int r = 0; r < sub.GetSize(); ++r)  // the location is not followed: zeros
      EXPECT_EQ((int)c4_IntProp("x")(sub[r]), 0);
    EXPECT_NE(st.Damage(), nullptr);
    c4_View(st.View("t")).SetSize(2);
    EXPECT_FALSE(st.Commit());
    StringStream saved;  // nor is it saved whole, and a save says so
    EXPECT_FALSE(st.SaveTo(saved));
  }
  EXPECT_EQ(TempDir::Read(path), bytes);
}

// A datafile with two versions, nested views and both kinds of items.
std::string TwoVersions(TempDir& dir, std::string& v1, std::string& v2, int memo) {
  std::string path = dir.File("versions");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    EXPECT_TRUE(st.SetStructure("v[a:I,s:S,b:B,sub[x:D]],w[l:L]"));
    c4_View v = st.View("v");
    for (int r = 0; r < 4; ++r) {
      c4_Row row;
      c4_IntProp("a")(row) = r * 1000;
      c4_StringProp("s")(row) = std::string(r + 1, (char)('a' + r)).c_str();
      std::string blob(r == 1 ? memo : r, 'm');
      c4_BytesProp("b")(row) = c4_Bytes(blob.data(), (int)blob.size());
      v.Add(row);
      c4_View(c4_ViewProp("sub")(v[r])).SetSize(r);
    }
    c4_View(st.View("w")).SetSize(2);
    EXPECT_TRUE(st.Commit());
    v1 = DumpStorage(st);
    c4_IntProp("a")(v[3]) = -5;
    c4_StringProp("s")(v[0]) = "changed";
    EXPECT_TRUE(st.Commit());
    v2 = DumpStorage(st);
  }
  return TempDir::Read(path);
}

TEST_F(DamagedTest, TruncatedAtEveryLength) {
  std::string v1, v2;
  std::string full = TwoVersions(_dir, v1, v2, 12);
  int loaded = 0;
  for (size_t length = 0; length < full.size(); ++length) {
    std::string dump;
    c4_Persist::LoadState state = Open(full.substr(0, length), &dump);
    ASSERT_NE(state, c4_Persist::kUnreadable) << length;
    if (state == c4_Persist::kLoaded) {
      ++loaded;
      EXPECT_TRUE(dump == v1 || dump == v2) << length;
    } else {
      EXPECT_EQ(dump, " ") << length;
    }
  }
  // Cut exactly after the first version, the file still ends in its tails, but the header
  // names the second version's end: the file is cut short, and the first version must not
  // pass for the datafile.
  EXPECT_EQ(loaded, 0);
}

TEST_F(DamagedTest, TruncatedFilesWithLargeItems) {
  std::string v1, v2;
  std::string full = TwoVersions(_dir, v1, v2, 30000);
  for (size_t length = 0; length < full.size(); length += length + 300 < full.size() ? 97 : 1) {
    std::string dump;
    c4_Persist::LoadState state = Open(full.substr(0, length), &dump);
    if (state == c4_Persist::kLoaded) {
      EXPECT_TRUE(dump == v1 || dump == v2) << length;
    }
  }
}

TEST_F(DamagedTest, FlippedBytesAnywhere) {
  std::string v1, v2;
  std::string full = TwoVersions(_dir, v1, v2, 12);
  const t4_byte masks[] = {0x01, 0x40, 0x80, 0xff};
  int rejected = 0;
  for (size_t at = 0; at < full.size(); ++at) {
    for (t4_byte mask : masks) {
      std::string bytes = full;
      bytes[at] = (char)(bytes[at] ^ mask);
      std::string dump, damage;
      c4_Persist::LoadState state = Open(bytes, &dump, &damage);
      ASSERT_NE(state, c4_Persist::kUnreadable);
      if (state != c4_Persist::kLoaded) {
        ++rejected;
        EXPECT_EQ(dump, " ");
      }
    }
  }
  EXPECT_GT(rejected, 0);
  // The marks themselves: a changed kind byte of the commit tail or of the skip tail
  // before it, or a changed header signature, leaves no findable version here.
  const size_t marks[] = {full.size() - 8, full.size() - 16, 0, 1, 2};
  for (size_t at : marks) {
    std::string bytes = full;
    bytes[at] = (char)(bytes[at] ^ 0x40);
    EXPECT_NE(Open(bytes), c4_Persist::kLoaded) << at;
  }
}

}  // namespace
