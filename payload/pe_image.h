// PE images (the format of the Windows runtime), read only as far as the installer mark
// needs: where the fields lie that Authenticode code signing rewrites, and what it appends.
//
// Signing a PE file with Authenticode (signtool, osslsigncode) changes three things and
// nothing else: the optional header's CheckSum (4 bytes at optional header + 64), the
// Certificate Table entry of the data directories (entry 4, 8 bytes: the table's file offset
// and size, both 32-bit; in PE32+ the directories start at optional header + 112), and the
// file's end, where it appends zero bytes up to an 8-byte boundary and then the attribute
// certificate table that the entry names. The table is a run of WIN_CERTIFICATE records, each
// starting on an 8-byte boundary: dwLength (4 bytes, the record's length with this 8-byte
// header), wRevision (2 bytes, 0x0200), wCertificateType (2 bytes, 2 for PKCS#7 signed data),
// then the certificate. Windows' own Authenticode hash leaves out exactly those fields and
// the table; so do the installer's sums of a PE runtime (installer_mark.h).
//
// No Windows headers: the bytes are parsed here, little-endian, every offset checked against
// the bytes given, since they come from whatever file is being checked.
#ifndef PAYLOAD_PE_IMAGE_H_
#define PAYLOAD_PE_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vessel {

// How far into a file its PE headers are looked for: a linker puts them in the first page,
// and a runtime's are read from its first bytes only, so that they always lie in the part
// of the file that a runtime sum covers.
const size_t kPeHeaderLimit = 4096;
const size_t kPeCheckSumSize = 4;
const size_t kPeSecurityEntrySize = 8;
// WIN_CERTIFICATE: its header's size, the revision and the type of an Authenticode record.
const size_t kWinCertificateHeaderSize = 8;
const uint16_t kWinCertificateRevision = 0x0200;
const uint16_t kWinCertificatePkcsSignedData = 2;
// Records of the certificate table, and the padding before it, align to this many bytes.
const uint64_t kWinCertificateAlign = 8;

// Where Authenticode's fields lie in a PE32+ image, and what its Certificate Table entry says.
struct PeImage {
  uint64_t checkSumAt = 0;        // file offset of the optional header's CheckSum
  uint64_t securityEntryAt = 0;   // file offset of the Certificate Table entry
  uint32_t certificatesAt = 0;    // the entry: the file offset of the certificate table
  uint32_t certificatesSize = 0;  // and its size; both 0 in an image nobody signed
  bool Signed() const { return certificatesAt != 0 || certificatesSize != 0; }
};

// Whether data (size bytes: a file's first bytes; only the first kPeHeaderLimit count) begins
// a PE32+ image whose headers, up to its Certificate Table entry, lie in those bytes; if so,
// fills image. A PE32 image, or one with fewer than five data directories, is no PE image
// here: it has no Certificate Table entry where Authenticode needs one.
bool ParsePeImage(const unsigned char* data, size_t size, PeImage& image);

// The same, from the first length bytes of the open file fd (the runtime part of an
// installer). False too when they cannot be read.
bool ReadPeImage(int fd, uint64_t length, PeImage& image);

// What is wrong with an attribute certificate table (size bytes), read as Authenticode's
// records; "" when it is a run of WIN_CERTIFICATE records of revision 0x0200 and type
// PKCS#7 signed data, each within the table, each from an 8-byte boundary, the last one
// ending the table (but for the padding to its 8-byte boundary). The PKCS#7 inside is not
// read: verifying Authenticode is Windows' work.
std::string CertificateTableProblem(const unsigned char* table, size_t size);

}  // namespace vessel

#endif  // PAYLOAD_PE_IMAGE_H_
