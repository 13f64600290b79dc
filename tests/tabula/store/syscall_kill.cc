// A preloaded library (LD_PRELOAD) for the system-call kill sweep (syscall_sweep_test.cc).
// It counts the calls of a process that change files under one directory (write, pwrite,
// writev, fsync, fdatasync, ftruncate, rename) and, when asked, raises SIGKILL just before
// the N-th of them, so that the process dies with exactly the calls before it done. Runs
// are deterministic: the same program with the same input makes the same calls, so a
// failure names the call it died at, and can be replayed.
//
// Environment:
//   SYSKILL_WATCH  the directory (prefix of absolute paths) whose files count; nothing
//                  counts without it
//   SYSKILL_AT     the number of the call to die at (1 is the first); 0 or unset: none
//   SYSKILL_TRACE  a file that receives one line per counted call: its number, name,
//                  file, position and length, and for writes the bytes written in hex
//                  (the power-loss images are built from them)
//
// Writes that the C library makes for stdio streams go to the kernel without passing
// through these symbols; the engine writes its datafiles with pwrite, and `tabula write`
// its new file with write, which they catch.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long g_count = 0;

const char* Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && *value != 0 ? value : nullptr;
}

bool Watched(const char* path) {
  const char* watch = Env("SYSKILL_WATCH");
  return watch != nullptr && path != nullptr && strncmp(path, watch, strlen(watch)) == 0;
}

// The path of an open descriptor, empty when it has none.
bool PathOf(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, size - 1);
  if (n <= 0) return false;
  path[n] = 0;
  return true;
}

// Writes a trace line with the raw system call, which nothing here intercepts.
void Trace(const char* name, const char* path, long long pos, const void* data, size_t length) {
  const char* file = Env("SYSKILL_TRACE");
  if (file == nullptr) return;
  const int fd =
      (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char head[4200];
  int n = snprintf(head, sizeof head, "%ld %s %s %lld %zu ", g_count, name, path, pos, length);
  syscall(SYS_write, fd, head, (size_t)n);
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* bytes = (const unsigned char*)data;
  char chunk[512];
  size_t used = 0;
  for (size_t i = 0; bytes != nullptr && i < length; ++i) {
    chunk[used++] = kHex[bytes[i] >> 4];
    chunk[used++] = kHex[bytes[i] & 15];
    if (used == sizeof chunk) {
      syscall(SYS_write, fd, chunk, used);
      used = 0;
    }
  }
  chunk[used++] = '\n';
  syscall(SYS_write, fd, chunk, used);
  syscall(SYS_close, fd);
}

// Counts one call on a watched file, and dies before it when it is the one asked for.
void Count(const char* name, const char* path, long long pos, const void* data, size_t length) {
  if (!Watched(path)) return;
  ++g_count;
  Trace(name, path, pos, data, length);
  const char* at = Env("SYSKILL_AT");
  if (at != nullptr && strtol(at, nullptr, 10) == g_count) {
    syscall(SYS_kill, getpid(), SIGKILL);
    for (;;) pause();
  }
}

void CountFd(const char* name, int fd, long long pos, const void* data, size_t length) {
  char path[4096];
  if (PathOf(fd, path, sizeof path)) Count(name, path, pos, data, length);
}

template <typename Fn>
Fn Next(const char* name) {
  return (Fn)dlsym(RTLD_NEXT, name);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t length) {
  const int saved = errno;
  CountFd("write", fd, (long long)lseek(fd, 0, SEEK_CUR), data, length);
  errno = saved;
  return Next<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, length);
}

ssize_t pwrite(int fd, const void* data, size_t length, off_t pos) {
  CountFd("pwrite", fd, (long long)pos, data, length);
  return Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, data, length, pos);
}

ssize_t pwrite64(int fd, const void* data, size_t length, off_t pos) {
  CountFd("pwrite", fd, (long long)pos, data, length);
  return Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64")(fd, data, length, pos);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  size_t length = 0;
  for (int i = 0; i < count; ++i) length += iov[i].iov_len;
  const int saved = errno;
  CountFd("writev", fd, (long long)lseek(fd, 0, SEEK_CUR), nullptr, length);
  errno = saved;
  return Next<ssize_t (*)(int, const struct iovec*, int)>("writev")(fd, iov, count);
}

int fsync(int fd) {
  CountFd("fsync", fd, 0, nullptr, 0);
  return Next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
  CountFd("fdatasync", fd, 0, nullptr, 0);
  return Next<int (*)(int)>("fdatasync")(fd);
}

int ftruncate(int fd, off_t length) {
  CountFd("ftruncate", fd, (long long)length, nullptr, 0);
  return Next<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off_t length) {
  CountFd("ftruncate", fd, (long long)length, nullptr, 0);
  return Next<int (*)(int, off_t)>("ftruncate64")(fd, length);
}

int rename(const char* from, const char* to) {
  Count("rename", Watched(to) ? to : from, 0, nullptr, 0);
  return Next<int (*)(const char*, const char*)>("rename")(from, to);
}

}  // extern "C"
