// Reading a folder into the tree of directories and files that becomes an installer payload
// (the layout is described in payload.h), and adding Tcl's script library to such a tree for
// installers that must run where no Tcl is installed.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <utility>

#include "payload/folder_tree.h"
#include "payload/payload.h"
#include "payload/payload_internal.h"

#ifndef VESSEL_TCL_LIBRARY_DIR
#define VESSEL_TCL_LIBRARY_DIR "/usr/share/tcltk/tcl8.6"
#endif

const char kDefaultTclLibrary[] = VESSEL_TCL_LIBRARY_DIR;

namespace {

// The permission bits carried for an entry of mode st_mode.
int CarriedMode(mode_t st_mode, bool keepSetid) {
  const int mode = (int)(st_mode & 07777);
  return keepSetid ? mode : mode & ~06000;
}

class FolderScanner {
 public:
  FolderScanner(const ScanOptions& options, SourceTree& tree, std::vector<std::string>& problems)
      : _options(options), _tree(tree), _problems(problems) {}

  bool ScanRoot(const std::string& root) {
    struct stat st;
    if (stat(root.c_str(), &st) != 0) return Problem(root, strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Problem(root, "not a directory");
    SourceDir dir;
    dir.mtime = st.st_mtime;
    dir.mode = CarriedMode(st.st_mode, _options.keepSetid);
    _tree.dirs.push_back(dir);
    const size_t before = _problems.size();
    ScanDir(root, 0, st, 0);
    return _problems.size() == before;
  }

 private:
  // Records a problem and carries on, so that one run reports all of them.
  bool Problem(const std::string& path, const std::string& why) {
    _problems.push_back(path + ": " + why);
    return false;
  }

  bool Excluded(const std::string& relative) const {
    for (const std::string& pattern : _options.excludes)
      if (ExcludeMatches(pattern, relative)) return true;
    return false;
  }

  // Reads the entries of the directory at disk (already in the tree as dirs[index], depth
  // levels below the root): its files first, then each subdirectory in name order, depth
  // first, so that every directory's row comes after its parent's. Names are sorted, so the
  // order in which the file system lists them does not matter.
  void ScanDir(const std::string& disk, int index, const struct stat& self, int depth) {
    const int handle = open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> names;
    const bool listed = handle >= 0 && vessel::ReadFolderNames(handle, names);
    const int readError = errno;
    if (handle >= 0) close(handle);
    if (!listed) {
      Problem(disk, std::string("cannot read the directory: ") + strerror(readError));
      return;
    }
    std::sort(names.begin(), names.end());

    _ancestors.emplace_back(self.st_dev, self.st_ino);
    std::vector<std::pair<std::string, struct stat>> subdirs;
    for (const std::string& name : names) {
      const std::string path = disk + "/" + name;
      const std::string relative = payload::JoinPath(_tree.dirs[index].path, name);
      if (Excluded(relative)) continue;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) {
        Problem(path, strerror(errno));
        continue;
      }
      if (st.st_dev == _options.skipDev && st.st_ino == _options.skipIno) continue;
      if (!IsUtf8(name)) {
        Problem(path, "the name is not UTF-8 text");
        continue;
      }
      if (S_ISLNK(st.st_mode) && !Link(index, name, path, st, depth)) continue;
      if (S_ISDIR(st.st_mode)) {
        bool loops = false;
        for (const auto& above : _ancestors)
          loops = loops || (above.first == st.st_dev && above.second == st.st_ino);
        if (loops)
          Problem(path, "a symbolic link that leads back into the folder above it");
        else
          subdirs.emplace_back(name, st);
      } else if (S_ISREG(st.st_mode)) {
        AddFile(index, name, path, st);
      } else if (!S_ISLNK(st.st_mode)) {
        Problem(path,
                "not a regular file, directory or symbolic link (devices, FIFOs and sockets "
                "cannot be carried)");
      }
    }
    for (const auto& sub : subdirs) {
      SourceDir dir;
      dir.name = sub.first;
      dir.path = payload::JoinPath(_tree.dirs[index].path, sub.first);
      dir.parent = index;
      dir.mtime = sub.second.st_mtime;
      dir.mode = CarriedMode(sub.second.st_mode, _options.keepSetid);
      _tree.dirs.push_back(dir);
      ScanDir(disk + "/" + sub.first, (int)_tree.dirs.size() - 1, sub.second, depth + 1);
    }
    _ancestors.pop_back();
  }

  // A symbolic link at path: kept as a link (true is returned with st unchanged, a link),
  // or followed (st becomes what it points at), or refused (false).
  bool Link(int index, const std::string& name, const std::string& path, struct stat& st,
            int depth) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(path.c_str(), &target[0], target.size());
    if (n < 0) return Problem(path, std::string("cannot read the link: ") + strerror(errno));
    target.resize((size_t)n);
    // Decision: a link whose target cannot be checked as staying inside the tree (absolute,
    // or ".." after a name) counts as leaving it, even where it happens to land inside: the
    // check must hold for the payload alone, wherever it is extracted.
    if (IsUtf8(target) && IsInnerLinkTarget(target, depth)) {
      SourceFile file;
      file.name = name;
      file.link = target;
      file.mtime = st.st_mtime;
      file.mode = 0777;
      _tree.dirs[index].files.push_back(file);
      return true;
    }
    if (!_options.followLinks)
      return Problem(path, "a symbolic link that leaves the tree (to \"" + target +
                               "\"); --follow-links carries what it points at");
    if (stat(path.c_str(), &st) != 0)
      return Problem(path,
                     std::string("a symbolic link that leads nowhere (") + strerror(errno) + ")");
    return true;
  }

  void AddFile(int index, const std::string& name, const std::string& path, const struct stat& st) {
    if (st.st_size > INT32_MAX) {
      Problem(path, "files of 2 GB or more cannot be carried");
      return;
    }
    // Opened once now, so an unreadable file stops the wrap before anything is written.
    // O_NONBLOCK: the entry may have been replaced by a FIFO since it was looked at.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      Problem(path, std::string("cannot read the file: ") + strerror(errno));
      return;
    }
    close(fd);
    SourceFile file;
    file.name = name;
    file.path = path;
    file.size = st.st_size;
    file.mtime = st.st_mtime;
    file.mode = CarriedMode(st.st_mode, _options.keepSetid);
    file.exec = (file.mode & 0111) != 0;
    const std::string relative = payload::JoinPath(_tree.dirs[index].path, name);
    if (st.st_nlink > 1) {
      // Hard links: the first one met carries the bytes, the others name it.
      auto first = _hardLinks.emplace(std::make_pair(st.st_dev, st.st_ino), relative);
      if (!first.second) file.hard = first.first->second;
    }
    _tree.dirs[index].files.push_back(file);
    _tree.bytes += st.st_size;
  }

  const ScanOptions& _options;
  SourceTree& _tree;
  std::vector<std::string>& _problems;
  // The directories on the way down to the one being read, to catch links that loop.
  std::vector<std::pair<dev_t, ino_t>> _ancestors;
  // Device and inode of each file with more than one link -> its payload path.
  std::map<std::pair<dev_t, ino_t>, std::string> _hardLinks;
};

// Copies the subtree of from.dirs[fromIndex] (without the directories named in skip at its
// top) into to, as the contents of to.dirs[toIndex].
void Graft(const SourceTree& from, int fromIndex, SourceTree& to, int toIndex,
           const std::vector<std::string>& skip = {}) {
  for (const SourceFile& file : from.dirs[fromIndex].files) {
    to.dirs[toIndex].files.push_back(file);
    // Hard-link paths name places in the other tree.
    to.dirs[toIndex].files.back().hard.clear();
    to.bytes += file.size;
  }
  for (int i = fromIndex + 1; i < (int)from.dirs.size(); ++i) {
    const SourceDir& sub = from.dirs[i];
    if (sub.parent != fromIndex) continue;
    if (std::find(skip.begin(), skip.end(), sub.name) != skip.end()) continue;
    SourceDir dir;
    dir.name = sub.name;
    dir.path = to.dirs[toIndex].path + "/" + sub.name;
    dir.parent = toIndex;
    dir.mtime = sub.mtime;
    dir.mode = sub.mode;
    to.dirs.push_back(dir);
    Graft(from, i, to, (int)to.dirs.size() - 1);
  }
}

int AddDir(SourceTree& tree, int parent, const std::string& name, int64_t mtime) {
  SourceDir dir;
  dir.name = name;
  dir.path = tree.dirs[parent].path.empty() ? name : tree.dirs[parent].path + "/" + name;
  dir.parent = parent;
  dir.mtime = mtime;
  tree.dirs.push_back(dir);
  return (int)tree.dirs.size() - 1;
}

}  // namespace

// Decision: the rule of .gitignore and rsync, which users know: a name pattern (no "/")
// matches an entry's name at any depth, a path pattern the whole path, where no wildcard
// crosses a "/". Before, every pattern matched the whole path with "*" crossing "/", so "*.o"
// dropped sub/b.o while "cpp" dropped only the top-level cpp.
bool ExcludeMatches(const std::string& pattern, const std::string& relative) {
  if (pattern.find('/') == std::string::npos) {
    const size_t slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
  }
  const char* anchored = pattern.c_str() + (pattern[0] == '/' ? 1 : 0);
  return fnmatch(anchored, relative.c_str(), FNM_PATHNAME) == 0;
}

bool ScanSourceFolder(const std::string& root, const ScanOptions& options, SourceTree& tree,
                      std::vector<std::string>& problems) {
  tree = SourceTree();
  // A pattern that can match no path would leave out nothing, silently.
  bool patternsSound = true;
  for (const std::string& pattern : options.excludes)
    if (pattern.empty() || pattern == "/" || pattern.back() == '/') {
      problems.push_back("--exclude \"" + pattern +
                         "\": a pattern names files or folders without a trailing \"/\"");
      patternsSound = false;
    }
  if (!patternsSound) return false;
  return FolderScanner(options, tree, problems).ScanRoot(root);
}

bool BundleTclLibrary(const std::string& libraryDir, SourceTree& tree, std::string& error) {
  const SourceDir& root = tree.dirs[0];
  for (const SourceFile& file : root.files)
    if (file.name == kBundleRoot) {
      error = std::string("the folder holds ") + kBundleRoot +
              " at its root, where the Tcl library is bundled (--host-tcl leaves it out)";
      return false;
    }
  for (const SourceDir& dir : tree.dirs)
    if (dir.parent == 0 && dir.name == kBundleRoot) {
      error = std::string("the folder holds ") + kBundleRoot +
              "/ at its root, where the Tcl library is bundled (--host-tcl leaves it out)";
      return false;
    }
  if (access((libraryDir + "/init.tcl").c_str(), R_OK) != 0) {
    error = libraryDir + ": no Tcl script library here (init.tcl is missing)";
    return false;
  }
  SourceTree library;
  ScanOptions options;
  options.followLinks = true;
  std::vector<std::string> problems;
  if (!ScanSourceFolder(libraryDir, options, library, problems)) {
    error = problems[0];
    return false;
  }

  // .vessel/tcl8.6 holds the library, .vessel/tcl8/8.6 the modules of its tcl8 folder.
  const int64_t mtime = library.dirs[0].mtime;
  const int top = AddDir(tree, 0, kBundleRoot, mtime);
  const int lib = AddDir(tree, top, "tcl8.6", mtime);
  Graft(library, 0, tree, lib, {"tcl8"});
  for (SourceFile& file : tree.dirs[lib].files)
    if (file.name == "init.tcl") file.plain = true;
  for (int i = 1; i < (int)library.dirs.size(); ++i) {
    if (library.dirs[i].parent == 0 && library.dirs[i].name == "tcl8") {
      const int modules = AddDir(tree, AddDir(tree, top, "tcl8", mtime), "8.6", mtime);
      Graft(library, i, tree, modules);
    }
  }
  return true;
}
