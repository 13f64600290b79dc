// Tests of c4_Storage: opening in each mode, structure by description (SetStructure,
// GetAs), auto-commit, streams, and the commits that must be refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "tabula/store/filemark.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

class StorageTest : public ::testing::Test {
 protected:
  static void AddNumbers(c4_View v, int count) {
    c4_IntProp a("a");
    for (int k = 0; k < count; ++k) {
      c4_Row row;
      a(row) = k + 1;
      v.Add(row);
    }
  }

  TempDir _dir;
};

TEST_F(StorageTest, MissingFileReadOnlyIsEmptyAndCannotCommit) {
  std::string path = _dir.File("missing");
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  EXPECT_FALSE(st.Strategy().IsValid());
  EXPECT_STREQ(st.Description(), "");
  ASSERT_TRUE(st.SetStructure("v[a:I]"));
  AddNumbers(st.View("v"), 2);
  EXPECT_FALSE(st.Commit());
  EXPECT_FALSE(st.Rollback());
  EXPECT_TRUE(TempDir::Read(path).empty());
  FILE* f = fopen(path.c_str(), "rb");
  EXPECT_EQ(f, nullptr);  // not even created
  if (f != nullptr) fclose(f);
}

TEST_F(StorageTest, MissingFileReadWriteIsCreatedAndFirstCommitWritesADatafile) {
  std::string path = _dir.File("new");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    EXPECT_EQ(st.LoadState(), c4_Persist::kNoDatafile);
    ASSERT_TRUE(st.Commit());  // nothing to write yet
    EXPECT_EQ(TempDir::Read(path).size(), 0u);
    ASSERT_TRUE(st.SetStructure("v[a:I]"));
    AddNumbers(st.View("v"), 3);
    ASSERT_TRUE(st.Commit());
  }
  c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
  EXPECT_EQ(back.LoadState(), c4_Persist::kLoaded);
  EXPECT_EQ(c4_View(back.View("v")).GetSize(), 3);
}

TEST_F(StorageTest, ReadOnlyCommitIsRefusedAndTheFileUntouched) {
  std::string path = _dir.File("ro");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("v[a:I]"));
    AddNumbers(st.View("v"), 3);
    ASSERT_TRUE(st.Commit());
  }
  std::string before = TempDir::Read(path);
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  c4_IntProp("a")(c4_View(st.View("v"))[0]) = 42;
  EXPECT_FALSE(st.Commit());
  EXPECT_FALSE(st.Commit(true));
  EXPECT_EQ(TempDir::Read(path), before);
  // Rollback drops the change.
  EXPECT_TRUE(st.Rollback());
  EXPECT_EQ((int)c4_IntProp("a")(c4_View(st.View("v"))[0]), 1);
}

TEST_F(StorageTest, FileWithoutDatafileLoadsEmptyAndIsNeverWrittenReadOnly) {
  std::string host(3000, 'x');
  std::string path = _dir.Write("exe", host);
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  EXPECT_EQ(st.LoadState(), c4_Persist::kNoDatafile);
  EXPECT_EQ(st.Strategy().BaseOffset(), 3000);
  EXPECT_EQ(st.NumProperties(), 0);
  EXPECT_FALSE(st.Commit());
  EXPECT_EQ(TempDir::Read(path), host);
}

TEST_F(StorageTest, GetAsAddsReshapesAndRemovesOneView) {
  c4_Storage st;
  ASSERT_TRUE(st.SetStructure("first[x:S]"));
  c4_View v = st.GetAs("v[a:I]");
  EXPECT_STREQ(st.Description(), "first[x:S],v[a:I]");  // added at the end
  AddNumbers(v, 3);

  v = st.GetAs("v[a:I,b:S]");  // reshaped in place, a keeps its data
  EXPECT_STREQ(st.Description(), "first[x:S],v[a:I,b:S]");
  EXPECT_EQ((int)c4_IntProp("a")(v[2]), 3);

  // The same shape apart from letter case: the view as it is, no restructuring.
  c4_View same = st.GetAs("V[A:i,B:s]");
  EXPECT_EQ(same.Sequence(), c4_View(st.View("v")).Sequence());
  EXPECT_STREQ(st.Description(), "first[x:S],v[a:I,b:S]");

  c4_View gone = st.GetAs("v");  // no brackets: removed
  EXPECT_STREQ(st.Description(), "first[x:S]");
  EXPECT_EQ(gone.GetSize(), 0);
  EXPECT_STREQ(st.Description("first"), "x:S");
  EXPECT_EQ(st.Description("v"), nullptr);
}

TEST_F(StorageTest, BadDescriptionsChangeNothing) {
  c4_Storage st;
  ASSERT_TRUE(st.SetStructure("v[a:I]"));
  const char* bad[] = {"v[a:Q]", "v[a:I,a:S]", "v[a:I]]x"};
  for (const char* text : bad) {
    EXPECT_FALSE(st.SetStructure(text)) << text;
    EXPECT_STREQ(st.Description(), "v[a:I]") << text;
  }
  EXPECT_EQ(st.GetAs("w[a:Q]").NumProperties(), 0);
  EXPECT_STREQ(st.Description(), "v[a:I]");
}

TEST_F(StorageTest, AutoCommitCommitsWhenTheLastViewGoes) {
  std::string path = _dir.File("auto");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    EXPECT_FALSE(st.AutoCommit());
    ASSERT_TRUE(st.SetStructure("v[a:I]"));
    c4_View v = st.View("v");
    AddNumbers(v, 4);
  }  // v and st go: the root is destroyed and commits
  c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
  EXPECT_EQ(c4_View(back.View("v")).GetSize(), 4);
}

TEST_F(StorageTest, SaveToAndLoadFromCopyAStorage) {
  c4_Storage st;
  ASSERT_TRUE(st.SetStructure("v[a:I,s:S],w[t[u:D]]"));
  AddNumbers(st.View("v"), 5);
  c4_StringProp("s")(c4_View(st.View("v"))[2]) = "two";
  StringStream stream;
  ASSERT_TRUE(st.SaveTo(stream));
  c4_FileMark head;
  memcpy(head.Data(), stream.Data().data(), c4_FileMark::kSize);
  EXPECT_EQ(head.Offset(), (t4_i32)stream.Data().size());  // the header names the length

  c4_Storage other;
  ASSERT_TRUE(other.SetStructure("old[z:I]"));
  StringStream in(stream.Data());
  ASSERT_TRUE(other.LoadFrom(in));
  EXPECT_EQ(DumpStorage(other), DumpStorage(st));
}

TEST_F(StorageTest, LoadFromRefusesStreamsWithoutACompleteDatafile) {
  c4_Storage st;
  ASSERT_TRUE(st.SetStructure("v[a:I]"));
  AddNumbers(st.View("v"), 3);
  StringStream full;
  ASSERT_TRUE(st.SaveTo(full));

  std::string inputs[] = {"", "not a datafile at all", full.Data().substr(0, 7),
                          full.Data().substr(0, full.Data().size() - 1)};
  for (const std::string& input : inputs) {
    c4_Storage target;
    ASSERT_TRUE(target.SetStructure("keep[k:S]"));
    StringStream in(input);
    EXPECT_FALSE(target.LoadFrom(in)) << input.size();
    EXPECT_STREQ(target.Description(), "keep[k:S]");
  }
}

// Commits in extend mode append versions after the datafile and leave the header's length
// naming the first one. A file read through a stream must still give the version an open
// of the file finds, and leave whatever follows the datafile in the stream unread.
TEST_F(StorageTest, LoadFromAFileGivesTheVersionAnOpenFinds) {
  auto commit = [](const std::string& path, int mode, int value, int budget = -1) {
    RecordingStrategy* strategy = new RecordingStrategy(budget);
    strategy->DataOpen(path.c_str(), mode);
    c4_Storage st(*strategy, true, mode);
    ASSERT_TRUE(st.SetStructure("v[a:I,s:S]"));
    c4_View v = st.View("v");
    if (v.GetSize() == 0) AddNumbers(v, 3);
    c4_IntProp("a")(v[1]) = value;
    c4_StringProp("s")(v[2]) = std::string(value, 's').c_str();
    EXPECT_EQ(st.Commit(), budget < 0);
  };
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"extended twice",
       [&](const std::string& path) {
         commit(path, c4_Storage::kExtend, 10);
         commit(path, c4_Storage::kExtend, 20);
         commit(path, c4_Storage::kExtend, 30);
       }},
      {"read-write, then extended",
       [&](const std::string& path) {
         commit(path, c4_Storage::kReadWrite, 10);
         commit(path, c4_Storage::kReadWrite, 20);
         commit(path, c4_Storage::kExtend, 30);
       }},
      {"an extend commit stopped after its first two writes",
       [&](const std::string& path) {
         commit(path, c4_Storage::kExtend, 10);
         commit(path, c4_Storage::kExtend, 20);
         commit(path, c4_Storage::kExtend, 30, 2);
       }},
      {"read-write commits only",
       [&](const std::string& path) {
         commit(path, c4_Storage::kReadWrite, 10);
         commit(path, c4_Storage::kReadWrite, 20);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = _dir.File(c.what);
    ASSERT_NO_FATAL_FAILURE(c.make(path));
    std::string opened;
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
      ASSERT_EQ(st.LoadState(), c4_Persist::kLoaded);
      opened = DumpStorage(st);
    }
    const std::string trailer = "trailing bytes of another kind";
    _dir.Write(c.what, TempDir::Read(path) + trailer);
    FILE* file = fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    c4_FileStream stream(file, true);
    c4_Storage loaded;
    ASSERT_TRUE(loaded.LoadFrom(stream));
    EXPECT_EQ(DumpStorage(loaded), opened);
    char rest[64] = {};
    EXPECT_EQ(std::string(rest, fread(rest, 1, sizeof rest, file)), trailer);
  }
}

// A pipe cannot look ahead without consuming, and a look could wait for bytes that never
// come: a load from it reads the datafile the header names, and not a byte more.
TEST_F(StorageTest, LoadFromAPipeReadsNoFurtherThanTheDatafile) {
  c4_Storage st;
  ASSERT_TRUE(st.SetStructure("v[a:I]"));
  AddNumbers(st.View("v"), 4);
  StringStream saved;
  ASSERT_TRUE(st.SaveTo(saved));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string next = "next";
  const std::string bytes = saved.Data() + next;
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
  FILE* in = fdopen(fds[0], "rb");
  ASSERT_NE(in, nullptr);
  setvbuf(in, nullptr, _IONBF, 0);  // what the load leaves, the pipe still holds
  c4_FileStream stream(in, true);
  c4_Storage loaded;
  ASSERT_TRUE(loaded.LoadFrom(stream));  // the write end is still open: no waiting for more
  EXPECT_EQ(DumpStorage(loaded), DumpStorage(st));
  char rest[8] = {};
  EXPECT_EQ(read(fds[0], rest, sizeof rest), (ssize_t)next.size());
  EXPECT_EQ(std::string(rest, next.size()), next);
  close(fds[1]);
}

TEST_F(StorageTest, RootWalkBeyondWhatACommitTailCanNameIsRefused) {
  // A property name of 16 MB makes the root walk's description alone too long.
  std::string name(c4_FileMark::kMaxCount, 'n');
  std::string path = _dir.File("huge");
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  ASSERT_TRUE(st.SetStructure(("v[" + name + ":I]").c_str()));
  EXPECT_FALSE(st.Commit());
  EXPECT_EQ(TempDir::Read(path).size(), 0u);
  StringStream out;
  EXPECT_FALSE(st.SaveTo(out));

  // A walk just below the limit is written.
  ASSERT_TRUE(st.SetStructure(("v[" + name.substr(0, name.size() - 32) + ":I]").c_str()));
  EXPECT_TRUE(st.Commit());
}

TEST_F(StorageTest, RollbackReloadsAndViewsTakenBeforeAreLeftEmpty) {
  std::string path = _dir.File("rollback");
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  ASSERT_TRUE(st.SetStructure("v[a:I]"));
  AddNumbers(st.View("v"), 2);
  ASSERT_TRUE(st.Commit());
  c4_View before = st.View("v");
  AddNumbers(before, 5);
  ASSERT_TRUE(st.Rollback());
  EXPECT_EQ(c4_View(st.View("v")).GetSize(), 2);
  EXPECT_EQ(before.NumProperties(), 0);  // the old sequence no longer has columns
}

// A commit that fails says why, for callers that report it (the Tcl layer names the
// reason); one that succeeds clears the reason again.
TEST(CommitFailureTest, FailedCommitsSayWhy) {
  TempDir dir;
  const std::string path = dir.File("why");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    st.SetStructure("v[a:I]");
    c4_View(st.View("v")).SetSize(2);
    ASSERT_TRUE(st.Commit());
    EXPECT_EQ(st.CommitFailure(), nullptr);
  }
  std::string bytes = TempDir::Read(path);
  bytes[bytes.size() - 5] = (char)(bytes[bytes.size() - 5] + 1);  // the walk's length, one more
  const std::string damaged = dir.Write("damaged", bytes);
  c4_Storage writer(path.c_str(), c4_Storage::kReadWrite);
  struct {
    const char* what;
    std::function<c4_Storage*()> open;
    bool full;
    const char* reason;
  } cases[] = {
      {"read-only", [&] { return new c4_Storage(path.c_str(), c4_Storage::kReadOnly); }, false,
       c4_Persist::kReadOnlyReason},
      {"in memory", [] { return new c4_Storage(); }, false, c4_Persist::kNoFileReason},
      {"locked", [&] { return new c4_Storage(path.c_str(), c4_Storage::kExtend); }, false,
       c4_Strategy::kLockedReason},
      {"a write fails", [] { return new c4_Storage("/dev/full", c4_Storage::kReadWrite); }, false,
       c4_Persist::kWriteFailedReason},
  };
  for (const auto& c : cases) {
    c4_Storage* st = c.open();
    st->SetStructure("v[a:I]");
    c4_View(st->View("v")).SetSize(3);
    EXPECT_FALSE(st->Commit(c.full)) << c.what;
    ASSERT_NE(st->CommitFailure(), nullptr) << c.what;
    EXPECT_STREQ(st->CommitFailure(), c.reason) << c.what;
    delete st;
  }
  c4_Storage broken(damaged.c_str(), c4_Storage::kReadWrite);
  ASSERT_EQ(broken.LoadState(), c4_Persist::kDamaged);
  EXPECT_FALSE(broken.Commit());
  ASSERT_NE(broken.CommitFailure(), nullptr);
  EXPECT_STREQ(broken.CommitFailure(), broken.Damage());
}

}  // namespace
