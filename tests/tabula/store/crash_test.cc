// Crash safety: a commit stopped after any number of its writes and flushes (every later
// one fails, as if the process had died there) must leave a file that opens as exactly
// the previous version or exactly the new one, and the new one precisely once the commit
// tail was written. A later commit over the leftovers must succeed. A commit whose
// commit tail never reached the file must not count as done: committing again writes it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tabula/store/filemark.h"
#include "tabula/store/storage.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

void Fill(c4_Storage& st, int rows) {
  ASSERT_TRUE(st.SetStructure("v[a:I,s:S,b:B,sub[x:I]]"));
  c4_View v = st.View("v");
  for (int r = 0; r < rows; ++r) {
    c4_Row row;
    c4_IntProp("a")(row) = r * 3;
    c4_StringProp("s")(row) = ("text" + std::to_string(r)).c_str();
    std::string blob(r == 2 ? 15000 : r, 'b');  // row 2 holds a memo
    c4_BytesProp("b")(row) = c4_Bytes(blob.data(), (int)blob.size());
    v.Add(row);
    c4_View(c4_ViewProp("sub")(v[r])).SetSize(r % 3);
  }
}

void Change(c4_Storage& st) {
  c4_View v = st.View("v");
  c4_IntProp("a")(v[1]) = 100000;
  c4_StringProp("s")(v[3]) = "changed";
  c4_IntProp("x")(c4_View(c4_ViewProp("sub")(v[4]))[0]) = 9;
}

struct Scenario {
  const char* name;
  int mode;
  std::function<void(TempDir&, const std::string&)> setup;  // the file before the commit
  std::function<void(c4_Storage&)> change;
};

// The file as committed once with `rows` rows, after `prefix` host bytes.
std::function<void(TempDir&, const std::string&)> Committed(int rows, size_t prefix = 0) {
  return [rows, prefix](TempDir& dir, const std::string& path) {
    dir.Write(path.substr(path.rfind('/') + 1), std::string(prefix, 'h'));
    if (rows < 0) return;
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    Fill(st, rows);
    ASSERT_TRUE(st.Commit());
  };
}

// Committed twice: the second commit frees the space the first version used, so the
// commit under test fits into the datafile and rewrites its tail in place.
void InPlaceReady(TempDir& dir, const std::string& path) {
  Committed(6)(dir, path);
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  Change(st);
  ASSERT_TRUE(st.Commit());
}

class CrashTest : public ::testing::TestWithParam<int> {
 protected:
  static Scenario Get(int index) {
    Scenario all[] = {
        {"first commit", 1, Committed(-1), [](c4_Storage& st) { Fill(st, 6); }},
        {"first commit after a host file", 1, Committed(-1, 3000),
         [](c4_Storage& st) { Fill(st, 6); }},
        {"growing commit", 1, Committed(6), Change},
        {"growing commit after a host file", 1, Committed(6, 3000), Change},
        {"extending commit", 2, Committed(6), Change},
        {"commit in place", 1, InPlaceReady,
         [](c4_Storage& st) { c4_IntProp("a")(c4_View(st.View("v"))[1]) = 7; }},
    };
    return all[index];
  }

  static std::string Contents(const std::string& path) {
    c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
    EXPECT_NE(st.LoadState(), c4_Persist::kDamaged) << st.Damage();
    return DumpStorage(st);
  }

  // Opens the file in the scenario's mode through a strategy that allows budget
  // operations, applies the change and commits; returns the commit's result.
  static bool CommitWithBudget(const Scenario& s, const std::string& path, int budget,
                               std::string* log = nullptr) {
    RecordingStrategy* strategy = new RecordingStrategy(budget);
    strategy->DataOpen(path.c_str(), s.mode);
    c4_Storage st(*strategy, true, s.mode);
    s.change(st);
    bool ok = st.Commit();
    if (log != nullptr) *log = strategy->Log();
    return ok;
  }

  TempDir _dir;
};

TEST_P(CrashTest, EveryStopLeavesTheOldOrTheNewVersion) {
  Scenario s = Get(GetParam());
  const std::string path = _dir.File("crash");
  ASSERT_NO_FATAL_FAILURE(s.setup(_dir, path));
  const std::string base = TempDir::Read(path);
  const std::string before = Contents(path);

  std::string log;
  ASSERT_TRUE(CommitWithBudget(s, path, -1, &log));
  const std::string after = Contents(path);
  ASSERT_NE(before, after);
  // The commit tail is the write right after the first flush.
  std::vector<std::string> ops;
  for (size_t at = 0; at != std::string::npos;) {
    size_t next = log.find(' ', at);
    ops.push_back(log.substr(at, next == std::string::npos ? next : next - at));
    at = next == std::string::npos ? next : next + 1;
  }
  int commitTail = -1;
  for (int k = 0; k < (int)ops.size() && commitTail < 0; ++k)
    if (ops[k] == "F0") commitTail = k + 1;
  ASSERT_GT(commitTail, 0) << log;

  for (int budget = 0; budget <= (int)ops.size(); ++budget) {
    _dir.Write("crash", base);
    bool ok = CommitWithBudget(s, path, budget);
    EXPECT_EQ(ok, budget == (int)ops.size()) << s.name << " stopped after " << budget;
    const std::string seen = Contents(path);
    EXPECT_EQ(seen, budget > commitTail ? after : before)
        << s.name << ": stopped after " << budget << " of " << log;

    // Whatever a stop before the commit tail left behind, committing the change again
    // gives the new version.
    if (seen == before) {
      ASSERT_TRUE(CommitWithBudget(s, path, -1)) << s.name << " after " << budget;
      EXPECT_EQ(Contents(path), after) << s.name << " recovered after " << budget;
    }
  }
}

// A file strategy that, once armed, fails every flush and sync from a commit tail on, as
// a full disk or an I/O error would. With losesTail the commit tail and everything after
// it are dropped too, as buffered bytes that never reach the file are.
class FailingAfterTailStrategy : public c4_FileStrategy {
 public:
  explicit FailingAfterTailStrategy(bool losesTail) : _losesTail(losesTail) {}

  void Arm(bool on) {
    _armed = on;
    _failing = false;
  }
  void DataWrite(t4_i32 pos, const void* buffer, int length) override {
    c4_FileMark mark;
    if (length == c4_FileMark::kSize) memcpy(mark.Data(), buffer, (size_t)length);
    if (_armed && mark.IsCommitTail()) _failing = true;
    if (!_failing || !_losesTail) c4_FileStrategy::DataWrite(pos, buffer, length);
  }
  void DataCommit(t4_i32 limit) override {
    if (_failing) {
      NoteFailure();
      return;
    }
    c4_FileStrategy::DataCommit(limit);
  }
  void DataSync() override {
    if (_failing) {
      NoteFailure();
      return;
    }
    c4_FileStrategy::DataSync();
  }

 private:
  bool _losesTail;
  bool _armed = false;
  bool _failing = false;
};

// A commit that fails after its commit tail reports false; the version is not durable, so
// committing again must write it (or fail again) rather than find nothing to do.
TEST_P(CrashTest, CommitFailedAfterItsTailIsWrittenAgain) {
  Scenario s = Get(GetParam());
  const std::string path = _dir.File("crash");
  ASSERT_NO_FATAL_FAILURE(s.setup(_dir, path));
  const std::string base = TempDir::Read(path);
  const std::string before = Contents(path);
  ASSERT_TRUE(CommitWithBudget(s, path, -1));
  const std::string after = Contents(path);

  for (bool losesTail : {true, false}) {
    SCOPED_TRACE(std::string(s.name) + (losesTail ? ", tail lost" : ", tail kept"));
    _dir.Write("crash", base);
    FailingAfterTailStrategy* strategy = new FailingAfterTailStrategy(losesTail);
    strategy->DataOpen(path.c_str(), s.mode);
    c4_Storage st(*strategy, true, s.mode);
    s.change(st);
    strategy->Arm(true);
    EXPECT_FALSE(st.Commit());
    if (losesTail) {
      EXPECT_EQ(Contents(path), before);
    }
    EXPECT_FALSE(st.Commit());  // still failing: never a success
    strategy->Arm(false);
    EXPECT_TRUE(st.Commit());
    EXPECT_EQ(Contents(path), after);
    EXPECT_EQ(DumpStorage(st), after);
  }
}

// A file strategy that cannot make the file longer than a limit, as a full disk or a file
// size limit (RLIMIT_FSIZE) has it: a write that reaches past the limit stores the bytes
// below it and fails; every write below the limit works, whatever failed before.
class SizeLimitedStrategy : public c4_FileStrategy {
 public:
  void SetLimit(int64_t limit) { _limit = limit; }
  void DataWrite(t4_i32 pos, const void* buffer, int length) override {
    const int64_t room = _limit - ((int64_t)BaseOffset() + pos);
    if (_limit < 0 || room >= length) return c4_FileStrategy::DataWrite(pos, buffer, length);
    if (room > 0) c4_FileStrategy::DataWrite(pos, buffer, (int)room);
    NoteFailure();
  }

 private:
  int64_t _limit = -1;
};

// A commit that needs a longer file than the disk allows fails, whatever its writes below
// the limit did: the file still opens as the version before, and once the room is there
// the same storage commits the new version. The change adds a memo, so that the commit
// grows the file by many sectors, and small ones too.
TEST_P(CrashTest, CommitThatCannotGrowTheFileLeavesTheOldVersion) {
  Scenario s = Get(GetParam());
  const std::string path = _dir.File("crash");
  ASSERT_NO_FATAL_FAILURE(s.setup(_dir, path));
  const std::string base = TempDir::Read(path);
  const std::string before = Contents(path);
  for (int memo : {0, 20000}) {
    const auto change = [&](c4_Storage& st) {
      s.change(st);
      const std::string bytes(memo, 'm');
      c4_BytesProp("b")(c4_View(st.View("v"))[0]) = c4_Bytes(bytes.data(), memo);
    };
    _dir.Write("crash", base);
    {
      c4_Storage st(path.c_str(), s.mode);
      change(st);
      ASSERT_TRUE(st.Commit());
    }
    const std::string after = Contents(path);
    const int64_t grown = (int64_t)TempDir::Read(path).size();

    // Limits at the writes near the file's old end (the extending header) and its new end
    // (the marks), and some between.
    std::vector<int64_t> limits;
    for (int64_t at : {(int64_t)base.size(), grown - 16})
      for (int64_t d : {0, 1, 7, 8, 9, 15})
        if (at + d >= (int64_t)base.size() && at + d < grown) limits.push_back(at + d);
    for (int64_t at = (int64_t)base.size() + 499; at < grown - 16; at += 4999) limits.push_back(at);
    for (int64_t limit : limits) {
      SCOPED_TRACE(std::string(s.name) + ", file limited to " + std::to_string(limit) + " of " +
                   std::to_string(grown));
      _dir.Write("crash", base);
      SizeLimitedStrategy* strategy = new SizeLimitedStrategy;
      strategy->DataOpen(path.c_str(), s.mode);
      c4_Storage st(*strategy, true, s.mode);
      st.SetSync(false);  // what is on disk matters here, not when it gets there
      change(st);
      strategy->SetLimit(limit);
      EXPECT_FALSE(st.Commit());
      EXPECT_EQ(Contents(path), before);
      strategy->SetLimit(-1);
      EXPECT_TRUE(st.Commit());
      EXPECT_EQ(Contents(path), after);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commits, CrashTest, ::testing::Range(0, 6));

}  // namespace
