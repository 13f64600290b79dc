// Commit tails and disk sectors. A commit places its commit tail within one 512-byte
// sector, so that a power loss cannot tear it; a tail found torn all the same (left by an
// older writer, or by a disk) gives back the version the torn commit grew, and says so;
// and a first commit whose tail never reached the disk leaves a file that holds no
// datafile and takes commits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tabula/store/filemark.h"
#include "tabula/store/storage.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

const int kMark = c4_FileMark::kSize;

// Commits v[a:I,s:S] with one row whose text has `length` bytes into path (after the
// bytes the file holds); without disk syncs when sync is false (the bytes are the same).
bool CommitText(const std::string& path, int length, int mode = c4_Storage::kReadWrite,
                bool sync = true) {
  c4_Storage st(path.c_str(), mode);
  st.SetSync(sync);
  c4_View v = st.GetAs("v[a:I,s:S]");
  if (v.GetSize() == 0) v.SetSize(1);
  c4_IntProp("a")(v[0]) = length;
  c4_StringProp("s")(v[0]) = std::string((size_t)length, 'q').c_str();
  return st.Commit();
}

std::string Dump(const std::string& path, c4_Persist::LoadState* state = nullptr) {
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  if (state != nullptr) *state = st.LoadState();
  return DumpStorage(st);
}

// However the data ends, every commit tail lies within one sector of the file, also for
// a datafile appended to host bytes, in read-write and in extend mode, for first and for
// growing commits; and the growing commits still read back. (Placement does not depend on
// the barriers, so the commits here leave out the disk syncs.)
TEST(TornTailTest, CommitTailsNeverCrossASector) {
  TempDir dir;
  for (int mode : {c4_Storage::kReadWrite, c4_Storage::kExtend}) {
    for (int host : {0, 3, 509}) {
      for (int length = 400; length < 1200; length += 7) {
        const std::string what =
            std::to_string(mode) + " " + std::to_string(host) + " " + std::to_string(length);
        const std::string path = dir.Write("f", std::string((size_t)host, 'h'));
        ASSERT_TRUE(CommitText(path, length, mode, false));
        EXPECT_FALSE(c4_FileMark::CrossesSector((int64_t)TempDir::Read(path).size() - kMark))
            << what << ", first commit";
        ASSERT_TRUE(CommitText(path, length * 2, mode, false));  // grows
        const int64_t tail = (int64_t)TempDir::Read(path).size() - kMark;
        EXPECT_FALSE(c4_FileMark::CrossesSector(tail)) << what;
        c4_Persist::LoadState state;
        Dump(path, &state);
        EXPECT_EQ(state, c4_Persist::kLoaded) << what;
        c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
        EXPECT_EQ(c4_IntProp("a")(c4_View(st.View("v"))[0]), length * 2) << what;
      }
    }
  }
}

// Files whose tails an older writer left across a sector boundary (written whole, tails
// wherever the data ended) still open, and take commits in either mode: the new commit
// tail lies within one sector, and both the new row and the old ones read back.
TEST(TornTailTest, OlderFilesWithTailsAcrossASectorTakeCommits) {
  TempDir dir;
  const std::string path = dir.File("f");
  for (int mode : {c4_Storage::kReadWrite, c4_Storage::kExtend}) {
    for (int into = 1; into < kMark; ++into) {
      const std::string what = std::to_string(mode) + " " + std::to_string(into);
      const std::string old = DatafileOfSize((size_t)(2 * c4_FileMark::kSectorSize + into));
      ASSERT_FALSE(old.empty()) << what;
      ASSERT_TRUE(c4_FileMark::CrossesSector((int64_t)old.size() - kMark)) << what;
      dir.Write("f", old);
      const std::string oldDump = Dump(path);
      {
        c4_Storage st(path.c_str(), mode);
        ASSERT_EQ(st.LoadState(), c4_Persist::kLoaded) << what;
        c4_View v = st.View("v");
        v.SetSize(2);
        c4_IntProp("a")(v[1]) = 77;
        ASSERT_TRUE(st.Commit()) << what;
      }
      const std::string bytes = TempDir::Read(path);
      EXPECT_FALSE(c4_FileMark::CrossesSector((int64_t)bytes.size() - kMark)) << what;
      if (mode == c4_Storage::kExtend) {
        EXPECT_EQ(bytes.compare(0, old.size(), old), 0) << what;
      }
      c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
      EXPECT_EQ(st.LoadState(), c4_Persist::kLoaded) << what;
      c4_View v = st.View("v");
      ASSERT_EQ(v.GetSize(), 2) << what;
      EXPECT_EQ(c4_IntProp("a")(v[1]), 77) << what;
      v.SetSize(1);  // the old row alone, in memory: what the older file held
      EXPECT_EQ(DumpStorage(st), oldDump) << what;
    }
  }
}

// A growing commit whose commit tail arrived in part: each of the seven ways the new
// tail can be cut (its first bytes new, the rest still the mark it replaced) gives back
// the version before, reported as recovered, and commits go on from it; in read-write and
// in extend mode, and for an extend commit that appended more than the stray-byte window.
TEST(TornTailTest, TornTailOfAGrowingCommitGivesBackTheVersionBefore) {
  TempDir dir;
  const std::string path = dir.File("f");
  struct {
    int mode;
    int length;  // of the text the growing commit writes
  } cases[] = {
      {c4_Storage::kReadWrite, 3000}, {c4_Storage::kExtend, 3000}, {c4_Storage::kExtend, 100000}};
  for (const auto& c : cases) {
    unlink(path.c_str());
    ASSERT_TRUE(CommitText(path, 100));
    const std::string oldBytes = TempDir::Read(path);
    const std::string oldDump = Dump(path);
    ASSERT_TRUE(CommitText(path, c.length, c.mode));  // grows
    const std::string newBytes = TempDir::Read(path);
    const int64_t tail = (int64_t)newBytes.size() - kMark;
    // The mark the commit tail was written over: a skip tail back to the old end.
    const c4_FileMark first((t4_i32)(tail - (int64_t)oldBytes.size()), 0);
    for (int cut = 1; cut < kMark; ++cut) {
      const std::string what =
          std::to_string(c.mode) + " " + std::to_string(c.length) + " cut " + std::to_string(cut);
      std::string torn = newBytes;
      for (int k = cut; k < kMark; ++k) torn[(size_t)tail + k] = (char)first.Data()[k];
      if (torn == newBytes) continue;              // the bytes agree: nothing torn
      torn.replace(0, kMark, oldBytes, 0, kMark);  // the header is rewritten after the tail
      dir.Write("f", torn);
      c4_FileMark left;
      torn.copy((char*)left.Data(), kMark, (size_t)tail);
      c4_Persist::LoadState state;
      EXPECT_EQ(Dump(path, &state), oldDump) << what;
      // Cut where only the mark's bytes differ, the file ends in that mark, which leads
      // back to the old version as it always did.
      EXPECT_EQ(state, left.IsSkipTail() ? c4_Persist::kLoaded : c4_Persist::kRecovered) << what;
      ASSERT_TRUE(CommitText(path, 55, c.mode)) << what;
      Dump(path, &state);
      EXPECT_EQ(state, c4_Persist::kLoaded) << what;
      c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
      EXPECT_EQ(c4_IntProp("a")(c4_View(st.View("v"))[0]), 55) << what;
    }
  }
}

// An older version near the end that the torn commit did not grow (here: the tails of a
// version two commits back) may be stale: a torn tail over a commit in place is damage,
// and nothing is written over the file.
TEST(TornTailTest, TornTailOfACommitInPlaceIsDamage) {
  TempDir dir;
  const std::string path = dir.File("f");
  ASSERT_TRUE(CommitText(path, 100));
  ASSERT_TRUE(CommitText(path, 3000));  // grows
  ASSERT_TRUE(CommitText(path, 90));    // in place, into the space the first version used
  std::string bytes = TempDir::Read(path);
  bytes[bytes.size() - 1] = (char)(bytes[bytes.size() - 1] ^ 0x40);
  bytes[bytes.size() - 5] = (char)(bytes[bytes.size() - 5] ^ 0x01);
  dir.Write("f", bytes);
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  EXPECT_EQ(st.LoadState(), c4_Persist::kDamaged);
  EXPECT_FALSE(CommitText(path, 5));
  EXPECT_TRUE(TempDir::Read(path) == bytes);
}

// A first commit that lost its commit tail to a power loss: the file grew, and ends in
// the skip tail and zeros. No version was ever committed: the file holds no datafile, and
// the next commit goes after those bytes and reads back.
TEST(TornTailTest, FirstCommitWithoutItsTailHoldsNoDatafile) {
  TempDir dir;
  for (int host : {0, 700}) {
    const std::string path = dir.Write("f", std::string((size_t)host, 'h'));
    ASSERT_TRUE(CommitText(path, 40));
    std::string bytes = TempDir::Read(path);
    for (size_t k = bytes.size() - kMark; k < bytes.size(); ++k) bytes[k] = 0;
    dir.Write("f", bytes);
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      EXPECT_EQ(st.LoadState(), c4_Persist::kNoDatafile) << host;
    }
    ASSERT_TRUE(CommitText(path, 41)) << host;
    c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
    EXPECT_EQ(st.LoadState(), c4_Persist::kLoaded) << host;
    EXPECT_EQ(c4_IntProp("a")(c4_View(st.View("v"))[0]), 41) << host;
    EXPECT_TRUE(TempDir::Read(path).compare(0, bytes.size(), bytes) == 0) << host;
  }
}

}  // namespace
