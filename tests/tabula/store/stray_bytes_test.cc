// Bytes after a datafile. A datafile is found from the end of its file, so a few bytes
// appended to it (or left by a torn write at the end of a growing commit) used to hide it:
// the file opened as holding no datafile, and a commit wrote a new one that hid the old
// data for good. Now the datafile is found past stray bytes, a file that evidently holds
// a datafile that cannot be found is damaged (and refuses commits), and a host file
// without a datafile still opens empty and writable.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "tabula/store/filemark.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

void Fill(c4_Storage& st) {
  ASSERT_TRUE(st.SetStructure("files[name:S,size:I,data:B]"));
  c4_View files = st.View("files");
  for (int r = 0; r < 5; ++r) {
    c4_Row row;
    c4_StringProp("name")(row) = ("file" + std::to_string(r)).c_str();
    c4_IntProp("size")(row) = r * 100;
    std::string data(r == 3 ? 5000 : r, (char)('0' + r));
    c4_BytesProp("data")(row) = c4_Bytes(data.data(), (int)data.size());
    files.Add(row);
  }
}

void Change(c4_Storage& st) {
  c4_IntProp("size")(c4_View(st.View("files"))[2]) = 4242;
}

// Bytes of a host file: no mark anywhere in them.
std::string Host(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = (char)('a' + i % 19);
  return out;
}

// Bytes that are no mark, but begin like one (the example of the fault report) and hold
// zeros and tail kind bytes.
std::string Stray(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = (char)(i % 5 == 0 ? 0x80 : i % 3 == 0 ? 0 : rng());
  return out;
}

class StrayBytesTest : public ::testing::Test {
 protected:
  // A datafile made by the engine after `host`, and the dumps of its version and of the
  // version with Change applied.
  std::string Datafile(const std::string& host) {
    _dir.Write("made", host);
    {
      c4_Storage st(_dir.File("made").c_str(), c4_Storage::kReadWrite);
      Fill(st);
      EXPECT_TRUE(st.Commit());
      _old = DumpStorage(st);
      Change(st);
      _new = DumpStorage(st);
    }
    return TempDir::Read(_dir.File("made"));
  }

  c4_Persist::LoadState Open(const std::string& bytes, std::string* dump = nullptr) {
    c4_Storage st(_dir.Write("file", bytes).c_str(), c4_Storage::kReadOnly);
    if (dump != nullptr) *dump = DumpStorage(st);
    return st.LoadState();
  }

  // Opens the file read-write, applies Change and commits; returns the commit's result.
  bool CommitChange(int mode) {
    c4_Storage st(_dir.File("file").c_str(), mode);
    Change(st);
    return st.Commit();
  }

  TempDir _dir;
  std::string _old, _new;
};

TEST_F(StrayBytesTest, DatafileIsFoundPastStrayBytesAndACommitKeepsItsData) {
  struct Case {
    size_t host;
    size_t stray;
    int mode;
  };
  const Case cases[] = {
      {0, 1, 1},    {0, 3, 1},    {0, 7, 1},     {0, 8, 1},      {0, 9, 1},        {0, 15, 1},
      {0, 16, 1},   {0, 17, 1},   {0, 100, 2},   {0, 4096, 1},   {0, 60000, 1},    {3000, 1, 1},
      {3000, 3, 2}, {3000, 8, 1}, {3000, 17, 1}, {3000, 999, 1}, {3000, 60000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("host " + std::to_string(c.host) + " stray " + std::to_string(c.stray) + " mode " +
                 std::to_string(c.mode));
    const std::string datafile = Datafile(Host(c.host));
    const std::string bytes = datafile + Stray(c.stray, (unsigned)c.stray);
    std::string dump;
    ASSERT_EQ(Open(bytes, &dump), c4_Persist::kLoaded);
    EXPECT_EQ(dump, _old);

    // The query form of the end search finds it too (the tool's info, tb::file end).
    c4_FileStrategy probe;
    probe.DataOpen(_dir.File("file").c_str(), 0);
    EXPECT_EQ(probe.EndOfData(), (t4_i32)datafile.size());

    ASSERT_TRUE(CommitChange(c.mode));
    const std::string after = TempDir::Read(_dir.File("file"));
    EXPECT_TRUE(after.substr(0, c.host) == Host(c.host));
    ASSERT_EQ(Open(after, &dump), c4_Persist::kLoaded);
    EXPECT_EQ(dump, _new);
    // And the next commit, from a file that ends in its own tails again, as well.
    c4_Storage st(_dir.File("file").c_str(), c.mode);
    c4_IntProp("size")(c4_View(st.View("files"))[0]) = 1;
    EXPECT_TRUE(st.Commit());
  }
}

// Stray bytes that end in what looks like a commit tail (kind byte, a count and a
// positive offset) but have no skip tail before them: an installer's signature block
// ends like that once in about 500 signatures, and its payload could not be found. Such
// bytes hide nothing; tails of this engine at the end (skip tail, then commit tail) still
// mark a damaged newest version (DamagedNewestTailsDoNotBringBackAnOlderVersion).
TEST_F(StrayBytesTest, StrayBytesEndingLikeACommitTailDoNotHideTheDatafile) {
  const unsigned char lookalikes[][8] = {
      {0x80, 0x1f, 0x57, 0x73, 0x62, 0x2e, 0x70, 0x00},  // a signature's last bytes, as met
      {0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08},  // the smallest count and offset
      {0x80, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff},
  };
  for (size_t host : {0, 3000}) {
    for (size_t stray : {8, 96, 4096}) {
      for (const auto& tail : lookalikes) {
        SCOPED_TRACE("host " + std::to_string(host) + " stray " + std::to_string(stray) +
                     " tail " + std::to_string(tail[1]));
        c4_FileMark mark;
        memcpy(mark.Data(), tail, 8);
        ASSERT_TRUE(mark.IsCommitTail());
        const std::string datafile = Datafile(Host(host));
        std::string extra = Host(stray);
        extra.replace(stray - 8, 8, (const char*)tail, 8);
        std::string dump;
        ASSERT_EQ(Open(datafile + extra, &dump), c4_Persist::kLoaded);
        EXPECT_EQ(dump, _old);
      }
    }
  }
}

// The fault as reported: three bytes appended to a datafile made it look empty, and a
// new structure committed over it hid the earlier rows.
TEST_F(StrayBytesTest, ThreeAppendedBytesNoLongerHideTheRows) {
  const std::string bytes = Datafile("") + std::string("\x80\x00\x00", 3);
  _dir.Write("file", bytes);
  {
    c4_Storage st(_dir.File("file").c_str(), c4_Storage::kReadWrite);
    ASSERT_EQ(st.LoadState(), c4_Persist::kLoaded);
    ASSERT_TRUE(st.SetStructure("files[name:S,size:I,data:B],more[x:I]"));
    c4_View(st.View("more")).SetSize(2);
    ASSERT_TRUE(st.Commit());
  }
  c4_Storage back(_dir.File("file").c_str(), c4_Storage::kReadOnly);
  ASSERT_EQ(back.LoadState(), c4_Persist::kLoaded);
  EXPECT_EQ(c4_View(back.View("files")).GetSize(), 5);
  EXPECT_EQ(c4_View(back.View("more")).GetSize(), 2);
}

// Past the bytes within which a datafile is looked for, one at the start of the file is
// still evidently there (its header says so): damaged, never written over.
TEST_F(StrayBytesTest, DatafileAtTheStartBeyondTheSearchIsDamagedAndNotWrittenOver) {
  const std::string bytes =
      Datafile("") + Stray(c4_Strategy::kStrayBytesLimit + 5000, 1) + std::string(8, '\x01');
  _dir.Write("file", bytes);
  for (int mode = 1; mode <= 2; ++mode) {
    c4_Storage st(_dir.File("file").c_str(), mode);
    EXPECT_EQ(st.LoadState(), c4_Persist::kDamaged);
    EXPECT_NE(st.Damage(), nullptr);
    ASSERT_TRUE(st.SetStructure("v[x:I]"));
    c4_View(st.View("v")).SetSize(1);
    EXPECT_FALSE(st.Commit());
  }
  EXPECT_TRUE(TempDir::Read(_dir.File("file")) == bytes);
}

// When the tails of the newest version are damaged, an older version whose tails are
// still near the end (a growing commit leaves them, followed by its extending header)
// must not pass for the datafile: a commit over it would hide the newer data. The file
// is damaged, also when it is appended to a host file and has no header at its start.
TEST_F(StrayBytesTest, DamagedNewestTailsDoNotBringBackAnOlderVersion) {
  for (size_t host : {0, 3000}) {
    SCOPED_TRACE(host);
    _dir.Write("file", Datafile(Host(host)));
    ASSERT_TRUE(CommitChange(1));  // grows: the first version's tails stay behind
    std::string bytes = TempDir::Read(_dir.File("file"));
    for (size_t k = bytes.size() - 16; k < bytes.size(); ++k) bytes[k] = 0x55;
    _dir.Write("file", bytes);
    for (int mode = 0; mode <= 2; ++mode) {
      c4_Storage st(_dir.File("file").c_str(), mode);
      EXPECT_EQ(st.LoadState(), c4_Persist::kDamaged) << mode;
      Fill(st);
      EXPECT_FALSE(st.Commit()) << mode;
    }
    EXPECT_TRUE(TempDir::Read(_dir.File("file")) == bytes);
  }
}

// A datafile stored as a value (an installer carries datafiles as files) ends in tails of
// its own. When the skip tail of the newest version is damaged and the commit tail after
// it is not, the file ends in eight bytes that only look like stray ones: the datafile
// stored inside must not pass for the file's own (its rows would be read as the file's,
// and a commit through it would write over the file's data). The file is damaged, bare
// or after a host file, whether the value was written by the first commit or by an
// extending one, and whichever way the skip tail was damaged.
TEST_F(StrayBytesTest, DamagedSkipTailDoesNotExposeADatafileStoredAsAValue) {
  std::string inner;
  {
    c4_Storage st(_dir.File("inner").c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("w[q:I]"));
    c4_View(st.View("w")).SetSize(3);
    ASSERT_TRUE(st.Commit());
    inner = TempDir::Read(_dir.File("inner"));
  }
  const unsigned char damages[][8] = {
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // zeroed
      {0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // the kind byte: a flipped bit
      {0x80, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},  // a count: a flipped bit
      {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55},
  };
  for (size_t host : {0, 3000}) {
    for (int mode : {c4_Storage::kReadWrite, c4_Storage::kExtend}) {
      _dir.Write("file", Host(host));
      {
        c4_Storage st(_dir.File("file").c_str(), c4_Storage::kReadWrite);
        Fill(st);
        if (mode == c4_Storage::kReadWrite)
          c4_BytesProp("data")(c4_View(st.View("files"))[4]) =
              c4_Bytes(inner.data(), (int)inner.size());
        ASSERT_TRUE(st.Commit());
      }
      {
        c4_Storage st(_dir.File("file").c_str(), mode);
        c4_View files = st.View("files");
        if (mode == c4_Storage::kExtend)
          c4_BytesProp("data")(files[4]) = c4_Bytes(inner.data(), (int)inner.size());
        else
          c4_IntProp("size")(files[1]) = 7;
        ASSERT_TRUE(st.Commit());
      }
      const std::string made = TempDir::Read(_dir.File("file"));
      for (const auto& damage : damages) {
        SCOPED_TRACE("host " + std::to_string(host) + " mode " + std::to_string(mode) + " damage " +
                     std::to_string(damage[0]) + "/" + std::to_string(damage[2]));
        std::string bytes = made;
        bytes.replace(bytes.size() - 16, 8, (const char*)damage, 8);
        _dir.Write("file", bytes);
        for (int open = 0; open <= 2; ++open) {
          c4_Storage st(_dir.File("file").c_str(), open);
          EXPECT_EQ(st.LoadState(), c4_Persist::kDamaged) << open;
          EXPECT_EQ(st.Description("w"), nullptr) << open;
          Fill(st);
          EXPECT_FALSE(st.Commit()) << open;
        }
        EXPECT_TRUE(TempDir::Read(_dir.File("file")) == bytes);
      }
    }
  }
}

// A host file, an executable say, without a datafile still opens empty, and a commit
// appends a datafile after it without touching its bytes; also when it ends in zeros or
// holds bytes that begin like tails.
TEST_F(StrayBytesTest, HostFileWithoutDatafileStaysEmptyAndWritable) {
  const std::string self = TempDir::Read("/proc/self/exe");
  ASSERT_GT(self.size(), 1000u);
  const std::string hosts[] = {
      Host(5000),
      self,
      Host(3000) + std::string(c4_Strategy::kStrayBytesLimit + 100, '\0'),
      Host(100) + Stray(20000, 2),
      std::string("\x80\x00\x00\x00\x00\x00\x00\x10", 8) + Host(40),
      std::string("JL\x1a\x00\x00\x00\x7f\xff", 8) + Host(40),  // a header naming more
  };
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host.size());
    ASSERT_EQ(Open(host), c4_Persist::kNoDatafile);
    {
      c4_Storage st(_dir.File("file").c_str(), c4_Storage::kReadWrite);
      EXPECT_EQ(st.LoadState(), c4_Persist::kNoDatafile);
      Fill(st);
      ASSERT_TRUE(st.Commit());
    }
    const std::string after = TempDir::Read(_dir.File("file"));
    EXPECT_TRUE(after.substr(0, host.size()) == host);
    std::string dump;
    ASSERT_EQ(Open(after, &dump), c4_Persist::kLoaded);
    c4_Storage st(_dir.File("file").c_str(), c4_Storage::kReadOnly);
    EXPECT_EQ(c4_View(st.View("files")).GetSize(), 5);
  }
}

// A block appended after a datafile, with a skip tail that leads back over it, is part of
// the format. A commit must not rewrite the datafile's tails in place then (they are no
// longer at the end of the file): the new version goes after the block.
TEST_F(StrayBytesTest, CommitAfterAnAppendedBlockKeepsTheFileReadable) {
  std::string bytes = Datafile(Host(500));
  // Two commits, so that the third fits into free space and would be made in place.
  _dir.Write("file", bytes);
  ASSERT_TRUE(CommitChange(1));
  {
    c4_Storage st(_dir.File("file").c_str(), c4_Storage::kReadWrite);
    c4_IntProp("size")(c4_View(st.View("files"))[1]) = 5;
    ASSERT_TRUE(st.Commit());
  }
  bytes = TempDir::Read(_dir.File("file"));
  const std::string block = Host(300);
  c4_FileMark skip((t4_i32)block.size(), 0);  // reaches back to the block's start
  _dir.Write("file", bytes + block + std::string((const char*)skip.Data(), c4_FileMark::kSize));

  std::string before;
  ASSERT_EQ(Open(TempDir::Read(_dir.File("file")), &before), c4_Persist::kLoaded);
  {
    c4_Storage st(_dir.File("file").c_str(), c4_Storage::kReadWrite);
    c4_IntProp("size")(c4_View(st.View("files"))[1]) = 6;
    ASSERT_TRUE(st.Commit());
  }
  const std::string after = TempDir::Read(_dir.File("file"));
  EXPECT_TRUE(after.substr(bytes.size(), block.size()) == block);
  c4_Storage back(_dir.File("file").c_str(), c4_Storage::kReadOnly);
  ASSERT_EQ(back.LoadState(), c4_Persist::kLoaded);
  EXPECT_EQ((int)c4_IntProp("size")(c4_View(back.View("files"))[1]), 6);
}

}  // namespace
