// PE images (pe_image.h): the headers read as far as Authenticode's fields, and its
// certificate table's records checked for their shape.
#include "payload/pe_image.h"

#include <unistd.h>

#include <algorithm>

#include "payload/installer_mark_io.h"

namespace vessel {

namespace {

// Offsets of the PE format (as Microsoft documents them). The DOS header's
// e_lfanew leads to the "PE\0\0" signature; the COFF file header (20 bytes) follows it, and
// the optional header follows that.
// clang-format off
enum : uint64_t {
  kDosMagicAt = 0,          kLfanewAt = 0x3c,      kDosHeaderSize = 0x40,
  kPeMagicSize = 4,         kCoffHeaderSize = 20,
  kOptionalSizeAt = 16,     // in the COFF header: SizeOfOptionalHeader (2 bytes)
  kOptionalMagicAt = 0,     // in the optional header: 0x20b for PE32+ (2 bytes)
  kCheckSumAt = 64,         // CheckSum (4 bytes)
  kDirectoryCountAt = 108,  // PE32+: NumberOfRvaAndSizes (4 bytes)
  kDirectoriesAt = 112,     // PE32+: the data directories, 8 bytes each
  kSecurityDirectory = 4,   // IMAGE_DIRECTORY_ENTRY_SECURITY: the Certificate Table
};
// clang-format on
const uint16_t kPe32PlusMagic = 0x20b;
const uint64_t kSecurityEntryEnd = kDirectoriesAt + 8 * (kSecurityDirectory + 1);

uint32_t Little(const unsigned char* at, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= (uint32_t)at[i] << (8 * i);
  return value;
}

}  // namespace

bool ParsePeImage(const unsigned char* data, size_t size, PeImage& image) {
  const uint64_t n = std::min<uint64_t>(size, kPeHeaderLimit);
  if (n < kDosHeaderSize || data[kDosMagicAt] != 'M' || data[kDosMagicAt + 1] != 'Z') return false;
  // 64-bit sums of 32-bit fields: nothing here can wrap.
  const uint64_t pe = Little(data + kLfanewAt, 4);
  const uint64_t optional = pe + kPeMagicSize + kCoffHeaderSize;
  if (optional + kSecurityEntryEnd > n || memcmp(data + pe, "PE\0\0", kPeMagicSize) != 0)
    return false;
  const uint64_t optionalSize = Little(data + pe + kPeMagicSize + kOptionalSizeAt, 2);
  if (Little(data + optional + kOptionalMagicAt, 2) != kPe32PlusMagic ||
      optionalSize < kSecurityEntryEnd ||
      Little(data + optional + kDirectoryCountAt, 4) <= kSecurityDirectory)
    return false;
  image.checkSumAt = optional + kCheckSumAt;
  image.securityEntryAt = optional + kDirectoriesAt + 8 * kSecurityDirectory;
  image.certificatesAt = Little(data + image.securityEntryAt, 4);
  image.certificatesSize = Little(data + image.securityEntryAt + 4, 4);
  return true;
}

bool ReadPeImage(int fd, uint64_t length, PeImage& image) {
  unsigned char head[kPeHeaderLimit];
  const size_t n = (size_t)std::min<uint64_t>(length, sizeof head);
  return mark_io::ReadFully(fd, 0, head, n) && ParsePeImage(head, n, image);
}

std::string CertificateTableProblem(const unsigned char* table, size_t size) {
  if (size == 0) return "the Authenticode certificate table is empty";
  for (size_t at = 0; at < size;) {
    const std::string record =
        "the Authenticode certificate record at table offset " + mark_io::Number(at);
    if (size - at < kWinCertificateHeaderSize) return record + " is cut short";
    const uint32_t length = Little(table + at, 4);
    const uint32_t revision = Little(table + at + 4, 2);
    const uint32_t type = Little(table + at + 6, 2);
    if (length <= kWinCertificateHeaderSize || length > size - at)
      return record + " has a length of " + mark_io::Number(length) +
             " bytes, which does not fit the table";
    if (revision != kWinCertificateRevision)
      return record + " has revision " + mark_io::Number(revision) + ", not 512 (0x0200)";
    if (type != kWinCertificatePkcsSignedData)
      return record + " has type " + mark_io::Number(type) + ", not PKCS#7 signed data (2)";
    // The next record starts at the next 8-byte boundary; the table may end before the
    // padding of its last one.
    at += (length + kWinCertificateAlign - 1) / kWinCertificateAlign * kWinCertificateAlign;
  }
  return "";
}

}  // namespace vessel
