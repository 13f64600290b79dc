#include "payload/folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vessel {

namespace {

const int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens folder name in parent (never a link) to empty it. A folder its owner cannot read
// (mode 0300, say) is opened up first: through a descriptor that only names it (O_PATH), by
// the /proc path of that descriptor, which leads to the folder opened whatever is swapped
// in under its name meanwhile; only a folder of owner's.
int OpenToEmpty(int parent, const std::string& name, uid_t owner) {
  const int fd = openat(parent, name.c_str(), kDirOpen);
  if (fd >= 0 || errno != EACCES) return fd;
  const int named = openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (named < 0) return -1;
  struct stat st;
  int opened = -1;
  if (fstat(named, &st) != 0) {
    // errno says why
  } else if (st.st_uid != owner) {
    errno = EPERM;
  } else if (chmod(("/proc/self/fd/" + std::to_string(named)).c_str(),
                   (st.st_mode & 07777) | 0700) == 0) {
    opened = openat(named, ".", kDirOpen & ~O_NOFOLLOW);
  }
  const int error = errno;
  close(named);
  errno = error;
  return opened;
}

// One folder on the way down: its name in the folder above, its identity, and the folders
// in it still to be emptied.
struct Level {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> subdirs;
};

// Opens up the open folder fd (owner's), removes everything in it but folders, and notes
// those in level. False with errno set.
bool Clear(int fd, uid_t owner, Level& level) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (st.st_uid != owner) {
    errno = EPERM;
    return false;
  }
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  if ((st.st_mode & 0700) != 0700 && fchmod(fd, (st.st_mode & 07777) | 0700) != 0) return false;
  std::vector<std::string> names;
  if (!ReadFolderNames(fd, names)) return false;
  for (std::string& name : names) {
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (S_ISDIR(st.st_mode))
      level.subdirs.push_back(std::move(name));
    else if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT)
      return false;
  }
  return true;
}

}  // namespace

bool ReadFolderNames(int fd, std::vector<std::string>& names) {
  // A copy, so that closing the listing leaves fd open.
  const int copy = dup(fd);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return false;
  }
  rewinddir(dir);
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  }
  const int error = errno;
  closedir(dir);
  errno = error;
  return error == 0;
}

bool EmptyFolder(int root, uid_t owner) {
  std::vector<Level> levels(1);
  if (!Clear(root, owner, levels[0])) return false;
  // The folder of the deepest level; root stays open for the caller.
  int fd = root;
  const auto fail = [&fd, root]() {
    const int error = errno;
    if (fd != root) close(fd);
    errno = error;
    return false;
  };
  while (true) {
    Level& top = levels.back();
    if (!top.subdirs.empty()) {
      const std::string next = std::move(top.subdirs.back());
      top.subdirs.pop_back();
      const int child = OpenToEmpty(fd, next, owner);
      if (child < 0) {
        if (errno == ENOENT) continue;
        return fail();
      }
      Level level;
      level.name = next;
      if (!Clear(child, owner, level)) {
        const int error = errno;
        close(child);
        errno = error;
        return fail();
      }
      if (fd != root) close(fd);
      fd = child;
      levels.push_back(std::move(level));
      continue;
    }
    if (levels.size() == 1) return true;
    const Level done = std::move(levels.back());
    levels.pop_back();
    // Back up: the folder above, which must be the very one come from (a folder renamed
    // elsewhere meanwhile would lead somewhere else).
    int up = root;
    if (levels.size() > 1) {
      up = openat(fd, "..", kDirOpen);
      struct stat st;
      if (up < 0) return fail();
      if (fstat(up, &st) != 0 || st.st_dev != levels.back().dev || st.st_ino != levels.back().ino) {
        close(up);
        errno = ESTALE;
        return fail();
      }
    }
    close(fd);
    fd = up;
    struct stat st;
    if (fstatat(fd, done.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail();
    }
    // Only while the name still leads to the folder emptied.
    if (st.st_dev == done.dev && st.st_ino == done.ino &&
        unlinkat(fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return fail();
  }
}

bool RemoveFolder(int parent, const std::string& name) {
  const int fd = OpenToEmpty(parent, name, geteuid());
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  const bool emptied = fstat(fd, &st) == 0 && EmptyFolder(fd, geteuid());
  const int error = errno;
  close(fd);
  if (!emptied) {
    errno = error;
    return false;
  }
  struct stat now;
  if (fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return true;
  return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace vessel
