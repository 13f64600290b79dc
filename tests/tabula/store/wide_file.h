// Helpers of the resource-bound tests: a datafile written byte by byte whose few
// kilobytes name hundreds of millions of cells (one view of many columns, every row
// holding cleared values, every column stored empty), and the peak memory a piece of
// work needs, measured in a child process.
#ifndef TESTS_TABULA_STORE_WIDE_FILE_H_
#define TESTS_TABULA_STORE_WIDE_FILE_H_

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

// The variable-length number of the datafile structure (non-negative values).
inline void PushNumber(std::string& out, uint32_t value) {
  char groups[5];
  int n = 0;
  do {
    groups[n++] = (char)(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out += groups[--n];
  out += (char)(groups[0] | 0x80);
}

inline void PushBigEndian(std::string& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += (char)(value >> (8 * i));
}

// A datafile of one view "v" with `columns` columns c0, c1, ... of the given kind ("I",
// "S", "B" or "V", the last as empty subviews "cN[]") and `rows` rows, all cleared. Every
// column is stored with size 0, so the file grows with the columns, not with the rows.
inline std::string WideDatafile(char kind, int columns, int rows) {
  std::string desc = "v[";
  std::string structure;  // v's nested structure: 0, rows, one reference per column
  PushNumber(structure, 0);
  PushNumber(structure, (uint32_t)rows);
  for (int c = 0; c < columns; ++c) {
    desc += (c > 0 ? ",c" : "c") + std::to_string(c);
    desc += kind == 'V' ? std::string("[]") : std::string(":") + kind;
    // Bytes and text store a data and a memo column, the others one column.
    structure += kind == 'S' || kind == 'B' ? "\x80\x80" : "\x80";
  }
  desc += "]";
  const uint32_t structurePos = 8;
  std::string walk;  // the root walk: 0, the description, one row, v's reference
  PushNumber(walk, 0);
  PushNumber(walk, (uint32_t)desc.size());
  walk += desc;
  PushNumber(walk, 1);
  PushNumber(walk, (uint32_t)structure.size());
  PushNumber(walk, structurePos);
  const uint32_t walkPos = structurePos + (uint32_t)structure.size();
  const uint32_t tail = walkPos + (uint32_t)walk.size();

  std::string file = "JL\x1a";
  file += '\0';
  PushBigEndian(file, tail + 16, 4);
  file += structure + walk;
  file += '\x80';  // skip tail: back to the header
  PushBigEndian(file, 0, 3);
  PushBigEndian(file, tail, 4);
  file += '\x80';  // commit tail: the root walk
  PushBigEndian(file, (uint32_t)walk.size(), 3);
  PushBigEndian(file, walkPos, 4);
  return file;
}

// One "Name:   <n> kB" line of /proc/self/status, in kB (-1 when missing).
inline long long StatusKb(const char* name) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long long kb = -1;
  const size_t n = strlen(name);
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, name, n) == 0 && line[n] == ':') kb = atoll(line + n + 1);
  fclose(f);
  return kb;
}

// How far above its starting resident size a forked child's memory peaked while it ran
// work, in kB; -1 when the child failed or could not be measured. work runs in the child
// only, so what it allocates never touches the test process.
inline long long PeakGrowthKb(const std::function<bool()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long long growth = -1;
    // Resets the peak to the current resident size.
    FILE* clear = fopen("/proc/self/clear_refs", "w");
    if (clear != nullptr && fputs("5", clear) >= 0 && fclose(clear) == 0) {
      const long long start = StatusKb("VmRSS");
      if (work()) growth = StatusKb("VmHWM") - start;
    }
    const bool sent = write(fds[1], &growth, sizeof growth) == (ssize_t)sizeof growth;
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  long long growth = -1;
  if (pid < 0 || read(fds[0], &growth, sizeof growth) != (ssize_t)sizeof growth) growth = -1;
  close(fds[0]);
  int status = 0;
  if (pid > 0 &&
      (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0))
    growth = -1;
  return growth;
}

#endif  // TESTS_TABULA_STORE_WIDE_FILE_H_
