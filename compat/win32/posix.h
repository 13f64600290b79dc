// The few POSIX calls of the runtime's own sources (payload/, shell/, tcl/) that MinGW-w64's
// C library lacks, over Win32, for the Windows runtime. The headers of win32/include
// (<unistd.h>, <fcntl.h>, <sys/mman.h>) stand before the C library's there and add these
// declarations (compat/CMakeLists.txt), so the sources keep one form on every system; the engine's
// file access has a strategy of its own (tabula/store/strategy_win32.cc) and needs none of it.
// Only what those sources use is here, with the meaning they rely on:
//   - pread and pwrite at a file position (the position of the descriptor may move);
//   - mmap of a whole file or part of it, read-only or private (copy-on-write, as MAP_PRIVATE
//     pages are on Linux), and mprotect between the two; MAP_POPULATE is a hint and ignored;
//   - O_CLOEXEC: a descriptor no child process inherits;
//   - fsync and fdatasync: FlushFileBuffers, which writes data and metadata alike;
//   - memmem, the GNU search for bytes in bytes.
#ifndef COMPAT_WIN32_POSIX_H_
#define COMPAT_WIN32_POSIX_H_

#include <io.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

#define PROT_NONE 0
#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define MAP_POPULATE 0
#define MAP_FAILED ((void*)-1)
#define _SC_PAGESIZE 30

ssize_t pread(int fd, void* buffer, size_t size, off_t offset);
ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset);
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
int munmap(void* address, size_t length);
int mprotect(void* address, size_t length, int protection);
long sysconf(int name);
int fsync(int fd);
int fdatasync(int fd);
void* memmem(const void* haystack, size_t haystackSize, const void* needle, size_t needleSize);

#ifdef __cplusplus
}
#endif

#endif  // COMPAT_WIN32_POSIX_H_
