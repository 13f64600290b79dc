// The installer rows of the comparison, each against a baseline that is not SQLite: the start
// of an installer whose main.tcl is empty against tclsh8.6 running an empty script, and an
// install of a documentation tree by the installer front end against `tar xzf` of the same
// tree. Every command runs as a process of its own, started here with posix_spawn (a shell
// or Tcl's exec would add its own cost to both sides and pull the ratio towards 1).
//
//   compare_installer prepare DIR BUILD_DIR
//                 (untimed) DIR/docs/app, a documentation-like tree of CMP_DOC_FILES files
//                 totalling CMP_DOC_BYTES, made from a fixed seed; DIR/docs/main.tcl, the
//                 front end's two lines; DIR/docs-installer, that folder wrapped by
//                 BUILD_DIR/tabula; DIR/docs.tar.gz, the tree by tar czf; and the empty
//                 installers DIR/empty-bundled (Tcl library bundled, wrap's default) and
//                 DIR/empty-host (--host-tcl), with DIR/empty.tcl for tclsh8.6
//   compare_installer start DIR
//                 per round, CMP_START_RUNS starts of each of tclsh8.6 DIR/empty.tcl and the
//                 two empty installers, interleaved: time_tclsh, time_host, time_bundled (the
//                 seconds of one start)
//   compare_installer install DIR
//                 per round, DIR/docs-installer TARGET --yes --quiet into a new TARGET, and
//                 tar xzf DIR/docs.tar.gz into another new folder: time_installer, time_tar;
//                 the two installed trees must be the same (names, types, modes, sizes and
//                 contents; the installer's receipt, install.log, aside)
// Output: see compare_common.h.
#include <dirent.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/compare/compare_common.h"

extern char** environ;

namespace {

using namespace compare;

Sizes sizes;
int docFiles = (int)EnvLong("CMP_DOC_FILES", 2194);
long docBytes = EnvLong("CMP_DOC_BYTES", 12000000);
int startRuns = (int)EnvLong("CMP_START_RUNS", 50);
std::string dir;

const uint64_t kTreeSeed = 20240612;
// The receipt the front end writes into the target; tar has none.
const char kReceipt[] = "install.log";

std::string PathOf(const std::string& name) {
  return dir + "/" + name;
}

// --- processes ----------------------------------------------------------------------------

// Runs a command (found on PATH) with its standard input and output on /dev/null and its
// standard error inherited, and fails the run unless it exits with status 0.
void Spawn(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) Fail("cannot start " + command[0] + ": " + strerror(error));
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string& word : command) line += (line.empty() ? "" : " ") + word;
    Fail(line + " failed (status " + std::to_string(status) + ")");
  }
}

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  return (type == FTW_DP ? rmdir(path) : unlink(path)) == 0 ? 0 : -1;
}

void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS) != 0) Fail("cannot remove " + path);
}

void MakeFolder(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0)
    Fail("cannot make " + path + ": " + strerror(errno));
}

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
    Fail("cannot write " + path);
  if (chmod(path.c_str(), mode) != 0) Fail("cannot chmod " + path);
}

void SetTime(const std::string& path, long seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  if (utimes(path.c_str(), times) != 0) Fail("cannot set the time of " + path);
}

// --- the documentation tree ---------------------------------------------------------------

// Text of words from a vocabulary, a few of them common and most rare, in lines of about 72
// characters: it compresses as prose does, which matters since both sides inflate it.
class TextMaker {
 public:
  explicit TextMaker(Random& random) : _random(random) {
    for (int w = 0; w < kWords; ++w) {
      std::string word;
      int length = 2 + (int)_random.Below(9);
      for (int c = 0; c < length; ++c) word += (char)('a' + _random.Below(26));
      _words.push_back(word);
    }
  }

  std::string Make(size_t bytes) {
    std::string text;
    size_t line = 0;
    while (text.size() < bytes) {
      // The product of two uniform picks favours the first words of the vocabulary.
      uint64_t pick = (uint64_t)_random.Below(kWords) * _random.Below(kWords) / kWords;
      const std::string& word = _words[pick];
      if (line + word.size() > 72) {
        text += '\n';
        line = 0;
      } else if (line > 0) {
        text += ' ';
        ++line;
      }
      text += word;
      line += word.size();
    }
    text.resize(bytes);
    return text;
  }

 private:
  static const int kWords = 2048;
  Random& _random;
  std::vector<std::string> _words;
};

// A file's size before scaling: a size class from 256 bytes up to 256 KB, doubling, most of
// them a few KB as in a manual's pages, then a size within the class.
uint64_t RawSize(Random& random) {
  static const int kWeights[] = {8, 14, 20, 20, 16, 10, 6, 3, 2, 1};
  int pick = (int)random.Below(100), size = 256;
  for (int weight : kWeights) {
    if (pick < weight) break;
    pick -= weight;
    size *= 2;
  }
  return (uint64_t)size + random.Below((uint32_t)size);
}

// docFiles files in nested folders (up to four deep, about fifteen files to a folder) whose
// sizes add up to docBytes exactly; mode 0644, but 0755 for one in forty; fixed times.
void MakeTree(const std::string& root) {
  static const char* kFolderNames[] = {"guide",  "reference", "api",       "tutorial", "howto",
                                       "images", "examples",  "internals", "topics",   "modules"};
  static const char* kFileNames[] = {"index", "page", "section", "chapter", "notes", "figure"};
  static const char* kExtensions[] = {".html", ".txt", ".md", ".css", ".js", ".svg", ".json"};
  Random random(kTreeSeed);
  TextMaker text(random);

  struct Folder {
    std::string path;
    int depth;
  };
  std::vector<Folder> folders = {{root, 0}};
  MakeFolder(root, 0755);
  int folderCount = std::max(1, docFiles / 15);
  while ((int)folders.size() < folderCount) {
    const Folder parent = folders[random.Below((uint32_t)folders.size())];
    if (parent.depth >= 4) continue;
    std::string path =
        parent.path + "/" + kFolderNames[random.Below(10)] + "-" + std::to_string(folders.size());
    MakeFolder(path, 0755);
    folders.push_back({path, parent.depth + 1});
  }

  std::vector<uint64_t> sizes(docFiles);
  uint64_t rawTotal = 0;
  for (uint64_t& size : sizes) rawTotal += size = RawSize(random);
  uint64_t total = 0;
  for (uint64_t& size : sizes) total += size = size * (uint64_t)docBytes / rawTotal;
  sizes.back() += (uint64_t)docBytes - total;

  const long kBaseTime = 1700000000;
  for (int i = 0; i < docFiles; ++i) {
    const Folder& folder = folders[random.Below((uint32_t)folders.size())];
    std::string path = folder.path + "/" + kFileNames[random.Below(6)] + "-" + std::to_string(i) +
                       kExtensions[random.Below(7)];
    mode_t mode = i % 40 == 7 ? 0755 : 0644;
    WriteFile(path, text.Make(sizes[i]), mode);
    SetTime(path, kBaseTime + (long)random.Below(10000000));
  }
  // Folder times last: writing into a folder changes its time.
  for (auto f = folders.rbegin(); f != folders.rend(); ++f)
    SetTime(f->path, kBaseTime + (long)random.Below(10000000));
}

// --- the digest of an installed tree ------------------------------------------------------

// Folds every entry under root, in name order, into digest: its path, type and permission
// bits, and a file's size and bytes (a link's target). The receipt at the top is left out.
void DigestTree(const std::string& root, const std::string& relative, Digest& digest,
                long long& files, long long& bytes) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) Fail("cannot read " + path);
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (relative.empty() && name == kReceipt) continue;
    names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string full = root + "/" + rel;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) Fail("cannot stat " + full);
    digest.AddBytes(rel.c_str(), rel.size() + 1);
    digest.Add((uint32_t)st.st_mode);
    if (S_ISDIR(st.st_mode)) {
      DigestTree(root, rel, digest, files, bytes);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(full.c_str(), target, sizeof target);
      if (n < 0) Fail("cannot read the link " + full);
      digest.AddBytes(target, (size_t)n);
    } else if (S_ISREG(st.st_mode)) {
      ++files;
      bytes += st.st_size;
      digest.Add((uint32_t)st.st_size);
      digest.Add((uint32_t)(st.st_size >> 32));
      FILE* f = fopen(full.c_str(), "rb");
      if (f == nullptr) Fail("cannot open " + full);
      char buffer[65536];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) digest.AddBytes(buffer, n);
      fclose(f);
    } else {
      Fail("unexpected entry " + full);
    }
  }
}

// The files, bytes and digest of a tree, its top folder's mode included.
std::string TreeCheck(const std::string& root) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(root + " is not a folder");
  Digest digest;
  digest.Add((uint32_t)st.st_mode);
  long long files = 0, bytes = 0;
  DigestTree(root, "", digest, files, bytes);
  return "files=" + std::to_string(files) + " bytes=" + std::to_string(bytes) +
         " digest=" + std::to_string(digest.Value());
}

// --- workloads ----------------------------------------------------------------------------

void Prepare(const std::string& build) {
  const std::string tabula = build + "/tabula", runtime = build + "/vessel";
  for (const char* name : {"docs", "empty", "docs-installer", "docs.tar.gz", "empty-bundled",
                           "empty-host", "empty.tcl"})
    RemoveTree(PathOf(name));
  MakeFolder(PathOf("docs"), 0755);
  MakeTree(PathOf("docs/app"));
  WriteFile(PathOf("docs/main.tcl"),
            "package require installer\ninstaller::main -product Docs -source app\n", 0644);
  Spawn({tabula, "wrap", PathOf("docs"), "-o", PathOf("docs-installer"), "--runtime", runtime});
  Spawn({"tar", "czf", PathOf("docs.tar.gz"), "-C", PathOf("docs/app"), "."});
  MakeFolder(PathOf("empty"), 0755);
  WriteFile(PathOf("empty/main.tcl"), "", 0644);
  WriteFile(PathOf("empty.tcl"), "", 0644);
  Spawn({tabula, "wrap", PathOf("empty"), "-o", PathOf("empty-bundled"), "--runtime", runtime});
  Spawn({tabula, "wrap", PathOf("empty"), "-o", PathOf("empty-host"), "--runtime", runtime,
         "--host-tcl"});
  PutCount("installer_size", FileSize(PathOf("docs-installer")));
  PutCount("tarball_size", FileSize(PathOf("docs.tar.gz")));
  PutCheck(TreeCheck(PathOf("docs/app")));
}

// The seconds of one start of command, over startRuns starts.
double StartTime(const std::vector<std::string>& command) {
  Clock::time_point start = Clock::now();
  for (int i = 0; i < startRuns; ++i) Spawn(command);
  return Seconds(start) / startRuns;
}

void Start() {
  const std::vector<std::string> tclsh = {"tclsh8.6", PathOf("empty.tcl")};
  const std::vector<std::string> host = {PathOf("empty-host")};
  const std::vector<std::string> bundled = {PathOf("empty-bundled")};
  for (int round = 0; round <= sizes.rounds; ++round) {
    double timeTclsh = StartTime(tclsh), timeHost = StartTime(host),
           timeBundled = StartTime(bundled);
    if (round > 0) {
      Put("time_tclsh", timeTclsh);
      Put("time_host", timeHost);
      Put("time_bundled", timeBundled);
    }
  }
  PutCount("runs", startRuns);
}

void Install() {
  const std::string installerTarget = PathOf("installed"), tarTarget = PathOf("untarred");
  std::string check;
  for (int round = 0; round <= sizes.rounds; ++round) {
    RemoveTree(installerTarget);
    RemoveTree(tarTarget);
    // Alternate which goes first, and start each with the disk settled, so that the write-back
    // of one side's files falls on neither.
    for (int turn = 0; turn < 2; ++turn) {
      sync();
      Clock::time_point start = Clock::now();
      if ((turn + round) % 2 == 0) {
        Spawn({PathOf("docs-installer"), installerTarget, "--yes", "--quiet"});
        if (round > 0) Put("time_installer", Seconds(start));
      } else {
        MakeFolder(tarTarget, 0755);
        Spawn({"tar", "xzf", PathOf("docs.tar.gz"), "-C", tarTarget});
        if (round > 0) Put("time_tar", Seconds(start));
      }
    }
    std::string installed = TreeCheck(installerTarget), untarred = TreeCheck(tarTarget);
    if (installed != untarred)
      Fail("the installed tree differs from the untarred one: " + installed + " / " + untarred);
    if (check.empty()) check = installed;
    if (check != installed) Fail("rounds disagree: " + check + " / " + installed);
  }
  RemoveTree(installerTarget);
  RemoveTree(tarTarget);
  PutCheck(check);
}

[[noreturn]] void Usage() {
  Fail(
      "usage: compare_installer prepare DIR BUILD_DIR\n"
      "       compare_installer start|install DIR");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Usage();
  const std::string workload = argv[1];
  dir = argv[2];
  if (workload == "prepare" && argc == 4) {
    Prepare(argv[3]);
  } else if (workload == "start" && argc == 3) {
    Start();
  } else if (workload == "install" && argc == 3) {
    Install();
  } else {
    Usage();
  }
  fflush(stdout);
  return 0;
}
