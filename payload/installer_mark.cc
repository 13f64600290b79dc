// The installer mark (installer_mark.h): the reserved block itself, its encoding, the sums
// it holds, the signature that may follow the payload, and the check that compares an
// installer's file with its mark.
//
// Decision: libsodium rather than OpenSSL for SHA-256 and Ed25519. Its static library is
// small and self-contained, needs no configuration files or engine set-up at run time, and
// offers Ed25519 with a prehashed multi-part form, so a large installer is verified in
// pieces. OpenSSL's static libcrypto is several times larger and reads a configuration file
// at start, which an installer should not depend on.
#include "payload/installer_mark.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "payload/payload_rule.h"
#include "tabula/core/sequence.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"

namespace vessel {

namespace {

// The magic that opens the block. The search needle is kept inverted, so that the plain
// sequence occurs in a runtime's file exactly once: in the block.
const unsigned char kMagicInverted[16] = {0x76, 0xa9, 0xba, 0xac, 0xac, 0xba, 0xb3, 0xd2,
                                          0xb2, 0xbe, 0xad, 0xb4, 0xf2, 0xf5, 0xe5, 0xf5};
const size_t kMagicSize = sizeof kMagicInverted;
const size_t kReadPiece = 1 << 20;

// Block offsets of the fields (see the layout in installer_mark.h).
enum : size_t {
  kAtVersion = 16,
  kAtFlags = 20,
  kAtMarkOffset = 24,
  kAtPayloadOffset = 32,
  kAtPayloadLength = 40,
  kAtSignatureLength = 48,
  kAtRuntimeSum = 56,
  kAtMetaSum = 88,
  kAtPendingSum = 120,
  kAtTrustKey = 152,
  kAtRuntimeCheck = 184,
  kAtPayloadSum = 192,
  kAtEnd = 224,
};
static_assert(kAtEnd <= kMarkSize, "the mark's fields fit its block");

void Magic(unsigned char out[kMagicSize]) {
  // volatile: the compiler must not fold the plain magic into the code as a constant.
  const volatile unsigned char* in = kMagicInverted;
  for (size_t i = 0; i < kMagicSize; ++i) out[i] = (unsigned char)~in[i];
}

void Put(unsigned char* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = (unsigned char)(value >> (8 * i));
}

uint64_t Get(const unsigned char* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= (uint64_t)at[i] << (8 * i);
  return value;
}

// Calls pread or pwrite until all size bytes at pos are done, retrying short and interrupted
// calls. False on an error or the end of the file.
template <typename Byte, typename Call>
bool Whole(Call call, int fd, uint64_t pos, Byte* data, size_t size) {
  while (size > 0) {
    const ssize_t n = call(fd, data, size, (off_t)pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= (size_t)n;
    pos += (uint64_t)n;
  }
  return true;
}

bool ReadFully(int fd, uint64_t pos, unsigned char* buffer, size_t size) {
  return Whole(pread, fd, pos, buffer, size);
}

bool WriteAt(int fd, uint64_t pos, const unsigned char* data, size_t size) {
  return Whole(pwrite, fd, pos, data, size);
}

// Feeds the bytes of fd from offset from up to offset to to update, the block at markOffset
// as zeros when zeroMark is set. False when the file cannot be read.
template <typename Update>
bool ReadPieces(int fd, uint64_t from, uint64_t to, bool zeroMark, uint64_t markOffset,
                Update update) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadPiece]);
  for (uint64_t pos = from; pos < to;) {
    const size_t n = (size_t)std::min<uint64_t>(kReadPiece, to - pos);
    if (!ReadFully(fd, pos, buffer.get(), n)) return false;
    if (zeroMark && markOffset < pos + n && markOffset + kMarkSize > pos) {
      const uint64_t from = std::max(markOffset, pos),
                     to = std::min(markOffset + kMarkSize, pos + n);
      memset(buffer.get() + (from - pos), 0, (size_t)(to - from));
    }
    update(buffer.get(), n);
    pos += n;
  }
  return true;
}

std::string Hex(const unsigned char* data, size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(&out[0], out.size(), data, size);
  out.pop_back();
  return out;
}

// Hashes a view's structure and rows (see PayloadMetaSum).
void HashView(crypto_hash_sha256_state& state, c4_View view) {
  const char* description = view.Description();
  const std::string text = description != nullptr ? description : "";
  unsigned char number[8];
  Put(number, text.size(), 8);
  crypto_hash_sha256_update(&state, number, 8);
  crypto_hash_sha256_update(&state, (const unsigned char*)text.data(), text.size());
  const int rows = view.GetSize();
  Put(number, (uint64_t)rows, 8);
  crypto_hash_sha256_update(&state, number, 8);
  // Asked only of a view with rows: an empty subview need not make its columns.
  const int columns = rows > 0 ? view.NumProperties() : 0;
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      const c4_Property& prop = view.NthProperty(column);
      if (prop.Type() == 'V') {
        HashView(state, c4_ViewProp(prop.Name())(view[row]));
        continue;
      }
      if (prop.Type() == 'B') {
        // The length only. A bytes cell can hold a whole file, so its size is asked of the
        // column instead of reading the value; a missing column counts as empty.
        const int size = std::max(0, view.Sequence()->ItemSize(row, prop.GetId()));
        Put(number, (uint64_t)size, 8);
        crypto_hash_sha256_update(&state, number, 8);
        continue;
      }
      c4_Bytes value;
      if (!view.GetItem(row, column, value)) value = c4_Bytes();
      const int size = value.Size();
      Put(number, (uint64_t)size, 8);
      crypto_hash_sha256_update(&state, number, 8);
      switch (prop.Type()) {
        case 'I':
        case 'F':
        case 'L':
        case 'D': {
          // Native order in memory; little-endian in the sum.
          uint64_t bits = 0;
          if (size == 4) {
            uint32_t v;
            memcpy(&v, value.Contents(), 4);
            bits = v;
          } else if (size == 8) {
            memcpy(&bits, value.Contents(), 8);
          }
          Put(number, bits, 8);
          crypto_hash_sha256_update(&state, number, 8);
          break;
        }
        default:
          crypto_hash_sha256_update(&state, value.Contents(), (size_t)size);
      }
    }
  }
}

bool InitSodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

// The block the tool fills in. In the read-only data of every runtime; volatile, so that
// reads see the bytes of the file as mapped, not the values it was compiled with.
extern "C" __attribute__((used, aligned(16)))
const volatile unsigned char vessel_installer_mark[kMarkSize] = {
    0x89, 'V', 'E', 'S',  'S',  'E',  'L',  '-',         'M',
    'A',  'R', 'K', '\r', '\n', 0x1a, '\n', kMarkVersion};

void EncodeMark(const InstallerMark& mark, unsigned char* block) {
  memset(block, 0, kMarkSize);
  Magic(block);
  Put(block + kAtVersion, mark.version, 4);
  Put(block + kAtFlags, mark.flags, 4);
  Put(block + kAtMarkOffset, mark.markOffset, 8);
  Put(block + kAtPayloadOffset, mark.payloadOffset, 8);
  Put(block + kAtPayloadLength, mark.payloadLength, 8);
  Put(block + kAtSignatureLength, mark.signatureLength, 8);
  memcpy(block + kAtRuntimeSum, mark.runtimeSum, kSumSize);
  memcpy(block + kAtMetaSum, mark.metaSum, kSumSize);
  memcpy(block + kAtPendingSum, mark.pendingSum, kSumSize);
  memcpy(block + kAtTrustKey, mark.trustKey, kPublicKeySize);
  if (mark.version >= 2) {
    Put(block + kAtRuntimeCheck, mark.runtimeCheck, 8);
    memcpy(block + kAtPayloadSum, mark.payloadSum, kSumSize);
  }
}

bool DecodeMark(const unsigned char* block, InstallerMark& mark) {
  unsigned char magic[kMagicSize];
  Magic(magic);
  if (memcmp(block, magic, kMagicSize) != 0) return false;
  mark.version = (uint32_t)Get(block + kAtVersion, 4);
  if (mark.version < kMarkVersionFirst || mark.version > kMarkVersion) return false;
  mark.flags = (uint32_t)Get(block + kAtFlags, 4);
  mark.markOffset = Get(block + kAtMarkOffset, 8);
  mark.payloadOffset = Get(block + kAtPayloadOffset, 8);
  mark.payloadLength = Get(block + kAtPayloadLength, 8);
  mark.signatureLength = Get(block + kAtSignatureLength, 8);
  memcpy(mark.runtimeSum, block + kAtRuntimeSum, kSumSize);
  memcpy(mark.metaSum, block + kAtMetaSum, kSumSize);
  memcpy(mark.pendingSum, block + kAtPendingSum, kSumSize);
  memcpy(mark.trustKey, block + kAtTrustKey, kPublicKeySize);
  mark.runtimeCheck = mark.version >= 2 ? Get(block + kAtRuntimeCheck, 8) : 0;
  if (mark.version >= 2)
    memcpy(mark.payloadSum, block + kAtPayloadSum, kSumSize);
  else
    memset(mark.payloadSum, 0, kSumSize);
  return true;
}

bool FindMarkBlock(const unsigned char* data, size_t size, size_t& offset, std::string& error) {
  unsigned char magic[kMagicSize];
  Magic(magic);
  int found = 0;
  for (size_t at = 0; at + kMarkSize <= size;) {
    const void* hit = memmem(data + at, size - at, magic, kMagicSize);
    if (hit == nullptr) break;
    const size_t pos = (size_t)((const unsigned char*)hit - data);
    if (pos + kMarkSize > size) break;
    InstallerMark ignored;
    if (DecodeMark(data + pos, ignored)) {
      offset = pos;
      ++found;
    }
    at = pos + 1;
  }
  if (found == 1) return true;
  error = found == 0 ? "holds no installer mark (not a runtime of this version)"
                     : "holds more than one installer mark";
  return false;
}

MarkState OwnMark(InstallerMark& mark) {
  unsigned char block[kMarkSize];
  for (size_t i = 0; i < kMarkSize; ++i) block[i] = vessel_installer_mark[i];
  // A runtime checks itself by the layout it was built with: an older layout here means a
  // damaged block (or one made to skip the runtime check).
  if (!DecodeMark(block, mark) || mark.version != kMarkVersion) return MarkState::kDamaged;
  // As built, everything after the version is zero. One flipped bit must not turn an
  // installer into the bare runtime, which would run setup.tcl: any other byte set means
  // the tool filled the block in, and then it must say so.
  bool blank = true;
  for (size_t i = kAtFlags; i < kMarkSize; ++i) blank = blank && block[i] == 0;
  if (blank) return MarkState::kBare;
  return (mark.flags & kMarkFilled) != 0 ? MarkState::kInstaller : MarkState::kDamaged;
}

void PayloadMetaSum(c4_Storage& storage, unsigned char sum[kSumSize]) {
  InitSodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  HashView(state, storage);
  crypto_hash_sha256_final(&state, sum);
}

bool RuntimeSum(int fd, uint64_t length, uint64_t markOffset, unsigned char sum[kSumSize],
                std::string& error) {
  InitSodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  if (!ReadPieces(fd, 0, length, true, markOffset, [&](const unsigned char* p, size_t n) {
        crypto_hash_sha256_update(&state, p, n);
      })) {
    error = std::string("cannot read the runtime part: ") + strerror(errno ? errno : EIO);
    return false;
  }
  crypto_hash_sha256_final(&state, sum);
  return true;
}

bool PayloadSum(int fd, uint64_t offset, uint64_t length, unsigned char sum[kSumSize],
                std::string& error) {
  InitSodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  if (offset > UINT64_MAX - length ||
      !ReadPieces(fd, offset, offset + length, false, 0, [&](const unsigned char* p, size_t n) {
        crypto_hash_sha256_update(&state, p, n);
      })) {
    error = std::string("cannot read the payload: ") + strerror(errno ? errno : EIO);
    return false;
  }
  crypto_hash_sha256_final(&state, sum);
  return true;
}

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

bool RuntimeCheck(int fd, uint64_t length, uint64_t markOffset, const unsigned char* block,
                  uint64_t& check, std::string& error) {
  if (markOffset > length || length - markOffset < kMarkSize || length > SIZE_MAX) {
    error = "the installer mark does not lie within the runtime part";
    return false;
  }
  // Mapped, since the runtime's pages are mostly in memory already: a read would copy them.
  void* map = mmap(nullptr, (size_t)length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) {
    error = std::string("cannot read the runtime part: ") + strerror(errno);
    return false;
  }
  unsigned char* bytes = (unsigned char*)map;
  // Only the pages of the mark become private copies, to be written.
  const long page = sysconf(_SC_PAGESIZE);
  const uint64_t from = markOffset / (uint64_t)page * (uint64_t)page;
  if (mprotect(bytes + from, (size_t)(markOffset + kMarkSize - from), PROT_READ | PROT_WRITE) !=
      0) {
    error = std::string("cannot read the runtime part: ") + strerror(errno);
    munmap(map, (size_t)length);
    return false;
  }
  if (block != nullptr) memcpy(bytes + markOffset, block, kMarkSize);
  memset(bytes + markOffset + kAtRuntimeCheck, 0, 8);
  check = RuntimeCheckOf(bytes, (size_t)length);
  munmap(map, (size_t)length);
  return true;
}

std::string CheckOwnRuntimePart() {
  InstallerMark mark;
  switch (OwnMark(mark)) {
    case MarkState::kBare:
      return "";
    case MarkState::kDamaged:
      return "the installer mark is damaged";
    case MarkState::kInstaller:
      break;
  }
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    const std::string why = std::string("cannot open /proc/self/exe: ") + strerror(errno);
    if (fd >= 0) close(fd);
    return why;
  }
  std::string error;
  uint64_t check = 0;
  const bool read = mark.payloadOffset <= (uint64_t)st.st_size &&
                    RuntimeCheck(fd, mark.payloadOffset, mark.markOffset, nullptr, check, error);
  close(fd);
  if (!read) return error.empty() ? "the installer is shorter than its runtime part" : error;
  if (check != mark.runtimeCheck)
    return "the runtime part (the first " + std::to_string((unsigned long long)mark.payloadOffset) +
           " bytes) does not match its runtime check in the mark";
  return "";
}

// Starts a prehashed Ed25519 state over the first length bytes of fd.
static bool HashForSignature(int fd, uint64_t length, crypto_sign_state& state,
                             std::string& error) {
  InitSodium();
  crypto_sign_init(&state);
  if (!ReadPieces(fd, 0, length, false, 0,
                  [&](const unsigned char* p, size_t n) { crypto_sign_update(&state, p, n); })) {
    error = std::string("cannot read the installer: ") + strerror(errno ? errno : EIO);
    return false;
  }
  return true;
}

bool SignFile(int fd, uint64_t length, const unsigned char secretKey[kSecretKeySize],
              unsigned char signature[kSignatureSize], std::string& error) {
  crypto_sign_state state;
  if (!HashForSignature(fd, length, state, error)) return false;
  crypto_sign_final_create(&state, signature, nullptr, secretKey);
  return true;
}

bool VerifyFileSignature(int fd, uint64_t length, const unsigned char signature[kSignatureSize],
                         const unsigned char publicKey[kPublicKeySize], std::string& error) {
  crypto_sign_state state;
  if (!HashForSignature(fd, length, state, error)) return false;
  if (crypto_sign_final_verify(&state, signature, publicKey) != 0) {
    error = "the signature does not match the installer's bytes";
    return false;
  }
  return true;
}

void MakeKeyPair(unsigned char publicKey[kPublicKeySize], unsigned char secretKey[kSecretKeySize]) {
  InitSodium();
  crypto_sign_keypair(publicKey, secretKey);
}

bool ReadKeyFile(const std::string& path, size_t size, unsigned char* key, std::string& error) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    error = path + ": " + strerror(errno);
    return false;
  }
  char text[2 * kSecretKeySize + 2];
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  size_t length = strcspn(text, "\r\n");
  size_t got = 0;
  if (length != 2 * size || sodium_hex2bin(key, size, text, length, nullptr, &got, nullptr) != 0 ||
      got != size) {
    error = path + ": holds no " + (size == kSecretKeySize ? "secret" : "public") +
            " key (expected " + std::to_string(2 * size) + " hex digits)";
    return false;
  }
  return true;
}

bool WriteKeyFile(const std::string& path, const unsigned char* key, size_t size, bool secret,
                  std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) {
    error = path + ": " + strerror(errno);
    return false;
  }
  const std::string text = Hex(key, size) + "\n";
  const bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  if (close(fd) != 0 || !ok) {
    error = path + ": " + strerror(errno);
    return false;
  }
  return true;
}

namespace {

// The file of an installer, opened for the check and closed with it.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) close(fd);
  }
};

std::string Number(uint64_t value) {
  return std::to_string((unsigned long long)value);
}

// What the bytes from offset from to the end of the file (size) are: a datafile appended
// after the installer, or what they begin with.
std::string DescribeTrailing(const std::string& path, int fd, uint64_t from, uint64_t size) {
  uint64_t base = 0, end = 0;
  std::string ignored;
  if (DatafileExtent(path, base, end, ignored) && base >= from)
    return "a datafile appended after it";
  unsigned char first[8];
  const size_t n = (size_t)std::min<uint64_t>(sizeof first, size - from);
  if (!ReadFully(fd, from, first, n)) return "unreadable";
  return "not a datafile (they begin with " + Hex(first, n) + ")";
}

bool AllZero(const unsigned char* data, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (data[i] != 0) return false;
  return true;
}

// Fields of the mark that must be zero: flag bits that mean nothing, the fields a flag does
// not announce. "" when there are none, else what is set.
std::string UnusedMarkFields(const InstallerMark& mark) {
  if ((mark.flags & ~kMarkKnownFlags) != 0)
    return "the installer mark is damaged: it sets unknown flags";
  if ((mark.flags & kMarkPending) == 0 && !AllZero(mark.pendingSum, kSumSize))
    return "the installer mark is damaged: it holds a pending sum without an update pending";
  if ((mark.flags & kMarkTrusted) == 0 && !AllZero(mark.trustKey, kPublicKeySize))
    return "the installer mark is damaged: it holds a key it does not trust";
  return "";
}

// Whether the size - end bytes after the old payload's end are what a commit that grows the
// payload leaves when it is cut short before its commit tail (see "What a crash leaves" in
// docs/commit-protocol.md): the file ends in the skip tail that leads back to the old end
// (written first, before anything else of the commit), or before that write completed: zeros
// (the file grown) ending in part of that skip tail, its other bytes still zero. Whatever the
// commit wrote in between lies in space that the old payload does not use.
bool LeftByCutShortGrowth(int fd, uint64_t end, uint64_t size) {
  if (size == end) return true;
  if (size < end + 8) return false;
  unsigned char skip[8], last[8];
  const uint64_t offset = size - 8 - end;  // from the skip tail back to the old end
  if (offset > 0x7FFFFFFF) return false;
  skip[0] = 0x80;
  skip[1] = skip[2] = skip[3] = 0;
  for (int i = 0; i < 4; ++i) skip[4 + i] = (unsigned char)(offset >> (8 * (3 - i)));
  if (!ReadFully(fd, size - 8, last, sizeof last)) return false;
  if (memcmp(last, skip, sizeof skip) == 0) return true;
  for (size_t i = 0; i < sizeof last; ++i)
    if (last[i] != 0 && last[i] != skip[i]) return false;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadPiece]);
  for (uint64_t pos = end; pos < size - 8;) {
    const size_t n = (size_t)std::min<uint64_t>(kReadPiece, size - 8 - pos);
    if (!ReadFully(fd, pos, buffer.get(), n) || !AllZero(buffer.get(), n)) return false;
    pos += n;
  }
  return true;
}

// The datafile header of the payload at base: bytes 0-2 the engine checks as it opens; here
// byte 3 must be 0 (the current format) and bytes 4-7 the payload's length, which every commit
// of the tool's writes there (an update cut short may leave the old length or the new one:
// lengths lists what may stand there). "" when it is so.
std::string HeaderProblem(int fd, uint64_t base, std::initializer_list<uint64_t> lengths) {
  unsigned char header[8];
  if (!ReadFully(fd, base, header, sizeof header)) return "the payload's header cannot be read";
  uint64_t named = 0;  // big-endian, as every number of a datafile's marks
  for (int i = 4; i < 8; ++i) named = named << 8 | header[i];
  if (header[3] != 0) return "the payload's header is damaged (byte 3)";
  for (uint64_t length : lengths)
    if (named == length) return "";
  return "the payload's header names a length of " + Number(named) +
         " bytes, not the payload's length";
}

}  // namespace

bool DatafileExtent(const std::string& path, uint64_t& base, uint64_t& end, std::string& error) {
  c4_FileStrategy probe;
  if (!probe.DataOpen(path.c_str(), c4_Storage::kReadOnly)) {
    error = path + ": " + strerror(errno);
    return false;
  }
  const t4_i32 found = probe.EndOfData(probe.FileSize());
  if (found < 0) {
    error = path + ": carries no installer payload";
    return false;
  }
  base = (uint64_t)probe.BaseOffset();
  end = (uint64_t)found;
  return true;
}

bool WriteInstallerMark(int fd, const InstallerMark& mark, std::string& error) {
  unsigned char block[kMarkSize];
  EncodeMark(mark, block);
  if (mark.version >= 2) {
    InstallerMark checked = mark;
    if (!RuntimeCheck(fd, mark.payloadOffset, mark.markOffset, block, checked.runtimeCheck, error))
      return false;
    EncodeMark(checked, block);
  }
  if (!WriteAt(fd, mark.markOffset, block, sizeof block) || fdatasync(fd) != 0) {
    error = std::string("cannot write the installer mark: ") + strerror(errno);
    return false;
  }
  return true;
}

std::string SealKeysProblem(const SealKeys& keys) {
  // The signer's public key is the last half of its secret key.
  if (keys.sign && keys.trust &&
      memcmp(keys.trustKey, keys.secretKey + kPublicKeySize, kPublicKeySize) != 0)
    return "the signing key does not belong to the public key the installer trusts (--trust)";
  if (keys.trust && !keys.sign)
    return "--trust needs --sign: an installer that trusts a key must be signed with it";
  return "";
}

bool SealInstaller(const std::string& path, int fd, uint64_t markOffset, const SealKeys& keys,
                   std::string& error) {
  // Before anything is written: a wrong key leaves the file as it was.
  error = SealKeysProblem(keys);
  if (!error.empty()) return false;
  uint64_t base, end;
  if (!DatafileExtent(path, base, end, error)) return false;
  InstallerMark mark;
  {
    // The runtime's own layout: an older release's runtime keeps the layout it checks.
    unsigned char block[kMarkSize];
    InstallerMark built;
    if (!ReadFully(fd, markOffset, block, kMarkSize) || !DecodeMark(block, built)) {
      error = path + ": no installer mark of a known layout at offset " + Number(markOffset);
      return false;
    }
    mark.version = built.version;
  }
  mark.markOffset = markOffset;
  mark.payloadOffset = base;
  mark.payloadLength = end - base;
  mark.flags = kMarkFilled;
  {
    c4_Storage storage(path.c_str(), c4_Storage::kReadOnly);
    if (storage.LoadState() != c4_Persist::kLoaded) {
      error = path + ": the payload just written cannot be read back";
      return false;
    }
    PayloadMetaSum(storage, mark.metaSum);
  }
  if (!RuntimeSum(fd, base, markOffset, mark.runtimeSum, error)) return false;
  if (mark.version >= 2 && !PayloadSum(fd, base, end - base, mark.payloadSum, error)) return false;
  if (keys.trust) {
    mark.flags |= kMarkTrusted;
    memcpy(mark.trustKey, keys.trustKey, kPublicKeySize);
  }
  if (keys.sign) {
    mark.flags |= kMarkSigned;
    mark.signatureLength = kSignatureBlockSize;
  }
  // Whatever followed the payload (an old signature) goes. Only when there is something:
  // a caller may still hold a storage that maps the file up to its end.
  struct stat st;
  if (fstat(fd, &st) != 0 || ((uint64_t)st.st_size > end && ftruncate(fd, (off_t)end) != 0) ||
      !WriteInstallerMark(fd, mark, error)) {
    if (error.empty()) error = path + ": " + strerror(errno);
    return false;
  }
  if (keys.sign) {
    unsigned char block[kSignatureBlockSize];
    memcpy(block, keys.secretKey + kPublicKeySize, kPublicKeySize);
    if (!SignFile(fd, end, keys.secretKey, block + kPublicKeySize, error)) return false;
    if (!WriteAt(fd, end, block, sizeof block) || fdatasync(fd) != 0) {
      error = path + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

std::string CheckInstaller(const std::string& path, const InstallerMark& mark,
                           const CheckScope& scope, bool* payloadBytes) {
  if (payloadBytes != nullptr) *payloadBytes = false;
  if ((mark.flags & kMarkFilled) == 0) return "not an installer";
  OpenFile file;
  file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (file.fd < 0 || fstat(file.fd, &st) != 0) return path + ": " + strerror(errno);
  const uint64_t size = (uint64_t)st.st_size;

  // The mark itself: where it says it is, and equal there to the one being checked.
  unsigned char expected[kMarkSize], found[kMarkSize];
  EncodeMark(mark, expected);
  if (mark.markOffset + kMarkSize > mark.payloadOffset || mark.payloadOffset > size ||
      !ReadFully(file.fd, mark.markOffset, found, kMarkSize) ||
      memcmp(expected, found, kMarkSize) != 0)
    return "the installer mark is damaged or does not lie where it says";
  const bool signedFile = (mark.flags & kMarkSigned) != 0;
  const bool pending = (mark.flags & kMarkPending) != 0;
  const bool trusted = (mark.flags & kMarkTrusted) != 0;
  if (mark.signatureLength != (signedFile ? kSignatureBlockSize : 0) || (pending && signedFile) ||
      (trusted && !signedFile))
    return "the installer mark is damaged: its flags and signature length disagree";
  const std::string unused = UnusedMarkFields(mark);
  if (!unused.empty()) return unused;

  // The payload's extent. An update in progress (pending) may have left either payload.
  const uint64_t end = mark.payloadOffset + mark.payloadLength;
  if (!pending) {
    if (size < end + mark.signatureLength)
      return "the installer is truncated: it has " + Number(size) + " bytes, its mark records " +
             Number(end + mark.signatureLength);
    if (size > end + mark.signatureLength)
      return Number(size - end - mark.signatureLength) + " bytes at offset " +
             Number(end + mark.signatureLength) + " follow the end of the installer: " +
             DescribeTrailing(path, file.fd, end + mark.signatureLength, size);
  }
  // The datafile as the boot finds it, from the file's end.
  uint64_t base = 0, dataEnd = 0;
  std::string ignored;
  if (!DatafileExtent(path, base, dataEnd, ignored) || base != mark.payloadOffset)
    return "no datafile starts at offset " + Number(mark.payloadOffset) +
           ", where the mark puts the payload";
  if (!pending && dataEnd != end)
    return "the datafile ends at offset " + Number(dataEnd) + ", its mark says " + Number(end);
  if (pending && (size < end || (dataEnd == end && !LeftByCutShortGrowth(file.fd, end, size)) ||
                  (dataEnd != end && dataEnd != size)))
    return Number(size - std::min(size, dataEnd)) + " bytes at offset " + Number(dataEnd) +
           " follow the payload, which no update cut short leaves";
  {
    const std::string header = HeaderProblem(
        file.fd, base, {mark.payloadLength, pending ? dataEnd - base : mark.payloadLength});
    if (!header.empty()) return header;
  }

  // Whether the payload found is the one the mark's payload sum was made of: not one an
  // update announced (pending) and committed, which only a later seal sums.
  bool sealedPayload = false;
  {
    c4_FileStrategy* strategy = new c4_FileStrategy;
    strategy->DataOpen(path.c_str(), c4_Storage::kReadOnly);
    c4_Storage storage(*strategy, true, c4_Storage::kReadOnly);
    if (storage.LoadState() != c4_Persist::kLoaded)
      return std::string("the payload cannot be read: ") +
             (storage.Damage() != nullptr ? storage.Damage() : "no datafile");
    unsigned char sum[kSumSize];
    PayloadMetaSum(storage, sum);
    if (storage.Damage() != nullptr)
      return std::string("the payload is damaged: ") + storage.Damage();
    const bool current = memcmp(sum, mark.metaSum, kSumSize) == 0;
    if (!current && !(pending && memcmp(sum, mark.pendingSum, kSumSize) == 0))
      return "the payload's metadata does not match its sum in the mark";
    if (current && pending && dataEnd != end)
      return "the datafile ends at offset " + Number(dataEnd) + ", its mark says " + Number(end);
    sealedPayload = current && !(pending && memcmp(sum, mark.pendingSum, kSumSize) == 0) &&
                    !(pending && AllZero(mark.payloadSum, kSumSize));
    // Sums prove the payload is what was sealed, not that it is sound: anyone can seal a
    // payload whose names leave the tree. Refused here, before any script runs, by the rule
    // every reader of the tool applies.
    const std::string rule = PayloadRuleProblem(storage);
    if (!rule.empty()) return "the payload breaks the layout's rules: " + rule;
  }

  if (scope.runtime) {
    unsigned char sum[kSumSize];
    std::string error;
    if (!RuntimeSum(file.fd, mark.payloadOffset, mark.markOffset, sum, error)) return error;
    if (memcmp(sum, mark.runtimeSum, kSumSize) != 0)
      return "the runtime part (the first " + Number(mark.payloadOffset) +
             " bytes) does not match its sum in the mark";
    uint64_t check = 0;
    if (mark.version >= 2 &&
        (!RuntimeCheck(file.fd, mark.payloadOffset, mark.markOffset, nullptr, check, error) ||
         check != mark.runtimeCheck))
      return error.empty() ? "the runtime part (the first " + Number(mark.payloadOffset) +
                                 " bytes) does not match its runtime check in the mark"
                           : error;
  }

  if (signedFile && scope.signature) {
    unsigned char block[kSignatureBlockSize];
    if (!ReadFully(file.fd, end, block, sizeof block)) return "the signature cannot be read";
    if (trusted && sodium_memcmp(block, mark.trustKey, kPublicKeySize) != 0)
      return "the installer is signed with another key than the one it trusts";
    if (scope.key != nullptr && sodium_memcmp(block, scope.key, kPublicKeySize) != 0)
      return "the installer is signed with another key";
    std::string error;
    if (!VerifyFileSignature(file.fd, end, block + kPublicKeySize, block, error)) return error;
  } else if (scope.key != nullptr) {
    return "the installer is not signed";
  }

  // Every byte of the payload, also those that change no value read (free space, padding of
  // narrow columns, the tails): the metadata sum and the files' checksums only see values.
  // Last, so that damage any other check can name is named so.
  if (scope.runtime && mark.version >= 2 && sealedPayload) {
    unsigned char sum[kSumSize];
    std::string error;
    if (!PayloadSum(file.fd, mark.payloadOffset, mark.payloadLength, sum, error)) return error;
    if (memcmp(sum, mark.payloadSum, kSumSize) != 0) {
      if (payloadBytes != nullptr) *payloadBytes = true;
      return "the payload (" + Number(mark.payloadLength) + " bytes at offset " +
             Number(mark.payloadOffset) + ") does not match its byte sum in the mark";
    }
  }
  return "";
}

}  // namespace vessel
