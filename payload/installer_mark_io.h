// What the installer mark's check (installer_mark.cc) and its sealing and signing
// (installer_sign.cc) share: whole reads and writes at a file position, a file fed to a hash
// piece by piece, and hex text.
#ifndef PAYLOAD_INSTALLER_MARK_IO_H_
#define PAYLOAD_INSTALLER_MARK_IO_H_

#include <sodium.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "payload/installer_mark.h"
#include "payload/pe_image.h"

namespace vessel {
namespace mark_io {

const size_t kReadPiece = 1 << 20;

// Calls pread or pwrite until all size bytes at pos are done, retrying short and interrupted
// calls. False on an error or the end of the file.
template <typename Byte, typename Call>
inline bool Whole(Call call, int fd, uint64_t pos, Byte* data, size_t size) {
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

inline bool ReadFully(int fd, uint64_t pos, unsigned char* buffer, size_t size) {
  return Whole(pread, fd, pos, buffer, size);
}

inline bool WriteAt(int fd, uint64_t pos, const unsigned char* data, size_t size) {
  return Whole(pwrite, fd, pos, data, size);
}

// Byte ranges of a file that a sum reads as zeros: the mark's block, and in a PE runtime the
// fields Authenticode rewrites.
struct Blanks {
  struct Range {
    uint64_t at, size;
  };
  Range ranges[3];
  int count = 0;
  void Add(uint64_t at, uint64_t size) {
    assert(count < 3);
    ranges[count++] = {at, size};
  }
};

// Feeds the bytes of fd from offset from up to offset to to update, those of blanks as
// zeros. False when the file cannot be read.
template <typename Update>
inline bool ReadPieces(int fd, uint64_t from, uint64_t to, const Blanks& blanks, Update update) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadPiece]);
  for (uint64_t pos = from; pos < to;) {
    const size_t n = (size_t)std::min<uint64_t>(kReadPiece, to - pos);
    if (!ReadFully(fd, pos, buffer.get(), n)) return false;
    for (int i = 0; i < blanks.count; ++i) {
      const Blanks::Range& blank = blanks.ranges[i];
      if (blank.at < pos + n && blank.at + blank.size > pos) {
        const uint64_t from = std::max(blank.at, pos),
                       to = std::min(blank.at + blank.size, pos + n);
        memset(buffer.get() + (from - pos), 0, (size_t)(to - from));
      }
    }
    update(buffer.get(), n);
    pos += n;
  }
  return true;
}

// Adds to blanks the fields of the runtime part of fd (its first length bytes) that
// Authenticode rewrites when it is a PE image: its CheckSum and its Certificate Table entry.
// Nothing for any other runtime.
inline void AddAuthenticodeFields(int fd, uint64_t length, Blanks& blanks) {
  PeImage image;
  if (!ReadPeImage(fd, length, image)) return;
  blanks.Add(image.checkSumAt, kPeCheckSumSize);
  blanks.Add(image.securityEntryAt, kPeSecurityEntrySize);
}

inline std::string Hex(const unsigned char* data, size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(&out[0], out.size(), data, size);
  out.pop_back();
  return out;
}

inline bool InitSodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

inline std::string Number(uint64_t value) {
  return std::to_string((unsigned long long)value);
}

}  // namespace mark_io
}  // namespace vessel

#endif  // PAYLOAD_INSTALLER_MARK_IO_H_
