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
#include <set>

#include "tools/installer_seal.h"
#include "tools/payload_internal.h"

namespace payload {

namespace {

// Opens exe for reading and indexes its directories; false (with the message printed)
// when it holds no sound payload.
bool OpenPayload(PayloadReader& reader, const std::string& exe) {
  std::string error;
  if (!reader.Open(exe, error)) {
    Fail(error);
    return false;
  }
  // A damaged name or flag would be taken for a true one: the index checksums are checked
  // before anything is shown or extracted.
  std::vector<std::string> problems;
  reader.IndexDirs(problems);
  reader.CheckSums(problems);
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

// How many directories deep path (relative to the root, "" for the root) lies.
int Depth(const std::string& path) {
  return path.empty() ? 0 : 1 + (int)std::count(path.begin(), path.end(), '/');
}

// The names of every directory's subdirectories, by directory row.
std::vector<std::vector<std::string>> SubdirNames(const Props& p, PayloadReader& reader) {
  std::vector<std::vector<std::string>> names(reader.DirCount());
  for (int d = 1; d < reader.DirCount(); ++d)
    if (reader.dir(d).valid)
      names[p.parent(reader.dirs()[d])].push_back((const char*)p.name(reader.dirs()[d]));
  return names;
}

// Whether a name is used twice in directory row dir (files and subdirectories share their
// names), and which.
bool DuplicateName(const Props& p, PayloadReader& reader, int dir,
                   const std::vector<std::string>& subdirs, std::string& name) {
  std::set<std::string> seen(subdirs.begin(), subdirs.end());
  c4_View files = reader.Files(dir);
  for (int f = 0; f < files.GetSize(); ++f) {
    name = (const char*)p.name(files[f]);
    if (!seen.insert(name).second) return true;
  }
  return false;
}

// What a format-2 file row must hold beyond its bytes (payload.h): its mode, the executable
// flag that follows from it, a link's empty fields and inner target, and where it names
// another file (same, hard), a regular file of its size and checksum.
void CheckEntry(const Props& p, PayloadReader& reader, const c4_RowRef& row,
                const std::string& relative, std::vector<std::string>& problems) {
  const int mode = p.mode(row);
  if (mode < 0 || mode > 07777) {
    problems.push_back(relative + ": its mode " + std::to_string(mode) +
                       " is not one of 0 to 07777");
  } else if (p.exec(row) != ((mode & 0111) != 0 ? 1 : 0)) {
    problems.push_back(relative + ": its executable flag does not match its mode");
  }
  const std::string link = (const char*)p.link(row);
  const std::string same = (const char*)p.same(row), hard = (const char*)p.hard(row);
  if (!link.empty()) {
    if (p.contents(row).GetSize() != 0 || p.size(row) != 0 || p.crc(row) != 0 || !same.empty() ||
        !hard.empty())
      problems.push_back(relative + ": a symbolic link that holds bytes or names a file");
    const size_t slash = relative.rfind('/');
    if (!IsInnerLinkTarget(link, slash == std::string::npos ? 0 : Depth(relative.substr(0, slash))))
      problems.push_back(relative + ": a symbolic link that leaves the tree (to \"" + link + "\")");
    return;
  }
  if (hard.empty()) return;
  int d, f;
  if (!reader.FindFile(hard, d, f)) {
    problems.push_back(relative + ": a hard link to \"" + hard + "\", which is not in the payload");
    return;
  }
  const c4_RowRef first = reader.Files(d)[f];
  if (*(const char*)p.link(first) != 0 || p.size(first) != p.size(row) ||
      p.crc(first) != p.crc(row))
    problems.push_back(relative + ": a hard link to \"" + hard +
                       "\", which is not a file of the same bytes");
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

int List(int argc, char** argv) {
  if (argc != 2) return Usage("ls: needs an installer");
  const Props p;
  PayloadReader reader(p);
  if (!OpenPayload(reader, argv[1])) return kExitFailure;
  for (int d = 0; d < reader.DirCount(); ++d) {
    const std::string& path = reader.dir(d).path;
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

int Cat(int argc, char** argv) {
  if (argc != 3) return Usage("cat: needs an installer and a path");
  const std::string exe = argv[1];
  const Props p;
  PayloadReader reader(p);
  if (!OpenPayload(reader, exe)) return kExitFailure;
  // The path's components: empty ones and "." are left out, ".." never leaves the root.
  std::vector<std::string> parts;
  const std::string path = argv[2];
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

int Unwrap(int argc, char** argv) {
  if (argc != 3) return Usage("unwrap: needs an installer and a directory");
  const std::string exe = argv[1], target = argv[2];
  const Props p;
  PayloadReader reader(p);
  if (!OpenPayload(reader, exe)) return kExitFailure;
  // Every name is checked before anything is written: a hostile payload must not reach
  // outside target.
  const std::vector<std::vector<std::string>> subdirs = SubdirNames(p, reader);
  for (int d = 0; d < reader.DirCount(); ++d) {
    c4_View files = reader.Files(d);
    for (int f = 0; f < files.GetSize(); ++f) {
      const std::string name = (const char*)p.name(files[f]);
      if (!IsPayloadName(name))
        return Fail(exe + ": " + reader.dir(d).path + ": the file name \"" + name +
                    "\" is not a single path component; nothing was extracted");
      const std::string link = reader.LinkOf(files[f]);
      if (!link.empty() && !IsInnerLinkTarget(link, Depth(reader.dir(d).path)))
        return Fail(exe + ": " + JoinPath(reader.dir(d).path, name) +
                    ": a symbolic link that leaves the tree (to \"" + link +
                    "\"); nothing was extracted");
    }
    std::string twice;
    if (DuplicateName(p, reader, d, subdirs[d], twice))
      return Fail(exe + ": " + JoinPath(reader.dir(d).path, twice) +
                  " is in the payload twice; nothing was extracted");
  }

  if (mkdir(target.c_str(), 0700) != 0) {
    struct stat st;
    if (errno != EEXIST || stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Fail(Errno(target));
    if (rmdir(target.c_str()) != 0 || mkdir(target.c_str(), 0700) != 0)
      return Fail(target + ": exists and is not empty");
  }
  std::vector<std::string> problems;
  int written = 0, made = 0;
  // Directories are made open to their owner only, and get their own modes at the end:
  // one without write permission could not be filled.
  for (int d = 1; d < reader.DirCount(); ++d) {
    if (reader.InBundle(d)) continue;
    if (mkdir((target + "/" + reader.dir(d).path).c_str(), 0700) != 0)
      return Fail(Errno(target + "/" + reader.dir(d).path));
    ++made;
  }
  std::set<std::string> extracted;  // regular files written, by payload path
  for (int d = 0; d < reader.DirCount(); ++d) {
    if (reader.InBundle(d)) continue;
    c4_View files = reader.Files(d);
    // The root's row 0 is the generated boot script: wrapping the result adds it again.
    for (int f = d == 0 ? 1 : 0; f < files.GetSize(); ++f) {
      const c4_RowRef row = files[f];
      const std::string relative = JoinPath(reader.dir(d).path, (const char*)p.name(row));
      const std::string path = target + "/" + relative;
      const int64_t mtime = p.mtime(row);
      const struct timespec times[2] = {{(time_t)mtime, 0}, {(time_t)mtime, 0}};
      const std::string link = reader.LinkOf(row);
      if (!link.empty()) {
        if (symlink(link.c_str(), path.c_str()) != 0) return Fail(Errno(path));
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        ++written;
        continue;
      }
      const std::string hard = reader.format() == kPayloadFormatV1 ? "" : (const char*)p.hard(row);
      if (!hard.empty() && extracted.count(hard) != 0 &&
          ::link((target + "/" + hard).c_str(), path.c_str()) == 0) {
        ++written;
        continue;
      }
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return Fail(Errno(path));
      const Sink out = [fd](const unsigned char* data, size_t n) { return WriteAll(fd, data, n); };
      std::string problem = reader.ReadFile(d, f, out);
      if (problem == kSinkFailed) problem = std::string("cannot write it: ") + strerror(errno);
      if (problem.empty() && fchmod(fd, (mode_t)reader.FileMode(row)) != 0)
        problem = strerror(errno);
      if (problem.empty() && futimens(fd, times) != 0) problem = strerror(errno);
      if (close(fd) != 0 && problem.empty()) problem = strerror(errno);
      if (!problem.empty()) {
        // Damaged bytes are never left behind.
        unlink(path.c_str());
        problems.push_back(relative + ": " + problem);
        continue;
      }
      extracted.insert(relative);
      ++written;
    }
  }
  // Directory modes and times last, deepest first: creating their entries changed them.
  for (int d = reader.DirCount() - 1; d >= 0; --d) {
    if (reader.InBundle(d)) continue;
    const std::string path = target + "/" + reader.dir(d).path;
    const int64_t mtime = p.mtime(reader.dirs()[d]);
    const struct timespec times[2] = {{(time_t)mtime, 0}, {(time_t)mtime, 0}};
    if (chmod(path.c_str(), (mode_t)reader.DirMode(d)) != 0)
      problems.push_back(reader.dir(d).path + "/: " + strerror(errno));
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  for (const std::string& problem : problems) Fail(exe + ": " + problem + " (left out)");
  if (!problems.empty()) return kExitFailure;
  printf("%s: %d files in %d directories extracted into %s\n", exe.c_str(), written, made + 1,
         target.c_str());
  return 0;
}

int Verify(int argc, char** argv) {
  std::string exe, keyFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--key" && i + 1 < argc) {
      keyFile = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage(("verify: unknown option " + arg).c_str());
    } else if (exe.empty()) {
      exe = arg;
    } else {
      return Usage("verify: more than one installer given");
    }
  }
  if (exe.empty()) return Usage("verify: needs an installer");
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
  reader.IndexDirs(problems);
  int files = 0;
  int64_t bytes = 0, stored = 0;
  bool hasMain = false;
  const std::vector<std::vector<std::string>> subdirs = SubdirNames(p, reader);
  for (int d = 0; d < reader.DirCount(); ++d) {
    if (!reader.dir(d).valid) continue;
    const std::string& path = reader.dir(d).path;
    const int mode = reader.DirMode(d);
    if (mode < 0 || mode > 07777)
      problems.push_back(path + "/: its mode " + std::to_string(mode) +
                         " is not one of 0 to 07777");
    c4_View view = reader.Files(d);
    std::string twice;
    if (DuplicateName(p, reader, d, subdirs[d], twice))
      problems.push_back(JoinPath(path, twice) + ": the name is used twice in its directory");
    for (int f = 0; f < view.GetSize(); ++f) {
      const c4_RowRef row = view[f];
      const std::string name = (const char*)p.name(row);
      if (!IsPayloadName(name)) {
        problems.push_back((path.empty() ? "" : path + "/: ") + "the file name \"" + name +
                           "\" is not a single path component");
        continue;
      }
      const std::string relative = JoinPath(path, name);
      hasMain = hasMain || (d == 0 && name == kMainScript);
      if (p.exec(row) != 0 && p.exec(row) != 1)
        problems.push_back(relative + ": its executable flag is neither 0 nor 1");
      if (reader.format() != kPayloadFormatV1) CheckEntry(p, reader, row, relative, problems);
      const std::string problem =
          reader.LinkOf(row).empty() ? reader.ReadFile(d, f) : std::string();
      if (!problem.empty()) problems.push_back(relative + ": " + problem);
      ++files;
      bytes += p.size(row);
      stored += p.contents(row).GetSize();
    }
  }
  if (reader.DirCount() > 0) {
    c4_View root = reader.Files(0);
    if (root.GetSize() == 0 || std::string((const char*)p.name(root[0])) != kBootScript)
      problems.push_back("boot.tcl is not the first file of the root directory");
    else if (p.size(root[0]) == p.contents(root[0]).GetSize())
      problems.push_back("boot.tcl: stored without compression, so damage to it would go unseen");
    if (!hasMain) problems.push_back("main.tcl: missing from the root directory");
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
        if (!problem.empty()) problems.push_back(label + ": " + problem);
        stored += p.contents(view[row]).GetSize();
      }
    }
  }
  reader.CheckSums(problems);
  if (!reader.tcllib().empty() && reader.FindDir(reader.tcllib()) < 0)
    problems.push_back(reader.tcllib() + "/: the bundled Tcl library is missing");
  // Parts of a datafile are read on first use: damage found on the way shows here.
  if (reader.storage().Damage() != nullptr)
    problems.push_back(std::string("the datafile is damaged: ") + reader.storage().Damage());
  for (const std::string& problem : problems) Fail(exe + ": " + problem);
  if (!problems.empty()) return kExitFailure;
  printf("%s: payload is sound: %d files in %d directories, %lld bytes (%lld stored)\n",
         exe.c_str(), files, reader.DirCount(), (long long)bytes, (long long)stored);
  return 0;
}

}  // namespace payload
