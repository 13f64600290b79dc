// Durability on power loss. A commit orders its writes with barriers (DataSync), so that
// whatever subset of the writes since the last barrier reaches the disk before the power
// fails, the file holds the previous version or the new one. The simulation here records
// every write and barrier of real commits and builds the images a disk may hold after a
// power loss at any point: every write before the last barrier, plus a random subset of
// the later ones, some torn at sector boundaries. Each image must open to the old version
// or the new one, and a commit tail torn within its 8 bytes (which a commit no longer lets
// happen, but older writers did) gives the version before, the new one, or at worst makes
// the file damaged (refusing commits), never empty and writable.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tabula/store/filemark.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

const int kSector = 512;  // the unit a disk writes whole: writes tear only between sectors

// Puts bytes at pos, growing the image with zeros (a hole reads as zeros).
void Apply(std::string& image, int64_t pos, const std::string& bytes) {
  if ((int64_t)image.size() < pos + (int64_t)bytes.size()) image.resize(pos + bytes.size(), '\0');
  image.replace((size_t)pos, bytes.size(), bytes);
}

// --- the storages under test ------------------------------------------------------------

void Fill(c4_Storage& st, int rows, int memoSize = 15000) {
  ASSERT_TRUE(st.SetStructure("v[a:I,s:S,b:B,sub[x:I]],w[d:D]"));
  c4_View v = st.View("v");
  for (int r = 0; r < rows; ++r) {
    c4_Row row;
    c4_IntProp("a")(row) = r * 7;
    c4_StringProp("s")(row) = ("row" + std::to_string(r)).c_str();
    std::string blob(r == 2 ? memoSize : r * 3, (char)('a' + r));
    c4_BytesProp("b")(row) = c4_Bytes(blob.data(), (int)blob.size());
    v.Add(row);
    c4_View(c4_ViewProp("sub")(v[r])).SetSize(r % 3);
  }
  c4_View(st.View("w")).SetSize(3);
}

void Change(c4_Storage& st) {
  c4_View v = st.View("v");
  c4_IntProp("a")(v[1]) = 123456;
  c4_StringProp("s")(v[3]) = "changed";
  c4_IntProp("x")(c4_View(c4_ViewProp("sub")(v[4]))[0]) = 9;
  c4_DoubleProp("d")(c4_View(st.View("w"))[2]) = 2.5;
}

// A change that adds more than the 64 KiB within which stray bytes are looked past.
void AddLargeMemo(c4_Storage& st) {
  std::string big(100000, 'M');
  c4_BytesProp("b")(c4_View(st.View("v"))[0]) = c4_Bytes(big.data(), (int)big.size());
}

struct Scenario {
  const char* name;
  int mode;
  size_t hostBytes;    // bytes of a host file before the datafile
  int versionsBefore;  // 0: the commit under test is the first one
  std::function<void(c4_Storage&)> change;
};

const Scenario kScenarios[] = {
    {"first commit", 1, 0, 0, [](c4_Storage& st) { Fill(st, 6); }},
    {"first commit after a host file", 1, 3000, 0, [](c4_Storage& st) { Fill(st, 6); }},
    {"growing commit", 1, 0, 1, Change},
    {"growing commit after a host file", 1, 3000, 1, Change},
    {"growing commit of a large memo", 1, 0, 1, AddLargeMemo},
    {"extending commit", 2, 0, 1, Change},
    {"extending commit after a host file", 2, 3000, 1, Change},
    {"commit in place", 1, 0, 2,
     [](c4_Storage& st) { c4_IntProp("a")(c4_View(st.View("v"))[1]) = 7; }},
    {"commit in place after a host file", 1, 3000, 2,
     [](c4_Storage& st) { c4_IntProp("a")(c4_View(st.View("v"))[1]) = 7; }},
};

std::string HostBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i)
    out[i] = (char)("\x7f" "ELF-host-bytes"[i % 15]);
  return out;
}

// What a file opens to: its state and, when loaded, its contents.
struct Seen {
  c4_Persist::LoadState state;
  std::string dump;
  bool operator==(const Seen& o) const { return state == o.state && dump == o.dump; }
  bool operator!=(const Seen& o) const { return !(*this == o); }
};

std::ostream& operator<<(std::ostream& out, const Seen& seen);

std::string StateName(c4_Persist::LoadState state) {
  const char* names[] = {"not loaded", "no datafile", "loaded",   "damaged",
                         "unreadable", "locked",      "recovered"};
  return names[state];
}

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << StateName(seen.state) << " " << seen.dump;
}

class PowerLossTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { _path = _dir.File("data"); }

  // The file before the commit under test.
  void MakeBase(const Scenario& s) {
    _dir.Write("data", HostBytes(s.hostBytes));
    for (int k = 0; k < s.versionsBefore; ++k) {
      c4_Storage st(_path.c_str(), c4_Storage::kReadWrite);
      st.SetSync(false);
      if (k == 0) {
        Fill(st, 6);
      } else {
        Change(st);  // frees what the first version used: the next commit fits in place
      }
      ASSERT_TRUE(st.Commit());
    }
  }

  // Makes the scenario's commit over the base file; returns its journal.
  std::vector<JournalStrategy::Op> Record(const Scenario& s, bool ignoreBarriers = false) {
    JournalStrategy* strategy = new JournalStrategy(ignoreBarriers);
    strategy->DataOpen(_path.c_str(), s.mode);
    c4_Storage st(*strategy, true, s.mode);
    s.change(st);
    EXPECT_TRUE(st.Commit()) << s.name;
    return strategy->Ops();
  }

  // The scenario's commit over its base file: the file before and after, what each opens
  // to, the journal, and the last write at the commit tail's place (tailOp is ops.size()
  // when there is none).
  struct Recorded {
    std::string base, written;
    Seen before, after;
    std::vector<JournalStrategy::Op> ops;
    int64_t tailPos = 0;
    size_t tailOp = 0;
  };
  void RecordCommit(const Scenario& s, Recorded& r) {
    ASSERT_NO_FATAL_FAILURE(MakeBase(s));
    r.base = TempDir::Read(_path);
    r.before = Open(r.base);
    r.ops = Record(s);
    r.written = TempDir::Read(_path);
    r.after = Open(r.written);
    r.tailPos = (int64_t)r.written.size() - c4_FileMark::kSize;
    r.tailOp = r.ops.size();
    for (size_t k = 0; k < r.ops.size(); ++k)
      if (!r.ops[k].barrier && r.ops[k].pos == r.tailPos) r.tailOp = k;  // the last one there
  }

  Seen Open(const std::string& image) {
    _dir.Write("image", image);
    c4_Storage st(_dir.File("image").c_str(), c4_Storage::kReadOnly);
    const bool loaded =
        st.LoadState() == c4_Persist::kLoaded || st.LoadState() == c4_Persist::kRecovered;
    return {st.LoadState(), loaded ? DumpStorage(st) : ""};
  }

  // Whether a read-write open of the image refuses to commit and leaves the file as it
  // was (what a damaged datafile must do).
  bool RefusesCommit(const Scenario& s, const std::string& image) {
    _dir.Write("image", image);
    {
      c4_Storage st(_dir.File("image").c_str(), s.mode);
      st.SetSync(false);
      s.change(st);
      if (st.Commit()) return false;
    }
    return TempDir::Read(_dir.File("image")) == image;
  }

  // Committing the change again over an image that shows the old version gives the new
  // one: nothing a power loss left behind gets in the way, and no data is hidden.
  Seen Recommit(const Scenario& s, const std::string& image) {
    _dir.Write("image", image);
    {
      c4_Storage st(_dir.File("image").c_str(), s.mode);
      st.SetSync(false);
      s.change(st);
      EXPECT_TRUE(st.Commit()) << s.name;
    }
    return Open(TempDir::Read(_dir.File("image")));
  }

  TempDir _dir;
  std::string _path;
};

// The images a disk may hold after a power loss right after op `stop` of the journal:
// every write before the last barrier, and a random choice among the later ones of which
// sectors arrived (a write that spans sectors may arrive in part). Returns the image
// and whether the write at tailPos (the commit tail) arrived torn.
std::string PowerLossImage(const std::string& base, const std::vector<JournalStrategy::Op>& ops,
                           size_t stop, int64_t tailPos, std::mt19937& rng, bool* tornTail) {
  size_t durable = 0;
  for (size_t k = 0; k < stop; ++k)
    if (ops[k].barrier) durable = k;
  std::string image = base;
  *tornTail = false;
  for (size_t k = 0; k < stop; ++k) {
    const JournalStrategy::Op& op = ops[k];
    if (op.barrier) continue;
    if (k < durable) {
      Apply(image, op.pos, op.bytes);
      continue;
    }
    const int64_t end = op.pos + (int64_t)op.bytes.size();
    int arrived = 0, pieces = 0;
    for (int64_t from = op.pos; from < end; ++pieces) {
      const int64_t to = std::min(end, (from / kSector + 1) * kSector);
      if (rng() % 2 != 0) {
        Apply(image, from, op.bytes.substr((size_t)(from - op.pos), (size_t)(to - from)));
        ++arrived;
      }
      from = to;
    }
    if (op.pos == tailPos && arrived > 0 && arrived < pieces) *tornTail = true;
  }
  return image;
}

TEST_P(PowerLossTest, EveryImageOpensToTheOldOrTheNewVersion) {
  const Scenario& s = kScenarios[GetParam()];
  Recorded r;
  ASSERT_NO_FATAL_FAILURE(RecordCommit(s, r));
  const std::string& base = r.base;
  const Seen &before = r.before, &after = r.after;
  const std::vector<JournalStrategy::Op>& ops = r.ops;
  const int64_t tailPos = r.tailPos;
  ASSERT_EQ(after.state, c4_Persist::kLoaded);
  ASSERT_NE(before, after);
  ASSERT_LT(r.tailOp, ops.size());

  std::mt19937 rng(20240611u + GetParam());
  const int kImagesPerStop = 12;
  int old = 0, fresh = 0;
  for (size_t stop = 0; stop <= ops.size(); ++stop) {
    for (int i = 0; i < kImagesPerStop; ++i) {
      bool tornTail;
      const std::string image = PowerLossImage(base, ops, stop, tailPos, rng, &tornTail);
      const Seen seen = Open(image);
      if (seen == before) {
        ++old;
        if (i == 0) {
          EXPECT_EQ(Recommit(s, image), after) << s.name << " stop " << stop;
        }
      } else if (seen == after) {
        ++fresh;
      } else if (tornTail && seen.state == c4_Persist::kDamaged) {
        EXPECT_TRUE(RefusesCommit(s, image)) << s.name << " stop " << stop;
      } else {
        ADD_FAILURE() << s.name << ": power lost after " << stop << " of " << ops.size()
                      << " operations opens " << StateName(seen.state) << " " << seen.dump;
      }
    }
  }
  // Both outcomes occur: the simulation reaches past the commit tail.
  EXPECT_GT(old, 0);
  EXPECT_GT(fresh, 0);
  // Once the commit returned, its version is durable.
  bool torn;
  EXPECT_EQ(Open(PowerLossImage(base, ops, ops.size(), tailPos, rng, &torn)), after);
}

// The simulation finds what a commit without barriers risks: images whose commit tail
// arrived before the data it names.
TEST_P(PowerLossTest, WithoutBarriersSomeImagesLoseTheStorage) {
  const Scenario& s = kScenarios[GetParam()];
  if (s.versionsBefore == 0) return;  // a first commit has no old version to lose
  ASSERT_NO_FATAL_FAILURE(MakeBase(s));
  const std::string base = TempDir::Read(_path);
  const Seen before = Open(base);
  const std::vector<JournalStrategy::Op> ops = Record(s, true);
  const Seen after = Open(TempDir::Read(_path));
  std::mt19937 rng(7u + GetParam());
  int bad = 0;
  for (int i = 0; i < 200 && bad == 0; ++i) {
    bool torn;
    const Seen seen = Open(PowerLossImage(base, ops, ops.size(), -1, rng, &torn));
    if (seen != before && seen != after) ++bad;
  }
  EXPECT_GT(bad, 0) << s.name;
}

// The images the writes of one mark leave when the mark is torn: k of its 8 bytes, at
// its start or at its end, over what the file held there (or zeros, past its end).
std::vector<std::string> TornMarks(const std::string& image, int64_t pos, const std::string& mark) {
  std::vector<std::string> out;
  for (int k = 1; k < c4_FileMark::kSize; ++k) {
    std::string head = image;
    Apply(head, pos, mark.substr(0, (size_t)k));
    out.push_back(head);
    std::string tail = image;
    Apply(tail, pos + k, mark.substr((size_t)k));
    out.push_back(tail);
  }
  return out;
}

// A commit tail may straddle a sector and arrive in part. Reopening then shows the old
// version (or the new one), or reports damage and refuses commits; it never shows an
// empty storage that would accept a commit over the old data.
TEST_P(PowerLossTest, TornCommitTailNeverLeavesAnEmptyWritableStorage) {
  const Scenario& s = kScenarios[GetParam()];
  Recorded r;
  ASSERT_NO_FATAL_FAILURE(RecordCommit(s, r));
  const std::string& base = r.base;
  const Seen &before = r.before, &after = r.after;
  const std::vector<JournalStrategy::Op>& ops = r.ops;
  const int64_t tailPos = r.tailPos;

  // Everything before the commit tail is durable: a barrier precedes it.
  const size_t tailOp = r.tailOp;
  ASSERT_TRUE(tailOp > 0 && tailOp < ops.size() && ops[tailOp - 1].barrier) << s.name;
  std::string durable = base;
  for (size_t k = 0; k < tailOp; ++k)
    if (!ops[k].barrier) Apply(durable, ops[k].pos, ops[k].bytes);
  const std::string tail = ops[tailOp].bytes;

  for (const std::string& image : TornMarks(durable, tailPos, tail)) {
    const Seen seen = Open(image);
    if (seen == before || seen == after) continue;
    // The version the torn commit grew, recovered: it takes commits again.
    if (seen.state == c4_Persist::kRecovered && seen.dump == before.dump) {
      EXPECT_EQ(Recommit(s, image), after) << s.name;
      continue;
    }
    EXPECT_EQ(seen.state, c4_Persist::kDamaged)
        << s.name << ": opens " << StateName(seen.state) << " " << seen.dump << " tail "
        << Hex(image.substr(tailPos)) << " was " << Hex(durable.substr(tailPos)) << " new "
        << Hex(tail) << " before it " << Hex(image.substr(tailPos - 8, 8));
    EXPECT_TRUE(RefusesCommit(s, image)) << s.name;
  }
}

// The first write of a growing commit extends the file with a mark that leads back to
// the version on file, and nothing else is written until it is durable. Torn, it leaves
// zeros and a fragment of the mark after the old end: the old version is still found,
// also past the 64 KiB within which stray bytes are looked past.
TEST_P(PowerLossTest, TornFirstMarkOfAGrowingCommitLeavesTheOldVersion) {
  const Scenario& s = kScenarios[GetParam()];
  ASSERT_NO_FATAL_FAILURE(MakeBase(s));
  const std::string base = TempDir::Read(_path);
  const Seen before = Open(base);
  const std::vector<JournalStrategy::Op> ops = Record(s);
  const Seen after = Open(TempDir::Read(_path));
  if (s.versionsBefore == 0 || ops.empty() || ops[0].pos < (int64_t)base.size()) return;
  ASSERT_TRUE(ops.size() > 1 && ops[1].barrier) << s.name << ": the first mark is not synced";

  for (const std::string& image : TornMarks(base, ops[0].pos, ops[0].bytes)) {
    EXPECT_EQ(Open(image), before) << s.name << " " << image.size();
    EXPECT_EQ(Recommit(s, image), after) << s.name << " " << image.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Commits, PowerLossTest,
                         ::testing::Range(0, (int)(sizeof kScenarios / sizeof kScenarios[0])));

// --- the bytes on file --------------------------------------------------------------------

// Commits a few versions (first, growing, in place, extending, and read-write again)
// into a file that starts with host bytes; returns the file.
std::string CommitSequence(TempDir& dir, const char* name, const std::string& host, bool sync) {
  const std::string path = dir.Write(name, host);
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    EXPECT_TRUE(st.Strategy().SyncEnabled());  // the default
    st.SetSync(sync);
    Fill(st, 8, 9000);
    EXPECT_TRUE(st.Commit());
    c4_View v = st.View("v");
    c4_IntProp("a")(v[1]) = 123456;
    EXPECT_TRUE(st.Commit());
    c4_IntProp("a")(v[1]) = 5;
    EXPECT_TRUE(st.Commit());
  }
  {
    c4_Storage st(path.c_str(), c4_Storage::kExtend);
    st.SetSync(sync);
    c4_StringProp("s")(c4_View(st.View("v"))[3]) = "extended";
    EXPECT_TRUE(st.Commit());
  }
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    st.SetSync(sync);
    c4_View(st.View("v")).RemoveAt(0);
    c4_DoubleProp("d")(c4_View(st.View("w"))[0]) = 1.5;
    EXPECT_TRUE(st.Commit());
  }
  return TempDir::Read(path);
}

uint64_t Fnv(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Durability changes when bytes reach the disk, never which bytes: the files are those
// the engine wrote before commits had barriers (sizes and hashes recorded from it), with
// syncing on or off.
TEST(SyncTest, SyncingLeavesTheDatafileBytesAsTheyWere) {
  TempDir dir;
  struct Golden {
    size_t host;
    size_t size;
    uint64_t hash;
  };
  const Golden golden[] = {{0, 9609, 0xf5ffd6247729e15dull}, {3000, 12609, 0x2bd102d673b62a7dull}};
  for (const Golden& g : golden) {
    const std::string host(g.host, 'h');
    const std::string synced = CommitSequence(dir, "synced", host, true);
    const std::string unsynced = CommitSequence(dir, "unsynced", host, false);
    EXPECT_TRUE(synced == unsynced) << g.host;
    EXPECT_EQ(synced.size(), g.size);
    EXPECT_EQ(Fnv(synced), g.hash) << std::hex << Fnv(synced);
  }
}

}  // namespace
