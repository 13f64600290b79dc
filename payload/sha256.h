// SHA-256 in one pass over pieces, for the sums an installer computes at every start (the
// metadata sum of installer_mark.h). Where the processor has the SHA extensions (x86-64),
// its blocks go through them, several times faster than libsodium's portable code, which
// serves everywhere else. Both give the same sum: tests/payload/sha256_test.cc compares
// them over lengths around every block boundary.
#ifndef PAYLOAD_SHA256_H_
#define PAYLOAD_SHA256_H_

#include <sodium.h>

#include <cstddef>
#include <cstdint>

namespace vessel {

class Sha256 {
 public:
  static constexpr size_t kSize = 32;

  // portableOnly: libsodium's code even where the SHA extensions exist (for the tests).
  explicit Sha256(bool portableOnly = false);
  void Update(const unsigned char* data, size_t size);
  // The sum of everything given to Update; the object is spent after it.
  void Final(unsigned char out[kSize]);

  // Whether this processor's SHA extensions serve (false off x86-64).
  static bool HardwareAvailable();

 private:
  bool _hardware;
  crypto_hash_sha256_state _portable;
  uint32_t _state[8];
  uint64_t _bytes = 0;  // given so far
  unsigned char _block[64];
  size_t _used = 0;  // bytes in _block
};

}  // namespace vessel

#endif  // PAYLOAD_SHA256_H_
