// `tabula wrap`: an installer built from a folder, a copy of the runtime with the folder's
// payload appended and sealed (the layout is described in payload.h); and the tree a payload
// is written from, made ready, which update shares (write.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "payload/installer_seal.h"
#include "payload/operations.h"
#include "payload/payload_boot.h"
#include "payload/replace_file.h"
#include "payload/write.h"
#include "payload/windows_names.h"
#include "tabula/store/strategy.h"

namespace payload {

namespace {

// The runtime prints this when its boot fails; a file without it is no runtime.
const char kRuntimeMark[] = "Installer payload initialization failed.";

// The environment variable naming the runtime wrap takes without --runtime.
const char kRuntimeEnv[] = "TABULA_RUNTIME";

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

}  // namespace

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

namespace {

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

}  // namespace

// Decision: the static runtime of this machine (runtimes/vessel-linux-<machine>, which `make
// runtimes` puts beside the tool) is the default when it is there and not older than the
// vessel beside it, since an installer is shipped to machines nobody knows, and the static
// runtime starts on any Linux of its machine. A vessel built after it (the runtime changed
// and the static one was not rebuilt) wins, so a wrap never takes a stale runtime.
// TABULA_RUNTIME, when set, names the default outright: the tests pin the runtime they
// measure installers against with it, whichever runtimes the build folder holds.
std::string DefaultRuntime() {
  const char* pinned = getenv(kRuntimeEnv);
  if (pinned != nullptr && *pinned != 0) return pinned;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "vessel";
  self[n] = 0;
  std::string path(self);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  const std::string vessel = dir + "/vessel";
  struct utsname machine;
  if (uname(&machine) != 0) return vessel;
  const std::string staticRuntime = dir + "/runtimes/vessel-linux-" + machine.machine;
  struct stat staticStat, vesselStat;
  if (stat(staticRuntime.c_str(), &staticStat) != 0 || !S_ISREG(staticStat.st_mode)) return vessel;
  if (stat(vessel.c_str(), &vesselStat) == 0 &&
      (vesselStat.st_mtim.tv_sec > staticStat.st_mtim.tv_sec ||
       (vesselStat.st_mtim.tv_sec == staticStat.st_mtim.tv_sec &&
        vesselStat.st_mtim.tv_nsec > staticStat.st_mtim.tv_nsec)))
    return vessel;
  return staticRuntime;
}

int WrapInstaller(const WrapOptions& options) {
  const std::string& out = options.out;
  const std::string& runtime = options.runtime;
  ScanOptions scan = options.scan;
  struct stat outStat;
  const bool outExists = stat(out.c_str(), &outStat) == 0;
  if (outExists && S_ISDIR(outStat.st_mode)) return Fail(out + ": is a directory");
  if (outExists && !options.force) return Fail(out + ": exists already (--force replaces it)");

  std::string error;
  t4_i32 programLength;
  uint64_t markOffset;
  vessel::SealKeys keys;
  if (!RuntimeLength(runtime, programLength, error) ||
      !FindRuntimeMark(runtime, (uint64_t)programLength, markOffset, error) ||
      !ReadSealKeys(options.signFile, options.trustFile, keys, error))
    return Fail(error);
  // The certificate table would end up before the payload, where Windows refuses it.
  if (CarriesAuthenticode(runtime, (uint64_t)programLength))
    return Fail(runtime +
                ": the runtime carries an Authenticode signature; wrap an unsigned runtime and "
                "sign the installer");
  // A Windows host has no Tcl of its own whose script library the installer could use.
  if (!options.bundle && vessel::IsWindowsProgram(runtime))
    return Fail(runtime + ": a Windows runtime needs the Tcl script library bundled (Windows has "
                          "no Tcl of its own): leave out --host-tcl");
  // A key that cannot seal is refused before the folder is read.
  if (!vessel::SealKeysProblem(keys).empty())
    return Fail(out + ": " + vessel::SealKeysProblem(keys));

  SourceTree tree;
  // An output inside the folder (from an earlier wrap) must not end up in itself.
  if (outExists) {
    scan.skipDev = outStat.st_dev;
    scan.skipIno = outStat.st_ino;
  }
  if (!ScanAndCheck(options.src, scan, tree)) return kExitFailure;
  if (!CheckWindowsNames(runtime, tree, error)) return Fail(error);
  int64_t bootTime = 0;
  if (!BootTime(tree, options.reproducible, bootTime, error) ||
      !PrepareTree(tree, options.bundle, options.library, bootTime, error))
    return Fail(error);

  // An installer is a program: executable as the umask allows. A link at out is replaced,
  // not followed; an interrupted wrap leaves no temporary file behind.
  ReplaceOptions replace;
  replace.mode = 0777;
  replace.removeOnSignal = true;
  ReplacementFile temp;
  if (!temp.Create(out, replace, error) || !CopyRuntime(runtime, programLength, temp.fd(), error))
    return Fail(error);
  const Props p;
  int64_t stored = 0;
  {
    c4_Storage storage(temp.path().c_str(), c4_Storage::kReadWrite);
    if (storage.LoadState() != c4_Persist::kNoDatafile)
      return Fail(runtime + ": the runtime's bytes look like a damaged datafile");
    // Room for the datafile's own structures beyond the files' bytes.
    const int64_t limit = kMaxFileSize - programLength - (1 << 20);
    if (!WriteTree(p, storage, tree, !options.store, !options.perFile,
                   options.bundle ? kBundledTclLibrary : "", limit, stored, error))
      return Fail(out + ": " + error);
  }
  if (!vessel::SealInstaller(temp.path(), temp.fd(), markOffset, keys, error))
    return Fail(out + ": " + error);
  if (!temp.Publish(error)) return Fail(error);
  printf("%s: %d files in %d directories, %lld bytes (%lld stored)\n", out.c_str(),
         CountFiles(tree), (int)tree.dirs.size(), (long long)tree.bytes, (long long)stored);
  return 0;
}

}  // namespace payload
