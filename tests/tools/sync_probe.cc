// Preloaded into the `tabula` tool by its tests (LD_PRELOAD): logs, one line each, the
// calls that make a written file durable, fsync and fdatasync of a file or a directory and
// rename, to the file named by SYNC_PROBE_LOG, and passes every call on. The tests then
// check their order: the new file synced before the rename, its directory after it; and
// can make a directory's fsync fail (SYNC_PROBE_DIR_ERRNO).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Whether rename has been called.
bool g_renamed = false;

void Log(const char* what, int fd) {
  const char* path = getenv("SYNC_PROBE_LOG");
  if (path == nullptr) return;
  const char* kind = "";
  struct stat st;
  if (fd >= 0) kind = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? " dir" : " file";
  const int log = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return;
  const size_t n = strlen(what), k = strlen(kind);
  if (write(log, what, n) < 0 || write(log, kind, k) < 0 || write(log, "\n", 1) < 0) {
    // nothing to do: the test sees the line missing
  }
  close(log);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  Log("fsync", fd);
  // SYNC_PROBE_DIR_ERRNO=n makes the fsync of a directory after a rename fail with errno n,
  // as on a file system that cannot sync directories (EINVAL) or a failing disk (EIO).
  const char* fail = getenv("SYNC_PROBE_DIR_ERRNO");
  struct stat st;
  if (fail != nullptr && g_renamed && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = atoi(fail);
    return -1;
  }
  return Next<int (*)(int)>("fsync")(fd);
}

extern "C" int fdatasync(int fd) {
  Log("fdatasync", fd);
  return Next<int (*)(int)>("fdatasync")(fd);
}

extern "C" int rename(const char* from, const char* to) {
  Log("rename", -1);
  g_renamed = true;
  return Next<int (*)(const char*, const char*)>("rename")(from, to);
}
