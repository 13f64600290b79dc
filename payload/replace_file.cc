// The durable replace-a-file (replace_file.h).
#include "payload/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "tabula/store/strategy.h"

namespace payload {

namespace {

// The temporary file that a signal removes (removeOnSignal), "" when there is none.
char g_tempPath[4096];

void RemoveTempAndDie(int signal) {
  if (g_tempPath[0] != 0) unlink(g_tempPath);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// The directory that holds path ("." for a bare name).
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the rename that put a file into dir survive a crash of the system. Decision: EINVAL
// from fsync of a directory means the file system cannot sync directories at all, so there
// is nothing to do and that is success; any other error is reported, since the rename may
// then not survive a crash. False with errno set.
bool SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0 || errno == EINVAL;
  const int syncError = errno;
  close(fd);
  errno = syncError;
  return ok;
}

// The mode the umask leaves of mode.
mode_t UnderUmask(mode_t mode) {
  const mode_t mask = umask(0);
  umask(mask);
  return mode & ~mask;
}

// Gives the new file fd what a file written at target would keep or get: with takeOver, a
// replaced file's owner and mode (written as root, a user's file stays the user's); else
// mode as the umask allows (mkstemp alone leaves 0600). False with errno set.
bool SetOwnerAndMode(int fd, const std::string& target, bool takeOver, mode_t mode) {
  struct stat st;
  if (takeOver && stat(target.c_str(), &st) == 0) {
    // The owner goes first, since changing it clears set-id bits. Only a privileged user
    // can give a file away; anyone else's new file stays theirs, as for any file they write.
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
      return false;
    return fchmod(fd, st.st_mode & 07777) == 0;
  }
  return fchmod(fd, UnderUmask(mode)) == 0;
}

}  // namespace

ReplacementFile::~ReplacementFile() {
  if (_fd >= 0) close(_fd);
  if (!_published && !_temp.empty()) unlink(_temp.c_str());
  if (_options.removeOnSignal) g_tempPath[0] = 0;
}

bool ReplacementFile::Create(const std::string& path, const ReplaceOptions& options,
                             std::string& error) {
  _options = options;
  _path = path;
  _target = path;
  const std::string where = path + ": ";
  struct stat st;
  if (options.followLinks && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
      error = where + strerror(errno);
      return false;
    }
    _target = resolved;
    free(resolved);
  }
  if (options.regularOnly && stat(_target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = where + "not a regular file";
    return false;
  }
  std::string temp = _target + options.suffix;
  if (options.removeOnSignal && temp.size() >= sizeof g_tempPath) {
    error = where + "the name is too long";
    return false;
  }
  _fd = mkstemp(&temp[0]);
  if (_fd < 0) {
    error = where + strerror(errno);
    return false;
  }
  _temp = temp;
  fcntl(_fd, F_SETFD, FD_CLOEXEC);
  if (options.removeOnSignal) {
    strcpy(g_tempPath, _temp.c_str());
    for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, RemoveTempAndDie);
  }
  return true;
}

bool ReplacementFile::Publish(std::string& error) {
  const std::string where = _path + ": ";
  const bool written =
      SetOwnerAndMode(_fd, _target, _options.takeOverOwnerAndMode, _options.mode) &&
      fsync(_fd) == 0;
  const int writeError = errno;
  const bool closed = close(_fd) == 0;
  _fd = -1;
  if (!written || !closed) {
    error = where + strerror(written ? errno : writeError);
    return false;
  }
  const char* refused = nullptr;
  if (!f4_RenameOverDatafile(_temp.c_str(), _target.c_str(), &refused)) {
    error = where + refused;
    return false;
  }
  _published = true;
  const std::string dir = DirectoryOf(_target);
  if (SyncDirectory(dir)) return true;
  error = dir + ": cannot sync the directory: " + strerror(errno);
  return false;
}

}  // namespace payload
