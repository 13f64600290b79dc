// Commit tails and disk sectors. A commit places its commit tail within one 512-byte
// sector, so that a power loss cannot tear it; a tail found torn all the same (left by an
// older writer, or by a disk) gives back the version the torn commit grew, and says so,
// but only where that version is provably the one before it: a torn tail of a commit in
// place is damage; and a first commit whose tail never reached the disk leaves a file that
// holds no datafile and takes commits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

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

// --- tails torn inside their sector ------------------------------------------------------

void Fill(c4_Storage& st) {
  ASSERT_TRUE(st.SetStructure("v[a:I,s:S,sub[x:I]]"));
  c4_View v = st.View("v");
  for (int r = 0; r < 6; ++r) {
    c4_Row row;
    c4_IntProp("a")(row) = r * 13;
    c4_StringProp("s")(row) = (std::string(40, 't') + std::to_string(r)).c_str();
    v.Add(row);
    c4_View(c4_ViewProp("sub")(v[r])).SetSize(r % 3);
  }
}

// More than the free space of the version before: the datafile grows, and the text
// column of the first version becomes free space, where the next commit fits (before the
// first version's root walk and tails).
void Grow(c4_Storage& st) {
  c4_StringProp("s")(c4_View(st.View("v"))[4]) = std::string(700, 'g').c_str();
}

// Small enough for the space the version before the last one used: a commit in place.
void Touch(c4_Storage& st) {
  c4_View v = st.View("v");
  c4_IntProp("a")(v[1]) = 4;
  c4_IntProp("x")(c4_View(c4_ViewProp("sub")(v[2]))[1]) = 3;
}

// The file holds a first version, grown by a second commit (in growMode, unless that is
// 0), and the commit under test (in mode, making the change) either grows the datafile
// or rewrites its tails in place.
struct TornCase {
  const char* name;
  size_t host;       // bytes of a host file before the datafile
  int growMode;      // the mode of the commit that grows the first version, or 0
  bool staleHeader;  // the header that commit rewrote at the start was lost
  int mode;
  std::function<void(c4_Storage&)> change;
  bool inPlace;
};

const TornCase kTornCases[] = {
    {"first version grown in read-write mode", 0, 0, false, 1, Grow, false},
    {"first version grown in extend mode", 0, 0, false, 2, Grow, false},
    {"grown after host bytes", 3000, 0, false, 1, Grow, false},
    {"in place after a read-write growth", 0, 1, false, 1, Touch, true},
    {"in place after an extend growth", 0, 2, false, 1, Touch, true},
    {"in place after an extend growth after host bytes", 3000, 2, false, 1, Touch, true},
    {"in place after a growth whose header write was lost", 0, 1, true, 1, Touch, true},
};

class TornInSectorTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { _path = _dir.File("f"); }

  // The file before the commit under test: a first version, grown unless growMode is 0.
  void MakeBase(const TornCase& c) {
    _dir.Write("f", std::string(c.host, 'h'));
    {
      c4_Storage st(_path.c_str(), c4_Storage::kReadWrite);
      st.SetSync(false);
      Fill(st);
      ASSERT_TRUE(st.Commit());
    }
    if (c.growMode == 0) return;
    const std::string header = TempDir::Read(_path).substr(c.host, kMark);
    {
      c4_Storage st(_path.c_str(), c.growMode);
      st.SetSync(false);
      Grow(st);
      ASSERT_TRUE(st.Commit());
    }
    if (c.staleHeader) {
      std::string bytes = TempDir::Read(_path);
      bytes.replace(c.host, kMark, header);
      _dir.Write("f", bytes);
    }
  }

  // What a file opens to, read-only: "old", "new", "damaged", or what else it showed.
  std::string Outcome(const std::string& image, const std::string& before,
                      const std::string& after) {
    _dir.Write("image", image);
    c4_Storage st(_dir.File("image").c_str(), c4_Storage::kReadOnly);
    const c4_Persist::LoadState state = st.LoadState();
    if (state == c4_Persist::kDamaged) return "damaged";
    const std::string dump = DumpStorage(st);
    if (state == c4_Persist::kLoaded || state == c4_Persist::kRecovered) {
      if (dump == before) return "old";
      if (dump == after && state == c4_Persist::kLoaded) return "new";
    }
    return "state " + std::to_string(state) + " " + dump;
  }

  TempDir _dir;
  std::string _path;
};

// A disk that tears the sector holding the commit tail leaves any split of its 8 bytes
// between the bytes it replaced (the old commit tail, in place; the mark that first
// extended the file, for a growing commit) and the new ones; the header the commit writes
// after the tail may be there or not. Each such file opens as the old version, the new
// one, or damaged (refusing commits, never written), and never as another version: the
// version a growing commit grew is only taken where the torn tail provably belongs to that
// commit, never for a commit in place, which may have reused that version's space.
TEST_P(TornInSectorTest, EverySplitOfTheTailIsTheOldVersionTheNewOneOrDamage) {
  const TornCase& c = kTornCases[GetParam()];
  ASSERT_NO_FATAL_FAILURE(MakeBase(c));
  const std::string base = TempDir::Read(_path);
  std::string before;
  {
    c4_Storage st(_path.c_str(), c4_Storage::kReadOnly);
    ASSERT_EQ(st.LoadState(), c4_Persist::kLoaded) << c.name;
    before = DumpStorage(st);
  }
  std::vector<JournalStrategy::Op> ops;
  std::string after;
  {
    JournalStrategy* strategy = new JournalStrategy;
    strategy->DataOpen(_path.c_str(), c.mode);
    c4_Storage st(*strategy, true, c.mode);
    c.change(st);
    ASSERT_TRUE(st.Commit()) << c.name;
    after = DumpStorage(st);
    ops = strategy->Ops();
  }
  const std::string written = TempDir::Read(_path);
  ASSERT_EQ(written.size() == base.size(), c.inPlace) << c.name;
  ASSERT_NE(before, after);
  const int64_t tailPos = (int64_t)written.size() - kMark;
  size_t tailOp = ops.size();
  for (size_t k = 0; k < ops.size(); ++k)
    if (!ops[k].barrier && ops[k].pos == tailPos) tailOp = k;  // the commit tail: the last there
  ASSERT_LT(tailOp, ops.size()) << c.name;

  // Everything before the commit tail is durable (a barrier precedes it).
  std::string durable = base;
  for (size_t k = 0; k < tailOp; ++k) {
    const JournalStrategy::Op& op = ops[k];
    if (op.barrier) continue;
    if ((int64_t)durable.size() < op.pos + (int64_t)op.bytes.size())
      durable.resize((size_t)op.pos + op.bytes.size(), '\0');
    durable.replace((size_t)op.pos, op.bytes.size(), op.bytes);
  }
  const std::string replaced = durable.substr((size_t)tailPos, kMark);
  const std::string tail = ops[tailOp].bytes;
  ASSERT_NE(replaced, tail);

  int damaged = 0;
  for (int split = 1; split < kMark; ++split) {
    for (bool newFirst : {true, false}) {
      const std::string& head = newFirst ? tail : replaced;
      const std::string& rest = newFirst ? replaced : tail;
      const std::string torn = head.substr(0, (size_t)split) + rest.substr((size_t)split);
      for (bool laterWrites : {false, true}) {
        std::string image = durable;
        image.replace((size_t)tailPos, kMark, torn);
        for (size_t k = tailOp + 1; laterWrites && k < ops.size(); ++k)
          if (!ops[k].barrier) image.replace((size_t)ops[k].pos, ops[k].bytes.size(), ops[k].bytes);
        const std::string what = std::string(c.name) + ": split " + std::to_string(split) +
                                 (newFirst ? ", new bytes first" : ", old bytes first") +
                                 (laterWrites ? ", header written" : "") + ": tail " + Hex(torn) +
                                 " over " + Hex(replaced) + ", new " + Hex(tail);
        const std::string outcome = Outcome(image, before, after);
        if (outcome == "old" || outcome == "new") continue;
        ASSERT_EQ(outcome, "damaged") << what;
        ++damaged;
        _dir.Write("image", image);
        for (int mode : {c4_Storage::kReadWrite, c4_Storage::kExtend}) {
          {
            c4_Storage st(_dir.File("image").c_str(), mode);
            EXPECT_EQ(st.LoadState(), c4_Persist::kDamaged) << what;
            c.change(st);
            EXPECT_FALSE(st.Commit()) << what;
          }
          EXPECT_TRUE(TempDir::Read(_dir.File("image")) == image) << what;
        }
      }
    }
  }
  // A tail torn in place always has splits that name neither walk.
  if (c.inPlace) {
    EXPECT_GT(damaged, 0) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Commits, TornInSectorTest,
                         ::testing::Range(0, (int)(sizeof kTornCases / sizeof kTornCases[0])));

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
