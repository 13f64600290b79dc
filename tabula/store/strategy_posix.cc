// c4_FileStrategy on POSIX systems: positional reads and writes on the descriptor (pread,
// pwrite), a read-only shared mmap as the memory image, fdatasync barriers, and the lock
// protocol of writers and readers with open-file-description locks (fcntl F_OFD_SETLK),
// including what a fork does to a reader's locks. Also f4_RenameOverDatafile and
// f4_OpenDatafileForWriting. The system-independent parts of the strategy are in
// strategy.cc; the lock ranges in lock_layout.h; Windows has strategy_win32.cc.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "tabula/store/lock_layout.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"

// Reads and writes go straight to the descriptor with pread and pwrite, never through a
// stdio buffer: a buffer hands a piece on to the kernel in as many writes as it crosses
// buffer boundaries, and a process that dies between two of them leaves half a mark on
// file. Here each DataWrite is one system call (more only when the kernel takes a piece
// in parts, which a regular file does only when it is full or interrupted), so a mark,
// written by one DataWrite, reaches the file whole or not at all.
int c4_FileStrategy::DataRead(t4_i32 pos, void* buffer, int length) {
  const int64_t where = (int64_t)BaseOffset() + pos;
  if (length < 0 || _file == nullptr || where < 0) return -1;
  const int fd = fileno(_file);
  int done = 0;
  while (done < length) {
    const ssize_t n =
        pread(fd, (char*)buffer + done, (size_t)(length - done), (off_t)(where + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;  // the end of the file
    done += (int)n;
  }
  return done;
}

void c4_FileStrategy::DataWrite(t4_i32 pos, const void* buffer, int length) {
  // Positions are 32-bit: bytes beyond 2 GB could never be addressed again.
  const int64_t where = (int64_t)BaseOffset() + pos;
  if (_file == nullptr || length < 0 || where < 0 || where + length > INT32_MAX) {
    SetFailure(0);
    return;
  }
  const int fd = fileno(_file);
  int done = 0;
  while (done < length) {
    const ssize_t n =
        pwrite(fd, (const char*)buffer + done, (size_t)(length - done), (off_t)(where + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetFailure(n < 0 ? errno : ENOSPC);
      return;
    }
    done += (int)n;
  }
}
void c4_FileStrategy::DataTruncate(int64_t size) {
  if (_file != nullptr && _writing && ftruncate(fileno(_file), (off_t)size) == 0) DataSync();
}

void c4_FileStrategy::DataSync() {
  if (_file == nullptr) {
    SetFailure(0);
    return;
  }
  if (!SyncEnabled()) return;
  // fdatasync also writes the file's size, which a reader needs to find the tails.
  if (fdatasync(fileno(_file)) != 0) {
    SetFailure(errno);
    return;
  }
  if (!_newFileDir.empty()) {
    // The new file's name lives in its directory: without this, the file itself could be
    // gone after a power loss although its data had been synced.
    const int dir = open(_newFileDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      if (fsync(dir) != 0) SetFailure(errno);
      close(dir);
    }
    if (Failure() == 0) _newFileDir.clear();
  }
}

void c4_FileStrategy::ResetFileMapping() {
  if (_mapping != nullptr) {
    munmap(_mapping, _mappingLength);
    _mapping = nullptr;
    _mappingLength = 0;
    SetMapping(nullptr, 0);
  }
  if (_file == nullptr) return;

  const t4_i32 n = FileSize();
  if (n <= 0) return;
  void* image = mmap(nullptr, (size_t)n, PROT_READ, MAP_SHARED, fileno(_file), 0);
  if (image == MAP_FAILED) return;  // not an error: everything goes through stdio
  // Columns are read in place at scattered positions (one row of a large file), so a
  // fault reads only its own page: by default it would read the whole readahead window
  // around it, megabytes per fault. Whole ranges the engine is about to read in order are
  // asked for ahead instead (WillRead).
  madvise(image, (size_t)n, MADV_RANDOM);
  _mapping = image;
  _mappingLength = (size_t)n;
  if (BaseOffset() >= 0 && BaseOffset() <= n)
    SetMapping((const t4_byte*)image + BaseOffset(), n - BaseOffset());
}

void c4_FileStrategy::WillRead(t4_i32 pos, t4_i32 length) {
  if (_mapping == nullptr || length <= 0) return;
  // Whole pages of the mapping, clipped to it.
  const int64_t page = sysconf(_SC_PAGESIZE);
  const int64_t from = std::max<int64_t>(0, (int64_t)BaseOffset() + pos) / page * page;
  const int64_t to =
      std::min<int64_t>((int64_t)BaseOffset() + pos + length, (int64_t)_mappingLength);
  if (to <= from) return;
  madvise((char*)_mapping + from, (size_t)(to - from), MADV_WILLNEED);
}

t4_i32 c4_FileStrategy::FileSize() {
  if (_file == nullptr) return -1;
  struct stat st;
  if (fstat(fileno(_file), &st) != 0 || st.st_size < 0 || st.st_size > INT32_MAX) {
    SetFailure(errno);
    return -1;
  }
  return (t4_i32)st.st_size;
}

namespace {

// The lock protocol, all with open-file-description locks (F_OFD_SETLK), which belong to
// one open of a file: they conflict with a second storage over the same file in this
// process too, and closing some other descriptor of the file does not drop them, as it
// would a process-wide POSIX lock. Positions are 32-bit, so the locks from the top of
// that range on lie past the end of any datafile (locks are advisory: data may lie there).
// - A writer (and whatever replaces the file by a rename) holds a write lock on the bytes
//   [0, kWriterLockEnd): one writer at a time.
// - A reader holds shared locks from kWriterLockEnd on, so readers and writers never
//   conflict. While it opens (or rolls back) it holds the opening byte kReaderLockByte:
//   it takes that byte before it reads anything, reads the version on file, takes that
//   version's lock in the reader table (see VersionLock), and only then lets the opening
//   byte go. All the while it also holds the presence byte, which no writer of this
//   build looks at.
// - A writer, at the start of each commit, first looks for a lock on the opening byte (a
//   reader is opening), then for locks in the reader table: the versions readers hold
//   (c4_ReadVersions decides what that leaves free). In this order no reader slips
//   between the two looks unseen: one that holds its version by the second look either
//   held the opening byte at the first, or read the version on file after it, which the
//   writer knows.
// Older builds: writers that locked [0, kReaderLockByte) and looked at the opening byte
// alone conflict with the presence byte, so while a reader of this build holds the file
// they are refused; a reader that finds such a writer holding the file (it cannot take the
// presence byte) keeps the opening byte instead, which that writer respects by appending.
// Readers of such builds hold only the opening byte, and seem to be opening all along:
// writers of this build keep every version they may read. Writers of builds before
// readers locked at all locked the whole file: they conflict with both, see DataOpen.
static_assert(sizeof(off_t) >= 8, "the reader table lies beyond 32-bit file positions");
// A kernel without these locks gets no process-wide write locks in their place: those
// would let two storages of one process write at once, and closing any descriptor of the
// file would drop them. Writers are refused there (kLocksUnsupportedReason); a reader
// takes a process-wide lock, which protects nothing then but still meets an older writer.
using c4_LockLayout::kReaderLockByte;
using c4_LockLayout::kReaderPresenceByte;
using c4_LockLayout::kVersionTable;
using c4_LockLayout::kVersionTableEnd;
using c4_LockLayout::kWalkSpacing;
using c4_LockLayout::LockOfVersion;
using VersionLock = c4_LockLayout::Range;
// The writer's range: the data itself, up to the presence byte.
const off_t kWriterLockEnd = kReaderPresenceByte;

enum LockResult { kLockTaken, kLockHeld, kNoLocks, kNoOfdLocks };

// Takes (type F_WRLCK or F_RDLCK) the lock of the given range on fd without waiting.
LockResult TakeLock(int fd, short type, off_t start, off_t length) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  int rc = fcntl(fd, F_OFD_SETLK, &lock);
  if (rc != 0 && errno == EINVAL) {  // a kernel that does not know the request
    if (type != F_RDLCK) return kNoOfdLocks;
    // A reader's process-wide lock still shows it a whole-file lock of an older writer.
    rc = fcntl(fd, F_SETLK, &lock);
  }
  if (rc == 0) return kLockTaken;
  // Held by someone else; any other failure is a file system without locks.
  return errno == EAGAIN || errno == EACCES ? kLockHeld : kNoLocks;
}

LockResult TakeWriterLock(int fd) {
  return TakeLock(fd, F_WRLCK, 0, kWriterLockEnd);
}

// Takes (F_RDLCK) or drops (F_UNLCK) a reader's lock, as an open-file-description lock
// only: a process-wide lock would be shared by every storage of the process, and one
// storage dropping its version would drop another's.
bool SetReaderLock(int fd, short type, off_t start, off_t length = 1) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// A process that forks shares every open file description, and with it every lock, with
// its child: a reader's version lock then stands for two storages that may move on
// independently, and one dropping its old version would leave the other's unprotected.
// Forks are counted (both sides count). A reader opened before the last fork opens its
// file again at its next read (ReadOnItsOwn) and leaves the shared open, locks and all,
// to the other side; where it cannot, it keeps every lock it holds and takes the opening
// byte, and writers keep every version it may read while it is open.
std::atomic<unsigned> forks{0};

void CountFork() {
  forks.fetch_add(1, std::memory_order_relaxed);
}

unsigned ForksSoFar() {
  static const int registered = pthread_atfork(nullptr, CountFork, CountFork);
  (void)registered;
  return forks.load(std::memory_order_relaxed);
}

// Looks for a lock of another open of the file that overlaps [start, start + length): true
// with lock describing one (l_type F_UNLCK when there is none); false when the file system
// cannot tell.
bool FindReaderLock(int fd, off_t start, off_t length, struct flock& lock) {
  lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return fcntl(fd, F_OFD_GETLK, &lock) == 0;
}

// Whether path still names the file open as fd: a file replaced by a rename, or removed,
// between the open and the lock is the wrong one to lock.
bool StillNamed(int fd, const char* path) {
  struct stat open, named;
  return fstat(fd, &open) == 0 && stat(path, &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// Opens name for reading and writing, creating it when it is missing but never cutting it
// short: another process may have created it, and committed to it, since this one found
// it missing. *existed tells whether the file was there at the first try.
FILE* OpenForWriting(const char* name, bool* existed) {
  const int kFlags = O_RDWR | O_CLOEXEC | O_NOCTTY;
  int fd = open(name, kFlags);
  *existed = fd >= 0;
  if (fd < 0 && errno == ENOENT) fd = open(name, kFlags | O_CREAT, 0666);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "r+b");
  if (f == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}

// How often a rename over a datafile, or an open for a change beside the engine, looks
// again for the file to lock when the name was given to another file while it looked (as
// often as DataOpen opens again, kMaxReopens): beyond that some other writer is busy.
const int kRenameRetries = 8;

}  // namespace

bool f4_RenameOverDatafile(const char* from, const char* to, const char** reason) {
  *reason = nullptr;
  const int kFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0;; ++attempt) {
    // A file that cannot be opened for writing has no writer to respect (a writer opens it
    // for writing too).
    int fd = open(to, kFlags);
    bool placeholder = false;
    if (fd < 0 && errno == ENOENT) {
      // No file yet, but a writer may create one, and lock it, before the rename. An empty
      // file of this call's own, locked, holds the name until the rename replaces it: a
      // writer that opens it meanwhile is refused, or finds the new file once it locks.
      fd = open(to, kFlags | O_CREAT | O_EXCL, 0666);
      placeholder = fd >= 0;
      if (fd < 0 && errno == EEXIST && attempt < kRenameRetries) continue;  // created meanwhile
    }
    if (fd >= 0) {
      const LockResult lock = TakeWriterLock(fd);
      const bool replaced = lock == kLockTaken && !StillNamed(fd, to);
      if (lock == kLockHeld || (replaced && attempt >= kRenameRetries)) {
        close(fd);
        *reason = c4_Strategy::kLockedReason;
        return false;
      }
      if (replaced) {  // the name went to another file before the lock: lock that one
        close(fd);
        continue;
      }
    }
    const bool ok = rename(from, to) == 0;
    const int saved = errno;
    if (!ok && placeholder && StillNamed(fd, to)) unlink(to);
    if (fd >= 0) close(fd);  // the replaced file, and its lock, go only after the rename
    if (!ok) {
      errno = saved;
      *reason = strerror(saved);
    }
    return ok;
  }
}

const char* c4_FileStrategy::LockForWriting() {
  switch (TakeWriterLock(fileno(_file))) {
    case kLockHeld:
      return kLockedReason;
    case kNoOfdLocks:
      return kLocksUnsupportedReason;
    default:
      // A file system without locks opens the file unlocked, as before locks existed,
      // rather than not at all.
      return nullptr;
  }
}

bool c4_FileStrategy::ReadOnItsOwn() {
  // A new open of the same file (not of the name, which may lead to another file by now),
  // with the opening and presence bytes taken before it replaces the shared one.
  const int fd = fileno(_file);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int again = open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (again < 0) return false;
  const bool ready = TakeLock(again, F_RDLCK, kReaderLockByte, 1) == kLockTaken &&
                     SetReaderLock(again, F_RDLCK, kReaderPresenceByte) && dup2(again, fd) == fd;
  close(again);
  if (!ready) return false;
  _present = true;
  _held = {-1, -1};  // its version lock stays with the shared open
  _forks = ForksSoFar();
  return true;
}

bool c4_FileStrategy::BeginRead() {
  if (_file == nullptr || !_readerLocks) return true;
  if (ForksSoFar() != _forks) ReadOnItsOwn();
  const int fd = fileno(_file);
  // Held already when this is the first read after DataOpen; at a rollback taken again.
  if (TakeLock(fd, F_RDLCK, kReaderLockByte, 1) == kLockHeld) return false;
  // Without the presence byte (a writer of an older build holds the file, or the kernel
  // has no open-file-description locks) the opening byte is kept instead.
  if (!_present) _present = SetReaderLock(fd, F_RDLCK, kReaderPresenceByte);
  return true;
}

void c4_FileStrategy::HoldVersion(const Version& version) {
  if (_file == nullptr || !_readerLocks || !_present || ForksSoFar() != _forks) return;
  const int fd = fileno(_file);
  Version named = version;
  if (named.walk < 0 || named.walk > INT32_MAX || named.walkLen >= kWalkSpacing) named = {-1, -1};
  if (named.walk != _held.walk) {
    // The new version is held before the old one goes; when it cannot be, the opening
    // byte stays, and writers keep every version this reader may read.
    const VersionLock lock = LockOfVersion(named), old = LockOfVersion(_held);
    if (named.walk >= 0 && !SetReaderLock(fd, F_RDLCK, lock.start, lock.length)) return;
    if (_held.walk >= 0) SetReaderLock(fd, F_UNLCK, old.start, old.length);
    _held = named;
  }
  SetReaderLock(fd, F_UNLCK, kReaderLockByte);
}

int c4_FileStrategy::FindOtherLock(const c4_LockLayout::Range& range,
                                   c4_LockLayout::Range* found) {
  struct flock lock;
  if (!FindReaderLock(fileno(_file), (off_t)range.start, (off_t)range.length, lock)) return -1;
  if (lock.l_type == F_UNLCK) return 0;
  *found = {(int64_t)lock.l_start, (int64_t)lock.l_len};
  return 1;
}

bool c4_FileStrategy::DataOpen(const char* name, int mode) {
  // Reopening replaces whatever this strategy held before.
  _file = nullptr;
  ResetFileMapping();
  CloseOwnedFile();
  _openFailure = nullptr;
  _newFileDir.clear();
  _writing = false;

  const bool writing = mode > c4_Storage::kReadOnly;
  bool existed = true;
  FILE* f = writing ? OpenForWriting(name, &existed) : fopen(name, "rb");
  if (f == nullptr) return false;

  // Child processes of the installer must not inherit the datafile's descriptor.
  fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
  _file = _cleanup = f;
  _writing = writing;
  if (writing) {
    // Nothing of the file is read before the lock: its other writer may be in the middle
    // of a commit.
    if (const char* refused = LockForWriting()) {
      _file = nullptr;
      CloseOwnedFile();
      _openFailure = refused;
      return false;
    }
    if (!StillNamed(fileno(f), name)) {
      // Replaced by a rename (which held the lock while it renamed) or removed after the
      // open, even one that created the file: this file is no longer the datafile, and a
      // commit to it would be lost. Open the one the name leads to now.
      _file = nullptr;
      CloseOwnedFile();
      if (++_reopens > kMaxReopens) {  // replaced again and again: some other writer is busy
        _reopens = 0;
        _openFailure = kLockedReason;
        return false;
      }
      return DataOpen(name, mode);
    }
  }
  _reopens = 0;
  const LockResult reading = writing ? kNoLocks : TakeLock(fileno(f), F_RDLCK, kReaderLockByte, 1);
  if (reading == kLockHeld) {
    // A writer of an older build locks the whole file, reader bytes and all, and reuses
    // space this reader's version uses: what this reader read could change under it.
    _file = nullptr;
    CloseOwnedFile();
    _openFailure = kUnprotectedReason;
    return false;
  }
  // The opening byte is held until the storage has read its version (HoldVersion).
  _readerLocks = reading == kLockTaken;
  _forks = ForksSoFar();
  if (writing && (!existed || EndOfData() < 0)) {
    // The first commit to this file may come from this writer, and the file's name may not
    // be durable yet: this open created it, or another process did a moment ago and has
    // not committed (a creator that died in its first commit left bytes but no version).
    const std::string path = name;
    const size_t slash = path.rfind('/');
    _newFileDir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  ResetFileMapping();
  return existed;
}

int f4_OpenDatafileForWriting(const char* path, const char** reason) {
  *reason = nullptr;
  // Opened without O_CREAT: whoever changes a file in place needs one that is there. A file
  // replaced by a rename between the open and the lock is the wrong one: open the new one,
  // as often as DataOpen would.
  for (int opens = 0; opens <= kRenameRetries; ++opens) {
    const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      *reason = strerror(errno);
      return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // As for a storage: a file system without locks is written unlocked, and a kernel
    // without open-file-description locks is refused (a process-wide lock would go with
    // the first other descriptor of the file this process closes).
    const LockResult lock = TakeWriterLock(fd);
    if (lock == kLockHeld || lock == kNoOfdLocks) {
      close(fd);
      *reason = lock == kLockHeld ? c4_Strategy::kLockedReason
                                  : c4_Strategy::kLocksUnsupportedReason;
      return -1;
    }
    if (StillNamed(fd, path)) return fd;
    close(fd);
  }
  // Replaced again and again: some other writer is busy with it.
  *reason = c4_Strategy::kLockedReason;
  return -1;
}
