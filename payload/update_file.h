// What update's files (update.cc, update_rows.cc) share: a file strategy for writing
// installers in place (commits that reach the disk, counted, with an undo log of everything
// the writes replace), and what an update found for each file.
#ifndef PAYLOAD_UPDATE_FILE_H_
#define PAYLOAD_UPDATE_FILE_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "payload/payload_internal.h"
#include "tabula/store/strategy.h"

namespace payload {

// Test hook: `update` ends itself with SIGKILL after this many writes to the installer,
// so tests can cut a commit at every point.
const char kKillAfterWritesEnv[] = "TABULA_TEST_KILL_AFTER_WRITES";

// What an update changes of the installer as it was: before a byte of the old file is
// written over or cut off, its old value is copied to a log (a nameless file beside the
// installer, so that memory stays bounded however much free space the commits use again).
// A failed update puts them all back, and the installer is then byte for byte what it was,
// its signature with it. A crash is not undone here: the mark's pending announcement covers
// that (the installer starts with the old payload or the new one).
class UndoLog {
 public:
  ~UndoLog() {
    if (_log >= 0) close(_log);
  }

  // Starts the log for the installer exe, open as fd, of size bytes.
  bool Begin(const std::string& exe, int fd, uint64_t size, std::string& error) {
    _fd = fd;
    _size = size;
    const size_t slash = exe.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash + 1);
    for (const std::string& where : {dir, std::string("/tmp")}) {
      _log = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (_log >= 0) return true;
    }
    // Where nameless files are not offered: a named one, removed at once.
    std::string name = exe + ".undo-XXXXXX";
    _log = mkstemp(&name[0]);
    if (_log >= 0) {
      unlink(name.c_str());
      fcntl(_log, F_SETFD, FD_CLOEXEC);
      return true;
    }
    error = exe + ": cannot keep a copy of what the update changes: " + strerror(errno);
    return false;
  }

  // Copies the old bytes of [pos, pos + length) that the file still holds of its first size
  // bytes. False when they cannot be kept: the change must then not be made.
  bool Save(uint64_t pos, uint64_t length) {
    if (_log < 0) return true;
    struct stat st;
    if (fstat(_fd, &st) != 0) return false;
    const uint64_t end = std::min<uint64_t>(pos + length, std::min<uint64_t>(_size, st.st_size));
    if (pos >= end) return true;
    Entry entry{pos, end - pos, _logEnd};
    if (!Copy(_fd, entry.pos, _log, entry.at, entry.length)) return false;
    _logEnd += entry.length;
    _entries.push_back(entry);
    return true;
  }

  // Puts every saved byte back, the earliest copy of a place last, gives the file its old
  // size and makes it durable. The size comes first: a file that grows by ftruncate needs
  // no new space on a full disk, and every saved place then lies within the file.
  bool Restore(std::string& error) {
    bool ok = ftruncate(_fd, (off_t)_size) == 0;
    for (auto entry = _entries.rbegin(); ok && entry != _entries.rend(); ++entry)
      ok = Copy(_log, entry->at, _fd, entry->pos, entry->length);
    ok = ok && fdatasync(_fd) == 0;
    if (!ok) error = strerror(errno != 0 ? errno : EIO);
    return ok;
  }

 private:
  struct Entry {
    uint64_t pos, length, at;  // the place in the installer, its length, the place in the log
  };

  static bool Copy(int from, uint64_t fromPos, int to, uint64_t toPos, uint64_t length) {
    char buffer[1 << 16];
    while (length > 0) {
      const size_t n = (size_t)std::min<uint64_t>(length, sizeof buffer);
      const ssize_t got = pread(from, buffer, n, (off_t)fromPos);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = pwrite(to, buffer + done, (size_t)(got - done), (off_t)(toPos + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
          if (put == 0) errno = ENOSPC;
          return false;
        }
        done += put;
      }
      fromPos += (uint64_t)got;
      toPos += (uint64_t)got;
      length -= (uint64_t)got;
    }
    return true;
  }

  int _fd = -1, _log = -1;
  uint64_t _size = 0, _logEnd = 0;
  std::vector<Entry> _entries;
};

// Commits that reach the disk: written data is synced before the commit tail that makes it
// current, and again after it. It also counts what it writes, for the report of update, and
// keeps in an undo log (when given one) what the writes replace.
class PayloadFileStrategy : public c4_FileStrategy {
 public:
  PayloadFileStrategy() {
    const char* kill = getenv(kKillAfterWritesEnv);
    _killAfter = kill != nullptr ? atol(kill) : 0;
  }

  void SetUndo(UndoLog* undo) { _undo = undo; }

  // Drops the memory image of the file and makes none until Map: the file may then be cut
  // shorter without a mapping that reaches past its end. No storage may be open on it.
  void Unmap() {
    _unmapped = true;
    ResetFileMapping();
  }
  void Map() {
    _unmapped = false;
    ResetFileMapping();
  }
  t4_i32 FileSize() override { return _unmapped ? 0 : c4_FileStrategy::FileSize(); }

  void DataWrite(t4_i32 pos, const void* buffer, int length) override {
    if (_undo != nullptr && length > 0 && !_undo->Save((uint64_t)BaseOffset() + pos, length)) {
      SetFailure(errno != 0 ? errno : EIO);
      return;
    }
    c4_FileStrategy::DataWrite(pos, buffer, length);
    _bytesWritten += length;
    ++_writes;
    if (_killAfter > 0 && _writes >= _killAfter) {
      // As if the process died right after the write reached the file.
      fflush(_file);
      raise(SIGKILL);
    }
  }

  void DataTruncate(int64_t size) override {
    if (_undo != nullptr && size >= 0 && !_undo->Save((uint64_t)size, INT64_MAX)) {
      SetFailure(errno != 0 ? errno : EIO);
      return;
    }
    c4_FileStrategy::DataTruncate(size);
  }

  void DataCommit(t4_i32 limit) override {
    if (_file != nullptr && fflush(_file) == 0 && fdatasync(fileno(_file)) != 0) {
      SetFailure(errno);
      return;
    }
    c4_FileStrategy::DataCommit(limit);
  }

  int64_t BytesWritten() const { return _bytesWritten; }
  long Writes() const { return _writes; }

 private:
  int64_t _bytesWritten = 0;
  long _writes = 0;
  long _killAfter = 0;
  UndoLog* _undo = nullptr;
  bool _unmapped = false;
};

// What update counts for its report.
struct UpdateCounts {
  int changed = 0, added = 0, removed = 0, unchanged = 0;
  int dirsAdded = 0, dirsRemoved = 0;
};

// What an update found for a regular file of the folder, and where it put its bytes.
struct Placed {
  uint32_t crc = 0;
  // The payload holds these bytes at this path already.
  bool same = false;
  // The bytes are to be stored anew: in a new pack (pack, offset) or new pieces (piece), or,
  // for an empty file, nowhere. Besides changed files, this is a file whose bytes stay but
  // whose row shared them with a file that changes or goes, and that now holds them.
  bool store = false;
  int pack = 0, offset = 0, piece = 0;
  // When set, the row is to name the file at this path, which holds the same bytes and comes
  // before it, in same (it stores nothing). Unset for a row that keeps the reference it has.
  std::string shares;
  // Its row in its directory's files view of the payload as it was, -1 for a new file.
  int heldRow = -1;
};
// Payload path -> the file there.
using PlacedFiles = std::map<std::string, Placed>;

// The last pass of an update (update_rows.cc): brings the directory and file rows in line with
// tree, after the changed files' bytes are stored aside (placed), and empties the packs and
// pieces no row refers to any more.
bool SyncPayload(const Props& p, PayloadReader& reader, const SourceTree& tree,
                 const PlacedFiles& placed, UpdateCounts& counts, std::string& error);

}  // namespace payload

#endif  // PAYLOAD_UPDATE_FILE_H_
