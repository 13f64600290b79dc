// The POSIX calls of compat/win32/posix.h over Win32.
#include "compat/win32/posix.h"

#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// errno for the last Win32 failure, as far as the callers tell them apart.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

HANDLE HandleOf(int fd) {
  const intptr_t handle = _get_osfhandle(fd);
  if (handle == -1) errno = EBADF;
  return (HANDLE)handle;
}

OVERLAPPED At(off_t offset) {
  OVERLAPPED at = {};
  at.Offset = (DWORD)((uint64_t)offset & 0xFFFFFFFFu);
  at.OffsetHigh = (DWORD)((uint64_t)offset >> 32);
  return at;
}

// One ReadFile or WriteFile of at most 1 GiB (a DWORD count), as pread and pwrite may do less
// than asked.
const size_t kMostAtOnce = (size_t)1 << 30;

// pread or pwrite through call (ReadFile or WriteFile) at offset. A read at or past the end
// gives 0, as read() does.
template <typename Buffer, typename Call>
ssize_t AtOffset(int fd, Buffer buffer, size_t size, off_t offset, Call call) {
  const HANDLE handle = HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  OVERLAPPED at = At(offset);
  DWORD done = 0;
  if (!call(handle, buffer, (DWORD)(size < kMostAtOnce ? size : kMostAtOnce), &done, &at)) {
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    errno = ErrnoOf(error);
    return -1;
  }
  return (ssize_t)done;
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  return AtOffset(fd, buffer, size, offset, ReadFile);
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  return AtOffset(fd, buffer, size, offset, WriteFile);
}

extern "C" void* mmap(void*, size_t length, int protection, int flags, int fd, off_t offset) {
  const HANDLE handle = HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return MAP_FAILED;
  // Shared writable mappings are not needed here; refusing them keeps the promise simple.
  if (length == 0 || offset < 0 || ((flags & MAP_SHARED) && (protection & PROT_WRITE))) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // A private mapping is copy-on-write from the start (mprotect only changes whether its
  // pages may be written): Windows cannot make a read-only view copy-on-write later.
  const bool copy = (flags & MAP_PRIVATE) != 0;
  const uint64_t end = (uint64_t)offset + length;
  const HANDLE mapping = CreateFileMappingW(handle, nullptr, copy ? PAGE_WRITECOPY : PAGE_READONLY,
                                            (DWORD)(end >> 32), (DWORD)(end & 0xFFFFFFFFu), nullptr);
  if (mapping == nullptr) {
    errno = ErrnoOf(GetLastError());
    return MAP_FAILED;
  }
  void* view = MapViewOfFile(mapping, copy ? FILE_MAP_COPY : FILE_MAP_READ,
                             (DWORD)((uint64_t)offset >> 32),
                             (DWORD)((uint64_t)offset & 0xFFFFFFFFu), length);
  const DWORD error = GetLastError();
  CloseHandle(mapping);  // the view holds the mapping
  if (view == nullptr) {
    errno = ErrnoOf(error);
    return MAP_FAILED;
  }
  if (copy && !(protection & PROT_WRITE)) {
    DWORD was;
    VirtualProtect(view, length, PAGE_READONLY, &was);
  }
  return view;
}

extern "C" int munmap(void* address, size_t) {
  if (!UnmapViewOfFile(address)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

extern "C" int mprotect(void* address, size_t length, int protection) {
  DWORD was;
  const DWORD now = (protection & PROT_WRITE) ? PAGE_WRITECOPY
                    : (protection & PROT_READ) ? PAGE_READONLY
                                               : PAGE_NOACCESS;
  if (!VirtualProtect(address, length, now, &was)) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

extern "C" long sysconf(int name) {
  if (name != _SC_PAGESIZE) {
    errno = EINVAL;
    return -1;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return (long)info.dwPageSize;
}

extern "C" int fsync(int fd) {
  const HANDLE handle = HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  if (!FlushFileBuffers(handle)) {
    errno = ErrnoOf(GetLastError());
    return -1;
  }
  return 0;
}

extern "C" int fdatasync(int fd) {
  return fsync(fd);
}

extern "C" void* memmem(const void* haystack, size_t haystackSize, const void* needle,
                        size_t needleSize) {
  if (needleSize == 0) return (void*)haystack;
  const unsigned char* at = (const unsigned char*)haystack;
  const unsigned char* end = at + haystackSize;
  const unsigned char first = *(const unsigned char*)needle;
  while (needleSize <= (size_t)(end - at)) {
    at = (const unsigned char*)memchr(at, first, (size_t)(end - at) - needleSize + 1);
    if (at == nullptr) return nullptr;
    if (memcmp(at, needle, needleSize) == 0) return (void*)at;
    ++at;
  }
  return nullptr;
}
