// What the two sides of the SQLite comparison share: the sizes (from the environment), the
// data (the same rows from a fixed seed, made row by row so neither side holds a copy),
// the clock, and the counters each process reports (peak memory, bytes written).
//
// Each side is its own program, run once per workload, so that its peak memory is its own.
// A program prints one "name value" line per figure; a name printed several times (one per
// timed round) is a series, of which the driver (compare.tcl) takes the median. Lines named
// "check" carry results that both sides must agree on, so that a fast wrong answer fails.
#ifndef BENCH_COMPARE_COMPARE_COMMON_H_
#define BENCH_COMPARE_COMPARE_COMMON_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace compare {

// --- sizes --------------------------------------------------------------------------------

inline long EnvLong(const char* name, long fallback) {
  const char* text = getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (*end != 0 || value <= 0) {
    fprintf(stderr, "compare: %s=%s is not a positive number\n", name, text);
    exit(2);
  }
  return value;
}

struct Sizes {
  int rows = (int)EnvLong("CMP_ROWS", 1000000);         // the bulk table
  int lookups = (int)EnvLong("CMP_LOOKUPS", 100000);    // point lookups per round
  int bigRows = (int)EnvLong("CMP_BIG_ROWS", 1400000);  // the "100 MB" table
  int bigText = (int)EnvLong("CMP_BIG_TEXT", 60);       // its mean text length (see RowMaker)
  int inserts = (int)EnvLong("CMP_INSERTS", 100000);    // random inserts into a keyed view
  int rounds = (int)EnvLong("CMP_ROUNDS", 5);           // timed rounds, after one warm-up
  // The quick measures (the scan, the range selection, an open, a one-cell commit) take
  // milliseconds and vary the most on a shared machine: they get three times the rounds.
  int quickRounds = 3 * rounds;
};

// The range selection: rows whose small int lies in [kRangeLow, kRangeHigh], about 5%.
const int kRangeLow = 10;
const int kRangeHigh = 14;
// The small int lies in [0, kSmallIntLimit).
const int kSmallIntLimit = 100;

// --- data ---------------------------------------------------------------------------------

// A small, fast generator (splitmix64): the same sequence on every machine and compiler,
// which std::mt19937's distributions do not promise.
class Random {
 public:
  explicit Random(uint64_t seed) : _state(seed) {}
  uint64_t Next() {
    uint64_t z = (_state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t limit) { return (uint32_t)(Next() % limit); }

 private:
  uint64_t _state;
};

const uint64_t kTableSeed = 20240611;
const uint64_t kLookupSeed = 7;
const uint64_t kCommitSeed = 11;
const uint32_t kInsertSeed = 0x2f6b1c35;

// Row i of a table: key 2i+1 (so even keys are absent and half the lookups miss), a small
// int, and a text of random lower-case letters of about meanText characters followed by
// "-" and i in base 36, which makes every text unique: the order of a sort on it is then
// fully determined, and text of one letter case sorts the same with or without regard to
// case (the engines' default orderings differ only there). The letters number meanText / 2
// to 3 * meanText / 2: with a mean of 60 and up to 36^4 rows a text stays below 100 bytes,
// the size above which Tabula's format may keep an item of a large column as a memo of its
// own (a different layout, measured by neither table here).
struct Row {
  int32_t key;
  int32_t small;
  std::string text;
};

class RowMaker {
 public:
  explicit RowMaker(int meanText) : _random(kTableSeed), _meanText(meanText < 2 ? 2 : meanText) {}

  void Make(int i, Row& row) {
    row.key = KeyOf(i);
    row.small = (int32_t)_random.Below(kSmallIntLimit);
    int length = _meanText / 2 + (int)_random.Below((uint32_t)_meanText + 1);
    row.text.clear();
    for (int c = 0; c < length; ++c) row.text += (char)('a' + _random.Below(26));
    row.text += '-';
    char digits[16];
    int n = 0;
    for (uint32_t v = (uint32_t)i; n == 0 || v != 0; v /= 36)
      digits[n++] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    while (n > 0) row.text += digits[--n];
  }

  static int32_t KeyOf(int i) { return 2 * i + 1; }

 private:
  Random _random;
  int _meanText;
};

// The mean text length of the bulk table.
const int kShortText = 8;

// The keys probed by the lookups of round `round`: random keys in [1, 2 * rows], half of
// them present.
inline int32_t LookupKey(Random& random, int rows) {
  return (int32_t)random.Below(2u * (uint32_t)rows) + 1;
}

// The key of the i-th random insert: i scrambled by steps that are each one-to-one on 31-bit
// values (xor with the seed, multiplication by an odd number modulo 2^31, xor with a shifted
// copy), so the keys are distinct, non-negative and spread over the whole range in no order.
inline int32_t InsertKey(uint32_t i) {
  const uint32_t mask = 0x7fffffffu;
  uint32_t x = (i ^ kInsertSeed) & mask;
  x = (x * 0x9e3779b1u) & mask;
  x ^= x >> 15;
  x = (x * 0x85ebca6bu) & mask;
  x ^= x >> 13;
  return (int32_t)x;
}

// A small int other than current, for the one-cell commits: a change that stores the value
// a cell already holds may be skipped by an engine, which would measure nothing.
inline int32_t OtherSmallInt(int32_t current, Random& random) {
  return (current + 1 + (int32_t)random.Below(kSmallIntLimit - 1)) % kSmallIntLimit;
}

// An order-dependent digest of a sequence of values (FNV-1a over the 32-bit values, or over
// bytes).
class Digest {
 public:
  void Add(uint32_t value) {
    for (int b = 0; b < 4; ++b) {
      _hash ^= (value >> (8 * b)) & 0xff;
      _hash *= 0x100000001b3ull;
    }
  }
  void AddBytes(const void* data, size_t size) {
    const unsigned char* bytes = (const unsigned char*)data;
    for (size_t i = 0; i < size; ++i) {
      _hash ^= bytes[i];
      _hash *= 0x100000001b3ull;
    }
  }
  uint64_t Value() const { return _hash; }

 private:
  uint64_t _hash = 0xcbf29ce484222325ull;
};

// --- clock and counters -------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Peak resident memory of this process in KB. It counts the pages of mapped files that
// were touched as well as private memory: what the process holds in RAM at its peak.
inline long PeakKb() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One field of /proc/self/io: "wchar" counts the bytes handed to write() and its kin,
// whatever file they went to; "write_bytes" the bytes of page cache this process dirtied
// for the disk, in whole pages.
inline long long ProcIo(const char* field) {
  FILE* f = fopen("/proc/self/io", "r");
  if (f == nullptr) return -1;
  char name[64];
  long long value = -1, v;
  while (fscanf(f, "%63[^:]: %lld\n", name, &v) == 2)
    if (strcmp(name, field) == 0) value = v;
  fclose(f);
  return value;
}

inline long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// Drops a file from the page cache, so that the next open reads it from the disk: written
// pages are synced first, since dirty pages cannot be dropped. A missing file is skipped.
inline void DropFromCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fsync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

inline void RemoveFile(const std::string& path) {
  unlink(path.c_str());
}

// --- output -------------------------------------------------------------------------------

inline void Put(const char* name, double value) {
  printf("%s %.9g\n", name, value);
}
inline void PutCount(const char* name, long long value) {
  printf("%s %lld\n", name, value);
}
inline void PutCheck(const std::string& text) {
  printf("check %s\n", text.c_str());
}
// The peak as it stood when the run began reading its results back for the check. That
// check is not part of the workload measured, and a scan of a whole datafile through the
// mapping would count its pages (the kernel maps cached pages around each one touched).
inline long& PeakBeforeCheck() {
  static long kb = 0;
  return kb;
}
inline void StartCheck() {
  if (PeakBeforeCheck() == 0) PeakBeforeCheck() = PeakKb();
}
inline void PutPeak() {
  const long before = PeakBeforeCheck();
  PutCount("peak_kb", before > 0 ? before : PeakKb());
  fflush(stdout);
}

[[noreturn]] inline void Fail(const std::string& what) {
  fprintf(stderr, "compare: %s\n", what.c_str());
  exit(1);
}

}  // namespace compare

#endif  // BENCH_COMPARE_COMPARE_COMMON_H_
