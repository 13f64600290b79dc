// `tabula ls`, `cat`, `unwrap` and `verify`: what an installer carries, listed, extracted
// and checked (the layout is described in payload.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool WriteAll(int fd, const unsigned char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= (size_t)w;
  }
  return true;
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

}  // namespace

int List(int argc, char** argv) {
  if (argc != 2) return Usage("ls: needs an installer");
  const Props p;
  PayloadReader reader(p);
  if (!OpenPayload(reader, argv[1])) return kExitFailure;
  for (int d = 0; d < reader.DirCount(); ++d) {
    const std::string& path = reader.dir(d).path;
    if (d > 0)
      printf("drwxr-xr-x %12s %12s  %s  %s/\n", "-", "-",
             FormatTime(p.mtime(reader.dirs()[d])).c_str(), Printable(path).c_str());
    c4_View files = reader.Files(d);
    for (int f = 0; f < files.GetSize(); ++f) {
      const c4_RowRef row = files[f];
      printf("%s %12d %12d  %s  %s\n", p.exec(row) ? "-rwxr-xr-x" : "-rw-r--r--", (int)p.size(row),
             p.contents(row).GetSize(), FormatTime(p.mtime(row)).c_str(),
             Printable(JoinPath(path, (const char*)p.name(row))).c_str());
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

  // Checked in full first, so that not one damaged byte reaches the output.
  const std::string problem = ReadPayloadFile(p, files[row]);
  if (!problem.empty()) return Fail(exe + ": " + whole + " is damaged: " + problem);
  const Sink out = [](const unsigned char* data, size_t n) {
    return fwrite(data, 1, n, stdout) == n;
  };
  if (!ReadPayloadFile(p, files[row], out).empty() || fflush(stdout) != 0)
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
    }
    std::string twice;
    if (DuplicateName(p, reader, d, subdirs[d], twice))
      return Fail(exe + ": " + JoinPath(reader.dir(d).path, twice) +
                  " is in the payload twice; nothing was extracted");
  }

  if (mkdir(target.c_str(), 0777) != 0) {
    struct stat st;
    if (errno != EEXIST || stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Fail(Errno(target));
    if (rmdir(target.c_str()) != 0 || mkdir(target.c_str(), 0777) != 0)
      return Fail(target + ": exists and is not empty");
  }
  std::vector<std::string> problems;
  int written = 0, made = 0;
  for (int d = 1; d < reader.DirCount(); ++d) {
    if (reader.InBundle(d)) continue;
    if (mkdir((target + "/" + reader.dir(d).path).c_str(), 0777) != 0)
      return Fail(Errno(target + "/" + reader.dir(d).path));
    ++made;
  }
  for (int d = 0; d < reader.DirCount(); ++d) {
    if (reader.InBundle(d)) continue;
    c4_View files = reader.Files(d);
    // The root's row 0 is the generated boot script: wrapping the result adds it again.
    for (int f = d == 0 ? 1 : 0; f < files.GetSize(); ++f) {
      const c4_RowRef row = files[f];
      const std::string relative = JoinPath(reader.dir(d).path, (const char*)p.name(row));
      const std::string path = target + "/" + relative;
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          p.exec(row) ? 0777 : 0666);
      if (fd < 0) return Fail(Errno(path));
      const Sink out = [fd](const unsigned char* data, size_t n) { return WriteAll(fd, data, n); };
      std::string problem = ReadPayloadFile(p, row, out);
      if (problem == kSinkFailed) problem = std::string("cannot write it: ") + strerror(errno);
      const int64_t mtime = p.mtime(row);
      const struct timespec times[2] = {{(time_t)mtime, 0}, {(time_t)mtime, 0}};
      if (problem.empty() && futimens(fd, times) != 0) problem = strerror(errno);
      if (close(fd) != 0 && problem.empty()) problem = strerror(errno);
      if (!problem.empty()) {
        // Damaged bytes are never left behind.
        unlink(path.c_str());
        problems.push_back(relative + ": " + problem);
        continue;
      }
      ++written;
    }
  }
  // Directory times last, deepest first: creating their entries changed them.
  for (int d = reader.DirCount() - 1; d >= 0; --d) {
    if (reader.InBundle(d)) continue;
    const int64_t mtime = p.mtime(reader.dirs()[d]);
    const struct timespec times[2] = {{(time_t)mtime, 0}, {(time_t)mtime, 0}};
    utimensat(AT_FDCWD, (target + "/" + reader.dir(d).path).c_str(), times, 0);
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
  if (!markProblem.empty()) problems.push_back(markProblem);
  reader.IndexDirs(problems);
  int files = 0;
  int64_t bytes = 0, stored = 0;
  bool hasMain = false;
  const std::vector<std::vector<std::string>> subdirs = SubdirNames(p, reader);
  for (int d = 0; d < reader.DirCount(); ++d) {
    if (!reader.dir(d).valid) continue;
    const std::string& path = reader.dir(d).path;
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
      const std::string problem = ReadPayloadFile(p, row);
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
