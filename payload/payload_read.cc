// `tabula ls`, `cat`, `unwrap` and `verify`: what an installer carries, listed, extracted
// and checked (the layout is described in payload.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>
#include <unordered_set>

#include "payload/folder_tree.h"
#include "payload/installer_seal.h"
#include "payload/operations.h"
#include "payload/payload_internal.h"

namespace payload {

namespace {

// The most problems verify lists: a hostile payload could have one per row.
const size_t kMostProblems = 1000;

// Opens exe for reading and indexes its directories; false (with the message printed)
// when it holds no sound payload.
bool OpenPayload(PayloadReader& reader, const std::string& exe) {
  std::string error;
  if (!reader.Open(exe, error)) {
    Fail(error);
    return false;
  }
  // The payload rule (names, links, references, index checksums) holds before anything is
  // shown or extracted: a hostile payload must not reach outside a target, and a damaged
  // name or flag would be taken for a true one.
  std::vector<std::string> problems;
  vessel::PayloadRuleProblems(reader.storage(), problems, 1);
  if (problems.empty()) reader.IndexDirs(problems);
  if (!problems.empty()) {
    Fail(exe + ": the payload is damaged: " + problems[0] + " (tabula verify lists all)");
    return false;
  }
  return true;
}

std::string FormatTime(int64_t seconds) {
  const time_t t = (time_t)seconds;
  struct tm local;
  char text[32];
  if (localtime_r(&t, &local) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0)
    return "?";
  return text;
}

// The mode as ls shows it: the type letter, then rwx for owner, group and others with the
// setuid, setgid and sticky bits in the places of their x.
std::string ModeString(char type, int mode) {
  std::string text(1, type);
  const char* letters = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) ? letters[bit] : '-';
  const struct {
    int bit, place;
    char set, bare;
  } specials[] = {{04000, 3, 's', 'S'}, {02000, 6, 's', 'S'}, {01000, 9, 't', 'T'}};
  for (const auto& special : specials)
    if (mode & special.bit)
      text[special.place] = text[special.place] == '-' ? special.bare : special.set;
  return text;
}

// The bytes a file row takes in the payload: its contents, or the stored bytes of its
// pieces (a packed file's share of its pack is not told apart: 0).
int64_t StoredLength(const Props& p, PayloadReader& reader, const c4_RowRef& row) {
  const int piece = reader.format() == kPayloadFormatV1 ? 0 : (int)p.piece(row);
  if (piece <= 0) return p.contents(row).GetSize();
  c4_View pieces = reader.storage().View("pieces");
  int64_t stored = 0;
  for (int64_t i = 0; i < PieceCount(p.size(row)) && piece - 1 + i < pieces.GetSize(); ++i)
    stored += p.contents(pieces[(int)(piece - 1 + i)]).GetSize();
  return stored;
}

}  // namespace

int ListInstaller(const std::string& exe) {
  const Props p;
  PayloadReader reader(p);
  if (!OpenPayload(reader, exe)) return kExitFailure;
  for (int d = 0; d < reader.DirCount(); ++d) {
    const std::string path = reader.DirPath(d);
    if (d > 0)
      printf("%s %12s %12s  %s  %s/\n", ModeString('d', reader.DirMode(d)).c_str(), "-", "-",
             FormatTime(p.mtime(reader.dirs()[d])).c_str(), Printable(path).c_str());
    c4_View files = reader.Files(d);
    for (int f = 0; f < files.GetSize(); ++f) {
      const c4_RowRef row = files[f];
      const std::string link = reader.LinkOf(row);
      const std::string name = Printable(JoinPath(path, (const char*)p.name(row)));
      printf("%s %12d %12lld  %s  %s%s%s\n",
             ModeString(link.empty() ? '-' : 'l', reader.FileMode(row)).c_str(), (int)p.size(row),
             (long long)StoredLength(p, reader, row), FormatTime(p.mtime(row)).c_str(),
             name.c_str(), link.empty() ? "" : " -> ", Printable(link).c_str());
    }
  }
  return fflush(stdout) == 0 ? 0 : Fail("cannot write the listing");
}

int CatInstallerFile(const std::string& exe, const std::string& path) {
  const Props p;
  PayloadReader reader(p);
  if (!OpenPayload(reader, exe)) return kExitFailure;
  // The path's components: empty ones and "." are left out, ".." never leaves the root.
  std::vector<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (part == "..") return Fail(path + ": no such file in the payload");
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  std::string dirPath;
  for (size_t i = 0; i + 1 < parts.size(); ++i) dirPath = JoinPath(dirPath, parts[i]);
  const std::string whole = parts.empty() ? "" : JoinPath(dirPath, parts.back());
  if (parts.empty() || reader.FindDir(whole) >= 0) return Fail(path + ": is a directory");
  const int dir = reader.FindDir(dirPath);
  c4_View files = dir >= 0 ? reader.Files(dir) : c4_View();
  int row = -1;
  for (int f = 0; f < files.GetSize() && row < 0; ++f)
    if (parts.back() == (const char*)p.name(files[f])) row = f;
  if (row < 0) return Fail(path + ": no such file in the payload");
  const std::string link = reader.LinkOf(files[row]);
  if (!link.empty()) return Fail(whole + ": is a symbolic link, to \"" + link + "\"");

  // Checked in full first, so that not one damaged byte reaches the output.
  const std::string problem = reader.ReadFile(dir, row);
  if (!problem.empty()) return Fail(exe + ": " + whole + " is damaged: " + problem);
  const Sink out = [](const unsigned char* data, size_t n) {
    return fwrite(data, 1, n, stdout) == n;
  };
  if (!reader.ReadFile(dir, row, out).empty() || fflush(stdout) != 0)
    return Fail("cannot write to standard output");
  return 0;
}

namespace {

// Whether the folder at path holds nothing.
bool IsEmptyDir(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> names;
  const bool read = fd >= 0 && vessel::ReadFolderNames(fd, names);
  if (fd >= 0) close(fd);
  return read && names.empty();
}

// An extraction's private folder beside its target: made with an unguessable name, filled,
// and renamed into place as the last step; removed whole when the extraction fails, so
// that a failure leaves the target as it was.
class Staging {
 public:
  ~Staging() {
    if (_fd >= 0) close(_fd);
    if (!_name.empty()) vessel::RemoveFolder(_parentFd, _name);
    if (_parentFd >= 0) close(_parentFd);
  }
  // Makes the staging folder for target. False with the reason on failure.
  bool Make(const std::string& target, std::string& error) {
    std::string path = target;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string parent =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    _base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (_base.empty() || _base == "." || _base == ".." || _base == "/") {
      error = target + ": cannot be replaced by the extracted folder";
      return false;
    }
    _parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_parentFd < 0) {
      error = Errno(parent);
      return false;
    }
    std::string templ = parent + "/." + _base + ".staging-XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) {
      error = Errno(target) + " (making a staging folder beside it)";
      return false;
    }
    _name = templ.substr(templ.rfind('/') + 1);
    _fd = openat(_parentFd, _name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (_fd < 0) {
      error = Errno(templ);
      return false;
    }
    return true;
  }
  int fd() const { return _fd; }
  // Renames the staging folder to the target (replacing an empty folder). False with the
  // reason on failure; the staging folder then goes.
  bool Place(const std::string& target, std::string& error) {
    if (renameat(_parentFd, _name.c_str(), _parentFd, _base.c_str()) != 0) {
      error = errno == ENOTEMPTY || errno == EEXIST ? target + ": exists and is not empty"
                                                   : Errno(target);
      return false;
    }
    _name.clear();
    return true;
  }

 private:
  int _parentFd = -1;
  int _fd = -1;
  std::string _base;
  std::string _name;
};

// Writes the files, links and hard links of reader into the staging folder root (where()
// names a path for messages), with their modes (as modeMask allows) and times. Damaged files
// are left out and added to problems. -1 when done, else the exit status (nothing is then
// extracted).
int ExtractFiles(const Props& p, PayloadReader& reader, int root,
                 const std::function<std::string(const std::string&)>& where, int modeMask,
                 std::vector<std::string>& problems, int& written) {
  // Regular files written, by directory and file row, for the hard links to them.
  std::unordered_set<uint64_t> extracted;
  for (int d = 0; d < reader.DirCount(); ++d) {
    if (reader.InBundle(d)) continue;
    const std::string dirPath = reader.DirPath(d);
    c4_View files = reader.Files(d);
    // The root's row 0 is the generated boot script: wrapping the result adds it again.
    for (int f = d == 0 ? 1 : 0; f < files.GetSize(); ++f) {
      const c4_RowRef row = files[f];
      const std::string relative = JoinPath(dirPath, (const char*)p.name(row));
      const int64_t mtime = p.mtime(row);
      const struct timespec times[2] = {{(time_t)mtime, 0}, {(time_t)mtime, 0}};
      const std::string link = reader.LinkOf(row);
      if (!link.empty()) {
        if (symlinkat(link.c_str(), root, relative.c_str()) != 0)
          return Fail(Errno(where(relative)) + "; nothing was extracted");
        utimensat(root, relative.c_str(), times, AT_SYMLINK_NOFOLLOW);
        ++written;
        continue;
      }
      const std::string hard = reader.format() == kPayloadFormatV1 ? "" : (const char*)p.hard(row);
      int hd, hf;
      if (!hard.empty() && reader.FindFile(hard, hd, hf) &&
          extracted.count((uint64_t)hd << 32 | (uint32_t)hf) != 0) {
        if (linkat(root, hard.c_str(), root, relative.c_str(), 0) != 0)
          return Fail(Errno(where(relative)) + "; nothing was extracted");
        ++written;
        continue;
      }
      const int fd = openat(root, relative.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return Fail(Errno(where(relative)) + "; nothing was extracted");
      const Sink out = [fd](const unsigned char* data, size_t n) { return WriteAll(fd, data, n); };
      const std::string problem = reader.ReadFile(d, f, out);
      std::string failure;
      if (problem == kSinkFailed) failure = std::string("cannot write it: ") + strerror(errno);
      if (problem.empty() && failure.empty() &&
          (fchmod(fd, (mode_t)(reader.FileMode(row) & modeMask)) != 0 || futimens(fd, times) != 0))
        failure = strerror(errno);
      if (close(fd) != 0 && problem.empty() && failure.empty()) failure = strerror(errno);
      // The file system failed (full, say): the whole extraction goes, and the target stays
      // as it was.
      if (!failure.empty())
        return Fail(where(relative) + ": " + failure + "; nothing was extracted");
      if (!problem.empty()) {
        // Damaged bytes are never left behind.
        unlinkat(root, relative.c_str(), 0);
        problems.push_back(relative + ": " + problem);
        continue;
      }
      extracted.insert((uint64_t)d << 32 | (uint32_t)f);
      ++written;
    }
  }
  return -1;
}

// Gives the extracted directories their modes and times.
void SetDirectoryModes(const Props& p, PayloadReader& reader, int root, int modeMask,
                       std::vector<std::string>& problems) {
  // Directory modes and times last, deepest first: creating their entries changed them.
  for (int d = reader.DirCount() - 1; d >= 0; --d) {
    if (reader.InBundle(d)) continue;
    const std::string relative = reader.DirPath(d);
    const int64_t mtime = p.mtime(reader.dirs()[d]);
    const struct timespec times[2] = {{(time_t)mtime, 0}, {(time_t)mtime, 0}};
    const int fd = d == 0 ? root
                          : openat(root, relative.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchmod(fd, (mode_t)(reader.DirMode(d) & modeMask)) != 0)
      problems.push_back(relative + "/: " + strerror(errno));
    if (fd >= 0) futimens(fd, times);
    if (fd >= 0 && fd != root) close(fd);
  }
}

}  // namespace

int UnwrapInstaller(const UnwrapOptions& options) {
  const std::string& exe = options.exe;
  const std::string& target = options.target;
  const Props p;
  PayloadReader reader(p);
  // Every name, link and reference is checked before anything is written: a hostile
  // payload must not reach outside target.
  if (!OpenPayload(reader, exe)) return kExitFailure;
  // Setuid and setgid bits would make a root extraction hand out privileges: kept only when
  // asked for.
  const int modeMask = options.keepSetid ? 07777 : 01777;

  // The target is new, or an empty folder (replaced); anything else is refused before a
  // byte is written.
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      errno = EEXIST;
      return Fail(Errno(target));
    }
    if (!IsEmptyDir(target)) return Fail(target + ": exists and is not empty");
  } else if (errno != ENOENT) {
    return Fail(Errno(target));
  }
  std::string error;
  Staging staging;
  if (!staging.Make(target, error)) return Fail(error);
  const int root = staging.fd();
  // Paths below are relative to the staging folder: at most vessel::kMaxPayloadPath bytes,
  // whatever the target's own path.
  const auto where = [&target](const std::string& relative) { return target + "/" + relative; };

  std::vector<std::string> problems;
  int written = 0, made = 0;
  // Directories are made open to their owner only, and get their own modes at the end:
  // one without write permission could not be filled.
  for (int d = 1; d < reader.DirCount(); ++d) {
    if (reader.InBundle(d)) continue;
    const std::string relative = reader.DirPath(d);
    if (mkdirat(root, relative.c_str(), 0700) != 0)
      return Fail(Errno(where(relative)) + "; nothing was extracted");
    ++made;
  }
  const int extracted = ExtractFiles(p, reader, root, where, modeMask, problems, written);
  if (extracted >= 0) return extracted;
  SetDirectoryModes(p, reader, root, modeMask, problems);
  if (!staging.Place(target, error)) return Fail(error + "; nothing was extracted");
  for (const std::string& problem : problems) Fail(exe + ": " + problem + " (left out)");
  if (!problems.empty()) return kExitFailure;
  printf("%s: %d files in %d directories extracted into %s\n", exe.c_str(), written, made + 1,
         target.c_str());
  return 0;
}

int VerifyInstaller(const std::string& exe, const std::string& keyFile) {
  std::string error;
  vessel::SealKeys keys;
  if (!ReadSealKeys("", keyFile, keys, error)) return Fail(error);
  const Props p;
  PayloadReader reader(p);
  if (!reader.Open(exe, error)) return Fail(error);
  std::vector<std::string> problems;
  // The whole file: the runtime part, the payload's extent and metadata, nothing after it,
  // and the signature.
  const std::string markProblem = CheckAgainstMark(exe, keys.trust ? keys.trustKey : nullptr);
  // Decision: an installer wrapped before runtimes carried a mark (its payload is of the first
  // format) has nothing its runtime part can be checked against. Its payload is checked as
  // ever and the note says what was not; a payload of the current format is only ever
  // written behind a marked runtime, so there an unmarked runtime is a problem.
  const bool beforeMarks = !markProblem.empty() && !keys.trust &&
                           reader.format() == kPayloadFormatV1 && RuntimeIsUnmarked(exe);
  if (beforeMarks)
    fprintf(stderr,
            "tabula: %s: note: its runtime carries no installer mark (wrapped before marks), "
            "so the runtime part is not checked\n",
            exe.c_str());
  else if (!markProblem.empty())
    problems.push_back(markProblem);
  // The structure, by the rule every reader applies; then every byte.
  vessel::PayloadRuleProblems(reader.storage(), problems, kMostProblems);
  std::vector<std::string> ignored;
  reader.IndexDirs(ignored);
  std::unordered_set<std::string> seen(problems.begin(), problems.end());
  const auto add = [&problems, &seen](const std::string& problem) {
    if (problems.size() < kMostProblems && seen.insert(problem).second)
      problems.push_back(problem);
  };
  int files = 0;
  int64_t bytes = 0, stored = 0;
  for (int d = 0; d < reader.DirCount(); ++d) {
    if (!reader.DirValid(d)) continue;
    const std::string path = reader.DirPath(d);
    c4_View view = reader.Files(d);
    for (int f = 0; f < view.GetSize(); ++f) {
      const c4_RowRef row = view[f];
      const std::string name = (const char*)p.name(row);
      if (!IsPayloadName(name)) continue;
      const std::string problem =
          reader.LinkOf(row).empty() ? reader.ReadFile(d, f) : std::string();
      if (!problem.empty()) add(JoinPath(path, name) + ": " + problem);
      ++files;
      bytes += p.size(row);
      stored += p.contents(row).GetSize();
    }
  }
  if (reader.format() != kPayloadFormatV1) {
    // Packs and pieces whole, also where no file refers to them.
    for (const char* kind : {"pack", "piece"}) {
      c4_View view = reader.storage().View(std::string(kind) == "pack" ? "packs" : "pieces");
      const int limit = std::string(kind) == "pack" ? kPackSize : kPieceSize;
      for (int row = 0; row < view.GetSize(); ++row) {
        const std::string label = std::string(kind) + " " + std::to_string(row + 1);
        const std::string problem =
            p.size(view[row]) > limit ? "larger than it can be" : ReadPayloadFile(p, view[row]);
        if (!problem.empty()) add(label + ": " + problem);
        stored += p.contents(view[row]).GetSize();
      }
    }
  }
  // Parts of a datafile are read on first use: damage found on the way shows here.
  if (reader.storage().Damage() != nullptr)
    add(std::string("the datafile is damaged: ") + reader.storage().Damage());
  for (const std::string& problem : problems) Fail(exe + ": " + problem);
  if (problems.size() >= kMostProblems) Fail(exe + ": (further problems are not listed)");
  if (!problems.empty()) return kExitFailure;
  printf("%s: payload is sound: %d files in %d directories, %lld bytes (%lld stored)\n",
         exe.c_str(), files, reader.DirCount(), (long long)bytes, (long long)stored);
  vessel::InstallerMark mark;
  if (!beforeMarks && ReadInstallerMark(exe, mark, error) &&
      CarriesAuthenticode(exe, mark.payloadOffset))
    printf("%s: carries an Authenticode signature (in its shape only: Windows verifies it)\n",
           exe.c_str());
  return 0;
}

}  // namespace payload
