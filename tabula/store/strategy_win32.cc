// c4_FileStrategy on Windows: the same promises as strategy_posix.cc (and
// docs/commit-protocol.md), kept with Win32 calls. The system-independent parts of the
// strategy are in strategy.cc; the lock ranges in lock_layout.h.
//
// - Reads and writes are positional, straight to the file's handle: ReadFile and WriteFile
//   with the position in an OVERLAPPED (on a handle opened for synchronous work, each is
//   one call that returns when done). Nothing goes through a stdio buffer, so a mark,
//   written by one DataWrite, reaches the file whole or not at all, as with pwrite.
// - The memory image is a read-only view of a section of the file (CreateFileMapping,
//   MapViewOfFile). It stays coherent with WriteFile, through the same cache. Windows will
//   not cut a file short while any view of it is mapped (ERROR_USER_MAPPED_FILE): the
//   strategy drops its own view before DataTruncate; a reader elsewhere with a view makes
//   the truncation fail, which is not reported (what is left opens as holding no datafile
//   or damaged, never as another version; see DataTruncate in strategy.h).
// - Barriers are FlushFileBuffers, which writes the file's data and its metadata (its
//   size: a reader needs it to find the tails). A new file's name: NTFS records the
//   creation of a directory entry in its log, and FlushFileBuffers of the file forces the
//   log to disk up to that file's changes, so the name is durable with the first barrier.
//   The directory is flushed too (a handle opened with FILE_FLAG_BACKUP_SEMANTICS) for
//   file systems that do not log names; where that is refused (FAT, no right to write the
//   directory) it is left at that: the data itself was flushed.
// - Paths are UTF-8, converted to UTF-16 for the wide calls (MultiByteToWideChar; a name
//   that is not valid UTF-8 is refused); a long one is made absolute with the \\?\ prefix,
//   which lifts the MAX_PATH limit.
// - Every open shares reading, writing and deleting (FILE_SHARE_READ | FILE_SHARE_WRITE |
//   FILE_SHARE_DELETE), so that readers and one writer can have the file open at once and
//   a rename can replace it while they do. Handles are not inherited by child processes.
//
// Locks. LockFileEx and UnlockFileEx take byte ranges, per handle (like an open file
// description's locks on Linux: a second storage of this process over the same file, with
// a handle of its own, conflicts), and are dropped when the handle is closed (Windows may
// take a moment to do that after a process dies: a writer that comes straight after may be
// refused once). The readers use the ranges and meanings of lock_layout.h: the presence
// and opening bytes at the top of the 32-bit positions, the reader table beyond them. Two
// things differ, because Windows locks are mandatory, not advisory: a byte another handle
// locks exclusively cannot be read (ReadFile fails), and one it locks shared cannot be
// written.
// - The writer's lock lies beyond the data: [kWriterLockStart, kWriterLockEnd), between
//   the opening byte and the reader table. Linux's writer locks the data itself ([0, ...)),
//   which here would keep every reader from reading. No datafile byte lies at or after
//   INT32_MAX (DataWrite refuses to write there), so no lock of either kind is in the way
//   of a read or write of the datafile, nor does any lie within a memory image (which ends
//   at the file's end). A Windows writer and a Linux one never share locks (there is no
//   older Windows build to meet either).
// - Windows has no way to ask for another handle's lock (Linux's F_OFD_GETLK). A writer
//   probes instead: it tries to take an exclusive lock on a range without waiting; when
//   that fails, another open holds a lock there, and halving the range finds its first
//   byte and then its end (FindOtherLock). A probe that succeeds is released at once, but
//   for that moment a reader cannot take its lock in the range: readers try again for a
//   while (kReaderLockTries) before they give up, as on Linux they give up only when an
//   older writer holds the file.
// There is no fork, so a reader's locks are never shared with another process: the fork
// handling of strategy_posix.cc has nothing to do here. No older build of the engine ran
// on Windows either: a reader that cannot take the opening byte at all is refused
// (kLockedReason) rather than read unprotected.
//
// What the tests under wine prove, and what they cannot: wine runs these calls on Linux
// (positional reads and writes, byte-range locks in its server, rename()), so the tests
// show the protocol (a reader keeps its version, a second writer is refused, files move
// between the two builds byte for byte), not NTFS. A power loss, the order in which NTFS
// writes its log and data, and rename semantics of real Windows cannot be shown under wine.
// The strategy keeps the promise anyway by using only calls whose contract gives it:
// FlushFileBuffers returns once the data and metadata are on the disk, MOVEFILE_WRITE_THROUGH
// returns once the rename is, and the commit's own order of writes and barriers (which is
// what survives a crash) is the engine's, the same on both systems.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "tabula/store/lock_layout.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tabula/store/win32_path.h"

namespace {

using c4_LockLayout::kReaderLockByte;
using c4_LockLayout::kReaderPresenceByte;
using c4_LockLayout::kVersionTable;
using c4_LockLayout::kWalkSpacing;
using c4_LockLayout::LockOfVersion;
using c4_LockLayout::Range;

// The writer's range, beyond every datafile byte and every reader's lock (see the top).
constexpr int64_t kWriterLockStart = kReaderLockByte + 1;
constexpr int64_t kWriterLockEnd = kVersionTable;
static_assert(kWriterLockStart > INT32_MAX, "the writer's lock lies beyond the data");

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How often a reader tries to take one of its locks while writers' probes may hold the
// range for a moment, and how long it waits between tries (milliseconds).
constexpr int kReaderLockTries = 2000;
constexpr DWORD kReaderLockPause = 1;

// An errno value for a Win32 error, for failure codes and the reasons given to callers.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NO_UNICODE_TRANSLATION:
    case ERROR_INVALID_NAME:
      return EINVAL;
    default:
      return EIO;
  }
}

// f4_WindowsPath (win32_path.h).
std::wstring WidePath(const char* path) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (n <= 1) {
    if (n == 1) SetLastError(ERROR_INVALID_NAME);  // an empty name
    return std::wstring();
  }
  std::wstring wide((size_t)n, L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, &wide[0], n);
  wide.resize((size_t)n - 1);
  // Below this length every call takes the name as it is (a directory's name must leave
  // room for an 8.3 file name in it).
  const size_t kShortPath = MAX_PATH - 12;
  if (wide.size() < kShortPath || wide.compare(0, 4, L"\\\\?\\") == 0) return wide;
  const DWORD full = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (full == 0) return wide;
  std::wstring absolute((size_t)full, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), full, &absolute[0], nullptr);
  if (got == 0 || got >= full) return wide;
  absolute.resize(got);
  if (absolute.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + absolute.substr(2);
  return L"\\\\?\\" + absolute;
}

// Opens path with every sharing mode, not inherited; INVALID_HANDLE_VALUE with the last
// error set when it cannot.
HANDLE OpenPath(const char* path, DWORD access, DWORD disposition, DWORD flags = 0) {
  const std::wstring wide = WidePath(path);
  if (wide.empty()) return INVALID_HANDLE_VALUE;
  return CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

HANDLE HandleOf(FILE* file) {
  return (HANDLE)_get_osfhandle(_fileno(file));
}

// A stdio file over the handle (which it then owns), or null with the handle closed.
FILE* FileOfHandle(HANDLE handle, bool writing) {
  const int fd = _open_osfhandle((intptr_t)handle, (writing ? _O_RDWR : _O_RDONLY) | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  FILE* f = _fdopen(fd, writing ? "r+b" : "rb");
  if (f == nullptr) _close(fd);
  return f;
}

OVERLAPPED At(int64_t position) {
  OVERLAPPED at = {};
  at.Offset = (DWORD)(uint64_t)position;
  at.OffsetHigh = (DWORD)((uint64_t)position >> 32);
  return at;
}

enum LockResult { kLockTaken, kLockHeld, kNoLocks };

// Takes the lock of a range without waiting: exclusive or shared.
LockResult TryLock(HANDLE handle, bool exclusive, const Range& range) {
  OVERLAPPED at = At(range.start);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(handle, flags, 0, (DWORD)(uint64_t)range.length,
                 (DWORD)((uint64_t)range.length >> 32), &at))
    return kLockTaken;
  const DWORD error = GetLastError();
  // Held by another open; any other failure is a file system without locks.
  return error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION ? kLockHeld : kNoLocks;
}

bool Unlock(HANDLE handle, const Range& range) {
  OVERLAPPED at = At(range.start);
  return UnlockFileEx(handle, 0, (DWORD)(uint64_t)range.length,
                      (DWORD)((uint64_t)range.length >> 32), &at) != 0;
}

// A reader's shared lock, tried again while a writer's probe may hold the range.
LockResult TakeReaderLock(HANDLE handle, const Range& range) {
  for (int tries = 1;; ++tries) {
    const LockResult result = TryLock(handle, false, range);
    if (result != kLockHeld || tries >= kReaderLockTries) return result;
    Sleep(kReaderLockPause);
  }
}

LockResult TakeWriterLock(HANDLE handle) {
  return TryLock(handle, true, {kWriterLockStart, kWriterLockEnd - kWriterLockStart});
}

// Whether another open holds a lock that overlaps the range: 1 yes, 0 no, -1 the file
// system cannot tell. The probe's own lock, when it got one, goes at once.
int OtherLockIn(HANDLE handle, const Range& range) {
  switch (TryLock(handle, true, range)) {
    case kLockTaken:
      Unlock(handle, range);
      return 0;
    case kLockHeld:
      return 1;
    default:
      return -1;
  }
}

struct FileId {
  DWORD volume, high, low;
};

bool IdOf(HANDLE handle, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// Whether path still names the file open as handle: a file replaced by a rename, or
// removed, between the open and the lock is the wrong one to lock.
bool StillNamed(HANDLE handle, const char* path) {
  FileId open, named;
  const HANDLE again = OpenPath(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (again == INVALID_HANDLE_VALUE) return false;
  const bool same = IdOf(handle, &open) && IdOf(again, &named) && open.volume == named.volume &&
                    open.high == named.high && open.low == named.low;
  CloseHandle(again);
  return same;
}

// Opens name for reading and writing, creating it when it is missing but never cutting it
// short (another process may have created it, and committed to it, since this one found
// it missing). *existed tells whether the file was there at the first try.
HANDLE OpenForWriting(const char* name, bool* existed) {
  const DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
  HANDLE handle = OpenPath(name, kAccess, OPEN_EXISTING);
  *existed = handle != INVALID_HANDLE_VALUE;
  if (!*existed && GetLastError() == ERROR_FILE_NOT_FOUND)
    handle = OpenPath(name, kAccess, OPEN_ALWAYS);
  return handle;
}

// The folder of path, for the directory flush of a new file.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

// How often a rename over a datafile, or an open for a change beside the engine, looks
// again for the file to lock when the name was given to another file while it looked.
const int kRenameRetries = 8;

}  // namespace

int c4_FileStrategy::DataRead(t4_i32 pos, void* buffer, int length) {
  const int64_t where = (int64_t)BaseOffset() + pos;
  if (length < 0 || _file == nullptr || where < 0) return -1;
  const HANDLE handle = HandleOf(_file);
  int done = 0;
  while (done < length) {
    OVERLAPPED at = At(where + done);
    DWORD n = 0;
    if (!ReadFile(handle, (char*)buffer + done, (DWORD)(length - done), &n, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return done > 0 ? done : -1;
    }
    if (n == 0) break;  // the end of the file
    done += (int)n;
  }
  return done;
}

void c4_FileStrategy::DataWrite(t4_i32 pos, const void* buffer, int length) {
  // Positions are 32-bit: bytes beyond 2 GB could never be addressed again (and the locks
  // lie there).
  const int64_t where = (int64_t)BaseOffset() + pos;
  if (_file == nullptr || length < 0 || where < 0 || where + length > INT32_MAX) {
    SetFailure(0);
    return;
  }
  const HANDLE handle = HandleOf(_file);
  int done = 0;
  while (done < length) {
    OVERLAPPED at = At(where + done);
    DWORD n = 0;
    if (!WriteFile(handle, (const char*)buffer + done, (DWORD)(length - done), &n, &at)) {
      SetFailure(ErrnoOf(GetLastError()));
      return;
    }
    if (n == 0) {
      SetFailure(ENOSPC);
      return;
    }
    done += (int)n;
  }
}

void c4_FileStrategy::DataTruncate(int64_t size) {
  if (_file == nullptr || !_writing) return;
  // Windows refuses to cut a file short under a view of it: drop this strategy's own.
  if (_mapping != nullptr) {
    UnmapViewOfFile(_mapping);
    _mapping = nullptr;
    _mappingLength = 0;
    SetMapping(nullptr, 0);
  }
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = size;
  if (SetFileInformationByHandle(HandleOf(_file), FileEndOfFileInfo, &end, sizeof end))
    DataSync();
  ResetFileMapping();
}

void c4_FileStrategy::DataSync() {
  if (_file == nullptr) {
    SetFailure(0);
    return;
  }
  if (!SyncEnabled()) return;
  if (!FlushFileBuffers(HandleOf(_file))) {
    SetFailure(ErrnoOf(GetLastError()));
    return;
  }
  if (!_newFileDir.empty()) {
    // NTFS made the name durable with the file's flush (see the top); other file systems
    // may need their directory flushed, where they allow it.
    const HANDLE dir = OpenPath(_newFileDir.c_str(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS);
    if (dir != INVALID_HANDLE_VALUE) {
      FlushFileBuffers(dir);
      CloseHandle(dir);
    }
    _newFileDir.clear();
  }
}

void c4_FileStrategy::ResetFileMapping() {
  if (_mapping != nullptr) {
    UnmapViewOfFile(_mapping);
    _mapping = nullptr;
    _mappingLength = 0;
    SetMapping(nullptr, 0);
  }
  if (_file == nullptr) return;

  const t4_i32 n = FileSize();
  if (n <= 0) return;
  // The section object may go at once: the view keeps it alive.
  const HANDLE section = CreateFileMappingW(HandleOf(_file), nullptr, PAGE_READONLY, 0, (DWORD)n,
                                            nullptr);
  if (section == nullptr) return;  // not an error: everything goes through ReadFile
  void* image = MapViewOfFile(section, FILE_MAP_READ, 0, 0, (SIZE_T)n);
  CloseHandle(section);
  if (image == nullptr) return;
  _mapping = image;
  _mappingLength = (size_t)n;
  if (BaseOffset() >= 0 && BaseOffset() <= n)
    SetMapping((const t4_byte*)image + BaseOffset(), n - BaseOffset());
}

// Only a hint: a view's pages are read on demand, and Windows has no advice for a range of
// a view that every supported version offers.
void c4_FileStrategy::WillRead(t4_i32, t4_i32) {}

t4_i32 c4_FileStrategy::FileSize() {
  if (_file == nullptr) return -1;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(HandleOf(_file), &size) || size.QuadPart < 0 || size.QuadPart > INT32_MAX) {
    SetFailure(ErrnoOf(GetLastError()));
    return -1;
  }
  return (t4_i32)size.QuadPart;
}

const char* c4_FileStrategy::LockForWriting() {
  // A file system without locks opens the file unlocked, as on Linux.
  return TakeWriterLock(HandleOf(_file)) == kLockHeld ? kLockedReason : nullptr;
}

bool c4_FileStrategy::BeginRead() {
  if (_file == nullptr || !_readerLocks) return true;
  const HANDLE handle = HandleOf(_file);
  // Held already when this is the first read after DataOpen; at a rollback taken again.
  if (!_opening) {
    if (TakeReaderLock(handle, {kReaderLockByte, 1}) != kLockTaken) return false;
    _opening = true;
  }
  if (!_present) _present = TakeReaderLock(handle, {kReaderPresenceByte, 1}) == kLockTaken;
  return true;
}

void c4_FileStrategy::HoldVersion(const Version& version) {
  if (_file == nullptr || !_readerLocks || !_present) return;
  const HANDLE handle = HandleOf(_file);
  Version named = version;
  if (named.walk < 0 || named.walk > INT32_MAX || named.walkLen >= kWalkSpacing) named = {-1, -1};
  if (named.walk != _held.walk) {
    // The new version is held before the old one goes; when it cannot be, the opening
    // byte stays, and writers keep every version this reader may read.
    const Range lock = LockOfVersion(named), old = LockOfVersion(_held);
    if (named.walk >= 0 && TakeReaderLock(handle, lock) != kLockTaken) return;
    if (_held.walk >= 0) Unlock(handle, old);
    _held = named;
  }
  if (_opening && Unlock(handle, {kReaderLockByte, 1})) _opening = false;
}

// Probes (see the top): the lowest locked byte by halving the range, then the end of the
// lock that starts there, byte by byte halving, within a walk's spacing (a reader's lock
// is shorter; a longer run is no reader's and is reported as it is).
int c4_FileStrategy::FindOtherLock(const Range& range, Range* found) {
  const HANDLE handle = HandleOf(_file);
  const int any = OtherLockIn(handle, range);
  if (any <= 0) return any;
  int64_t lo = range.start, hi = range.start + range.length;  // [lo, hi) holds a locked byte
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    const int below = OtherLockIn(handle, {lo, mid - lo});
    if (below < 0) return -1;
    if (below > 0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  const int64_t start = lo;
  // The end: [start, end) is locked, the byte at end is not (or lies beyond the range).
  int64_t end = start + 1;
  const int64_t limit = std::min(range.start + range.length, start + kWalkSpacing);
  if (limit > end) {
    const int last = OtherLockIn(handle, {limit - 1, 1});
    if (last < 0) return -1;
    if (last > 0) {
      end = limit;
    } else {
      int64_t locked = start, free = limit - 1;
      while (free - locked > 1) {
        const int64_t mid = locked + (free - locked) / 2;
        const int at = OtherLockIn(handle, {mid, 1});
        if (at < 0) return -1;
        if (at > 0) {
          locked = mid;
        } else {
          free = mid;
        }
      }
      end = free;
    }
  }
  *found = {start, end - start};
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
  // A folder opens for reading, as on Linux, and then reads as no datafile rather than as
  // no file at all.
  const HANDLE handle = writing ? OpenForWriting(name, &existed)
                                : OpenPath(name, GENERIC_READ, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = ErrnoOf(GetLastError());
    return false;
  }
  FILE* f = FileOfHandle(handle, writing);
  if (f == nullptr) return false;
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
    if (!StillNamed(handle, name)) {
      // Replaced by a rename (which held the lock while it renamed) or removed after the
      // open: this file is no longer the datafile. Open the one the name leads to now.
      _file = nullptr;
      CloseOwnedFile();
      if (++_reopens > kMaxReopens) {
        _reopens = 0;
        _openFailure = kLockedReason;
        return false;
      }
      return DataOpen(name, mode);
    }
  }
  _reopens = 0;
  const LockResult reading = writing ? kNoLocks : TakeReaderLock(handle, {kReaderLockByte, 1});
  if (reading == kLockHeld) {
    // Something holds the opening byte exclusively for longer than any writer's probe:
    // this reader could not be protected.
    _file = nullptr;
    CloseOwnedFile();
    _openFailure = kLockedReason;
    return false;
  }
  // The opening byte is held until the storage has read its version (HoldVersion).
  _readerLocks = _opening = reading == kLockTaken;
  _forks = 0;
  if (writing && (!existed || EndOfData() < 0)) _newFileDir = FolderOf(name);
  ResetFileMapping();
  return existed;
}

bool f4_RenameOverDatafile(const char* from, const char* to, const char** reason) {
  *reason = nullptr;
  const std::wstring wideFrom = WidePath(from), wideTo = WidePath(to);
  if (wideFrom.empty() || wideTo.empty()) {
    errno = ErrnoOf(GetLastError());
    *reason = strerror(errno);
    return false;
  }
  const DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
  for (int attempt = 0;; ++attempt) {
    // A file that cannot be opened for writing has no writer to respect.
    HANDLE handle = OpenPath(to, kAccess, OPEN_EXISTING);
    bool placeholder = false;
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
      // No file yet, but a writer may create one, and lock it, before the rename: an empty
      // file of this call's own, locked, holds the name until the rename replaces it.
      handle = OpenPath(to, kAccess, CREATE_NEW);
      placeholder = handle != INVALID_HANDLE_VALUE;
      if (!placeholder && GetLastError() == ERROR_FILE_EXISTS && attempt < kRenameRetries)
        continue;  // created meanwhile
    }
    if (handle != INVALID_HANDLE_VALUE) {
      const LockResult lock = TakeWriterLock(handle);
      const bool replaced = lock == kLockTaken && !StillNamed(handle, to);
      if (lock == kLockHeld || (replaced && attempt >= kRenameRetries)) {
        CloseHandle(handle);
        *reason = c4_Strategy::kLockedReason;
        return false;
      }
      if (replaced) {
        CloseHandle(handle);
        continue;
      }
    }
    // The replaced file stays open (and locked) here until the rename is done; readers keep
    // their handles and views of it, which go on showing its bytes until they close.
    const bool ok = MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    const DWORD error = GetLastError();
    if (!ok && placeholder && StillNamed(handle, to)) DeleteFileW(wideTo.c_str());
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (!ok) {
      errno = ErrnoOf(error);
      *reason = strerror(errno);
    }
    return ok;
  }
}

int f4_OpenDatafileForWriting(const char* path, const char** reason) {
  *reason = nullptr;
  for (int opens = 0; opens <= kRenameRetries; ++opens) {
    const HANDLE handle = OpenPath(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) {
      errno = ErrnoOf(GetLastError());
      *reason = strerror(errno);
      return -1;
    }
    const LockResult lock = TakeWriterLock(handle);
    if (lock == kLockHeld) {
      CloseHandle(handle);
      *reason = c4_Strategy::kLockedReason;
      return -1;
    }
    if (StillNamed(handle, path)) {
      // A C runtime descriptor over the handle: it owns the handle (and the lock) now.
      const int fd = _open_osfhandle((intptr_t)handle, _O_RDWR | _O_BINARY);
      if (fd < 0) {
        CloseHandle(handle);
        *reason = strerror(EMFILE);
      }
      return fd;
    }
    CloseHandle(handle);
  }
  *reason = c4_Strategy::kLockedReason;
  return -1;
}

std::wstring f4_WindowsPath(const char* path) {
  return WidePath(path);
}
