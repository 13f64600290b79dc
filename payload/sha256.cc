// SHA-256 (sha256.h): FIPS 180-4's padding and state here, the block function either the
// processor's SHA extensions or, through its own streaming interface, libsodium's.
#include "payload/sha256.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define VESSEL_SHA_EXTENSIONS 1
#endif

namespace vessel {

namespace {

const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#ifdef VESSEL_SHA_EXTENSIONS
alignas(16) const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The compression function over count 64-byte blocks. The extensions keep the state as the
// word pairs ABEF and CDGH; each sha256rnds2 does two rounds, each group of four message
// words is made from the four before it (sha256msg1, the add of W[i-7], sha256msg2).
__attribute__((target("sha,sse4.1,ssse3"))) void HardwareBlocks(uint32_t state[8],
                                                                const unsigned char* data,
                                                                size_t count) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128((const __m128i*)&state[0]);
  __m128i state1 = _mm_loadu_si128((const __m128i*)&state[4]);
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  for (; count > 0; --count, data += 64) {
    const __m128i savedAbef = state0, savedCdgh = state1;
    __m128i words[4];
    for (int group = 0; group < 16; ++group) {
      __m128i next;
      if (group < 4) {
        next = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(data + 16 * group)), byteSwap);
      } else {
        const __m128i w4 = words[group & 3], w3 = words[(group + 1) & 3];
        const __m128i w2 = words[(group + 2) & 3], w1 = words[(group + 3) & 3];
        next = _mm_sha256msg1_epu32(w4, w3);
        next = _mm_add_epi32(next, _mm_alignr_epi8(w1, w2, 4));
        next = _mm_sha256msg2_epu32(next, w1);
      }
      words[group & 3] = next;
      __m128i message = _mm_add_epi32(next, _mm_load_si128((const __m128i*)&kRound[4 * group]));
      state1 = _mm_sha256rnds2_epu32(state1, state0, message);
      message = _mm_shuffle_epi32(message, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, message);
    }
    state0 = _mm_add_epi32(state0, savedAbef);
    state1 = _mm_add_epi32(state1, savedCdgh);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // ABEF
  _mm_storeu_si128((__m128i*)&state[0], state0);
  _mm_storeu_si128((__m128i*)&state[4], state1);
}
#endif

}  // namespace

bool Sha256::HardwareAvailable() {
#ifdef VESSEL_SHA_EXTENSIONS
  static const bool available = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29)) != 0;  // leaf 7 EBX bit 29: SHA
  }();
  return available;
#else
  return false;
#endif
}

Sha256::Sha256(bool portableOnly) : _hardware(!portableOnly && HardwareAvailable()) {
  if (_hardware) {
    memcpy(_state, kInitial, sizeof _state);
  } else {
    if (sodium_init() < 0) {
      // sodium_init fails only without a source of randomness, which hashing does not use.
    }
    crypto_hash_sha256_init(&_portable);
  }
}

void Sha256::Update(const unsigned char* data, size_t size) {
  // Nothing to add; data may then be null, which memcpy must never be given.
  if (size == 0) return;
#ifdef VESSEL_SHA_EXTENSIONS
  if (_hardware) {
    _bytes += size;
    if (_used > 0) {
      const size_t take = size < 64 - _used ? size : 64 - _used;
      memcpy(_block + _used, data, take);
      _used += take;
      data += take;
      size -= take;
      if (_used < 64) return;
      HardwareBlocks(_state, _block, 1);
      _used = 0;
    }
    if (size >= 64) {
      HardwareBlocks(_state, data, size / 64);
      data += size / 64 * 64;
      size %= 64;
    }
    memcpy(_block, data, size);
    _used = size;
    return;
  }
#endif
  crypto_hash_sha256_update(&_portable, data, size);
}

void Sha256::Final(unsigned char out[kSize]) {
#ifdef VESSEL_SHA_EXTENSIONS
  if (_hardware) {
    // FIPS 180-4 padding: 0x80, zeros to 56 bytes mod 64, the length in bits big-endian.
    const uint64_t bits = _bytes * 8;
    unsigned char padding[72] = {0x80};
    const size_t zeros = (_used < 56 ? 56 - _used : 120 - _used) - 1;
    for (int i = 0; i < 8; ++i) padding[1 + zeros + i] = (unsigned char)(bits >> (56 - 8 * i));
    Update(padding, 1 + zeros + 8);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 4; ++j) out[4 * i + j] = (unsigned char)(_state[i] >> (24 - 8 * j));
    return;
  }
#endif
  crypto_hash_sha256_final(&_portable, out);
}

}  // namespace vessel
