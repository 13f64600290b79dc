// Races at open: processes that create the same missing file at once, a rename over a file
// between a writer's open and its lock, a kernel without open-file-description locks, and
// the directory sync of a file whose first commit a writer makes.
//
// This program has its own `fcntl`, `open`, `fopen`, `fsync` and `rename`, which stand in
// for the C library's (the engine is linked into it) and pass every call on. A test can
// make them run one of its steps just before the next write lock or rename (a rename put
// exactly between a writer's open and its lock), answer open-file-description lock requests
// as a kernel without them does, wait a little before creating a file, or count directory
// syncs.
//
// The stand-ins must be the functions themselves, not inline checking wrappers.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

// Run once, just before the next request for a write lock (F_OFD_SETLK, F_WRLCK) or the
// next rename, by whoever makes it.
std::function<void()> g_beforeWriteLock;
std::function<void()> g_beforeRename;
// Open-file-description lock requests fail with EINVAL, as on a kernel that has none.
bool g_noOfdLocks = false;
// Counts the fsync calls on directories while set.
int* g_directorySyncs = nullptr;
// Microseconds to wait before creating a file (an open with O_CREAT, an fopen for "w"): a
// process that is slow between finding a file missing and creating it.
int g_stallBeforeCreate = 0;

void RunOnce(std::function<void()>& hook) {
  if (!hook) return;
  std::function<void()> run = std::move(hook);
  hook = nullptr;  // the step may lock or rename itself
  run();
}

}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK) {
    if (g_noOfdLocks) {
      errno = EINVAL;
      return -1;
    }
    if (cmd == F_OFD_SETLK && ((struct flock*)arg)->l_type == F_WRLCK) RunOnce(g_beforeWriteLock);
  }
  static const auto next = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
  return next(fd, cmd, arg);
}

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  const mode_t mode = creates ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  if ((flags & O_CREAT) != 0 && g_stallBeforeCreate > 0) usleep((useconds_t)g_stallBeforeCreate);
  static const auto next = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  return next(path, flags, mode);
}

extern "C" FILE* fopen(const char* path, const char* mode) {
  if (mode[0] == 'w' && g_stallBeforeCreate > 0) usleep((useconds_t)g_stallBeforeCreate);
  static const auto next = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen");
  return next(path, mode);
}

extern "C" int fsync(int fd) {
  struct stat st;
  if (g_directorySyncs != nullptr && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    ++*g_directorySyncs;
  static const auto next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return next(fd);
}

extern "C" int rename(const char* from, const char* to) {
  RunOnce(g_beforeRename);
  static const auto next = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return next(from, to);
}

namespace {

int WaitForChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Adds a row with n to v.
void AddN(c4_View v, int n) {
  c4_Row row;
  c4_IntProp("n")(row) = n;
  v.Add(row);
}

// The rows of v as (p, s, k) triples, each once; false when one is there twice.
bool Rows(c4_Storage& st, std::set<std::tuple<int, int, int>>& rows) {
  c4_View v = st.View("v");
  for (int r = 0; r < v.GetSize(); ++r) {
    const auto row = std::make_tuple((int)c4_IntProp("p")(v[r]), (int)c4_IntProp("s")(v[r]),
                                     (int)c4_IntProp("k")(v[r]));
    if (!rows.insert(row).second) return false;
  }
  return true;
}

// Several processes create the same missing file at once; each opens it for writing
// (waiting while another one holds it), adds rows and commits, in a few sessions.
class CreateRaceTest : public ::testing::Test {
 protected:
  static constexpr int kProcesses = 3;
  static constexpr int kSessions = 2;
  static constexpr int kRows = 4;

  enum Exit { kDone = 0, kCommitFailed, kOwnRowsLost, kNeverOpened, kDamaged };

  // One process's work: exits with an Exit code. Reading every row after each commit
  // touches the whole memory image, which a file cut short under it would fault.
  static void Writer(const std::string& path, int p, int barrier, int stall) {
    char c;
    if (read(barrier, &c, 1) != 0) _exit(kNeverOpened);  // everyone starts at the close
    // The others create a little later than the first: the first has then created the
    // file, and perhaps committed to it, by the time they create it too.
    g_stallBeforeCreate = p * stall;
    std::set<std::tuple<int, int, int>> mine;
    for (int s = 0; s < kSessions; ++s) {
      std::unique_ptr<c4_Storage> st;
      for (int attempt = 0;; ++attempt) {
        st.reset(new c4_Storage(path.c_str(), c4_Storage::kReadWrite));
        if (st->LoadState() != c4_Persist::kLocked) break;
        if (strcmp(st->Damage(), c4_Strategy::kLockedReason) != 0 || attempt == 20000)
          _exit(kNeverOpened);
        st.reset();
        usleep(200 + 100 * p);
      }
      if (st->LoadState() != c4_Persist::kLoaded && st->LoadState() != c4_Persist::kNoDatafile)
        _exit(kDamaged);
      st->SetStructure("v[p:I,s:I,k:I]");
      c4_View v = st->View("v");
      for (int k = 0; k < kRows; ++k) {
        c4_Row row;
        c4_IntProp("p")(row) = p;
        c4_IntProp("s")(row) = s;
        c4_IntProp("k")(row) = k;
        v.Add(row);
        mine.insert(std::make_tuple(p, s, k));
      }
      if (!st->Commit()) _exit(kCommitFailed);
      std::set<std::tuple<int, int, int>> rows;
      if (!Rows(*st, rows)) _exit(kOwnRowsLost);
      for (const auto& row : mine)
        if (rows.count(row) == 0) _exit(kOwnRowsLost);
    }
    _exit(kDone);
  }

  // One round; false (with the failure recorded) when something was lost.
  bool Round(int round) {
    TempDir dir;
    const std::string path = dir.File("created");
    int barrier[2];
    if (pipe(barrier) != 0) return false;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t pid = fork();
      if (pid == 0) {
        close(barrier[1]);
        Writer(path, p, barrier[0], round % 7 * 400);
      }
      if (pid > 0) pids.push_back(pid);
    }
    close(barrier[0]);
    close(barrier[1]);  // all start
    bool ok = pids.size() == (size_t)kProcesses;
    for (size_t p = 0; p < pids.size(); ++p) {
      const int status = WaitForChild(pids[p]);
      EXPECT_EQ(status, kDone) << "round " << round << ", process " << p
                               << (status == 128 + SIGBUS ? " died of SIGBUS" : "");
      ok = ok && status == kDone;
    }

    // Every row of every process is on file, once, and the file opens cleanly.
    c4_Storage reader(path.c_str(), c4_Storage::kReadOnly);
    EXPECT_EQ(reader.LoadState(), c4_Persist::kLoaded) << "round " << round;
    std::set<std::tuple<int, int, int>> rows;
    EXPECT_TRUE(Rows(reader, rows)) << "round " << round << ": a row is there twice";
    EXPECT_EQ(rows.size(), (size_t)(kProcesses * kSessions * kRows)) << "round " << round;
    ok = ok && reader.LoadState() == c4_Persist::kLoaded &&
         rows.size() == (size_t)(kProcesses * kSessions * kRows);
    c4_Storage writer(path.c_str(), c4_Storage::kReadWrite);
    EXPECT_EQ(writer.LoadState(), c4_Persist::kLoaded) << "round " << round;
    return ok && writer.LoadState() == c4_Persist::kLoaded;
  }
};

// A short run here; CREATE_RACE_ROUNDS=1000 for a long one.
TEST_F(CreateRaceTest, ProcessesCreatingOneFileLoseNoCommittedRow) {
  const char* env = getenv("CREATE_RACE_ROUNDS");
  const int rounds = env != nullptr && atoi(env) > 0 ? atoi(env) : 25;
  int failed = 0;
  for (int round = 0; round < rounds && failed < 3; ++round)
    if (!Round(round)) ++failed;
  EXPECT_EQ(failed, 0);
}

// A rename over the datafile (as `tabula write` makes) and a writer that creates the file,
// in either order of the writer's open and lock and the rename's look for a file to lock.
class RenameRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _path = _dir.File("data");
    _new = _dir.File("new");
    c4_Storage st(_new.c_str(), c4_Storage::kReadWrite);
    st.SetStructure("v[n:I]");
    for (int n = 1; n <= 3; ++n) AddN(st.View("v"), n);
    ASSERT_TRUE(st.Commit());
  }
  void TearDown() override {
    g_beforeWriteLock = nullptr;
    g_beforeRename = nullptr;
  }

  // Opens the datafile for writing, adds the row 100 and commits; whether it committed.
  bool WriteRow(std::unique_ptr<c4_Storage>& writer) {
    writer.reset(new c4_Storage(_path.c_str(), c4_Storage::kReadWrite));
    writer->SetStructure("v[n:I]");
    AddN(writer->View("v"), 100);
    return writer->Commit();
  }

  // The n values of the file the name leads to.
  std::string Named() {
    c4_Storage st(_path.c_str(), c4_Storage::kReadOnly);
    std::string out;
    c4_View v = st.View("v");
    for (int r = 0; r < v.GetSize(); ++r) out += std::to_string((int)c4_IntProp("n")(v[r])) + " ";
    return out;
  }

  TempDir _dir;
  std::string _path, _new;
};

// The writer creates the file, and the rename replaces it before the writer locks it: the
// writer must write to the file the name leads to, not to the one it created.
TEST_F(RenameRaceTest, RenameBetweenCreateAndLockMovesTheWriterToTheNewFile) {
  bool renamed = false;
  const char* reason = nullptr;
  g_beforeWriteLock = [&] {
    renamed = f4_RenameOverDatafile(_new.c_str(), _path.c_str(), &reason);
  };
  std::unique_ptr<c4_Storage> writer;
  const bool committed = WriteRow(writer);
  ASSERT_TRUE(renamed) << (reason != nullptr ? reason : "");
  ASSERT_TRUE(committed);
  EXPECT_EQ(Named(), "1 2 3 100 ");
  // It keeps writing there.
  AddN(writer->View("v"), 101);
  ASSERT_TRUE(writer->Commit());
  EXPECT_EQ(Named(), "1 2 3 100 101 ");
}

// The rename finds no file, then a writer creates one and locks it before the rename: the
// rename must not take the file from under the writer (it is refused), or the writer must
// not get it (the writer is refused); a commit reported done is in the named file.
TEST_F(RenameRaceTest, WriterCreatingTheFileDuringARenameLosesNothing) {
  std::unique_ptr<c4_Storage> writer;
  bool committed = false;
  g_beforeRename = [&] { committed = WriteRow(writer); };
  const char* reason = nullptr;
  const bool renamed = f4_RenameOverDatafile(_new.c_str(), _path.c_str(), &reason);
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(renamed || committed);  // one of them goes ahead
  if (!renamed) {
    EXPECT_STREQ(reason, c4_Strategy::kLockedReason);
  }
  if (committed) {
    EXPECT_EQ(Named(), "100 ");
  } else {
    EXPECT_STREQ(writer->Damage(), c4_Strategy::kLockedReason);
    EXPECT_EQ(Named(), "1 2 3 ");
  }
  // Once the writer is gone, the rename goes through.
  writer.reset();
  if (!renamed) {
    ASSERT_TRUE(f4_RenameOverDatafile(_new.c_str(), _path.c_str(), &reason));
    EXPECT_EQ(Named(), "1 2 3 ");
  }
}

// A failed rename over a missing file leaves no file behind.
TEST_F(RenameRaceTest, FailedRenameOverNoFileLeavesNone) {
  const char* reason = nullptr;
  EXPECT_FALSE(f4_RenameOverDatafile(_dir.File("missing").c_str(), _path.c_str(), &reason));
  EXPECT_STREQ(reason, strerror(ENOENT));
  EXPECT_NE(access(_path.c_str(), F_OK), 0);
}

// A kernel without open-file-description locks: a process-wide lock would let two storages
// of one process write at once, and drop a reader's lock at the close of any descriptor of
// the file, so writers are refused with the reason; readers read.
class NoOfdLocksRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _path = _dir.File("data");
    c4_Storage st(_path.c_str(), c4_Storage::kReadWrite);
    st.SetStructure("v[n:I]");
    for (int n = 1; n <= 3; ++n) AddN(st.View("v"), n);
    ASSERT_TRUE(st.Commit());
    _contents = DumpStorage(st);
    g_noOfdLocks = true;
  }
  void TearDown() override { g_noOfdLocks = false; }

  TempDir _dir;
  std::string _path, _contents;
};

TEST_F(NoOfdLocksRaceTest, WritersAreRefusedAndReadersRead) {
  const std::string bytes = TempDir::Read(_path);
  const std::string missing = _dir.File("missing");
  for (int mode : {c4_Storage::kReadWrite, c4_Storage::kExtend}) {
    for (const std::string& path : {_path, missing}) {
      SCOPED_TRACE(path + " in mode " + std::to_string(mode));
      c4_Storage first(path.c_str(), mode), second(path.c_str(), mode);
      for (c4_Storage* st : {&first, &second}) {
        EXPECT_EQ(st->LoadState(), c4_Persist::kLocked);
        EXPECT_STREQ(st->Damage(), c4_Strategy::kLocksUnsupportedReason);
        EXPECT_EQ(c4_View(st->View("v")).GetSize(), 0);
        st->SetStructure("v[n:I]");
        AddN(st->View("v"), 9);
        EXPECT_FALSE(st->Commit());
      }
    }
  }
  // A change made beside the engine (an installer's mark, its signature) is refused too.
  const char* reason = nullptr;
  EXPECT_EQ(f4_OpenDatafileForWriting(_path.c_str(), &reason), -1);
  EXPECT_STREQ(reason, c4_Strategy::kLocksUnsupportedReason);
  EXPECT_EQ(TempDir::Read(_path), bytes);
  EXPECT_EQ(TempDir::Read(missing), "");

  c4_Storage reader(_path.c_str(), c4_Storage::kReadOnly),
      other(_path.c_str(), c4_Storage::kReadOnly);
  EXPECT_EQ(reader.LoadState(), c4_Persist::kLoaded);
  EXPECT_EQ(DumpStorage(reader), _contents);
  EXPECT_EQ(DumpStorage(other), _contents);
}

// A writer of an older build that locks the whole file reuses space freely: a reader is
// still refused next to it, as with such locks.
TEST_F(NoOfdLocksRaceTest, ReaderNextToAWholeFileWriterIsRefused) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(_path.c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // the whole file, with the only locks this kernel has
    const int rc = ::fcntl(fd, F_SETLK, &lock);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) != 1) _exit(2);
    _exit(rc == 0 ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  {
    c4_Storage reader(_path.c_str(), c4_Storage::kReadOnly);
    EXPECT_EQ(reader.LoadState(), c4_Persist::kLocked);
    EXPECT_STREQ(reader.Damage(), c4_Strategy::kUnprotectedReason);
  }
  ASSERT_EQ(write(done[1], "x", 1), 1);
  EXPECT_EQ(WaitForChild(pid), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// A writer that may make the first commit to a file syncs the file's directory with it, so
// that the name survives a power loss with the data: also when another process created the
// file (empty, or with the bytes of a first commit that never got its commit tail) and left
// its name unsynced. A file that holds a datafile has a durable name already.
TEST(NewFileDirectoryTest, FirstCommitToAFileWithoutDatafileSyncsItsDirectory) {
  TempDir dir;
  std::string committed, unfinished;
  {
    const std::string path = dir.File("committed");
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    st.SetStructure("v[n:I]");
    AddN(st.View("v"), 1);
    ASSERT_TRUE(st.Commit());
    committed = TempDir::Read(path);
    unfinished = committed;
    unfinished.replace(unfinished.size() - 8, 8, 8, '\0');  // the commit tail never came
  }
  struct Case {
    const char* what;
    bool exists;
    std::string bytes;
    int syncs;
  } cases[] = {
      {"no file", false, "", 1},
      {"an empty file", true, "", 1},
      {"an unfinished first commit", true, unfinished, 1},
      {"a datafile", true, committed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Clear();
    const std::string path = c.exists ? dir.Write("data", c.bytes) : dir.File("data");
    int syncs = 0;
    g_directorySyncs = &syncs;
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      st.SetStructure("v[n:I]");
      for (int n = 2; n <= 3; ++n) {  // a second commit has nothing more to sync
        AddN(st.View("v"), n);
        EXPECT_TRUE(st.Commit());
      }
    }
    g_directorySyncs = nullptr;
    EXPECT_EQ(syncs, c.syncs);
  }
}

}  // namespace
