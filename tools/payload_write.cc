// `tabula wrap` and `tabula update`: installers built from a folder, and their payloads
// brought in line with a folder in place (the layout is described in payload.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "tabula/store/strategy.h"
#include "tools/installer_seal.h"
#include "tools/payload_boot.h"
#include "tools/payload_internal.h"

namespace payload {

namespace {

// The runtime prints this when its boot fails; a file without it is no runtime.
const char kRuntimeMark[] = "Installer payload initialization failed.";
// A wrap or update commits whenever this much new data is held in memory, so memory stays
// bounded. Decision: 32 MB keeps an update's peak well under 128 MB (bench/
// payload_stream_bench.sh) for the cost of one more commit, a few writes and syncs, per 32 MB.
const int64_t kCommitEvery = 32 << 20;
// Test hook: commit whenever this many bytes are held instead, so that tests see the commits
// of large files with small ones.
const char kCommitEveryEnv[] = "TABULA_TEST_COMMIT_EVERY";
// Test hook: `update` ends itself with SIGKILL after this many writes to the installer,
// so tests can cut a commit at every point.
const char kKillAfterWritesEnv[] = "TABULA_TEST_KILL_AFTER_WRITES";

// The boot script without what only its readers need: every installer parses it at start,
// and the comments are most of its bytes. Lines are trimmed of their indentation, and blank
// lines and whole-line comments go. This is sound for boot.tcl because no line of it sits
// inside multi-line braced data, and a backslash-newline swallows the indentation after it
// anyway. A line continued by a backslash is kept whole, comment or not.
std::string CompactBootScript(const char* text, size_t size) {
  std::string out;
  out.reserve(size);
  bool continued = false;  // the previous line ended in a backslash
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && text[end] != '\n') ++end;
    std::string line(text + start, end - start);
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    const bool ends_continued = !line.empty() && line.back() == '\\';
    if (!continued) {
      if (first == std::string::npos) continue;
      if (line[first] == '#' && !ends_continued) continue;
      line.erase(0, first);
    }
    out += line;
    out += '\n';
    continued = ends_continued;
  }
  return out;
}

// The generated boot script as a file of the root, with mtime as its time.
SourceFile BootFile(int64_t mtime) {
  SourceFile boot;
  boot.name = kBootScript;
  boot.data = "# boot.tcl, written by tabula wrap\n" +
              CompactBootScript((const char*)kPayloadBootScript, kPayloadBootScriptSize);
  boot.size = (int64_t)boot.data.size();
  boot.mtime = mtime;
  return boot;
}

// The environment variable of reproducible builds: the time, in seconds since the epoch,
// that stands for "now" in what a build writes.
const char kSourceDateEpochEnv[] = "SOURCE_DATE_EPOCH";

// The newest modification time in tree (of its files, links and directories).
int64_t NewestTime(const SourceTree& tree) {
  int64_t newest = 0;
  for (const SourceDir& dir : tree.dirs) {
    newest = std::max(newest, dir.mtime);
    for (const SourceFile& file : dir.files) newest = std::max(newest, file.mtime);
  }
  return newest;
}

// The time the boot script is written with: SOURCE_DATE_EPOCH when set, the tree's newest
// time with reproducible, else now. Decision: the tree's own times are kept as they are
// (not clamped to SOURCE_DATE_EPOCH): they are what the installer restores. The boot script is the
// only thing a wrap writes whose time does not come from the tree, so either of the first two makes
// wraps of one tree equal.
bool BootTime(const SourceTree& tree, bool reproducible, int64_t& mtime, std::string& error) {
  const char* epoch = getenv(kSourceDateEpochEnv);
  if (epoch != nullptr && *epoch != 0) {
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll(epoch, &end, 10);
    if (*end != 0 || errno != 0 || value < 0) {
      error = std::string(kSourceDateEpochEnv) + " is not a number of seconds: \"" + epoch + "\"";
      return false;
    }
    mtime = value;
  } else {
    mtime = reproducible ? NewestTime(tree) : (int64_t)time(nullptr);
  }
  return true;
}

// Checks the root of a scanned folder, adding what is wrong to problems.
void CheckRoot(const std::string& src, const SourceTree& tree, std::vector<std::string>& problems) {
  if (tree.dirs.empty()) return;
  bool hasMain = false;
  for (const SourceFile& file : tree.dirs[0].files) {
    hasMain = hasMain || (file.name == kMainScript && file.link.empty());
    // The tool owns boot.tcl: a folder's own would never run, silently.
    if (file.name == kBootScript)
      problems.push_back(src +
                         ": holds boot.tcl at its root; the tool generates that file, so the "
                         "folder must not have one");
  }
  if (!hasMain)
    problems.push_back(src + ": has no main.tcl at its root (the installer's entry point)");
}

// Adds what the tool puts into every payload to a checked tree: the bundled library when
// asked for and the boot script, written with bootTime.
bool PrepareTree(SourceTree& tree, bool bundle, const std::string& library, int64_t bootTime,
                 std::string& error) {
  if (bundle && !BundleTclLibrary(library, tree, error)) return false;
  // Bundling added directories: the vector of directories may have moved.
  std::vector<SourceFile>& files = tree.dirs[0].files;
  files.insert(files.begin(), BootFile(bootTime));
  tree.bytes += files[0].size;
  return true;
}

// Scans src with options and checks its root; prints every problem and returns false when
// there is any.
bool ScanAndCheck(const std::string& src, const ScanOptions& options, SourceTree& tree) {
  std::vector<std::string> problems;
  ScanSourceFolder(src, options, tree, problems);
  CheckRoot(src, tree, problems);
  for (const std::string& problem : problems) Fail(problem);
  return problems.empty();
}

// --- progress on a terminal --------------------------------------------------------------

class Progress {
 public:
  Progress(const char* verb, int files, int64_t bytes)
      : _verb(verb), _tty(isatty(STDERR_FILENO) == 1), _files(files), _bytes(bytes) {}

  void Step(int64_t bytes) {
    ++_filesDone;
    _bytesDone += bytes;
    if (!_tty) return;
    const auto now = std::chrono::steady_clock::now();
    if (_filesDone < _files && now - _shown < std::chrono::milliseconds(100)) return;
    _shown = now;
    const int percent = _bytes > 0 ? (int)(100 * _bytesDone / _bytes) : 100;
    fprintf(stderr, "\r%s: %3d%%  %d/%d files, %.1f MB", _verb, percent, _filesDone, _files,
            _bytesDone / 1048576.0);
    fflush(stderr);
    _dirty = true;
  }

  void Done() {
    if (_dirty) fprintf(stderr, "\r\033[K");
    _dirty = false;
  }

 private:
  const char* _verb;
  bool _tty;
  bool _dirty = false;
  int _files;
  int _filesDone = 0;
  int64_t _bytes;
  int64_t _bytesDone = 0;
  std::chrono::steady_clock::time_point _shown;
};

int CountFiles(const SourceTree& tree) {
  int n = 0;
  for (const SourceDir& dir : tree.dirs) n += (int)dir.files.size();
  return n;
}

// --- a file strategy for writing installers in place ------------------------------------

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

// kCommitEvery, or the test hook's value when it is set.
int64_t CommitEvery() {
  const char* bytes = getenv(kCommitEveryEnv);
  return bytes != nullptr && atoll(bytes) > 0 ? atoll(bytes) : kCommitEvery;
}

bool SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// The temporary output, removed when the tool is interrupted before it is complete.
char g_tempPath[4096];

void RemoveTempAndDie(int signal) {
  if (g_tempPath[0] != 0) unlink(g_tempPath);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

class TempOutput {
 public:
  // A new file beside path, removed again unless Publish succeeds.
  bool Create(const std::string& path, std::string& error) {
    _path = path + ".tmp-XXXXXX";
    if (_path.size() >= sizeof g_tempPath) {
      error = path + ": the name is too long";
      return false;
    }
    _fd = mkstemp(&_path[0]);
    if (_fd < 0) {
      error = Errno(path);
      return false;
    }
    fcntl(_fd, F_SETFD, FD_CLOEXEC);
    strcpy(g_tempPath, _path.c_str());
    for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, RemoveTempAndDie);
    return true;
  }

  ~TempOutput() {
    if (_fd >= 0) close(_fd);
    if (!_published && !_path.empty()) unlink(_path.c_str());
    g_tempPath[0] = 0;
  }

  const std::string& path() const { return _path; }
  int fd() const { return _fd; }

  // Makes the file executable (as the umask allows), durable, and renames it to path.
  bool Publish(const std::string& path, std::string& error) {
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(_fd, 0777 & ~mask) != 0 || fsync(_fd) != 0 || close(_fd) != 0) {
      _fd = -1;
      error = Errno(path);
      return false;
    }
    _fd = -1;
    const char* refused = nullptr;
    if (!f4_RenameOverDatafile(_path.c_str(), path.c_str(), &refused)) {
      error = path + ": " + refused;
      return false;
    }
    _published = true;
    // The rename itself must survive a crash too.
    SyncDirectoryOf(path);
    return true;
  }

 private:
  std::string _path;
  int _fd = -1;
  bool _published = false;
};

// The length of the runtime's program: its bytes before any datafile appended to it (an
// installer used as runtime loses its payload, however many were stacked onto it).
bool RuntimeLength(const std::string& path, t4_i32& length, std::string& error) {
  c4_FileStrategy strategy;
  if (!strategy.DataOpen(path.c_str(), c4_Storage::kReadOnly)) {
    error = Errno(path);
    return false;
  }
  t4_i32 end = strategy.FileSize();
  while (end > 0 && strategy.EndOfData(end) >= 0) end = strategy.BaseOffset();
  length = end;
  // The runtime's boot script is in its program: a file without it cannot boot a payload.
  if (strategy.MapStart() == nullptr ||
      memmem(strategy.MapStart() - strategy.BaseOffset(), (size_t)length, kRuntimeMark,
             strlen(kRuntimeMark)) == nullptr) {
    error = path + ": not a runtime that can boot a payload";
    return false;
  }
  return true;
}

bool CopyRuntime(const std::string& runtime, t4_i32 length, int out, std::string& error) {
  const int in = open(runtime.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = Errno(runtime);
    return false;
  }
  std::unique_ptr<char[]> buffer(new char[kReadPiece]);
  int64_t left = length;
  while (left > 0) {
    const ssize_t n = read(in, buffer.get(), (size_t)std::min<int64_t>(left, kReadPiece));
    if (n <= 0) {
      error = n < 0 ? Errno(runtime) : runtime + ": the file became shorter";
      close(in);
      return false;
    }
    if (!WriteAll(out, (const unsigned char*)buffer.get(), (size_t)n)) {
      error = std::string("cannot write the installer: ") + strerror(errno);
      close(in);
      return false;
    }
    left -= n;
  }
  close(in);
  return true;
}

// Opens the regular file of file for reading, checking that it still has the size it was
// scanned with; -1 with the reason otherwise.
int OpenSource(const SourceFile& file, std::string& error) {
  const int fd = open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    error = file.path + ": cannot read the file: " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_size != file.size) {
    error = file.path + ": changed while the folder was read";
    close(fd);
    return -1;
  }
  return fd;
}

// The CRC-32 of a file on disk, read in pieces.
bool FileCrc(const SourceFile& file, uint32_t& crc, std::string& error) {
  const int fd = OpenSource(file, error);
  if (fd < 0) return false;
  std::unique_ptr<char[]> buffer(new char[kReadPiece]);
  uLong sum = crc32(0, Z_NULL, 0);
  for (int64_t left = file.size; left > 0;) {
    const size_t n = (size_t)std::min<int64_t>(left, kReadPiece);
    if (!ReadFull(fd, buffer.get(), n)) {
      error = file.path + ": changed while it was read";
      close(fd);
      return false;
    }
    sum = crc32(sum, (const Bytef*)buffer.get(), (uInt)n);
    left -= (int64_t)n;
  }
  close(fd);
  crc = (uint32_t)sum;
  return true;
}

bool SameBytesOnDisk(const std::string& a, const std::string& b) {
  // O_NONBLOCK: an entry replaced by a FIFO since the scan must not hang the tool.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  const int fa = open(a.c_str(), flags), fb = open(b.c_str(), flags);
  bool same = fa >= 0 && fb >= 0;
  std::unique_ptr<char[]> ba(new char[kReadPiece]), bb(new char[kReadPiece]);
  while (same) {
    const ssize_t na = read(fa, ba.get(), kReadPiece);
    if (na <= 0) {
      same = na == 0 && read(fb, bb.get(), 1) == 0;
      break;
    }
    same = ReadFull(fb, bb.get(), (size_t)na) && memcmp(ba.get(), bb.get(), (size_t)na) == 0;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

// The files a wrap has stored with bytes of their own, to store every further copy of the
// same bytes (hard links, identical files) as a reference to the first.
class SharedBytes {
 public:
  // After a Find* that returned true: the payload path of the file that holds the bytes,
  // their size and CRC-32.
  std::string holder;
  t4_i32 size = 0;
  uint32_t crc = 0;

  // Whether file (at payload path) is a hard link to a file stored already.
  bool FindHard(const SourceFile& file, const std::string& path) {
    if (file.hard.empty()) return false;
    auto it = _holderOf.find(file.hard);
    if (it == _holderOf.end()) return false;
    SetFound(it->second);
    _holderOf[path] = it->second;
    return true;
  }

  // Whether a stored file has exactly the bytes of file (at payload path), compared byte for
  // byte where size and CRC-32 agree.
  bool FindSame(const std::string& path, const SourceBytes& bytes, uint32_t crc) {
    auto range = _byContent.equal_range(std::make_pair((int64_t)bytes.size(), crc));
    for (auto it = range.first; it != range.second; ++it) {
      SourceBytes other;
      std::string ignored;
      if (!other.Load(*it->second.file, ignored) || other.size() != bytes.size() ||
          memcmp(other.data(), bytes.data(), bytes.size()) != 0)
        continue;
      SetFound(it->second.held);
      _holderOf[path] = it->second.held;
      return true;
    }
    return false;
  }

  // FindSame for a file too large to be loaded: compared piece by piece from disk.
  bool FindSameOnDisk(const std::string& path, const SourceFile& file, uint32_t crc) {
    auto range = _byContent.equal_range(std::make_pair(file.size, crc));
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.file->path.empty() || !SameBytesOnDisk(file.path, it->second.file->path))
        continue;
      SetFound(it->second.held);
      _holderOf[path] = it->second.held;
      return true;
    }
    return false;
  }

  // Records that file, at payload path, was stored with bytes of its own.
  void Add(const SourceFile& file, const std::string& path, t4_i32 bytes, uint32_t sum) {
    const Held held{path, bytes, sum};
    _holderOf[path] = held;
    _byContent.emplace(std::make_pair((int64_t)bytes, sum), Candidate{&file, held});
  }

 private:
  struct Held {
    std::string path;
    t4_i32 size;
    uint32_t crc;
  };
  struct Candidate {
    const SourceFile* file;
    Held held;
  };

  void SetFound(const Held& held) {
    holder = held.path;
    size = held.size;
    crc = held.crc;
  }

  // Payload path of every stored regular file -> the file that holds its bytes.
  std::map<std::string, Held> _holderOf;
  // {size, CRC-32} -> files with bytes of their own.
  std::multimap<std::pair<int64_t, uint32_t>, Candidate> _byContent;
};

// Stores the bytes of a file of more than kPieceSize bytes, whose CRC-32 is crc, into new
// rows of pieces, reading it a piece at a time, and sets first to the row of its first piece
// plus 1 (the value of its piece column); stored(n) is told of each piece's stored length and
// may commit (false stops with error set). No file row refers to the pieces yet.
bool StorePieces(const Props& p, c4_View pieces, const SourceFile& file, uint32_t crc,
                 bool compress, const std::function<bool(int64_t)>& stored, int& first,
                 std::string& error) {
  assert(file.size > kPieceSize);
  const int fd = OpenSource(file, error);
  if (fd < 0) return false;
  first = pieces.GetSize() + 1;
  std::string buffer;
  uLong sum = crc32(0, Z_NULL, 0);
  bool ok = true;
  for (int64_t left = file.size; ok && left > 0;) {
    const size_t n = (size_t)std::min<int64_t>(left, kPieceSize);
    buffer.resize(n);
    if (!ReadFull(fd, &buffer[0], n)) {
      error = file.path + ": changed while it was read";
      ok = false;
      break;
    }
    sum = crc32(sum, (const Bytef*)buffer.data(), (uInt)n);
    left -= (int64_t)n;
    ok = stored(StorePack(p, pieces[pieces.Add(c4_Row())], buffer, compress));
  }
  close(fd);
  if (ok && (uint32_t)sum != crc) {
    error = file.path + ": changed while it was read";
    ok = false;
  }
  return ok;
}

// Makes row the file row of file (CRC-32 crc) whose bytes are in the pieces from first on.
void StorePiecedRow(const Props& p, const c4_RowRef& row, const SourceFile& file, uint32_t crc,
                    int first) {
  StoreReference(p, row, file, "", (t4_i32)file.size, crc);
  p.piece(row) = first;
}

// Small files gathered into packs (payload.h): each file added goes into the open pack, which
// is stored as a row of packs once the next file would not fit.
class PackWriter {
 public:
  PackWriter(const Props& p, c4_View packs) : _p(p), _packs(packs) {}

  // Whether file should go into a pack: small, not empty, and not read at every start.
  static bool Wanted(const SourceFile& file, bool root) {
    return file.size > 0 && file.size < kPackMember && !file.plain &&
           !(root && file.name == kMainScript);
  }

  // Adds bytes to the open pack, first closing it when they would not fit. Sets pack (a
  // packs row plus 1) and offset to where they will lie, and returns the bytes stored for a
  // pack this closed. Only this writer adds rows to packs while it is open.
  int64_t Add(const SourceBytes& bytes, int& pack, int& offset) {
    int64_t stored = 0;
    if (_bytes.size() + bytes.size() > (size_t)kPackSize) stored = Close();
    pack = _packs.GetSize() + 1;
    offset = (int)_bytes.size();
    _bytes.append((const char*)bytes.data(), bytes.size());
    return stored;
  }

  // Stores the open pack, if it holds anything; returns its stored length.
  int64_t Close() {
    if (_bytes.empty()) return 0;
    const int row = _packs.Add(c4_Row());
    const int64_t stored = StorePack(_p, _packs[row], _bytes);
    _bytes.clear();
    return stored;
  }

 private:
  const Props& _p;
  c4_View _packs;
  std::string _bytes;
};

// Writes tree into the empty storage, committing along the way so that memory stays
// bounded; limit is how many bytes the datafile may take.
bool WriteTree(const Props& p, c4_Storage& storage, const SourceTree& tree, bool compress,
               bool packSmall, const std::string& tcllib, int64_t limit, int64_t& storedTotal,
               std::string& error) {
  storage.SetStructure(kPayloadStructure);
  c4_View about = storage.View("payload");
  about.SetSize(1);
  p.format(about[0]) = kPayloadFormat;
  p.store(about[0]) = compress ? 0 : 1;
  p.tcllib(about[0]) = tcllib.c_str();

  Progress progress("wrap", CountFiles(tree), tree.bytes);
  c4_View dirs = storage.View("dirs");
  dirs.SetSize((int)tree.dirs.size());
  int64_t pending = 0;
  storedTotal = 0;
  SharedBytes shared;
  PackWriter packs(p, storage.View("packs"));
  c4_View pieces = storage.View("pieces");
  // Counts stored bytes, committing whenever commitEvery of them are held in memory.
  const int64_t commitEvery = CommitEvery();
  const auto account = [&](int64_t stored) {
    storedTotal += stored;
    pending += stored;
    if (storedTotal > limit) {
      error = "the installer would reach 2 GB, more than a datafile can address";
      return false;
    }
    if (pending >= commitEvery) {
      if (!storage.Commit()) {
        error = "cannot write the installer";
        return false;
      }
      pending = 0;
    }
    return true;
  };
  for (size_t d = 0; d < tree.dirs.size(); ++d) {
    const SourceDir& dir = tree.dirs[d];
    p.name(dirs[(int)d]) = dir.name.c_str();
    p.parent(dirs[(int)d]) = dir.parent;
    p.mtime(dirs[(int)d]) = dir.mtime;
    p.mode(dirs[(int)d]) = dir.mode;
    c4_View files = p.files(dirs[(int)d]);
    files.SetSize((int)dir.files.size());
    for (size_t f = 0; f < dir.files.size(); ++f) {
      const SourceFile& file = dir.files[f];
      const std::string path = JoinPath(dir.path, file.name);
      const bool boot = d == 0 && f == 0;
      int64_t stored = 0;
      SourceBytes bytes;
      if (!file.link.empty()) {
        StoreReference(p, files[(int)f], file, "", 0, 0);
      } else if (!boot && shared.FindHard(file, path)) {
        StoreReference(p, files[(int)f], file, shared.holder, shared.size, shared.crc);
      } else if (!file.path.empty() && file.size > kPieceSize) {
        // Large: never loaded whole. Checked for a copy first, then stored piece by piece.
        uint32_t crc;
        if (!FileCrc(file, crc, error)) return false;
        if (shared.FindSameOnDisk(path, file, crc)) {
          StoreReference(p, files[(int)f], file, shared.holder, shared.size, crc);
        } else {
          int first = 0;
          if (!StorePieces(p, pieces, file, crc, compress, account, first, error)) return false;
          StorePiecedRow(p, files[(int)f], file, crc, first);
          shared.Add(file, path, (t4_i32)file.size, crc);
        }
      } else {
        if (!bytes.Load(file, error)) return false;
        const uint32_t crc = Crc32(bytes.data(), bytes.size());
        if (!boot && shared.FindSame(path, bytes, crc)) {
          StoreReference(p, files[(int)f], file, shared.holder, shared.size, crc);
        } else if (!boot && compress && packSmall && PackWriter::Wanted(file, d == 0)) {
          int pack, offset;
          stored = packs.Add(bytes, pack, offset);
          StorePacked(p, files[(int)f], file, pack, offset, (t4_i32)bytes.size(), crc);
          shared.Add(file, path, (t4_i32)bytes.size(), crc);
        } else {
          // boot.tcl is always compressed: zlib's own check then guards it at boot.
          const bool pack = (compress && !file.plain) || boot;
          stored = StoreFile(p, files[(int)f], file, bytes, crc, pack);
          if (!boot) shared.Add(file, path, (t4_i32)bytes.size(), crc);
        }
      }
      if (!account(stored)) return false;
      progress.Step(file.size);
    }
  }
  if (!account(packs.Close())) return false;
  progress.Done();
  SetSums(p, about, dirs);
  if (!storage.Commit()) {
    error = "cannot write the installer";
    return false;
  }
  return true;
}

std::string DefaultRuntime() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "vessel";
  self[n] = 0;
  std::string path(self);
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/vessel";
}

// --- update ------------------------------------------------------------------------------

struct UpdateCounts {
  int changed = 0, added = 0, removed = 0, unchanged = 0;
  int dirsAdded = 0, dirsRemoved = 0;
};

// Whether the file of file row `row` of directory row `dir` in original holds exactly the
// bytes of file (read back and compared piece by piece): equal sizes and CRC-32s do not make
// equal files, and a CRC-32 is easily matched on purpose. bytes holds file's bytes when they
// are loaded; else they are read from its path a piece at a time. original is a read-only
// copy of the payload as it was before the update: reading through the storage being updated
// would make its commit write those columns again.
bool SameBytes(PayloadReader& original, int dir, int row, const SourceFile& file,
               const SourceBytes* bytes) {
  std::string error;
  const int fd = bytes != nullptr ? -1 : OpenSource(file, error);
  if (bytes == nullptr && fd < 0) return false;
  const size_t size = bytes != nullptr ? bytes->size() : (size_t)file.size;
  std::vector<char> buffer;
  size_t at = 0;
  const std::string problem = original.ReadFile(dir, row, [&](const unsigned char* data, size_t n) {
    if (n > size - at) return false;
    if (bytes != nullptr) {
      if (memcmp(bytes->data() + at, data, n) != 0) return false;
    } else {
      if (buffer.size() < n) buffer.resize(n);
      if (!ReadFull(fd, buffer.data(), n) || memcmp(buffer.data(), data, n) != 0) return false;
    }
    at += n;
    return true;
  });
  if (fd >= 0) close(fd);
  return problem.empty() && at == size;
}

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
};
// Payload path -> the file there.
using PlacedFiles = std::map<std::string, Placed>;

// Whether file's path names a large file, stored in pieces and never loaded whole.
bool IsLarge(const SourceFile& file) {
  return file.link.empty() && !file.path.empty() && file.size > kPieceSize;
}

// Where each regular file of tree (but the boot script) will lie in the payload once
// SyncPayload has run, as pointers into tree in that order: the directories the payload has
// keep their rows and new ones follow in tree order; in a directory, the rows of files it has
// keep their order and new files follow in tree order. Removed rows change no one's order.
// Each file comes with its payload path.
std::vector<std::pair<std::string, SourceFile*>> PayloadOrder(PayloadReader& original,
                                                              SourceTree& tree) {
  std::vector<std::tuple<int64_t, int64_t, std::string, SourceFile*>> order;
  for (size_t d = 0; d < tree.dirs.size(); ++d) {
    SourceDir& dir = tree.dirs[d];
    const int row = original.FindDir(dir.path);
    const int64_t dirKey = row >= 0 ? row : (int64_t)original.DirCount() + (int64_t)d;
    const bool root = dir.parent < 0;
    for (size_t f = root ? 1 : 0; f < dir.files.size(); ++f) {
      SourceFile& file = dir.files[f];
      if (!file.link.empty()) continue;
      std::string path = JoinPath(dir.path, file.name);
      int fd, fr;
      const bool had = row >= 0 && original.FindFile(path, fd, fr) && fd == row;
      order.emplace_back(dirKey, had ? (int64_t)fr : ((int64_t)1 << 32) + (int64_t)f,
                         std::move(path), &file);
    }
  }
  std::sort(order.begin(), order.end());
  std::vector<std::pair<std::string, SourceFile*>> files;
  for (auto& entry : order) files.emplace_back(std::move(std::get<2>(entry)), std::get<3>(entry));
  return files;
}

// Decides, as wrap does, which rows hold bytes and which name another: going through the
// files in payload order, the first of a hard-link group is what the others' hard names, and
// a file whose bytes an earlier row holds names that row in same; the others hold their own
// (kept when the row holds them already, else stored anew). So every hard and same names an
// earlier row, and identical bytes are stored once. rowSame holds the same column of the rows
// whose bytes stay. Rewrites each file's hard to the group's first in payload order.
bool PlanShared(PayloadReader& original, SourceTree& tree,
                const std::map<std::string, std::string>& rowSame, PlacedFiles& placed,
                std::string& error) {
  // {size, CRC-32} -> the files that will hold bytes of their own, with their payload paths.
  std::multimap<std::pair<int64_t, uint32_t>, std::pair<std::string, const SourceFile*>> holders;
  // Payload path -> the path of the row that will hold its bytes (its own for a holder).
  std::map<std::string, std::string> holderOf;
  // Holders whose rows stay as they are.
  std::set<std::string> kept;
  // A hard-link group (the path of its first file as scanned) -> its first in payload order.
  std::map<std::string, std::pair<std::string, const SourceFile*>> firstOf;
  for (const auto& [path, file] : PayloadOrder(original, tree)) {
    Placed& at = placed.at(path);
    const auto had = rowSame.find(path);
    const std::string* wasSame = at.same && had != rowSame.end() ? &had->second : nullptr;
    const auto first =
        firstOf.emplace(file->hard.empty() ? path : file->hard, std::make_pair(path, file));
    std::string holder;
    if (!first.second) {
      const auto& [toPath, to] = first.first->second;
      if (to->size != file->size || placed.at(toPath).crc != at.crc) {
        error = file->path + ": changed while the folder was read";
        return false;
      }
      file->hard = toPath;
      holder = holderOf.at(toPath);
    } else {
      file->hard.clear();
      if (wasSame != nullptr && !wasSame->empty() && kept.count(*wasSame) != 0) {
        // Its row names a row that keeps its bytes, which are these (CompareFiles read them).
        holder = *wasSame;
      } else {
        const auto range = holders.equal_range(std::make_pair(file->size, at.crc));
        for (auto it = range.first; it != range.second && holder.empty(); ++it)
          if (!file->path.empty() && !it->second.second->path.empty() &&
              SameBytesOnDisk(file->path, it->second.second->path))
            holder = it->second.first;
      }
    }
    if (!holder.empty()) {
      at.store = false;
      at.shares = wasSame != nullptr && *wasSame == holder ? "" : holder;
      holderOf[path] = holder;
    } else {
      at.store = !(wasSame != nullptr && wasSame->empty());
      at.shares.clear();
      if (!at.store) kept.insert(path);
      holders.emplace(std::make_pair(file->size, at.crc), std::make_pair(path, file));
      holderOf[path] = path;
    }
  }
  return true;
}

// The first pass of an update: finds which regular files of tree the payload holds as they
// are (equal size, CRC-32 and bytes at the same path) and which must be stored anew, and
// which rows name others (PlanShared). It reads the payload through original only (its rows
// and their bytes); the update closes that afterwards, so that its commits may use again the
// space that the payload no longer needs.
bool CompareFiles(const Props& p, PayloadReader& original, SourceTree& tree, PlacedFiles& placed,
                  std::string& error) {
  // The same column of the rows whose bytes stay: path -> the holder they name, or "".
  std::map<std::string, std::string> rowSame;
  for (const SourceDir& dir : tree.dirs) {
    for (size_t f = 0; f < dir.files.size(); ++f) {
      const SourceFile& file = dir.files[f];
      if (!file.link.empty()) continue;
      const std::string path = JoinPath(dir.path, file.name);
      Placed& at = placed[path];
      SourceBytes bytes;
      if (IsLarge(file) ? !FileCrc(file, at.crc, error) : !bytes.Load(file, error)) return false;
      if (!IsLarge(file)) at.crc = Crc32(bytes.data(), bytes.size());
      // The boot script counts as held only in the root's row 0, where it is kept.
      const bool boot = dir.parent < 0 && f == 0;
      int d, row;
      if (original.FindFile(path, d, row) && (!boot || (d == 0 && row == 0))) {
        const c4_RowRef held = original.Files(d)[row];
        at.same = p.size(held) == (t4_i32)file.size && p.crc(held) == (t4_i64)at.crc &&
                  *(const char*)p.link(held) == 0 &&
                  SameBytes(original, d, row, file, IsLarge(file) ? nullptr : &bytes);
        if (at.same) rowSame[path] = (const char*)p.same(held);
      }
      at.store = !at.same;
    }
  }
  return PlanShared(original, tree, rowSame, placed, error);
}

// Stores the bytes of file (at payload path) where no file row refers to them yet, as at
// records: a small file that wrap would pack goes into the open pack, any other into pieces
// of its own. stored(n) is told of each stored length.
bool StoreAside(const Props& p, c4_View pieces, PackWriter& packs, const SourceFile& file,
                bool root, bool compress, const std::function<bool(int64_t)>& stored, Placed& at,
                std::string& error) {
  if (IsLarge(file)) return StorePieces(p, pieces, file, at.crc, compress, stored, at.piece, error);
  SourceBytes bytes;
  if (!bytes.Load(file, error)) return false;
  if (Crc32(bytes.data(), bytes.size()) != at.crc) {
    error = file.path + ": changed while the folder was read";
    return false;
  }
  if (bytes.size() == 0) return true;
  if (compress && PackWriter::Wanted(file, root))
    return stored(packs.Add(bytes, at.pack, at.offset));
  at.piece = pieces.GetSize() + 1;
  const std::string held((const char*)bytes.data(), bytes.size());
  return stored(StorePack(p, pieces[pieces.Add(c4_Row())], held, compress && !file.plain));
}

// The second pass of an update, before any row changes: stores the bytes of the files that
// CompareFiles marked (all but the boot script, which the last pass stores) into new packs
// and pieces that no row refers to yet. commit() is called whenever CommitEvery() bytes of
// them are held in memory, so memory stays bounded whatever the number and the sizes of the
// changed files; each such commit leaves the old payload as it was, with packs and pieces
// nobody reads.
bool StoreChangedFiles(const Props& p, PayloadReader& reader, const SourceTree& tree, bool compress,
                       const std::function<bool()>& commit, PlacedFiles& placed,
                       std::string& error) {
  c4_View pieces = reader.storage().View("pieces");
  PackWriter packs(p, reader.storage().View("packs"));
  int64_t pending = 0;
  const int64_t commitEvery = CommitEvery();
  const auto account = [&](int64_t stored) {
    pending += stored;
    if (pending < commitEvery) return true;
    pending = 0;
    return commit();
  };
  // The files to store, each with its placement, for the progress shown and the work.
  std::vector<std::tuple<const SourceFile*, bool, Placed*>> work;
  int64_t bytes = 0;
  for (const SourceDir& dir : tree.dirs) {
    const bool root = dir.parent < 0;
    for (size_t f = root ? 1 : 0; f < dir.files.size(); ++f) {
      const SourceFile& file = dir.files[f];
      if (!file.link.empty()) continue;
      Placed& at = placed.at(JoinPath(dir.path, file.name));
      if (!at.store) continue;
      work.emplace_back(&file, root, &at);
      bytes += file.size;
    }
  }
  Progress progress("update", (int)work.size(), bytes);
  for (const auto& [file, root, at] : work) {
    if (!StoreAside(p, pieces, packs, *file, root, compress, account, *at, error)) return false;
    progress.Step(file->size);
  }
  progress.Done();
  return account(packs.Close());
}

// Sets the time, mode and hard link of an unchanged row where they differ from file's; the
// boot script (keepTime) keeps its time.
void SetChanged(const Props& p, const c4_RowRef& row, const SourceFile& file, bool keepTime) {
  if (!keepTime && p.mtime(row) != file.mtime) p.mtime(row) = file.mtime;
  const int exec = (file.mode & 0111) != 0 ? 1 : 0;
  if (p.exec(row) != exec) p.exec(row) = exec;
  if (p.mode(row) != file.mode) p.mode(row) = file.mode;
  if (file.hard != (const char*)p.hard(row)) p.hard(row) = file.hard.c_str();
}

// Brings the files view of one directory in line with dir, after StoreChangedFiles: rows of
// files that are gone are removed, the rows of changed files refer to their new bytes (an
// unchanged row is not written), new files are appended. The root keeps boot.tcl as its row
// 0; it is the one file whose bytes are stored here.
bool SyncFiles(const Props& p, c4_View files, const PlacedFiles& placed, const SourceDir& dir,
               UpdateCounts& counts, std::string& error) {
  const bool root = dir.parent < 0;
  std::set<std::string> wanted;
  for (const SourceFile& file : dir.files) wanted.insert(file.name);
  for (int row = files.GetSize() - 1; row >= 0; --row) {
    const std::string name = (const char*)p.name(files[row]);
    if (wanted.count(name) == 0 || (root && name == kBootScript && row != 0)) {
      files.RemoveAt(row);
      ++counts.removed;
    }
  }
  if (root && (files.GetSize() == 0 || std::string((const char*)p.name(files[0])) != kBootScript)) {
    // A row that cannot match any file (size -1), so the boot script is written into it.
    files.InsertAt(0, c4_Row());
    p.name(files[0]) = kBootScript;
    p.size(files[0]) = -1;
  }
  // The first row of a name, as PayloadReader::FindFile (and so CompareFiles) takes it.
  std::map<std::string, int> rowOf;
  for (int row = 0; row < files.GetSize(); ++row)
    rowOf.emplace((const char*)p.name(files[row]), row);

  for (size_t f = 0; f < dir.files.size(); ++f) {
    const SourceFile& file = dir.files[f];
    auto found = rowOf.find(file.name);
    const int row = found != rowOf.end() ? found->second : files.Add(c4_Row());
    const c4_RowRef target = files[row];
    if (!file.link.empty()) {
      if (found == rowOf.end()) {
        ++counts.added;
      } else if (file.link == (const char*)p.link(target)) {
        SetChanged(p, target, file, false);
        ++counts.unchanged;
        continue;
      } else {
        ++counts.changed;
      }
      StoreReference(p, target, file, "", 0, 0);
      continue;
    }
    const Placed& at = placed.at(JoinPath(dir.path, file.name));
    if (root && f == 0 && at.store) {
      // The boot script: small, generated, and always compressed, as wrap stores it.
      SourceBytes bytes;
      if (!bytes.Load(file, error)) return false;
      if (Crc32(bytes.data(), bytes.size()) != at.crc) {
        error = file.path + ": changed while the folder was read";
        return false;
      }
      ++(found == rowOf.end() ? counts.added : counts.changed);
      StoreFile(p, target, file, bytes, at.crc, true);
      continue;
    }
    if (found == rowOf.end())
      ++counts.added;
    else
      ++(at.same ? counts.unchanged : counts.changed);
    if (!at.shares.empty()) {
      StoreReference(p, target, file, at.shares, (t4_i32)file.size, at.crc);
    } else if (!at.store) {
      // Only what differs is set: an unchanged column is not written again. The boot script
      // keeps the time it was first written with while it stays the same.
      SetChanged(p, target, file, root && f == 0);
    } else if (at.piece != 0) {
      StorePiecedRow(p, target, file, at.crc, at.piece);
    } else if (at.pack != 0) {
      StorePacked(p, target, file, at.pack, at.offset, (t4_i32)file.size, at.crc);
    } else {
      StoreReference(p, target, file, "", 0, at.crc);
    }
  }
  return true;
}

// Empties the packs and pieces that no file row refers to any more (rows stay, so that the
// numbers of the others do not change): their space is used again by later commits.
void ReleasePacks(const Props& p, PayloadReader& reader) {
  c4_View packs = reader.storage().View("packs"), pieces = reader.storage().View("pieces");
  std::vector<bool> packUsed((size_t)packs.GetSize(), false);
  std::vector<bool> pieceUsed((size_t)pieces.GetSize(), false);
  c4_View dirs = reader.dirs();
  for (int d = 0; d < dirs.GetSize(); ++d) {
    c4_View files = p.files(dirs[d]);
    for (int f = 0; f < files.GetSize(); ++f) {
      const int pack = p.pack(files[f]), piece = p.piece(files[f]);
      if (pack >= 1 && pack <= packs.GetSize()) packUsed[(size_t)pack - 1] = true;
      const int count = piece >= 1 ? PieceCount(p.size(files[f])) : 0;
      for (int64_t i = piece - 1; i < (int64_t)piece - 1 + count && i < pieces.GetSize(); ++i)
        pieceUsed[(size_t)i] = true;
    }
  }
  for (auto [view, used] : {std::make_pair(packs, &packUsed), std::make_pair(pieces, &pieceUsed)}) {
    for (int row = 0; row < view.GetSize(); ++row) {
      if ((*used)[(size_t)row] || p.size(view[row]) == 0) continue;
      p.contents(view[row]) = c4_Bytes();
      p.size(view[row]) = 0;
      p.crc(view[row]) = 0;
    }
  }
}

bool SyncPayload(const Props& p, PayloadReader& reader, const SourceTree& tree,
                 const PlacedFiles& placed, UpdateCounts& counts, std::string& error) {
  c4_View dirs = reader.dirs();
  std::map<std::string, int> wanted;
  for (size_t i = 0; i < tree.dirs.size(); ++i) wanted[tree.dirs[i].path] = (int)i;

  // Directories that are gone, from the last row up. Rows keep their order, so a parent
  // still comes before its children.
  std::vector<std::string> paths;
  for (int row = 0; row < reader.DirCount(); ++row) paths.push_back(reader.DirPath(row));
  for (int row = (int)paths.size() - 1; row > 0; --row) {
    if (wanted.count(paths[row]) == 0) {
      counts.removed += p.files(dirs[row]).GetSize();
      dirs.RemoveAt(row);
      paths.erase(paths.begin() + row);
      ++counts.dirsRemoved;
    }
  }
  // New directories go at the end in tree order, which puts parents first as well.
  std::map<std::string, int> rowOf;
  for (size_t row = 0; row < paths.size(); ++row) rowOf[paths[row]] = (int)row;
  for (const SourceDir& dir : tree.dirs) {
    if (rowOf.count(dir.path) != 0) continue;
    const int row = dirs.Add(c4_Row());
    p.name(dirs[row]) = dir.name.c_str();
    rowOf[dir.path] = row;
    ++counts.dirsAdded;
  }

  for (const SourceDir& dir : tree.dirs) {
    const int row = rowOf[dir.path];
    const int parent = dir.parent < 0 ? -1 : rowOf[tree.dirs[dir.parent].path];
    if (p.parent(dirs[row]) != parent) p.parent(dirs[row]) = parent;
    if (p.mtime(dirs[row]) != dir.mtime) p.mtime(dirs[row]) = dir.mtime;
    if (p.mode(dirs[row]) != dir.mode) p.mode(dirs[row]) = dir.mode;
    if (!SyncFiles(p, p.files(dirs[row]), placed, dir, counts, error)) return false;
  }
  ReleasePacks(p, reader);
  c4_View about = reader.storage().View("payload");
  SetSums(p, about, dirs);
  return true;
}

// The installer's file opened for writing its mark, closed with this.
struct MarkFile {
  int fd = -1;
  bool Open(const std::string& path, std::string& error) {
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) error = Errno(path);
    return fd >= 0;
  }
  ~MarkFile() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

namespace {

// Takes the options that choose what a scan carries (--exclude PATTERN, --follow-links,
// --keep-setid) at argv[i], moving i past a value; false when argv[i] is none of them.
bool ScanOption(int argc, char** argv, int& i, ScanOptions& options) {
  const std::string arg = argv[i];
  if (arg == "--exclude" && i + 1 < argc) {
    options.excludes.push_back(argv[++i]);
  } else if (arg == "--follow-links") {
    options.followLinks = true;
  } else if (arg == "--keep-setid") {
    options.keepSetid = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int Wrap(int argc, char** argv) {
  std::string src, out, runtime = DefaultRuntime(), library = kDefaultTclLibrary;
  std::string signFile, trustFile;
  // Decision: the Tcl script library is bundled unless --host-tcl says otherwise, so that an
  // installer runs on hosts without Tcl or with another patch level. --bundle-tcl stays
  // accepted for the scripts that pass it.
  bool bundle = true, store = false, force = false, reproducible = false, perFile = false;
  ScanOptions scan;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (ScanOption(argc, argv, i, scan)) {
      continue;
    } else if (arg == "--reproducible") {
      reproducible = true;
    } else if ((arg == "-o" || arg == "--output") && hasValue) {
      out = argv[++i];
    } else if (arg == "--runtime" && hasValue) {
      runtime = argv[++i];
    } else if (arg == "--tcl-library" && hasValue) {
      library = argv[++i];
      bundle = true;
    } else if (arg == "--bundle-tcl") {
      bundle = true;
    } else if (arg == "--host-tcl") {
      bundle = false;
    } else if (arg == "--sign" && hasValue) {
      signFile = argv[++i];
    } else if (arg == "--trust" && hasValue) {
      trustFile = argv[++i];
    } else if (arg == "--store") {
      store = true;
    } else if (arg == "--per-file") {
      perFile = true;
    } else if (arg == "--force") {
      force = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage(("wrap: unknown option " + arg).c_str());
    } else if (src.empty()) {
      src = arg;
    } else {
      return Usage("wrap: more than one folder given");
    }
  }
  if (src.empty() || out.empty()) return Usage("wrap: needs a folder and -o OUT");

  struct stat outStat;
  const bool outExists = stat(out.c_str(), &outStat) == 0;
  if (outExists && S_ISDIR(outStat.st_mode)) return Fail(out + ": is a directory");
  if (outExists && !force) return Fail(out + ": exists already (--force replaces it)");

  std::string error;
  t4_i32 programLength;
  uint64_t markOffset;
  vessel::SealKeys keys;
  if (!RuntimeLength(runtime, programLength, error) ||
      !FindRuntimeMark(runtime, (uint64_t)programLength, markOffset, error) ||
      !ReadSealKeys(signFile, trustFile, keys, error))
    return Fail(error);
  if (keys.trust && !keys.sign) return Usage("wrap: --trust needs --sign");
  // A key that cannot seal is refused before the folder is read.
  if (!vessel::SealKeysProblem(keys).empty())
    return Fail(out + ": " + vessel::SealKeysProblem(keys));

  SourceTree tree;
  // An output inside the folder (from an earlier wrap) must not end up in itself.
  if (outExists) {
    scan.skipDev = outStat.st_dev;
    scan.skipIno = outStat.st_ino;
  }
  if (!ScanAndCheck(src, scan, tree)) return kExitFailure;
  int64_t bootTime = 0;
  if (!BootTime(tree, reproducible, bootTime, error) ||
      !PrepareTree(tree, bundle, library, bootTime, error))
    return Fail(error);

  TempOutput temp;
  if (!temp.Create(out, error) || !CopyRuntime(runtime, programLength, temp.fd(), error))
    return Fail(error);
  const Props p;
  int64_t stored = 0;
  {
    c4_Storage storage(temp.path().c_str(), c4_Storage::kReadWrite);
    if (storage.LoadState() != c4_Persist::kNoDatafile)
      return Fail(runtime + ": the runtime's bytes look like a damaged datafile");
    // Room for the datafile's own structures beyond the files' bytes.
    const int64_t limit = kMaxFileSize - programLength - (1 << 20);
    if (!WriteTree(p, storage, tree, !store, !perFile, bundle ? kBundledTclLibrary : "", limit,
                   stored, error))
      return Fail(out + ": " + error);
  }
  if (!vessel::SealInstaller(temp.path(), temp.fd(), markOffset, keys, error))
    return Fail(out + ": " + error);
  if (!temp.Publish(out, error)) return Fail(error);
  printf("%s: %d files in %d directories, %lld bytes (%lld stored)\n", out.c_str(),
         CountFiles(tree), (int)tree.dirs.size(), (long long)tree.bytes, (long long)stored);
  return 0;
}

int Update(int argc, char** argv) {
  std::string exe, src, library = kDefaultTclLibrary, signFile;
  bool reproducible = false;
  ScanOptions scan;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (ScanOption(argc, argv, i, scan)) {
      continue;
    } else if (arg == "--reproducible") {
      reproducible = true;
    } else if (arg == "--tcl-library" && i + 1 < argc) {
      library = argv[++i];
    } else if (arg == "--sign" && i + 1 < argc) {
      signFile = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage(("update: unknown option " + arg).c_str());
    } else if (exe.empty()) {
      exe = arg;
    } else if (src.empty()) {
      src = arg;
    } else {
      return Usage("update: too many arguments");
    }
  }
  if (src.empty()) return Usage("update: needs an installer and a folder");

  // Opening read-write would create a missing file.
  struct stat st;
  if (stat(exe.c_str(), &st) != 0) return Fail(Errno(exe));
  if (!S_ISREG(st.st_mode)) return Fail(exe + ": not a regular file");

  // Everything that can refuse the update is settled before the first byte changes: the
  // keys, the installer (the whole start-up check, signature included), the folder, and
  // how the files compare. A refusal leaves the installer as it was.
  std::string error;
  vessel::SealKeys keys;
  if (!ReadSealKeys(signFile, "", keys, error)) return Fail(error);
  SourceTree tree;
  scan.skipDev = st.st_dev;
  scan.skipIno = st.st_ino;
  if (!ScanAndCheck(src, scan, tree)) return kExitFailure;

  // Mode 1: the commit places changed data in space the current version does not use and
  // makes it current with the one write of its commit tail, so a crash at any point leaves
  // the old payload or the new one. Freed space is used again by later updates. It holds
  // the writer lock from here to the end, a failed update's repair included.
  PayloadFileStrategy strategy;
  // Another writer (an update running already) is named as such, not as an I/O error.
  if (!strategy.DataOpen(exe.c_str(), c4_Storage::kReadWrite))
    return Fail(strategy.OpenFailure() != nullptr ? exe + ": " + strategy.OpenFailure()
                                                  : Errno(exe));
  const Props p;
  // The payload as it is, read-only: checked before anything changes, and compared with
  // the folder's files (see SameBytes).
  auto original = std::make_unique<PayloadReader>(p);
  if (!original->Open(exe, error)) return Fail(error);
  // Decision: an update does not convert a payload of the first format in place; a new wrap
  // gives modes, links and shared bytes that the old one never recorded.
  if (original->format() != kPayloadFormat)
    return Fail(exe + ": its payload has format " + std::to_string(original->format()) +
                ", which update does not change; wrap the folder into a new installer");
  vessel::InstallerMark mark;
  if (!ReadInstallerMark(exe, mark, error)) return Fail(error);
  {
    vessel::CheckScope scope;
    scope.runtime = true;  // sealed again below: damage must not be blessed
    const std::string problem = vessel::CheckInstaller(exe, mark, scope);
    if (!problem.empty())
      return Fail(exe + ": " + problem + "; the installer was not changed (wrap it again)");
  }
  // An installer that trusts a key is signed again only with that key.
  if (keys.sign && (mark.flags & vessel::kMarkTrusted) != 0) {
    keys.trust = true;
    memcpy(keys.trustKey, mark.trustKey, sizeof keys.trustKey);
  }
  const std::string keyProblem = vessel::SealKeysProblem(keys);
  if (!keyProblem.empty()) return Fail(exe + ": " + keyProblem + "; the installer was not changed");

  std::vector<std::string> problems;
  original->IndexDirs(problems);
  if (!problems.empty()) return Fail(exe + ": the payload is damaged: " + problems[0]);
  const bool bundle = !original->tcllib().empty();
  if (bundle && original->tcllib() != kBundledTclLibrary)
    return Fail(exe + ": the bundled Tcl library is in a place this tool does not know");
  int64_t bootTime = 0;
  PlacedFiles placed;
  if (!BootTime(tree, reproducible, bootTime, error) ||
      !PrepareTree(tree, bundle, library, bootTime, error) ||
      !CompareFiles(p, *original, tree, placed, error))
    return Fail(error);
  // A reader open on the installer, this one too, makes every commit append rather than use
  // freed space again (docs/commit-protocol.md); from here on nothing reads the old payload.
  original.reset();

  MarkFile markFile;
  if (!markFile.Open(exe, error)) return Fail(error);
  struct stat before;
  if (fstat(markFile.fd, &before) != 0) return Fail(Errno(exe));
  const uint64_t payloadEnd = mark.payloadOffset + mark.payloadLength;
  UndoLog undo;
  // The mark and what follows the payload (a signature) change first, outside the commits.
  if (!undo.Begin(exe, markFile.fd, (uint64_t)before.st_size, error) ||
      !undo.Save(mark.markOffset, vessel::kMarkSize) ||
      !undo.Save(payloadEnd, (uint64_t)before.st_size))
    return Fail(error.empty()
                    ? exe + ": cannot keep a copy of what the update changes: " + strerror(errno)
                    : error);
  strategy.SetUndo(&undo);

  // From here on a failure puts every byte back. The storage goes first: the file may be
  // cut shorter than what it maps.
  PayloadReader reader(p);
  const auto failed = [&](const std::string& why) {
    reader.storage() = c4_Storage();
    strategy.SetUndo(nullptr);
    strategy.Unmap();
    std::string restoreError;
    if (undo.Restore(restoreError)) return Fail(why + "; the installer is unchanged");
    return Fail(why + "; putting the installer back failed too (" + restoreError +
                "): it may be damaged, wrap it again");
  };

  // A signature goes before the commits (they append after the payload); the seal signs
  // again when a key is given, else a note says it was dropped.
  const bool wasSigned = (mark.flags & vessel::kMarkSigned) != 0;
  if (wasSigned) {
    mark.flags &= ~(vessel::kMarkSigned | vessel::kMarkTrusted);
    mark.signatureLength = 0;
    memset(mark.trustKey, 0, sizeof mark.trustKey);
    if (!vessel::WriteInstallerMark(markFile.fd, mark, error)) return failed(exe + ": " + error);
    // Nothing maps the file while it is cut.
    strategy.Unmap();
    const bool cut = ftruncate(markFile.fd, (off_t)payloadEnd) == 0;
    const int cutErrno = errno;
    strategy.Map();
    if (!cut) return failed(exe + ": " + strerror(cutErrno));
  }
  if (!reader.Open(exe, error, &strategy)) return failed(error);
  reader.IndexDirs(problems);
  if (!problems.empty()) return failed(exe + ": the payload is damaged: " + problems[0]);
  const t4_i32 sizeBefore = strategy.FileSize();

  // The new bytes of changed files are committed first, in commits of their own, so that
  // memory stays bounded: no row refers to them yet, so each such commit leaves the old
  // payload with packs and pieces nobody reads (the final commit's ReleasePacks empties what
  // stays unused, also after an update cut short); the final commit then changes rows only.
  // Each is announced in the mark as pending and then taken as its current payload, so a cut
  // at any point leaves the installer a payload its mark accepts.
  const auto commitAside = [&]() {
    vessel::PayloadMetaSum(reader.storage(), mark.pendingSum);
    mark.flags |= vessel::kMarkPending;
    uint64_t base = 0, end = 0;
    std::string why;
    if (!vessel::WriteInstallerMark(markFile.fd, mark, why) || !reader.storage().Commit() ||
        !vessel::DatafileExtent(exe, base, end, why) || base != mark.payloadOffset) {
      error = exe + ": cannot write the new payload" + (why.empty() ? "" : " (" + why + ")");
      return false;
    }
    memcpy(mark.metaSum, mark.pendingSum, sizeof mark.metaSum);
    mark.payloadLength = end - base;
    // The sum of the payload's bytes is the old payload's: this one is summed by the seal
    // (summing it after every such commit would read the payload once per commit).
    memset(mark.payloadSum, 0, sizeof mark.payloadSum);
    if (vessel::WriteInstallerMark(markFile.fd, mark, why)) return true;
    error = exe + ": " + why;
    return false;
  };
  if (!StoreChangedFiles(p, reader, tree, !reader.store(), commitAside, placed, error))
    return failed(error);

  UpdateCounts counts;
  if (!SyncPayload(p, reader, tree, placed, counts, error)) return failed(error);
  // The mark announces the payload about to be committed, so that the installer starts
  // with either payload if the update is cut short.
  vessel::PayloadMetaSum(reader.storage(), mark.pendingSum);
  mark.flags |= vessel::kMarkPending;
  if (!vessel::WriteInstallerMark(markFile.fd, mark, error)) return failed(exe + ": " + error);
  if (!reader.storage().Commit()) return failed(exe + ": cannot write the new payload");
  // The seal writes the signature after the payload, which may lie within the old file.
  uint64_t base = 0, end = 0;
  if (!vessel::DatafileExtent(exe, base, end, error)) return failed(error);
  if (!undo.Save(end, (uint64_t)before.st_size))
    return failed(exe + ": cannot keep a copy of what the update changes: " + strerror(errno));
  if (!vessel::SealInstaller(exe, markFile.fd, mark.markOffset, keys, error))
    return failed(exe + ": " + error);
  if (wasSigned && !keys.sign)
    fprintf(stderr, "tabula: %s: the signature was dropped (give --sign KEYFILE to sign again)\n",
            exe.c_str());
  const t4_i32 sizeAfter = strategy.FileSize();
  printf(
      "%s: files: %d changed, %d added, %d removed, %d unchanged; directories: %d added, "
      "%d removed\n",
      exe.c_str(), counts.changed, counts.added, counts.removed, counts.unchanged, counts.dirsAdded,
      counts.dirsRemoved);
  printf("%s: wrote %lld bytes in %ld writes; size %d -> %d bytes\n", exe.c_str(),
         (long long)strategy.BytesWritten(), strategy.Writes(), sizeBefore, sizeAfter);
  return 0;
}

}  // namespace payload
