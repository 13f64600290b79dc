// The SHA-256 of payload/sha256.h: both block functions (the processor's SHA extensions where
// they exist, libsodium's code) against libsodium's one-shot sum, over lengths around every
// block and padding boundary and in pieces of every size, so a wrong round constant, word
// order or padding length shows; and the standard's test vectors.
#include "payload/sha256.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string Sum(const std::vector<unsigned char>& data, size_t piece, bool portableOnly) {
  vessel::Sha256 sha(portableOnly);
  for (size_t at = 0; at < data.size(); at += piece)
    sha.Update(data.data() + at, std::min(piece, data.size() - at));
  unsigned char out[vessel::Sha256::kSize];
  sha.Final(out);
  return Hex(out, sizeof out);
}

std::string Reference(const std::vector<unsigned char>& data) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, data.data(), data.size());
  return Hex(out, sizeof out);
}

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string text;
    const char* sum;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    const std::vector<unsigned char> data(c.text.begin(), c.text.end());
    for (bool portable : {false, true}) EXPECT_EQ(Sum(data, 7, portable), c.sum) << c.text;
  }
}

TEST(Sha256, EveryLengthAndPieceMatchesLibsodium) {
  std::vector<unsigned char> data;
  uint32_t seed = 12345;
  for (size_t length = 0; length <= 300; ++length) {
    const std::string expected = Reference(data);
    for (size_t piece : {1, 3, 55, 56, 63, 64, 65, 128, 4096}) {
      ASSERT_EQ(Sum(data, piece, false), expected) << "length " << length << " piece " << piece;
      ASSERT_EQ(Sum(data, piece, true), expected) << "length " << length << " piece " << piece;
    }
    seed = seed * 1103515245u + 12345u;
    data.push_back((unsigned char)(seed >> 16));
  }
  // Many blocks at once, as a large metadata sum gives them.
  data.resize(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)(i * 131 + (i >> 9));
  EXPECT_EQ(Sum(data, 4096, false), Reference(data));
}

}  // namespace
