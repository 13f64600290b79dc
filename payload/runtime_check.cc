// The runtime check (RuntimeCheckOf, installer_mark.h): the checksum every installer takes of
// its own runtime part at start.
#include <cstdint>
#include <cstring>

#include <algorithm>

#include "payload/installer_mark.h"

namespace vessel {

// Decision: the check at every start is a checksum of this file's own rather than SHA-256
// or zlib's CRC-32. On the 3.4 MB runtime (bench/runtime_check_bench.cc) SHA-256 takes about
// 10 ms, more than twice a whole start, and CRC-32 about 0.8 ms; this takes about 0.25 ms.
// It is no defence against a forger (the signature is), only against damage, and it catches
// every change confined to one aligned 8-byte word, so every single-byte change:
//   each of four lanes takes every fourth little-endian word w as h' = rotl((h ^ w) * K, 29),
//   K odd. For a fixed h, w -> h' is a bijection (xor with h, multiplication by an odd number
//   modulo 2^64 and a rotation each are), and for a fixed w so is h -> h'. A changed word
//   thus changes its lane's value, and every later step of that lane keeps it different.
//   The lanes, then the length, are folded into one value by the same step, one at a time,
//   so the one lane that differs makes the result differ.
// The last word is padded with zeros; the length is folded in as well.
namespace {
const uint64_t kCheckFactor = 0x9E3779B97F4A7C15ULL;  // odd

inline uint64_t CheckStep(uint64_t h, uint64_t w) {
  const uint64_t x = (h ^ w) * kCheckFactor;
  return (x << 29) | (x >> 35);
}

inline uint64_t LittleEndianWord(const unsigned char* p) {
  uint64_t w;
  memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}
}  // namespace

uint64_t RuntimeCheckOf(const unsigned char* data, size_t size) {
  uint64_t lane[4] = {1, 2, 3, 4};
  size_t at = 0;
  for (; at + 32 <= size; at += 32) {
    lane[0] = CheckStep(lane[0], LittleEndianWord(data + at));
    lane[1] = CheckStep(lane[1], LittleEndianWord(data + at + 8));
    lane[2] = CheckStep(lane[2], LittleEndianWord(data + at + 16));
    lane[3] = CheckStep(lane[3], LittleEndianWord(data + at + 24));
  }
  for (int i = 0; at < size; ++i, at += 8) {
    unsigned char word[8] = {};
    memcpy(word, data + at, std::min<size_t>(8, size - at));
    lane[i] = CheckStep(lane[i], LittleEndianWord(word));
  }
  uint64_t h = 0;
  for (uint64_t value : lane) h = CheckStep(h, value);
  return CheckStep(h, (uint64_t)size);
}

}  // namespace vessel
