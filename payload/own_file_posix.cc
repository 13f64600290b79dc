// The runtime's own file on Linux: /proc/self/exe.
#include <fcntl.h>
#include <unistd.h>

#include "payload/own_file.h"

namespace vessel {

std::string OwnExecutablePath() {
  char path[4096];
  // readlink adds no terminating NUL, so the string is built from its count n; a failure (-1) or
  // an empty result gives the empty path.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  return std::string(path, (size_t)n);
}

int OpenOwnExecutable() {
  return open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
}

int OpenForReading(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace vessel
