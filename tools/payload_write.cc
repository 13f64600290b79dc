// `tabula wrap` and `tabula update`: installers built from a folder, and their payloads
// brought in line with a folder in place (the layout is described in payload.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "tabula/store/strategy.h"
#include "tools/payload_boot.h"
#include "tools/payload_internal.h"

namespace payload {

namespace {

// The runtime prints this when its boot fails; a file without it is no runtime.
const char kRuntimeMark[] = "Installer payload initialization failed.";
// A wrap commits whenever this much new data is held in memory, so memory stays bounded.
const int64_t kCommitEvery = 64 << 20;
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

// The generated boot script as a file of the root.
SourceFile BootFile() {
  SourceFile boot;
  boot.name = kBootScript;
  boot.data = "# boot.tcl, written by tabula wrap\n" +
              CompactBootScript((const char*)kPayloadBootScript, kPayloadBootScriptSize);
  boot.size = (int64_t)boot.data.size();
  boot.mtime = (int64_t)time(nullptr);
  return boot;
}

// Checks the root of a scanned folder and adds what the tool puts into every payload.
bool PrepareTree(const std::string& src, SourceTree& tree, bool bundle, const std::string& library,
                 std::string& error) {
  bool hasMain = false;
  for (const SourceFile& file : tree.dirs[0].files) {
    hasMain = hasMain || file.name == kMainScript;
    // The tool owns boot.tcl: a folder's own would never run, silently.
    if (file.name == kBootScript) {
      error = src + ": holds boot.tcl at its root; the tool generates that file, so the " +
              "folder must not have one";
      return false;
    }
  }
  if (!hasMain) {
    error = src + ": has no main.tcl at its root (the installer's entry point)";
    return false;
  }
  if (bundle && !BundleTclLibrary(library, tree, error)) return false;
  // Bundling added directories: the vector of directories may have moved.
  std::vector<SourceFile>& files = tree.dirs[0].files;
  files.insert(files.begin(), BootFile());
  tree.bytes += files[0].size;
  return true;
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

// Commits that reach the disk: written data is synced before the commit tail that makes it
// current, and again after it. It also counts what it writes, for the report of update.
class PayloadFileStrategy : public c4_FileStrategy {
 public:
  PayloadFileStrategy() {
    const char* kill = getenv(kKillAfterWritesEnv);
    _killAfter = kill != nullptr ? atol(kill) : 0;
  }

  void DataWrite(t4_i32 pos, const void* buffer, int length) override {
    c4_FileStrategy::DataWrite(pos, buffer, length);
    _bytesWritten += length;
    ++_writes;
    if (_killAfter > 0 && _writes >= _killAfter) {
      // As if the process died right after the write reached the file.
      fflush(_file);
      raise(SIGKILL);
    }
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
};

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
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buffer.get() + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = std::string("cannot write the installer: ") + strerror(errno);
        close(in);
        return false;
      }
      done += w;
    }
    left -= n;
  }
  close(in);
  return true;
}

// Writes tree into the empty storage, committing along the way so that memory stays
// bounded; limit is how many bytes the datafile may take.
bool WriteTree(const Props& p, c4_Storage& storage, const SourceTree& tree, bool compress,
               const std::string& tcllib, int64_t limit, int64_t& storedTotal, std::string& error) {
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
  for (size_t d = 0; d < tree.dirs.size(); ++d) {
    const SourceDir& dir = tree.dirs[d];
    p.name(dirs[(int)d]) = dir.name.c_str();
    p.parent(dirs[(int)d]) = dir.parent;
    p.mtime(dirs[(int)d]) = dir.mtime;
    c4_View files = p.files(dirs[(int)d]);
    files.SetSize((int)dir.files.size());
    for (size_t f = 0; f < dir.files.size(); ++f) {
      const SourceFile& file = dir.files[f];
      SourceBytes bytes;
      if (!bytes.Load(file, error)) return false;
      // boot.tcl is always compressed: zlib's own check then guards it at boot.
      const bool pack = (compress && !file.plain) || (d == 0 && f == 0);
      const int64_t stored =
          StoreFile(p, files[(int)f], file, bytes, Crc32(bytes.data(), bytes.size()), pack);
      storedTotal += stored;
      pending += stored;
      if (storedTotal > limit) {
        error = "the installer would reach 2 GB, more than a datafile can address";
        return false;
      }
      progress.Step((int64_t)bytes.size());
      if (pending >= kCommitEvery) {
        if (!storage.Commit()) {
          error = "cannot write the installer";
          return false;
        }
        pending = 0;
      }
    }
  }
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

// Brings the files view of one directory in line with dir: rows of files that are gone are
// removed, changed files rewritten (compared by size and CRC first, so an unchanged file is
// not written), new files appended. The root keeps boot.tcl as its row 0.
bool SyncFiles(const Props& p, c4_View files, const SourceDir& dir, bool compress,
               UpdateCounts& counts, Progress& progress, std::string& error) {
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
  std::map<std::string, int> rowOf;
  for (int row = 0; row < files.GetSize(); ++row) rowOf[(const char*)p.name(files[row])] = row;

  for (size_t f = 0; f < dir.files.size(); ++f) {
    const SourceFile& file = dir.files[f];
    SourceBytes bytes;
    if (!bytes.Load(file, error)) return false;
    const uint32_t crc = Crc32(bytes.data(), bytes.size());
    auto found = rowOf.find(file.name);
    const int row = found != rowOf.end() ? found->second : files.Add(c4_Row());
    if (found == rowOf.end()) {
      ++counts.added;
    } else if (p.size(files[row]) == (t4_i32)bytes.size() && p.crc(files[row]) == (t4_i64)crc) {
      // Only what differs is set: an unchanged column is not written again. The boot
      // script keeps the time it was first written with while it stays the same.
      const bool boot = root && f == 0;
      if (!boot && p.mtime(files[row]) != file.mtime) p.mtime(files[row]) = file.mtime;
      if (p.exec(files[row]) != (file.exec ? 1 : 0)) p.exec(files[row]) = file.exec ? 1 : 0;
      ++counts.unchanged;
      progress.Step((int64_t)bytes.size());
      continue;
    } else {
      ++counts.changed;
    }
    // The boot script is always compressed, as wrap stores it.
    StoreFile(p, files[row], file, bytes, crc, (compress && !file.plain) || (root && f == 0));
    progress.Step((int64_t)bytes.size());
  }
  return true;
}

bool SyncPayload(const Props& p, PayloadReader& reader, const SourceTree& tree, bool compress,
                 UpdateCounts& counts, std::string& error) {
  c4_View dirs = reader.dirs();
  std::map<std::string, int> wanted;
  for (size_t i = 0; i < tree.dirs.size(); ++i) wanted[tree.dirs[i].path] = (int)i;

  // Directories that are gone, from the last row up. Rows keep their order, so a parent
  // still comes before its children.
  std::vector<std::string> paths;
  for (int row = 0; row < reader.DirCount(); ++row) paths.push_back(reader.dir(row).path);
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

  Progress progress("update", CountFiles(tree), tree.bytes);
  for (const SourceDir& dir : tree.dirs) {
    const int row = rowOf[dir.path];
    const int parent = dir.parent < 0 ? -1 : rowOf[tree.dirs[dir.parent].path];
    if (p.parent(dirs[row]) != parent) p.parent(dirs[row]) = parent;
    if (p.mtime(dirs[row]) != dir.mtime) p.mtime(dirs[row]) = dir.mtime;
    if (!SyncFiles(p, p.files(dirs[row]), dir, compress, counts, progress, error)) return false;
  }
  progress.Done();
  c4_View about = reader.storage().View("payload");
  SetSums(p, about, dirs);
  return true;
}

}  // namespace

int Wrap(int argc, char** argv) {
  std::string src, out, runtime = DefaultRuntime(), library = kDefaultTclLibrary;
  bool bundle = false, store = false, force = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if ((arg == "-o" || arg == "--output") && hasValue) {
      out = argv[++i];
    } else if (arg == "--runtime" && hasValue) {
      runtime = argv[++i];
    } else if (arg == "--tcl-library" && hasValue) {
      library = argv[++i];
      bundle = true;
    } else if (arg == "--bundle-tcl") {
      bundle = true;
    } else if (arg == "--store") {
      store = true;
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
  if (!RuntimeLength(runtime, programLength, error)) return Fail(error);

  SourceTree tree;
  // An output inside the folder (from an earlier wrap) must not end up in itself.
  if (!ScanSourceFolder(src, outExists ? outStat.st_dev : 0, outExists ? outStat.st_ino : 0, tree,
                        error) ||
      !PrepareTree(src, tree, bundle, library, error))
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
    if (!WriteTree(p, storage, tree, !store, bundle ? kBundledTclLibrary : "", limit, stored,
                   error))
      return Fail(out + ": " + error);
  }
  if (!temp.Publish(out, error)) return Fail(error);
  printf("%s: %d files in %d directories, %lld bytes (%lld stored)\n", out.c_str(),
         CountFiles(tree), (int)tree.dirs.size(), (long long)tree.bytes, (long long)stored);
  return 0;
}

int Update(int argc, char** argv) {
  std::string exe, src, library = kDefaultTclLibrary;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tcl-library" && i + 1 < argc) {
      library = argv[++i];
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

  std::string error;
  SourceTree tree;
  if (!ScanSourceFolder(src, st.st_dev, st.st_ino, tree, error)) return Fail(error);

  // Mode 1: the commit places changed data in space the current version does not use and
  // makes it current with the one write of its commit tail, so a crash at any point leaves
  // the old payload or the new one. Freed space is used again by later updates.
  PayloadFileStrategy* strategy = new PayloadFileStrategy;
  if (!strategy->DataOpen(exe.c_str(), c4_Storage::kReadWrite)) {
    // Another writer (an update running already) is named as such, not as an I/O error.
    const std::string why =
        strategy->OpenFailure() != nullptr ? exe + ": " + strategy->OpenFailure() : Errno(exe);
    delete strategy;
    return Fail(why);
  }
  const Props p;
  PayloadReader reader(p);
  if (!reader.Open(exe, error, strategy)) return Fail(error);
  std::vector<std::string> problems;
  reader.IndexDirs(problems);
  if (!problems.empty()) return Fail(exe + ": the payload is damaged: " + problems[0]);
  const bool bundle = !reader.tcllib().empty();
  if (bundle && reader.tcllib() != kBundledTclLibrary)
    return Fail(exe + ": the bundled Tcl library is in a place this tool does not know");
  if (!PrepareTree(src, tree, bundle, library, error)) return Fail(error);

  const t4_i32 sizeBefore = strategy->FileSize();
  UpdateCounts counts;
  if (!SyncPayload(p, reader, tree, !reader.store(), counts, error)) return Fail(error);
  if (!reader.storage().Commit())
    return Fail(exe + ": cannot write the new payload; the installer keeps the old one");
  const t4_i32 sizeAfter = strategy->FileSize();
  printf(
      "%s: files: %d changed, %d added, %d removed, %d unchanged; directories: %d added, "
      "%d removed\n",
      exe.c_str(), counts.changed, counts.added, counts.removed, counts.unchanged, counts.dirsAdded,
      counts.dirsRemoved);
  printf("%s: wrote %lld bytes in %ld writes; size %d -> %d bytes\n", exe.c_str(),
         (long long)strategy->BytesWritten(), strategy->Writes(), sizeBefore, sizeAfter);
  return 0;
}

}  // namespace payload
