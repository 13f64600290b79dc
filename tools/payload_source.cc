// Reading a folder into the tree of directories and files that becomes an installer payload
// (the layout is described in payload.h), and adding Tcl's script library to such a tree for
// installers that must run where no Tcl is installed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "tools/payload.h"

#ifndef VESSEL_TCL_LIBRARY_DIR
#define VESSEL_TCL_LIBRARY_DIR "/usr/share/tcltk/tcl8.6"
#endif

const char kDefaultTclLibrary[] = VESSEL_TCL_LIBRARY_DIR;

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF. Tcl and the payload's
// readers take names as UTF-8 text, so anything else could not be opened again.
bool IsUtf8(const std::string& text) {
  const unsigned char* p = (const unsigned char*)text.data();
  const unsigned char* end = p + text.size();
  while (p < end) {
    unsigned c = *p++;
    if (c < 0x80) continue;
    int more;
    unsigned min;
    if ((c & 0xE0) == 0xC0) {
      more = 1, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, min = 0x10000, c &= 0x07;
    } else {
      return false;
    }
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    p += more;
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  }
  return true;
}

namespace {

class FolderScanner {
 public:
  FolderScanner(dev_t skipDev, ino_t skipIno, SourceTree& tree, std::string& error)
      : _skipDev(skipDev), _skipIno(skipIno), _tree(tree), _error(error) {}

  bool ScanRoot(const std::string& root) {
    struct stat st;
    if (stat(root.c_str(), &st) != 0) return Fail(root, strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Fail(root, "not a directory");
    SourceDir dir;
    dir.mtime = st.st_mtime;
    _tree.dirs.push_back(dir);
    return ScanDir(root, 0, st);
  }

 private:
  bool Fail(const std::string& path, const std::string& why) {
    _error = path + ": " + why;
    return false;
  }

  // Reads the entries of the directory at disk (already in the tree as dirs[index]): its
  // files first, then each subdirectory in name order, depth first, so that every
  // directory's row comes after its parent's.
  bool ScanDir(const std::string& disk, int index, const struct stat& self) {
    DIR* handle = opendir(disk.c_str());
    if (handle == nullptr)
      return Fail(disk, std::string("cannot read the directory: ") + strerror(errno));
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* entry = readdir(handle)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    }
    const int readError = errno;
    closedir(handle);
    if (readError != 0)
      return Fail(disk, std::string("cannot read the directory: ") + strerror(readError));
    std::sort(names.begin(), names.end());

    _ancestors.emplace_back(self.st_dev, self.st_ino);
    std::vector<std::pair<std::string, struct stat>> subdirs;
    for (const std::string& name : names) {
      const std::string path = disk + "/" + name;
      struct stat st;
      // Symbolic links are followed: the payload has no links of its own, so a link
      // carries what it points at.
      if (stat(path.c_str(), &st) != 0) {
        struct stat link;
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
          return Fail(path, "a symbolic link that leads nowhere");
        return Fail(path, strerror(errno));
      }
      if (st.st_dev == _skipDev && st.st_ino == _skipIno) continue;
      if (!IsUtf8(name)) return Fail(path, "the name is not UTF-8 text");
      if (S_ISDIR(st.st_mode)) {
        for (const auto& above : _ancestors)
          if (above.first == st.st_dev && above.second == st.st_ino)
            return Fail(path, "a symbolic link that leads back into the folder above it");
        subdirs.emplace_back(name, st);
      } else if (S_ISREG(st.st_mode)) {
        if (!AddFile(index, name, path, st)) return false;
      } else {
        return Fail(path,
                    "not a regular file or directory (devices, FIFOs and sockets "
                    "cannot be carried)");
      }
    }
    for (const auto& sub : subdirs) {
      SourceDir dir;
      dir.name = sub.first;
      dir.path =
          _tree.dirs[index].path.empty() ? sub.first : _tree.dirs[index].path + "/" + sub.first;
      dir.parent = index;
      dir.mtime = sub.second.st_mtime;
      _tree.dirs.push_back(dir);
      if (!ScanDir(disk + "/" + sub.first, (int)_tree.dirs.size() - 1, sub.second)) return false;
    }
    _ancestors.pop_back();
    return true;
  }

  bool AddFile(int index, const std::string& name, const std::string& path, const struct stat& st) {
    if (st.st_size > INT32_MAX) return Fail(path, "files of 2 GB or more cannot be carried");
    // Opened once now, so an unreadable file stops the wrap before anything is written.
    // O_NONBLOCK: the entry may have been replaced by a FIFO since it was looked at.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(path, std::string("cannot read the file: ") + strerror(errno));
    close(fd);
    SourceFile file;
    file.name = name;
    file.path = path;
    file.size = st.st_size;
    file.mtime = st.st_mtime;
    file.exec = (st.st_mode & 0111) != 0;
    _tree.dirs[index].files.push_back(file);
    _tree.bytes += st.st_size;
    return true;
  }

  dev_t _skipDev;
  ino_t _skipIno;
  SourceTree& _tree;
  std::string& _error;
  // The directories on the way down to the one being read, to catch links that loop.
  std::vector<std::pair<dev_t, ino_t>> _ancestors;
};

// Copies the subtree of from.dirs[fromIndex] (without the directories named in skip at its
// top) into to, as the contents of to.dirs[toIndex].
void Graft(const SourceTree& from, int fromIndex, SourceTree& to, int toIndex,
           const std::vector<std::string>& skip = {}) {
  for (const SourceFile& file : from.dirs[fromIndex].files) {
    to.dirs[toIndex].files.push_back(file);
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

bool IsPayloadName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && IsUtf8(name);
}

bool ScanSourceFolder(const std::string& root, dev_t skipDev, ino_t skipIno, SourceTree& tree,
                      std::string& error) {
  tree = SourceTree();
  return FolderScanner(skipDev, skipIno, tree, error).ScanRoot(root);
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
  if (!ScanSourceFolder(libraryDir, 0, 0, library, error)) return false;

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
