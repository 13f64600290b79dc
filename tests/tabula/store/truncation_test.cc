// Files cut short. The header at the start of a datafile names its length, and no commit
// lets it name more than the file holds, so a file that ends before that length was cut.
// Such a file used to open as an empty storage, or as an older version, and a read-write
// open then appended a new datafile after the old bytes. Only what a crash during a first
// commit leaves (a header, perhaps data and its skip tail, but nothing of another version)
// may open as holding no datafile: no version was ever committed there. Every other cut is
// damaged, with a reason, read-only and read-write, and nothing is ever written to it.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tabula/store/filemark.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

const int kMark = c4_FileMark::kSize;

void Fill(c4_Storage& st) {
  ASSERT_TRUE(st.SetStructure("v[a:I,s:S,sub[x:I]]"));
  c4_View v = st.View("v");
  for (int r = 0; r < 5; ++r) {
    c4_Row row;
    c4_IntProp("a")(row) = r * 11;
    c4_StringProp("s")(row) = ("row" + std::to_string(r)).c_str();
    v.Add(row);
    c4_View(c4_ViewProp("sub")(v[r])).SetSize(r % 3);
  }
}

// Grows the datafile: a text longer than the free space the first version left.
void Grow(c4_Storage& st) {
  c4_StringProp("s")(c4_View(st.View("v"))[2]) = std::string(300, 'g').c_str();
}

// Fits into the space the version before the last one used: a commit in place.
void Touch(c4_Storage& st) {
  c4_IntProp("a")(c4_View(st.View("v"))[1]) = 5;
}

struct Step {
  int mode;
  std::function<void(c4_Storage&)> change;
};

struct History {
  const char* name;
  size_t host;  // bytes of a host file before the datafile
  std::vector<Step> steps;
};

// Bytes that hold no mark.
std::string Host(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = (char)('a' + i % 23);
  return out;
}

const History kHistories[] = {
    {"first commit", 0, {{1, Fill}}},
    {"first commit after host bytes", 700, {{1, Fill}}},
    {"grown and rewritten in place", 0, {{1, Fill}, {1, Grow}, {1, Touch}, {1, Grow}}},
    {"grown and rewritten in place after host bytes",
     700,
     {{1, Fill}, {1, Grow}, {1, Touch}, {1, Grow}}},
    {"extended", 0, {{1, Fill}, {2, Grow}, {2, Touch}}},
};

class TruncationTest : public ::testing::TestWithParam<int> {
 protected:
  // Makes the history's file, one storage per step; keeps the file's size after each
  // commit and the contents of each version.
  void Build(const History& h) {
    const std::string path = _dir.Write("made", Host(h.host));
    for (const Step& step : h.steps) {
      {
        c4_Storage st(path.c_str(), step.mode);
        st.SetSync(false);
        step.change(st);
        ASSERT_TRUE(st.Commit()) << h.name;
      }
      _ends.push_back((int64_t)TempDir::Read(path).size());
      c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
      ASSERT_EQ(st.LoadState(), c4_Persist::kLoaded) << h.name;
      _dumps.push_back(DumpStorage(st));
    }
    _bytes = TempDir::Read(path);
  }

  // Whether the final file still holds, at pos, a mark that only a version other than a
  // first commit's unfinished one leaves: a skip tail leading back to the datafile's
  // header (at base) or an extending header.
  bool MarkOfAVersion(int64_t pos, int64_t base) const {
    c4_FileMark mark;
    _bytes.copy((char*)mark.Data(), kMark, (size_t)pos);
    return (mark.IsSkipTail() && pos - mark.Offset() == base) || mark.IsExtendingHeader();
  }

  TempDir _dir;
  std::vector<int64_t> _ends;
  std::vector<std::string> _dumps;
  std::string _bytes;
};

// What a cut of the history's file at every length opens to: a complete version whose
// end the header does not pass (an extend commit leaves the header as it was) is that
// version; a cut within the header's length that keeps no mark of another version is what
// a first commit stopped before its commit tail leaves: no datafile; everything else is
// damaged, says why, and is never written, read-only or read-write.
TEST_P(TruncationTest, EveryCutIsAVersionNoDatafileOrDamage) {
  const History& h = kHistories[GetParam()];
  ASSERT_NO_FATAL_FAILURE(Build(h));
  const int64_t base = (int64_t)h.host;
  c4_FileMark header;
  _bytes.copy((char*)header.Data(), kMark, (size_t)base);
  const int64_t length = header.Offset();

  // The marks of every version but the newest: its tails, and the extending header of the
  // commit after it where that one grew the file.
  std::vector<int64_t> marks;
  for (size_t k = 0; k + 1 < _ends.size(); ++k) {
    marks.push_back(_ends[k] - 2 * kMark);
    marks.push_back(_ends[k]);
  }
  std::set<int> seenStates;
  for (int64_t cut = base + 1; cut < (int64_t)_bytes.size(); ++cut) {
    const std::string what = std::string(h.name) + ", cut at " + std::to_string(cut - base);
    const std::string bytes = _bytes.substr(0, (size_t)cut);
    // A complete version beyond the header's length (extend commits leave the header as
    // it was), perhaps followed by a piece of the next one's extending header, as stray
    // bytes: the file before the next extend commit looked the same.
    int version = -1;
    for (size_t k = 0; k < _ends.size(); ++k)
      if (_ends[k] <= cut && cut < _ends[k] + kMark && _ends[k] - base >= length) version = (int)k;
    bool kept = false;
    for (int64_t at : marks)
      if (at + kMark <= cut && at >= base + kMark && at != base + length - 2 * kMark &&
          MarkOfAVersion(at, base))
        kept = true;
    c4_Persist::LoadState expected;
    if (version >= 0) {
      expected = c4_Persist::kLoaded;
    } else if (cut - base < kMark) {
      // Inside the header: a file that begins with its signature was cut (a commit writes
      // the header whole); behind host bytes, a piece of a header is no evidence.
      expected = base == 0 && cut >= 4 ? c4_Persist::kDamaged : c4_Persist::kNoDatafile;
    } else if (cut - base <= length - kMark && !kept) {
      expected = c4_Persist::kNoDatafile;
    } else {
      expected = c4_Persist::kDamaged;
    }
    seenStates.insert(expected);

    const std::string path = _dir.Write("cut", bytes);
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
      ASSERT_EQ(st.LoadState(), expected) << what;
      if (expected == c4_Persist::kLoaded) {
        EXPECT_EQ(DumpStorage(st), _dumps[(size_t)version]) << what;
      }
      if (expected == c4_Persist::kDamaged) {
        ASSERT_NE(st.Damage(), nullptr) << what;
        if (cut - base < length) {
          EXPECT_STREQ(st.Damage(), c4_Strategy::kCutShortReason) << what;
        } else {
          EXPECT_NE(std::string(st.Damage()), "") << what;
        }
      }
    }
    for (int mode : {c4_Storage::kReadWrite, c4_Storage::kExtend}) {
      {
        c4_Storage st(path.c_str(), mode);
        EXPECT_EQ(st.LoadState(), expected) << what << ", mode " << mode;
        if (expected != c4_Persist::kDamaged) break;
        Fill(st);
        EXPECT_FALSE(st.Commit()) << what << ", mode " << mode;
        EXPECT_NE(st.CommitFailure(), nullptr) << what;
        EXPECT_FALSE(st.Commit(true)) << what << ", mode " << mode;
      }
      ASSERT_TRUE(TempDir::Read(path) == bytes) << what << ", mode " << mode;
    }
  }
  // The table reaches each kind of cut it means to.
  EXPECT_TRUE(seenStates.count(c4_Persist::kNoDatafile)) << h.name;
  EXPECT_TRUE(seenStates.count(c4_Persist::kDamaged)) << h.name;
}

INSTANTIATE_TEST_SUITE_P(Histories, TruncationTest,
                         ::testing::Range(0, (int)(sizeof kHistories / sizeof kHistories[0])));

// What a first commit stopped before its commit tail leaves still takes a commit, which
// goes after those bytes and reads back.
TEST(UnfinishedFirstCommitTest, TakesACommitAfterItsBytes) {
  TempDir dir;
  const std::string path = dir.File("f");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    Fill(st);
    ASSERT_TRUE(st.Commit());
  }
  const std::string full = TempDir::Read(path);
  for (size_t cut : {(size_t)kMark, full.size() / 2, full.size() - kMark}) {
    const std::string bytes = full.substr(0, cut);
    dir.Write("f", bytes);
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      ASSERT_EQ(st.LoadState(), c4_Persist::kNoDatafile) << cut;
      Fill(st);
      c4_IntProp("a")(c4_View(st.View("v"))[0]) = 77;
      ASSERT_TRUE(st.Commit()) << cut;
    }
    const std::string after = TempDir::Read(path);
    EXPECT_TRUE(after.compare(0, bytes.size(), bytes) == 0) << cut;
    c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
    ASSERT_EQ(st.LoadState(), c4_Persist::kLoaded) << cut;
    EXPECT_EQ((int)c4_IntProp("a")(c4_View(st.View("v"))[0]), 77) << cut;
  }
}

// A datafile whose header bytes were damaged still ends in whole tails that lead back to
// it: that is a damaged datafile, not host bytes, and a read-write open must not take it
// for an empty file and append a new datafile that hides the old rows for good.
TEST(DamagedHeaderTest, IsDamagedAndNeverWritten) {
  TempDir dir;
  const std::string path = dir.File("f");
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    Fill(st);
    ASSERT_TRUE(st.Commit());
    Grow(st);
    ASSERT_TRUE(st.Commit());
  }
  const std::string good = TempDir::Read(path);
  for (int at = 0; at < 3; ++at) {
    SCOPED_TRACE("header byte " + std::to_string(at));
    std::string bytes = good;
    bytes[(size_t)at] ^= 0x01;
    dir.Write("f", bytes);
    for (int mode : {c4_Storage::kReadOnly, c4_Storage::kReadWrite, c4_Storage::kExtend}) {
      c4_Storage st(path.c_str(), mode);
      EXPECT_EQ(st.LoadState(), c4_Persist::kDamaged) << mode;
      st.SetStructure("v[a:I]");
      c4_View(st.View("v")).SetSize(1);
      EXPECT_FALSE(st.Commit()) << mode;
    }
    EXPECT_TRUE(TempDir::Read(path) == bytes);
  }
}

// A reader takes the file's size, then reads the header at its start. A commit that grows
// the file between the two looks may rewrite that header for the new length, which the
// tails at the size taken do not reach: the file is no cut, and opens as a version that
// was on file, the one before the commit or the one it made (the snapshot test met this
// with readers beside busy writers).
class StaleSizeStrategy : public c4_FileStrategy {
 public:
  // The next look at the size, and that one only, gives stale.
  void SetStale(t4_i32 stale) { _stale = stale; }
  t4_i32 FileSize() override {
    const t4_i32 size = _stale >= 0 ? _stale : c4_FileStrategy::FileSize();
    _stale = -1;
    return size;
  }

 private:
  t4_i32 _stale = -1;
};

TEST(GrownWhileLookedAtTest, OpensAsTheVersionOnFile) {
  TempDir dir;
  const std::string path = dir.File("f");
  for (const int mode : {c4_Storage::kReadWrite, c4_Storage::kExtend}) {
    SCOPED_TRACE("grown in mode " + std::to_string(mode));
    dir.Write("f", "");
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      Fill(st);
      ASSERT_TRUE(st.Commit());
    }
    const t4_i32 before = (t4_i32)TempDir::Read(path).size();
    std::string first, grown;
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
      first = DumpStorage(st);
    }
    {
      c4_Storage st(path.c_str(), mode);
      Grow(st);
      ASSERT_TRUE(st.Commit());
      grown = DumpStorage(st);
    }
    ASSERT_GT((t4_i32)TempDir::Read(path).size(), before);
    StaleSizeStrategy* strategy = new StaleSizeStrategy;
    ASSERT_TRUE(strategy->DataOpen(path.c_str(), c4_Storage::kReadOnly));
    strategy->SetStale(before);
    c4_Storage reader(*strategy, true, c4_Storage::kReadOnly);
    EXPECT_EQ(reader.LoadState(), c4_Persist::kLoaded)
        << (reader.Damage() != nullptr ? reader.Damage() : "");
    const std::string seen = DumpStorage(reader);
    EXPECT_TRUE(seen == first || seen == grown) << seen;
  }
}

}  // namespace
