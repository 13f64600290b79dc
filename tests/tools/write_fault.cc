// Preloaded into the `tabula` tool by its tests (LD_PRELOAD): a disk that fills up. The
// calls that change one file (write, pwrite, ftruncate, fsync, fdatasync on a descriptor
// of the file named by WRITE_FAULT_FILE) are counted; the WRITE_FAULT_AT-th of them fails
// (ENOSPC for writes, EIO for the others), and from then on every write that would make the
// file longer fails with ENOSPC, as on a full disk. Writes within the file's length and
// ftruncate, which needs no new space, go on working. WRITE_FAULT_COUNT, when set, names a
// file that receives the number of calls counted, at each call.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long g_count = 0;
bool g_full = false;

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether fd is a descriptor of the watched file.
bool Watched(int fd) {
  const char* file = getenv("WRITE_FAULT_FILE");
  struct stat a, b;
  return file != nullptr && fstat(fd, &a) == 0 && S_ISREG(a.st_mode) && stat(file, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void Record() {
  const char* path = getenv("WRITE_FAULT_COUNT");
  if (path == nullptr) return;
  FILE* f = fopen(path, "w");
  if (f == nullptr) return;
  fprintf(f, "%ld\n", g_count);
  fclose(f);
}

// Counts a call on fd; true when it must fail.
bool Fails(int fd) {
  if (!Watched(fd)) return false;
  ++g_count;
  Record();
  const char* at = getenv("WRITE_FAULT_AT");
  if (at != nullptr && atol(at) == g_count) {
    g_full = true;
    return true;
  }
  return false;
}

// Whether a write of size bytes at pos would need new space on the full disk.
bool Grows(int fd, off_t pos, size_t size) {
  struct stat st;
  return g_full && fstat(fd, &st) == 0 && pos + (off_t)size > st.st_size;
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t pos) {
  if (Fails(fd) || (Watched(fd) && Grows(fd, pos, size))) {
    errno = ENOSPC;
    return -1;
  }
  return Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, data, size, pos);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t pos) {
  return pwrite(fd, data, size, pos);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (Fails(fd) || (Watched(fd) && Grows(fd, lseek(fd, 0, SEEK_CUR), size))) {
    errno = ENOSPC;
    return -1;
  }
  return Next<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, size);
}

extern "C" int ftruncate(int fd, off_t size) {
  if (Fails(fd)) {
    errno = EIO;
    return -1;
  }
  return Next<int (*)(int, off_t)>("ftruncate")(fd, size);
}

extern "C" int ftruncate64(int fd, off_t size) {
  return ftruncate(fd, size);
}

extern "C" int fsync(int fd) {
  if (Fails(fd)) {
    errno = EIO;
    return -1;
  }
  return Next<int (*)(int)>("fsync")(fd);
}

extern "C" int fdatasync(int fd) {
  if (Fails(fd)) {
    errno = EIO;
    return -1;
  }
  return Next<int (*)(int)>("fdatasync")(fd);
}
