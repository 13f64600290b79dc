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
#include "payload/installer_mark_io.h"
#include "payload/own_file.h"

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
#include "payload/pe_image.h"
#include "payload/sha256.h"
#include "tabula/core/sequence.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"

namespace vessel {

using namespace mark_io;

namespace {

// The magic that opens the block. The search needle is kept inverted, so that the plain
// sequence occurs in a runtime's file exactly once: in the block.
const unsigned char kMagicInverted[16] = {0x76, 0xa9, 0xba, 0xac, 0xac, 0xba, 0xb3, 0xd2,
                                          0xb2, 0xbe, 0xad, 0xb4, 0xf2, 0xf5, 0xe5, 0xf5};
const size_t kMagicSize = sizeof kMagicInverted;

// Block offsets of the fields (see the layout in installer_mark.h): after the magic the
// 4-byte version and flags, the 8-byte offsets and lengths, the 32-byte sums and trust key,
// then (version 2) the 8-byte runtime check and the payload's 32-byte sum.
// clang-format off
enum : size_t {
  kAtVersion = 16,        kAtFlags = 20,              // 4 bytes each
  kAtMarkOffset = 24,     kAtPayloadOffset = 32,      // 8 bytes each
  kAtPayloadLength = 40,  kAtSignatureLength = 48,
  kAtRuntimeSum = 56,     kAtMetaSum = 88,            // 32 bytes each
  kAtPendingSum = 120,    kAtTrustKey = 152,
  kAtRuntimeCheck = 184,  kAtPayloadSum = 192,        // version 2: 8 and 32 bytes
  kAtEnd = 224,
};
// clang-format on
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

// Feeds the metadata sum. Most pieces are 8-byte numbers, one or two to a cell: gathered
// here and handed to SHA-256 a block at a time, they cost a copy instead of an update call
// each. The sum is the same as if every piece were added on its own.
class SumFeed {
 public:
  explicit SumFeed(Sha256& state) : _state(state) {}
  ~SumFeed() { Flush(); }

  void Add(const unsigned char* bytes, size_t size) {
    if (size > sizeof _buffer - _used) {
      Flush();
      if (size > sizeof _buffer) {
        _state.Update(bytes, size);
        return;
      }
    }
    memcpy(_buffer + _used, bytes, size);
    _used += size;
  }

  void AddNumber(uint64_t value) {
    unsigned char number[8];
    Put(number, value, 8);
    Add(number, 8);
  }

  void Flush() {
    if (_used > 0) _state.Update(_buffer, _used);
    _used = 0;
  }

 private:
  Sha256& _state;
  unsigned char _buffer[4096];
  size_t _used = 0;
};

// What a view hashed by HashView is to the index checksums that PayloadMetaSum makes along:
// the storage's root (whose dirs view holds the directories), the dirs view (whose files
// views hold the files), a files view (whose rows make a directory's files sum), or nothing.
enum class IndexRole { kNone, kRoot, kDirs, kFiles };

// Where the index checksums go: the files sum of each directory row.
struct IndexSums {
  std::vector<int64_t>* filesSums = nullptr;
};

// Hashes a view's structure and rows (see PayloadMetaSum). What each column is, and the
// property of a subview column, are found once per view, not once per cell. With sums, a
// files view (role kFiles, of directory row dir) also makes its index checksum
// (PayloadFilesSum): every column but the bytes, in order, which the layouts' files views
// are made of.
void HashView(SumFeed& feed, c4_View view, IndexSums* sums = nullptr,
              IndexRole role = IndexRole::kNone, int dir = 0) {
  const char* description = view.Description();
  const size_t length = description != nullptr ? strlen(description) : 0;
  feed.AddNumber(length);
  feed.Add((const unsigned char*)(description != nullptr ? description : ""), length);
  const int rows = view.GetSize();
  feed.AddNumber((uint64_t)rows);
  // Asked only of a view with rows: an empty subview need not make its columns.
  const int columns = rows > 0 ? view.NumProperties() : 0;
  struct Column {
    char type;
    int id;
    int subview;     // index in subviews, for a view column
    IndexRole role;  // of the subview, for a view column
  };
  std::vector<Column> kinds;
  std::vector<c4_ViewProp> subviews;
  kinds.reserve((size_t)columns);
  int lastText = -1;  // the last column that is not bytes: it ends a row's index text
  for (int column = 0; column < columns; ++column) {
    const c4_Property& prop = view.NthProperty(column);
    IndexRole inner = IndexRole::kNone;
    if (prop.Type() == 'V' && role == IndexRole::kRoot && strcmp(prop.Name(), "dirs") == 0)
      inner = IndexRole::kDirs;
    if (prop.Type() == 'V' && role == IndexRole::kDirs && strcmp(prop.Name(), "files") == 0)
      inner = IndexRole::kFiles;
    kinds.push_back(
        {prop.Type(), prop.GetId(), prop.Type() == 'V' ? (int)subviews.size() : -1, inner});
    if (prop.Type() == 'V') subviews.emplace_back(prop.Name());
    if (prop.Type() != 'B') lastText = column;
  }
  if (role == IndexRole::kDirs && sums != nullptr) sums->filesSums->assign((size_t)rows, 0);
  PayloadSumText text;
  const bool indexText = role == IndexRole::kFiles && sums != nullptr;
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      const Column& kind = kinds[(size_t)column];
      if (kind.type == 'V') {
        HashView(feed, subviews[(size_t)kind.subview](view[row]), sums, kind.role, row);
        continue;
      }
      if (kind.type == 'B') {
        // The length only. A bytes cell can hold a whole file, so its size is asked of the
        // column instead of reading the value; a missing column counts as empty.
        feed.AddNumber((uint64_t)std::max(0, view.Sequence()->ItemSize(row, kind.id)));
        continue;
      }
      c4_Bytes value;
      if (!view.GetItem(row, column, value)) value = c4_Bytes();
      const int size = value.Size();
      feed.AddNumber((uint64_t)size);
      switch (kind.type) {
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
          feed.AddNumber(bits);
          if (indexText)
            text.Number(size == 4 ? (int64_t)(int32_t)(uint32_t)bits : (int64_t)bits,
                        column == lastText ? '\n' : '\0');
          break;
        }
        default:
          feed.Add(value.Contents(), (size_t)size);
          // Text: its bytes up to the terminating NUL.
          if (indexText) {
            const char* chars = (const char*)value.Contents();
            const void* nul = size > 0 ? memchr(chars, 0, (size_t)size) : nullptr;
            text.Field(chars, nul != nullptr ? (size_t)((const char*)nul - chars) : (size_t)size,
                       column == lastText ? '\n' : '\0');
          }
      }
    }
  }
  if (indexText && dir < (int)sums->filesSums->size())
    (*sums->filesSums)[(size_t)dir] = text.Value();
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

void PayloadMetaSum(c4_Storage& storage, unsigned char sum[kSumSize],
                    std::vector<int64_t>* filesSums) {
  // Every start computes this sum: where the processor hashes in hardware, it does.
  static_assert(kSumSize == Sha256::kSize, "the metadata sum is a SHA-256");
  Sha256 state;
  IndexSums sums;
  sums.filesSums = filesSums;
  if (filesSums != nullptr) filesSums->clear();
  {
    SumFeed feed(state);
    HashView(feed, storage, filesSums != nullptr ? &sums : nullptr, IndexRole::kRoot);
  }
  state.Final(sum);
}

bool RuntimeSum(int fd, uint64_t length, uint64_t markOffset, unsigned char sum[kSumSize],
                std::string& error) {
  InitSodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  Blanks blanks;
  blanks.Add(markOffset, kMarkSize);
  AddAuthenticodeFields(fd, length, blanks);
  if (!ReadPieces(fd, 0, length, blanks, [&](const unsigned char* p, size_t n) {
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
      !ReadPieces(fd, offset, offset + length, Blanks(), [&](const unsigned char* p, size_t n) {
        crypto_hash_sha256_update(&state, p, n);
      })) {
    error = std::string("cannot read the payload: ") + strerror(errno ? errno : EIO);
    return false;
  }
  crypto_hash_sha256_final(&state, sum);
  return true;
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
  // The bytes read otherwise than as they are: the mark (as block, its check field as zeros)
  // and, in a PE runtime, the fields Authenticode rewrites (as zeros). Only their pages
  // become private copies, to be written.
  Blanks blanks;
  blanks.Add(markOffset + kAtRuntimeCheck, 8);
  PeImage image;
  if (ParsePeImage(bytes, (size_t)length, image)) {
    blanks.Add(image.checkSumAt, kPeCheckSumSize);
    blanks.Add(image.securityEntryAt, kPeSecurityEntrySize);
  }
  const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  const auto writable = [&](uint64_t at, uint64_t size) {
    const uint64_t from = at / page * page;
    return mprotect(bytes + from, (size_t)(at + size - from), PROT_READ | PROT_WRITE) == 0;
  };
  bool ready = writable(markOffset, kMarkSize);
  for (int i = 1; i < blanks.count && ready; ++i)
    ready = writable(blanks.ranges[i].at, blanks.ranges[i].size);
  if (!ready) {
    error = std::string("cannot read the runtime part: ") + strerror(errno);
    munmap(map, (size_t)length);
    return false;
  }
  if (block != nullptr) memcpy(bytes + markOffset, block, kMarkSize);
  for (int i = 0; i < blanks.count; ++i)
    memset(bytes + blanks.ranges[i].at, 0, (size_t)blanks.ranges[i].size);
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
  const int fd = OpenOwnExecutable();
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    const std::string why =
        std::string("cannot open the executable's own file: ") + strerror(errno);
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

namespace {

// The file of an installer, opened for the check and closed with it.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) close(fd);
  }
};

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

// Whether the size - from bytes after the installer's end (from) are the zeros up to the next
// 8-byte boundary that Authenticode puts before its table: removing the signature
// (osslsigncode remove-signature) leaves them behind, with the Certificate Table entry zero.
// They carry nothing, and refusing them would refuse every installer whose signature was
// removed to change it (sign, update).
bool OnlyAuthenticodePadding(int fd, uint64_t from, uint64_t size) {
  unsigned char padding[kWinCertificateAlign];
  if (size - from >= kWinCertificateAlign || size % kWinCertificateAlign != 0) return false;
  return ReadFully(fd, from, padding, (size_t)(size - from)) &&
         AllZero(padding, (size_t)(size - from));
}

// What follows the installer's end (from: the payload's end, or the signature block's) in a
// file of size bytes whose PE runtime names an Authenticode certificate table (image): zero
// bytes up to the next 8-byte boundary, then that table, ending the file, in the shape of
// Authenticode's records. "" when it is so. Neither more nor less is let through: bytes an
// attacker appends still fail the check as any stray bytes do. The signature inside is not
// verified here; Windows does that when it starts the installer.
std::string AuthenticodeTableProblem(int fd, uint64_t from, uint64_t size, const PeImage& image,
                                     uint64_t payloadEnd) {
  const uint64_t at = image.certificatesAt, end = at + image.certificatesSize;
  const uint64_t padded =
      (from + kWinCertificateAlign - 1) / kWinCertificateAlign * kWinCertificateAlign;
  const std::string table = "the Authenticode certificate table that the runtime's header names (" +
                            Number(image.certificatesSize) + " bytes at offset " + Number(at) + ")";
  if (at < from) return table + " lies within the installer, which ends at offset " + Number(from);
  if (at != padded)
    return table + " does not start where the installer's end, padded to 8 bytes, is (offset " +
           Number(padded) + ")";
  if (end > size)
    return "the installer is truncated: it has " + Number(size) + " bytes, " + table +
           " ends at offset " + Number(end);
  if (end < size)
    return Number(size - end) + " bytes at offset " + Number(end) + " follow " + table;
  // The payload is found from the file's end (the engine's search): no further back than this.
  if (size - payloadEnd > (uint64_t)c4_Strategy::kStrayBytesLimit)
    return table + " is too large: the payload is found only within " +
           Number((uint64_t)c4_Strategy::kStrayBytesLimit) +
           " bytes of the file's end, and it ends " + Number(size - payloadEnd) +
           " bytes before it";
  std::vector<unsigned char> bytes((size_t)(size - from));
  if (!ReadFully(fd, from, bytes.data(), bytes.size()))
    return "the Authenticode certificate table cannot be read";
  if (!AllZero(bytes.data(), (size_t)(padded - from)))
    return "the padding before " + table + " is not zero";
  return CertificateTableProblem(bytes.data() + (padded - from), (size_t)(end - padded));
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

namespace {

// The payload as the installer's storage reads it: its metadata sum against the mark's
// (current or pending) and the payload rule. Sets sealed to whether it is the payload whose
// byte sum the mark holds. "" when it is sound.
std::string CheckPayloadMeta(const std::string& path, const InstallerMark& mark, bool pending,
                             uint64_t dataEnd, bool& sealed) {
  const uint64_t end = mark.payloadOffset + mark.payloadLength;
  c4_FileStrategy* strategy = new c4_FileStrategy;
  strategy->DataOpen(path.c_str(), c4_Storage::kReadOnly);
  c4_Storage storage(*strategy, true, c4_Storage::kReadOnly);
  if (storage.LoadState() != c4_Persist::kLoaded)
    return std::string("the payload cannot be read: ") +
           (storage.Damage() != nullptr ? storage.Damage() : "no datafile");
  unsigned char sum[kSumSize];
  // The directories' index checksums are made along, for the rule below: every value they
  // sum is read for the metadata sum anyway.
  std::vector<int64_t> filesSums;
  PayloadMetaSum(storage, sum, &filesSums);
  if (storage.Damage() != nullptr)
    return std::string("the payload is damaged: ") + storage.Damage();
  const bool current = memcmp(sum, mark.metaSum, kSumSize) == 0;
  if (!current && !(pending && memcmp(sum, mark.pendingSum, kSumSize) == 0))
    return "the payload's metadata does not match its sum in the mark";
  if (current && pending && dataEnd != end)
    return "the datafile ends at offset " + Number(dataEnd) + ", its mark says " + Number(end);
  sealed = current && !(pending && memcmp(sum, mark.pendingSum, kSumSize) == 0) &&
           !(pending && AllZero(mark.payloadSum, kSumSize));
  // Sums prove the payload is what was sealed, not that it is sound: anyone can seal a
  // payload whose names leave the tree. Refused here, before any script runs, by the rule
  // every reader of the tool applies.
  const std::string rule = PayloadRuleProblem(storage, &filesSums);
  if (!rule.empty()) return "the payload breaks the layout's rules: " + rule;
  return "";
}

// The runtime part against its sum and its runtime check in the mark. "" when it matches.
std::string CheckRuntimePart(int fd, const InstallerMark& mark) {
  unsigned char sum[kSumSize];
  std::string error;
  if (!RuntimeSum(fd, mark.payloadOffset, mark.markOffset, sum, error)) return error;
  if (memcmp(sum, mark.runtimeSum, kSumSize) != 0)
    return "the runtime part (the first " + Number(mark.payloadOffset) +
           " bytes) does not match its sum in the mark";
  uint64_t check = 0;
  if (mark.version >= 2 &&
      (!RuntimeCheck(fd, mark.payloadOffset, mark.markOffset, nullptr, check, error) ||
       check != mark.runtimeCheck))
    return error.empty() ? "the runtime part (the first " + Number(mark.payloadOffset) +
                               " bytes) does not match its runtime check in the mark"
                         : error;
  return "";
}

}  // namespace

std::string CheckInstaller(const std::string& path, const InstallerMark& mark,
                           const CheckScope& scope, bool* payloadBytes) {
  if (payloadBytes != nullptr) *payloadBytes = false;
  if ((mark.flags & kMarkFilled) == 0) return "not an installer";
  OpenFile file;
  file.fd = OpenForReading(path);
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
  // Decision: an Authenticode signature is never taken over an update cut short (update
  // refuses a file signed so), so a pending mark with one is refused too.
  const uint64_t end = mark.payloadOffset + mark.payloadLength;
  PeImage image;
  const bool pe = ReadPeImage(file.fd, mark.payloadOffset, image);
  const bool authenticode = pe && image.Signed();
  if (authenticode && pending)
    return "the installer carries an Authenticode signature over an update cut short";
  if (!pending) {
    const uint64_t installerEnd = end + mark.signatureLength;
    if (size < installerEnd)
      return "the installer is truncated: it has " + Number(size) + " bytes, its mark records " +
             Number(installerEnd);
    if (authenticode) {
      const std::string problem = AuthenticodeTableProblem(file.fd, installerEnd, size, image, end);
      if (!problem.empty()) return problem;
    } else if (size > installerEnd &&
               !(pe && OnlyAuthenticodePadding(file.fd, installerEnd, size))) {
      return Number(size - installerEnd) + " bytes at offset " + Number(installerEnd) +
             " follow the end of the installer: " +
             DescribeTrailing(path, file.fd, installerEnd, size);
    }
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
  const std::string payloadProblem = CheckPayloadMeta(path, mark, pending, dataEnd, sealedPayload);
  if (!payloadProblem.empty()) return payloadProblem;

  if (scope.runtime) {
    const std::string runtimeProblem = CheckRuntimePart(file.fd, mark);
    if (!runtimeProblem.empty()) return runtimeProblem;
  }

  if (signedFile && scope.signature) {
    unsigned char block[kSignatureBlockSize];
    if (!ReadFully(file.fd, end, block, sizeof block)) return "the signature cannot be read";
    if (trusted && sodium_memcmp(block, mark.trustKey, kPublicKeySize) != 0)
      return "the installer is signed with another key than the one it trusts";
    if (scope.key != nullptr && sodium_memcmp(block, scope.key, kPublicKeySize) != 0)
      return "the installer is signed with another key";
    std::string error;
    if (!VerifyFileSignature(file.fd, mark.payloadOffset, end, block + kPublicKeySize, block,
                             error))
      return error;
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
