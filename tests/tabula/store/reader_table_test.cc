// The reader table: readers name the version they read by a lock, and a writer reuses the
// space of every version that no reader holds, so that a file stays small while readers
// come and go without pause, and every reader still reads exactly the version it opened.
// Where a reader's version cannot be told (a reader still opening, one of an older build,
// one of a version older than the writer's first), the writer appends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tabula/store/filemark.h"
#include "tabula/store/read_versions.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tests/tabula/store/crash_sweep.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

const char kStructure[] = "t[id:I,n:I,s:S,b:B,sub[x:I,y:S]]";

// A table of `rows` rows, every fourth with a nested view of two rows; each round changes
// every n, a tenth of the texts and of the nested views, and a few blobs (of the same
// sizes as before), so that every commit rewrites most of the table's bytes and versions
// keep their size. allNested changes every nested view.
void ChangeTable(c4_Storage& st, int rows, int round, bool allNested = false) {
  c4_View t = st.View("t");
  auto blobSize = [](int r) { return (size_t)(10 + r * 37 % 300); };
  if (t.GetSize() != rows) {
    st.SetStructure(kStructure);
    t = st.View("t");
    t.SetSize(rows);
    for (int r = 0; r < rows; ++r) {
      c4_IntProp("id")(t[r]) = r;
      const std::string blob(blobSize(r), 'a');
      c4_BytesProp("b")(t[r]) = c4_Bytes(blob.data(), (int)blob.size());
    }
  }
  for (int r = 0; r < rows; ++r) {
    c4_IntProp("n")(t[r]) = round * 7919 + r;
    if ((r + round) % 10 == 0)
      c4_StringProp("s")(t[r]) =
          ("text " + std::to_string(round % 100) + "/" + std::to_string(r)).c_str();
    if ((r + round) % 97 == 0) {
      const std::string blob(blobSize(r), (char)('a' + round % 26));
      c4_BytesProp("b")(t[r]) = c4_Bytes(blob.data(), (int)blob.size());
    }
    if (r % 4 == 0 && ((r / 4 + round) % 10 == 0 || allNested)) {
      c4_View sub = c4_ViewProp("sub")(t[r]);
      sub.SetSize(2);
      for (int k = 0; k < 2; ++k) {
        c4_IntProp("x")(sub[k]) = round * 2 + k;
        c4_StringProp("y")(sub[k]) = ("nested " + std::to_string(round % 100)).c_str();
      }
    }
  }
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// A reader and the digest of the version it opened (or last rolled back to).
struct Reader {
  explicit Reader(const std::string& path)
      : storage(new c4_Storage(path.c_str(), c4_Storage::kReadOnly)),
        digest(CrashSweepDigest::Of(*storage)) {}
  // Whether it still reads exactly its version: every value is read again from the file.
  bool Intact() { return CrashSweepDigest::Of(*storage) == digest; }
  void MoveOn() {
    storage->Rollback();
    digest = CrashSweepDigest::Of(*storage);
  }
  std::unique_ptr<c4_Storage> storage;
  uint64_t digest;
};

// How readers come and go around the writer's commits.
enum class Pattern {
  kChain,         // reader i opens, the writer commits, reader i - 1 closes: always one open
  kLongAndChain,  // one reader holds the first version all along, besides the chain
  kRollingOne,    // a single reader, open all along, rolls back after every commit
  kPairs,         // two readers open each version; one closes at once, the other later
  kReopening,     // a writer that opens again for every commit, the version on file held
};

struct PatternCase {
  const char* name;
  Pattern pattern;
};

void PrintTo(const PatternCase& c, std::ostream* out) {
  *out << c.name;
}

const int kRows = 1000;
const int kCommits = 200;

// The size of a file after `commits` commits of a table of `rows` rows by a lone writer.
int64_t LoneWriterSize(const std::string& path, int rows, int commits) {
  c4_Storage writer(path.c_str(), c4_Storage::kReadWrite);
  writer.SetSync(false);
  for (int round = 0; round < commits; ++round) {
    ChangeTable(writer, rows, round);
    EXPECT_TRUE(writer.Commit());
  }
  return FileSize(path);
}

class ReaderTableTest : public ::testing::TestWithParam<PatternCase> {
 protected:
  TempDir _dir;
};

TEST_P(ReaderTableTest, OverlappingReadersLetTheWriterReuseSpace) {
  const Pattern pattern = GetParam().pattern;
  // A lone writer's file holds about two versions; here the versions readers hold are kept
  // too, but never all the versions of the run.
  const int64_t lone = LoneWriterSize(_dir.File("lone"), kRows, kCommits + 1);
  const std::string path = _dir.File("shared");
  std::unique_ptr<c4_Storage> writer;
  auto openWriter = [&]() {
    writer.reset();
    writer.reset(new c4_Storage(path.c_str(), c4_Storage::kReadWrite));
    writer->SetSync(false);
  };
  openWriter();
  ChangeTable(*writer, kRows, 0);
  ASSERT_TRUE(writer->Commit());

  std::deque<std::unique_ptr<Reader>> open;
  std::unique_ptr<Reader> pinned;
  if (pattern == Pattern::kLongAndChain || pattern == Pattern::kRollingOne)
    pinned.reset(new Reader(path));
  int checks = 0;
  for (int round = 1; round <= kCommits; ++round) {
    if (pattern != Pattern::kRollingOne) open.emplace_back(new Reader(path));
    if (pattern == Pattern::kPairs) open.emplace_back(new Reader(path));
    if (pattern == Pattern::kReopening) {
      while (open.size() > 1) open.pop_front();  // only the reader of the version on file stays
      openWriter();
    }
    ChangeTable(*writer, kRows, round);
    ASSERT_TRUE(writer->Commit()) << round;
    // Every open reader still reads its own version, whatever the writer reused.
    for (auto& reader : open) {
      ASSERT_TRUE(reader->Intact()) << "round " << round;
    }
    if (pinned != nullptr) {
      ASSERT_TRUE(pinned->Intact()) << "round " << round;
    }
    checks += (int)open.size() + (pinned != nullptr);
    ASSERT_LE(FileSize(path), 4 * lone) << "round " << round << "; a lone writer keeps " << lone;
    if (pattern == Pattern::kRollingOne) pinned->MoveOn();
    if (pattern == Pattern::kPairs && open.size() >= 2) open.erase(open.end() - 2);
    while (open.size() > 1) open.pop_front();
  }
  EXPECT_GE(checks, kCommits);
  // Once the readers are gone, the writer remembers only the version it replaced last
  // (a reader may be opening it).
  open.clear();
  pinned.reset();
  for (int round = kCommits + 1; round < kCommits + 3; ++round) {
    ChangeTable(*writer, kRows, round);
    ASSERT_TRUE(writer->Commit());
  }
  EXPECT_EQ(writer->Persist()->ReadVersions()->OlderCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Patterns, ReaderTableTest,
                         ::testing::Values(PatternCase{"Chain", Pattern::kChain},
                                           PatternCase{"LongAndChain", Pattern::kLongAndChain},
                                           PatternCase{"RollingOne", Pattern::kRollingOne},
                                           PatternCase{"Pairs", Pattern::kPairs},
                                           PatternCase{"Reopening", Pattern::kReopening}),
                         [](const ::testing::TestParamInfo<PatternCase>& info) {
                           return std::string(info.param.name);
                         });

// A lock, as another process (or a program of another build) takes it.
struct RawLock {
  RawLock(const std::string& path, short type, off_t start, off_t length)
      : fd(open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY)) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    taken = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0;
  }
  ~RawLock() {
    if (fd >= 0) close(fd);
  }
  int fd;
  bool taken;
};

// The type of a lock another open of the file holds on [start, start + length), or
// F_UNLCK.
short LockOn(const std::string& path, off_t start, off_t length) {
  const int fd = open(path.c_str(), O_RDWR);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  const bool ok = fd >= 0 && fcntl(fd, F_OFD_GETLK, &lock) == 0;
  if (fd >= 0) close(fd);
  return ok ? lock.l_type : (short)-1;
}

// The lock bytes of the protocol. Programs of different builds meet through them, so
// they never move: the opening byte, the presence byte below it, the writers' range below
// that, and the table of versions: a version whose walk lies at w, n bytes long, is held
// by a lock of n bytes from kVersionTable + w * kWalkSpacing.
const off_t kOpeningByte = INT32_MAX;
const off_t kPresenceByte = INT32_MAX - 1;
const off_t kVersionTable = (off_t)1 << 32;
const off_t kWalkSpacing = (off_t)1 << 24;

// Where the commit tail that ends the file names the root walk, and its length: the
// version a reader that opens now reads (the datafile starts at 0).
c4_Strategy::Version VersionOnFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  const off_t size = fd >= 0 ? lseek(fd, 0, SEEK_END) : -1;
  c4_FileMark tail;
  const bool read =
      size >= c4_FileMark::kSize &&
      pread(fd, tail.Data(), c4_FileMark::kSize, size - c4_FileMark::kSize) == c4_FileMark::kSize;
  if (fd >= 0) close(fd);
  if (!read || !tail.IsCommitTail()) return {-1, -1};
  return {tail.Offset(), tail.Count()};
}

off_t LockStart(const c4_Strategy::Version& version) {
  return kVersionTable + version.walk * kWalkSpacing;
}

// A reader that read a version before this writer opened holds a version the writer
// never saw: the writer learns from the file what it uses and keeps that, and reuses the
// rest, as it does around the version it found on file, which another reader holds. So
// also for a datafile after the bytes of another file (an executable, say).
TEST(ReaderTableSafetyTest, AVersionTheWriterNeverSawStaysIntact) {
  for (size_t host : {0, 5000}) {
    SCOPED_TRACE(std::to_string(host) + " bytes before the datafile");
    TempDir dir;
    const std::string hostBytes(host, '\x7f');
    const std::string path = dir.Write("unknown", hostBytes);
    const int rows = 200, commits = 60;
    const int64_t lone = LoneWriterSize(dir.Write("lone", hostBytes), rows, commits);
    {
      c4_Storage first(path.c_str(), c4_Storage::kReadWrite);
      first.SetSync(false);
      ChangeTable(first, rows, 0);
      ASSERT_TRUE(first.Commit());
    }
    Reader old(path);
    {
      // Nothing of the old version, down to its nested views, is in the next one.
      c4_Storage second(path.c_str(), c4_Storage::kReadWrite);
      second.SetSync(false);
      ChangeTable(second, rows, 1, true);
      ASSERT_TRUE(second.Commit());
    }
    Reader current(path);
    c4_Storage writer(path.c_str(), c4_Storage::kReadWrite);
    writer.SetSync(false);
    for (int round = 2; round < commits; ++round) {
      ChangeTable(writer, rows, round);
      ASSERT_TRUE(writer.Commit());
      ASSERT_TRUE(old.Intact()) << "round " << round;
      ASSERT_TRUE(current.Intact()) << "round " << round;
      ASSERT_LE(FileSize(path), 3 * lone) << "round " << round << "; a lone writer keeps " << lone;
    }
    EXPECT_EQ(TempDir::Read(path).substr(0, host), hostBytes);
  }
}

// A version lock that names a walk which does not load (its bytes are no walk of that
// length), or an older-format datafile, which is not learnt, makes commits append, leaving
// every byte of the datafile as it was, for as long as it is held; then commits reuse
// space again.
TEST(ReaderTableSafetyTest, VersionsThatCannotBeLearntMakeWritersAppend) {
  const struct {
    const char* what;
    c4_Strategy::Version version;
  } strangers[] = {
      {"a version that does not load", {9, 40}},
      {"an older-format version", {9, -1}},
  };
  for (const auto& stranger : strangers) {
    SCOPED_TRACE(stranger.what);
    TempDir dir;
    const std::string path = dir.File("stranger");
    c4_Storage writer(path.c_str(), c4_Storage::kReadWrite);
    writer.SetSync(false);
    for (int round = 0; round < 4; ++round) {
      ChangeTable(writer, 200, round);
      ASSERT_TRUE(writer.Commit());
    }
    const std::string before = TempDir::Read(path);
    int64_t grown;
    {
      const c4_Strategy::Version& v = stranger.version;
      RawLock lock(path, F_RDLCK, LockStart(v), v.walkLen > 0 ? v.walkLen : 1);
      ASSERT_TRUE(lock.taken);
      for (int round = 4; round < 14; ++round) {
        ChangeTable(writer, 200, round);
        ASSERT_TRUE(writer.Commit());
      }
      // The header at 0 names the new length; the datafile's own bytes stay.
      const std::string after = TempDir::Read(path);
      ASSERT_GT(after.size(), before.size());
      EXPECT_EQ(after.substr(c4_FileMark::kSize, before.size() - c4_FileMark::kSize),
                before.substr(c4_FileMark::kSize));
      grown = (int64_t)after.size();
    }
    for (int round = 14; round < 24; ++round) {
      ChangeTable(writer, 200, round);
      ASSERT_TRUE(writer.Commit());
    }
    EXPECT_LE(FileSize(path), grown);
  }
}

// A reader of an older build, as the build before the reader table reads: it holds the
// opening byte alone, for as long as it is open, and names no version.
struct OlderReader {
  explicit OlderReader(const std::string& path)
      : lock(path, F_RDLCK, kOpeningByte, 1), file(fopen(path.c_str(), "rb")) {
    storage.reset(new c4_Storage(*new c4_FileStrategy(file), true, c4_Storage::kReadOnly));
    digest = CrashSweepDigest::Of(*storage);
  }
  ~OlderReader() {
    storage.reset();
    fclose(file);
  }
  bool Intact() { return CrashSweepDigest::Of(*storage) == digest; }
  RawLock lock;
  FILE* file;
  std::unique_ptr<c4_Storage> storage;
  uint64_t digest;
};

// Such a reader seems to be opening all along: it read a version the writer put on file
// since the writer last found no reader opening, and every such version stays in use,
// also once the writer has forgotten some of them (it then appends). Once the reader is
// gone, commits reuse space again.
TEST(ReaderTableSafetyTest, AReaderOfAnOlderBuildKeepsItsVersion) {
  TempDir dir;
  const std::string path = dir.File("older");
  c4_Storage writer(path.c_str(), c4_Storage::kReadWrite);
  writer.SetSync(false);
  int round = 0;
  for (; round < 4; ++round) {
    ChangeTable(writer, 200, round);
    ASSERT_TRUE(writer.Commit());
  }
  {
    OlderReader older(path);
    ASSERT_EQ(older.storage->LoadState(), c4_Persist::kLoaded);
    for (int more = 0; more < c4_ReadVersions::kMaxOlder + 20; ++more, ++round) {
      ChangeTable(writer, 200, round);
      ASSERT_TRUE(writer.Commit());
      ASSERT_TRUE(older.Intact()) << "round " << round;
    }
  }
  ChangeTable(writer, 200, round++);
  ASSERT_TRUE(writer.Commit());
  const int64_t size = FileSize(path);
  for (int more = 0; more < 20; ++more, ++round) {
    ChangeTable(writer, 200, round);
    ASSERT_TRUE(writer.Commit());
  }
  EXPECT_LE(FileSize(path), size);
}

// Writers of the build before the reader table locked [0, opening byte) and respected only
// the opening byte. While a reader of this build holds the file they are refused; a
// reader that opens while one holds the file keeps the opening byte, which that writer
// respects, until a rollback finds it gone.
TEST(ReaderTableSafetyTest, WritersOfTheBuildBeforeNeverMeetAReaderTheyDoNotSee) {
  TempDir dir;
  const std::string path = dir.File("before");
  {
    c4_Storage writer(path.c_str(), c4_Storage::kReadWrite);
    ChangeTable(writer, 10, 0);
    ASSERT_TRUE(writer.Commit());
  }
  {
    Reader reader(path);
    EXPECT_EQ(LockOn(path, kOpeningByte, 1), F_UNLCK);  // it let the opening byte go
    const c4_Strategy::Version version = VersionOnFile(path);
    EXPECT_EQ(LockOn(path, LockStart(version), version.walkLen), F_RDLCK);
    RawLock olderWriter(path, F_WRLCK, 0, kOpeningByte);
    EXPECT_FALSE(olderWriter.taken);
  }
  std::unique_ptr<Reader> reader;
  {
    RawLock olderWriter(path, F_WRLCK, 0, kOpeningByte);
    ASSERT_TRUE(olderWriter.taken);
    reader.reset(new Reader(path));
    EXPECT_EQ(reader->storage->LoadState(), c4_Persist::kLoaded);
    EXPECT_EQ(LockOn(path, kOpeningByte, 1), F_RDLCK);
  }
  reader->MoveOn();
  EXPECT_EQ(LockOn(path, kOpeningByte, 1), F_UNLCK);
  EXPECT_EQ(LockOn(path, LockStart(VersionOnFile(path)), 1), F_RDLCK);
  RawLock olderWriter(path, F_WRLCK, 0, kOpeningByte);
  EXPECT_FALSE(olderWriter.taken);
}

// A writer finds every version readers hold, with its walk's length, wherever it lies in
// the table, and nothing else: not the presence byte. A reader that is opening, or a lock
// of another shape than a reader's, makes the versions unknowable.
TEST(ReaderTableSafetyTest, WriterFindsExactlyTheVersionsReadersHold) {
  TempDir dir;
  const std::string path = dir.File("versions");
  {
    c4_Storage writer(path.c_str(), c4_Storage::kReadWrite);
    ChangeTable(writer, 10, 0);
    ASSERT_TRUE(writer.Commit());
  }
  const int64_t top = INT32_MAX;
  const t4_i32 longest = (t4_i32)kWalkSpacing - 1;
  const std::vector<std::vector<c4_Strategy::Version>> cases = {
      {},
      {{8, 3}},
      {{top, longest}},
      {{8, 1}, {top, 20}},  // a one-byte lock: an older-format datafile's version
      {{100, 15}, {101, longest}, {5000, 3}, {1 << 20, 7}, {1 << 30, 1000}},
      {{3, 40}, {100, 15}, {100, 15}},  // two readers of one version
  };
  for (const auto& versions : cases) {
    std::vector<std::unique_ptr<RawLock>> readers;
    for (const c4_Strategy::Version& v : versions) {
      readers.emplace_back(new RawLock(path, F_RDLCK, LockStart(v), v.walkLen));
      ASSERT_TRUE(readers.back()->taken);
    }
    RawLock present(path, F_RDLCK, kPresenceByte, 1);  // a reader's presence tells nothing
    ASSERT_TRUE(present.taken);
    c4_FileStrategy writer;
    writer.DataOpen(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(writer.IsValid());
    std::vector<c4_Strategy::Version> found;
    bool opening = true;
    ASSERT_TRUE(writer.HeldVersions(found, opening));
    EXPECT_FALSE(opening);
    std::vector<std::pair<int64_t, t4_i32>> got, expected;
    for (const c4_Strategy::Version& v : found) got.push_back({v.walk, v.walkLen});
    for (const c4_Strategy::Version& v : versions)
      expected.push_back({v.walk, v.walkLen > 1 ? v.walkLen : -1});
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(got, expected);

    // A reader that is opening: the versions held are found all the same.
    RawLock opener(path, F_RDLCK, kOpeningByte, 1);
    ASSERT_TRUE(opener.taken);
    ASSERT_TRUE(writer.HeldVersions(found, opening));
    EXPECT_TRUE(opening);
    EXPECT_EQ(found.size(), expected.size());
  }
  const struct {
    off_t start, length;
  } strangers[] = {
      {kVersionTable + 5, 3},                        // not at a version's place
      {kVersionTable + kWalkSpacing, kWalkSpacing},  // longer than any walk
      {kVersionTable - 10, 20},                      // across the table's start
  };
  for (const auto& stranger : strangers) {
    RawLock lock(path, F_RDLCK, stranger.start, stranger.length);
    ASSERT_TRUE(lock.taken);
    c4_FileStrategy writer;
    writer.DataOpen(path.c_str(), c4_Storage::kReadWrite);
    std::vector<c4_Strategy::Version> found;
    bool opening = true;
    EXPECT_FALSE(writer.HeldVersions(found, opening)) << stranger.start;
  }
}

// After a fork, parent and child share a reader's open file, and its locks: when the
// parent moves on, the version the child still reads stays intact; once the child is
// gone, the parent's reader lets writers reuse space again.
TEST(ReaderTableSafetyTest, AForkedReaderKeepsItsVersionWhenTheParentMovesOn) {
  TempDir dir;
  const std::string path = dir.File("forked");
  c4_Storage writer(path.c_str(), c4_Storage::kReadWrite);
  writer.SetSync(false);
  ChangeTable(writer, 300, 0);
  ASSERT_TRUE(writer.Commit());
  Reader reader(path);
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = 0;
    const bool started = write(ready[1], "x", 1) == 1 && read(done[0], &c, 1) == 1;
    _exit(!started ? 2 : reader.Intact() ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  int round = 1;
  for (; round < 6; ++round) {
    reader.MoveOn();
    ChangeTable(writer, 300, round);
    ASSERT_TRUE(writer.Commit());
    EXPECT_TRUE(reader.Intact());
  }
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);

  const int64_t size = FileSize(path);
  for (int more = 0; more < 20; ++more, ++round) {
    reader.MoveOn();
    ChangeTable(writer, 300, round);
    ASSERT_TRUE(writer.Commit());
    ASSERT_TRUE(reader.Intact());
  }
  EXPECT_LE(FileSize(path), size);
}

}  // namespace
