// Writers and readers. A storage opened for writing (modes 1 and 2) locks its file against
// every other writer, in this process or another, so that two writers can no longer
// allocate the same free space; the second one is refused with "datafile is locked by
// another process" and reads nothing. Readers are never refused by a writer of this
// build: they hold a shared lock that makes writers leave their version in place, so a
// reader reads the version it opened until it rolls back; where a reader cannot be
// protected it is refused with the reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

const char kLocked[] = "datafile is locked by another process";

void Fill(c4_Storage& st, int rows) {
  ASSERT_TRUE(st.SetStructure("v[n:I,s:S,b:B]"));
  c4_View v = st.View("v");
  for (int r = 0; r < rows; ++r) {
    c4_Row row;
    c4_IntProp("n")(row) = r;
    c4_StringProp("s")(row) = ("row" + std::to_string(r)).c_str();
    std::string blob((size_t)(r * 37 % 3000), (char)r);
    c4_BytesProp("b")(row) = c4_Bytes(blob.data(), (int)blob.size());
    v.Add(row);
  }
}

// Whether a storage was refused as a second writer: nothing read, the reason given, and
// no commit possible.
bool Refused(c4_Storage& st) {
  if (st.LoadState() != c4_Persist::kLocked || st.Damage() == nullptr ||
      strcmp(st.Damage(), kLocked) != 0 || c4_View(st.View("v")).GetSize() != 0)
    return false;
  st.SetStructure("v[n:I]");
  c4_View(st.View("v")).SetSize(1);
  if (st.Commit() || st.Rollback()) return false;
  // Setting an aside store reloads; the storage stays refused and says why.
  c4_Storage aside;
  st.SetAside(aside);
  return st.LoadState() == c4_Persist::kLocked && !st.Commit() && !st.Commit(true);
}

// A pipe the two processes of a test use to wait for each other.
struct Signal {
  int fds[2];
  Signal() { EXPECT_EQ(pipe(fds), 0); }
  ~Signal() {
    close(fds[0]);
    close(fds[1]);
  }
  void Send() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
  bool Wait() {
    char c;
    return read(fds[0], &c, 1) == 1;
  }
};

int WaitForChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _path = _dir.File("locked");
    c4_Storage st(_path.c_str(), c4_Storage::kReadWrite);
    Fill(st, 20);
    ASSERT_TRUE(st.Commit());
  }

  std::string Read(int mode = c4_Storage::kReadOnly) {
    c4_Storage st(_path.c_str(), mode);
    return st.LoadState() == c4_Persist::kLoaded ? DumpStorage(st) : "";
  }

  TempDir _dir;
  std::string _path;
};

TEST_F(LockTest, SecondWriterInTheSameProcessIsRefused) {
  const int modes[] = {c4_Storage::kReadWrite, c4_Storage::kExtend};
  for (int first : modes) {
    for (int second : modes) {
      SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
      c4_Storage writer(_path.c_str(), first);
      ASSERT_EQ(writer.LoadState(), c4_Persist::kLoaded);
      {
        c4_Storage other(_path.c_str(), second);
        EXPECT_TRUE(Refused(other));
      }
      // Neither the refused writer nor a reader that comes and goes releases the lock.
      EXPECT_EQ(Read(), DumpStorage(writer));
      c4_Storage again(_path.c_str(), second);
      EXPECT_TRUE(Refused(again));

      c4_IntProp("n")(c4_View(writer.View("v"))[0]) = 1000 + first;
      EXPECT_TRUE(writer.Commit());
    }
  }
  // With the writers gone the file opens for writing again.
  c4_Storage st(_path.c_str(), c4_Storage::kReadWrite);
  EXPECT_EQ(st.LoadState(), c4_Persist::kLoaded);
  EXPECT_EQ((int)c4_IntProp("n")(c4_View(st.View("v"))[0]), 1002);
}

TEST_F(LockTest, WriterInAnotherProcessRefusesWritersButNotReaders) {
  const std::string contents = Read();
  Signal ready, done;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    {
      c4_Storage st(_path.c_str(), c4_Storage::kReadWrite);
      if (st.LoadState() != c4_Persist::kLoaded) code = 1;
      ready.Send();
      done.Wait();
      c4_IntProp("n")(c4_View(st.View("v"))[3]) = 333;
      if (!st.Commit()) code = 2;
    }
    _exit(code);
  }
  ASSERT_TRUE(ready.Wait());
  for (int mode = 1; mode <= 2; ++mode) {
    c4_Storage st(_path.c_str(), mode);
    EXPECT_TRUE(Refused(st)) << mode;
  }
  EXPECT_EQ(Read(), contents);  // readers are not blocked
  done.Send();
  ASSERT_EQ(WaitForChild(pid), 0);

  // The lock went with the process.
  c4_Storage st(_path.c_str(), c4_Storage::kReadWrite);
  ASSERT_EQ(st.LoadState(), c4_Persist::kLoaded);
  EXPECT_EQ((int)c4_IntProp("n")(c4_View(st.View("v"))[3]), 333);
}

TEST_F(LockTest, ChildProcessIsRefusedWhileThisProcessWrites) {
  c4_Storage writer(_path.c_str(), c4_Storage::kReadWrite);
  ASSERT_EQ(writer.LoadState(), c4_Persist::kLoaded);
  const std::string contents = DumpStorage(writer);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child inherits no lock of its own: fork shares the open file, exec would close
    // it (close-on-exec), and the child's own open is a second writer.
    c4_Storage other(_path.c_str(), c4_Storage::kExtend);
    const bool refused = Refused(other);
    c4_Storage reader(_path.c_str(), c4_Storage::kReadOnly);
    _exit(!refused ? 1 : DumpStorage(reader) != contents ? 2 : 0);
  }
  EXPECT_EQ(WaitForChild(pid), 0);
  c4_IntProp("n")(c4_View(writer.View("v"))[0]) = 5;
  EXPECT_TRUE(writer.Commit());
}

// A reader takes no lock and reads whatever is on file when it opens. While another
// process commits, it may meet a version in the making: that must show as a loaded
// version or as damage, never as a crash of the reader.
TEST_F(LockTest, ReadersOfAFileBeingCommittedSeeAVersionOrDamage) {
  Signal started;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    c4_Storage st(_path.c_str(), c4_Storage::kReadWrite);
    st.SetSync(false);
    started.Send();
    c4_View v = st.View("v");
    for (int i = 0; i < 300; ++i) {
      const int r = i * 7 % 20;
      c4_IntProp("n")(v[r]) = i;
      std::string blob((size_t)(i * 131 % 9000), (char)i);
      c4_BytesProp("b")(v[r]) = c4_Bytes(blob.data(), (int)blob.size());
      if (i % 50 == 0) v.Add(c4_Row());
      if (!st.Commit()) _exit(1);
    }
    _exit(0);
  }
  ASSERT_TRUE(started.Wait());
  int loaded = 0, damaged = 0;
  for (int k = 0; k < 3000; ++k) {
    c4_Storage st(_path.c_str(), c4_Storage::kReadOnly);
    const c4_Persist::LoadState state = st.LoadState();
    ASSERT_TRUE(state == c4_Persist::kLoaded || state == c4_Persist::kDamaged) << state;
    if (state == c4_Persist::kLoaded) {
      ++loaded;
      DumpStorage(st);  // every value, read from a file that may change underneath
    } else {
      ++damaged;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      // The writer is done: what is on file now is complete.
      c4_Storage last(_path.c_str(), c4_Storage::kReadOnly);
      EXPECT_EQ(last.LoadState(), c4_Persist::kLoaded);
      EXPECT_EQ(c4_View(last.View("v")).GetSize(), 26);
      EXPECT_GT(loaded, 0) << damaged << " opens found damage";
      return;
    }
  }
  EXPECT_EQ(WaitForChild(pid), 0);
}

}  // namespace

namespace {

// Changes every row of v (values and blobs of new sizes) and commits.
bool ChangeAll(c4_Storage& st, int round) {
  c4_View v = st.View("v");
  for (int r = 0; r < v.GetSize(); ++r) {
    c4_IntProp("n")(v[r]) = round * 1000 + r;
    std::string blob((size_t)((r * 53 + round * 17) % 2500), (char)(r + round));
    c4_BytesProp("b")(v[r]) = c4_Bytes(blob.data(), (int)blob.size());
  }
  return st.Commit();
}

}  // namespace

// A reader keeps the version it opened while another process commits twice (the second
// commit would reuse the space of the reader's version if the writer did not see the
// reader); a rollback moves it to the newest version. Once the reader is gone, a commit
// reuses the space again instead of growing the file.
TEST_F(LockTest, ReaderKeepsItsVersionWhileAnotherProcessCommits) {
  const int64_t start = (int64_t)TempDir::Read(_path).size();
  std::string mine, newest;
  int64_t grown = 0;
  {
    c4_Storage reader(_path.c_str(), c4_Storage::kReadOnly);
    ASSERT_EQ(reader.LoadState(), c4_Persist::kLoaded);
    mine = DumpStorage(reader);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      c4_Storage writer(_path.c_str(), c4_Storage::kReadWrite);
      _exit(ChangeAll(writer, 1) && ChangeAll(writer, 2) && ChangeAll(writer, 3) ? 0 : 1);
    }
    ASSERT_EQ(WaitForChild(pid), 0);
    newest = Read();
    ASSERT_NE(newest, mine);
    EXPECT_EQ(DumpStorage(reader), mine);  // every value, read again from the file
    grown = (int64_t)TempDir::Read(_path).size();
    EXPECT_GT(grown, start);
    ASSERT_TRUE(reader.Rollback());
    EXPECT_EQ(DumpStorage(reader), newest);
  }
  c4_Storage writer(_path.c_str(), c4_Storage::kReadWrite);
  for (int round = 4; round < 8; ++round) ASSERT_TRUE(ChangeAll(writer, round));
  EXPECT_LE((int64_t)TempDir::Read(_path).size(), grown);
}

// A writer of an older build locks the whole file and reuses space freely: a reader
// cannot be protected from it, and is refused with the reason rather than read values
// that may change under it.
TEST_F(LockTest, ReaderIsRefusedWhereItCannotBeProtected) {
  Signal ready, done;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = open(_path.c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // the whole file, as older writers lock it
    const int rc = fcntl(fd, F_OFD_SETLK, &lock);
    ready.Send();
    done.Wait();
    _exit(rc == 0 ? 0 : 1);
  }
  ASSERT_TRUE(ready.Wait());
  {
    c4_Storage reader(_path.c_str(), c4_Storage::kReadOnly);
    EXPECT_EQ(reader.LoadState(), c4_Persist::kLocked);
    ASSERT_NE(reader.Damage(), nullptr);
    EXPECT_STREQ(reader.Damage(), c4_Strategy::kUnprotectedReason);
  }
  done.Send();
  ASSERT_EQ(WaitForChild(pid), 0);
  EXPECT_NE(Read(), "");
}

// A change made beside the engine (an installer's mark and signature) takes the writer lock
// with f4_OpenDatafileForWriting: refused while a storage writes the file; while it holds
// the descriptor, storages in this process and another, a second such open and a rename
// over the file are refused, and readers read on. It never creates a file.
TEST_F(LockTest, DescriptorOpenedForWritingHoldsTheWritersLock) {
  const char* reason = nullptr;
  {
    c4_Storage writer(_path.c_str(), c4_Storage::kReadWrite);
    ASSERT_EQ(writer.LoadState(), c4_Persist::kLoaded);
    EXPECT_EQ(f4_OpenDatafileForWriting(_path.c_str(), &reason), -1);
    EXPECT_STREQ(reason, kLocked);
  }
  const std::string contents = Read();
  const int fd = f4_OpenDatafileForWriting(_path.c_str(), &reason);
  ASSERT_GE(fd, 0) << reason;
  EXPECT_EQ(reason, nullptr);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  for (int mode = 1; mode <= 2; ++mode) {
    c4_Storage st(_path.c_str(), mode);
    EXPECT_TRUE(Refused(st)) << mode;
  }
  EXPECT_EQ(f4_OpenDatafileForWriting(_path.c_str(), &reason), -1);
  EXPECT_STREQ(reason, kLocked);
  const std::string replacement = _dir.Write("replacement", "not a datafile");
  EXPECT_FALSE(f4_RenameOverDatafile(replacement.c_str(), _path.c_str(), &reason));
  EXPECT_STREQ(reason, kLocked);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    c4_Storage other(_path.c_str(), c4_Storage::kReadWrite);
    _exit(Refused(other) ? 0 : 1);
  }
  EXPECT_EQ(WaitForChild(pid), 0);
  EXPECT_EQ(Read(), contents);
  close(fd);
  {
    c4_Storage writer(_path.c_str(), c4_Storage::kReadWrite);
    EXPECT_EQ(writer.LoadState(), c4_Persist::kLoaded);
  }

  const std::string missing = _dir.File("missing");
  EXPECT_EQ(f4_OpenDatafileForWriting(missing.c_str(), &reason), -1);
  EXPECT_STREQ(reason, strerror(ENOENT));
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
}
