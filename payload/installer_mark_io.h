// What the installer mark's check (installer_mark.cc) and its sealing and signing
// (installer_sign.cc) share: whole reads and writes at a file position, a file fed to a hash
// piece by piece, and hex text.
#ifndef PAYLOAD_INSTALLER_MARK_IO_H_
#define PAYLOAD_INSTALLER_MARK_IO_H_

#include <sodium.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "payload/installer_mark.h"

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

// Feeds the bytes of fd from offset from up to offset to to update, the block at markOffset
// as zeros when zeroMark is set. False when the file cannot be read.
template <typename Update>
inline bool ReadPieces(int fd, uint64_t from, uint64_t to, bool zeroMark, uint64_t markOffset,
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
