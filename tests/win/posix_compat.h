// What the engine's tests take from POSIX and MinGW-w64 lacks, for their Windows build
// (included before each test source by tests/win/CMakeLists.txt).
#ifndef TESTS_WIN_POSIX_COMPAT_H_
#define TESTS_WIN_POSIX_COMPAT_H_

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <cstring>

// A new directory named after pattern (its trailing XXXXXX replaced); null when none could
// be made. Under wine, "/tmp/..." lies on the drive that maps the Linux root.
inline char* mkdtemp(char* pattern) {
  for (int tries = 0; tries < 26; ++tries) {
    char name[1024];
    const size_t n = strlen(pattern);
    if (n + 1 > sizeof name) return nullptr;
    memcpy(name, pattern, n + 1);
    if (_mktemp_s(name, n + 1) != 0) return nullptr;
    if (_mkdir(name) == 0) {
      memcpy(pattern, name, n + 1);
      return pattern;
    }
  }
  return nullptr;
}

// A pipe in binary mode, as on POSIX.
inline int pipe(int fds[2]) {
  return _pipe(fds, 64 * 1024, _O_BINARY);
}
#endif

#endif  // TESTS_WIN_POSIX_COMPAT_H_
