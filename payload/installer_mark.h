// The installer mark: a small block reserved in the runtime's read-only data that `tabula
// wrap` and `tabula update` fill in on the copy of the runtime they write. A runtime whose
// mark is filled in is an installer: it knows where its payload lies and what it must look
// like, and refuses to run anything when the file does not match (it fails closed). A
// runtime whose mark is empty is the bare development runtime.
//
// Block layout (kMarkSize = 256 bytes; every number little-endian, whatever the machine, so
// that a tool on one architecture can mark a runtime built for another):
//   0   16  magic: the bytes 89 56 45 53 53 45 4C 2D 4D 41 52 4B 0D 0A 1A 0A (0x89,
//           "VESSEL-MARK", CR, LF, 0x1A, LF). They occur exactly once in a runtime's file,
//           at the block's start: a reader finds the block by searching for them
//   16   4  layout version (kMarkVersion): 1 or 2
//   20   4  flags (kMarkFilled 1, kMarkSigned 2, kMarkTrusted 4, kMarkPending 8)
//   24   8  file offset of this block
//   32   8  file offset of the payload (the appended datafile): its header's first byte
//   40   8  length of the payload, from its header to the end of its commit tail
//   48   8  length of the signature block that follows the payload (0 or 96)
//   56  32  runtime sum: SHA-256 of the runtime part (below), this block's 256 bytes and
//           Authenticode's fields (below) zeroed
//   88  32  metadata sum: SHA-256 of the payload's metadata (PayloadMetaSum, below)
//   120 32  pending sum: the metadata sum of a payload an update is committing (kMarkPending)
//   152 32  the Ed25519 public key a signature must verify with (kMarkTrusted)
//   184  8  runtime check (RuntimeCheckOf, below) of the runtime part, this block as
//           written but for these 8 bytes, which count as zeros, and Authenticode's fields
//           zeroed; layout 2 only
//   192 32  payload sum: SHA-256 of the payload's bytes (offset 32 to 32 + length 40);
//           layout 2 only. Zero only while an update is pending and after it committed a
//           payload that no seal has summed yet
//   224 ..  zero
// Layout 1 (the runtimes of older releases) is the same up to offset 184; from there its
// block is zero, and it has neither runtime check nor payload sum.
//
// A field a flag does not announce (the pending sum, the trust key) is zero, and so is every
// flag bit not named here: the check refuses anything else, so that every byte of the mark
// means something. kMarkFilled is set in every installer (a runtime whose block is zero from
// offset 20 on is the bare runtime); kMarkTrusted needs kMarkSigned; kMarkSigned and
// kMarkPending never stand together, since an update drops the signature first.
//
// The runtime part is the file's first N bytes, N the payload's offset (field 32): the
// runtime as built, with this block filled in.
//
// Authenticode's fields: when the runtime part is a PE32+ image (pe_image.h: "MZ", e_lfanew
// and "PE\0\0" within its first 4096 bytes, optional header magic 0x20b, at least five data
// directories), the 4 bytes of its optional header's CheckSum and the 8 bytes of its
// Certificate Table entry (data directory 4). Authenticode signing rewrites them, so the
// runtime sum, the runtime check and the signature read them as zeros, as Windows' own
// Authenticode hash leaves them out. Nothing else is left out, and in any other runtime (ELF)
// nothing is: every byte counts as it always did.
//
// The runtime check, a 64-bit sum cheap enough for every start (the argument for it is in
// runtime_check.cc): the runtime part is read as little-endian 64-bit words w[0], w[1], ...,
// the last one padded with zero bytes. Four lanes start at h[0..3] = 1, 2, 3, 4; word w[i]
// goes to lane i mod 4 as h = step(h, w[i]), where step(h, w) = rotl64((h ^ w) * K mod 2^64,
// 29) and K = 0x9E3779B97F4A7C15. Then r = 0; r = step(r, h[j]) for j = 0 to 3; and the check
// is step(r, N), N the runtime part's length in bytes.
//
// The metadata sum (PayloadMetaSum) is the SHA-256 of this byte sequence, made by hashing
// the storage's root view, which has one row whose columns are the views payload, dirs, packs
// and pieces. Hashing a view means, with u64(x) the 8 bytes of x little-endian:
//   u64(length of D), D: the view's description, as a datafile's structure gives it, e.g.
//     "payload[format:I,store:I,tcllib:S,sum:L],dirs[name:S,...],..." for the root and
//     "format:I,store:I,tcllib:S,sum:L" for payload (the text between a view column's
//     brackets);
//   u64(row count);
//   then for each row in order, each column in the description's order:
//     a view column (V): the subview, hashed the same way, recursively;
//     a bytes column (B): u64(the value's length) only, never its bytes;
//     an int column (I): u64(4), then u64 of the value's 32 bits read as unsigned (so -1
//       gives FF FF FF FF 00 00 00 00);
//     a long column (L): u64(8), u64(the value, two's complement);
//     a string column (S): u64(the UTF-8 length plus 1), the UTF-8 bytes, a 0 byte (so ""
//       gives u64(1) and one 0 byte).
//   An empty subview hashes as its description and u64(0).
// The sum is computed from the values, so any datafile holding the same structure and values
// has the same metadata sum, however its bytes are laid out.
//
// The signature block, kSignatureBlockSize = 96 bytes at the payload's end (offset field 32
// plus field 40), when kMarkSigned is set: the signer's 32-byte Ed25519 public key, then the
// 64-byte signature. The signature is Ed25519ph (RFC 8032: Ed25519 over the SHA-512 of the
// message, with phflag 1 and an empty context) of every byte before the signature block:
// the runtime part (Authenticode's fields as zeros), this block as filled in, and the
// payload. Nothing follows the block, but for Authenticode's table (below).
//
// An Authenticode signature, added to an installer of a PE runtime after it was sealed
// (signtool, osslsigncode), appends zero bytes up to an 8-byte boundary and the attribute
// certificate table that the Certificate Table entry names. When that entry is not zero,
// exactly that must follow the installer's end (the payload's, or the signature block's):
// the padding all zeros, the table starting at the boundary and ending the file, a run of
// WIN_CERTIFICATE records of revision 0x0200 and type 2 (PKCS#7 signed data). The entry may
// name nothing else: not bytes of the runtime, the payload or the signature block, not a table
// followed by more bytes. The signature in the table is not verified here (Windows does that
// when it starts the file); it proves nothing to this check. The payload is found from the
// file's end within 64 KiB (c4_Strategy::kStrayBytesLimit), so a table that puts the
// payload's end further back is refused too. An update never runs under such a signature (it
// and sign refuse the file), so a pending mark with one is refused. Removing the signature
// (osslsigncode remove-signature) zeros the entry and leaves the padding: with the entry zero,
// fewer than 8 zero bytes that reach an 8-byte boundary may follow a PE runtime's installer.
//
// Finding the payload: a reader takes it from the mark (offset field 32, length field 40),
// not from the file's end. The payload is a whole datafile (docs/datafile-format.md): its
// header stands at the offset and names the length (bytes 4-7, big-endian; byte 3 is 0), and
// its tails end it. An unsigned installer ends with those tails; a signed one ends with the
// signature block, and one signed with Authenticode with its table, so a reader that looks for
// the datafile from the file's end must look past those bytes (the engine does: FindNearEnd),
// and the check requires that the datafile found so starts exactly at the mark's offset and
// ends at offset plus length.
//
// The pending state: `tabula update` sets kMarkPending and the pending sum (the metadata sum
// of the payload it is about to commit) before each commit, then commits; after a commit of
// new bytes only it takes that payload as current (metadata sum, length, payload sum zero)
// and writes the mark again; after its last commit it seals (pending cleared, payload sum of
// the new payload). A commit appends after the old payload or reuses its free space, and the
// new commit tail ends the file; the header, at the same offset, then names the new length.
// An update cut short thus leaves the mark's old length and one of:
//   - the old payload alone, ending the file; or followed by what a commit that grows the file
//     leaves when cut before its commit tail: zeros ending in all or part of a skip tail that
//     leads back to the old end (any bytes it wrote before that lie in space the old payload
//     does not use);
//   - a newer datafile version ending the file: the datafile found from the file's end (its
//     tails; same header offset), longer or not than the old one.
// A reader picks the datafile found from the file's end; it holds when it starts at the
// mark's offset and its metadata sum is the metadata sum or the pending sum, with its header
// naming the old length or its own. The payload sum covers it only when it is the one sealed
// (metadata sum equal, pending sum different, payload sum not zero).
#ifndef PAYLOAD_INSTALLER_MARK_H_
#define PAYLOAD_INSTALLER_MARK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class c4_Storage;

namespace vessel {

const size_t kMarkSize = 256;
// The layout this runtime builds its own block with. The tool also reads and seals blocks of
// the first layout (kMarkVersionFirst), in the runtimes of older releases.
const uint32_t kMarkVersion = 2;
const uint32_t kMarkVersionFirst = 1;
const size_t kSumSize = 32;
const size_t kPublicKeySize = 32;
const size_t kSecretKeySize = 64;
const size_t kSignatureSize = 64;
// The signature block after the payload: the signer's public key and the signature.
const size_t kSignatureBlockSize = kPublicKeySize + kSignatureSize;

// Flag bits of the mark.
const uint32_t kMarkFilled = 1;   // the runtime is an installer
const uint32_t kMarkSigned = 2;   // a signature follows the payload
const uint32_t kMarkTrusted = 4;  // the signature must verify with the key in the mark
const uint32_t kMarkPending = 8;  // an update may have committed the payload of pendingSum
const uint32_t kMarkKnownFlags = kMarkFilled | kMarkSigned | kMarkTrusted | kMarkPending;

// The decoded mark.
struct InstallerMark {
  uint32_t version = kMarkVersion;
  uint32_t flags = 0;
  uint64_t markOffset = 0;
  uint64_t payloadOffset = 0;
  uint64_t payloadLength = 0;
  uint64_t signatureLength = 0;
  unsigned char runtimeSum[kSumSize] = {};
  unsigned char metaSum[kSumSize] = {};
  unsigned char pendingSum[kSumSize] = {};
  unsigned char trustKey[kPublicKeySize] = {};
  uint64_t runtimeCheck = 0;                // layout version 2 on
  unsigned char payloadSum[kSumSize] = {};  // layout version 2 on
};

// Writes mark, with the magic, into block (kMarkSize bytes).
void EncodeMark(const InstallerMark& mark, unsigned char* block);
// Reads block into mark. False when it does not start with the magic or has a layout version
// other than kMarkVersionFirst to kMarkVersion.
bool DecodeMark(const unsigned char* block, InstallerMark& mark);

// The offset of the one mark block within data (a runtime's bytes). False with the reason
// when there is none, or more than one (a file that is no runtime of this project, or a
// damaged one). Found by its magic, so any architecture's runtime works.
bool FindMarkBlock(const unsigned char* data, size_t size, size_t& offset, std::string& error);

// What this process's own mark says it is.
enum class MarkState {
  kBare,       // the block as built: the development runtime
  kInstaller,  // filled in by the tool
  kDamaged,    // neither: a damaged installer (never taken for the bare runtime)
};
// This process's own mark, as the runtime was built or as the tool filled it in, and what
// it makes of this process.
MarkState OwnMark(InstallerMark& mark);

// The SHA-256 of the payload's metadata: its structure and every value of every row, except
// the bytes of byte values (their lengths count; the files' bytes are guarded by their own
// checksums, which are metadata). Numbers count in a fixed byte order. Computed from the
// values, so an open storage gives the same sum before and after it is committed. With
// filesSums, also the index checksum of each directory row's files (PayloadFilesSum of
// payload_rule.h, one per row of dirs), from the values it reads anyway.
void PayloadMetaSum(c4_Storage& storage, unsigned char sum[kSumSize],
                    std::vector<int64_t>* filesSums = nullptr);

// The SHA-256 of the first length bytes of the open file fd, the kMarkSize bytes at
// markOffset counted as zeros. False with the reason when the file cannot be read.
bool RuntimeSum(int fd, uint64_t length, uint64_t markOffset, unsigned char sum[kSumSize],
                std::string& error);

// The SHA-256 of the length bytes of the open file fd from offset on (the payload's bytes).
// False with the reason when the file cannot be read.
bool PayloadSum(int fd, uint64_t offset, uint64_t length, unsigned char sum[kSumSize],
                std::string& error);

// The runtime check: a 64-bit checksum of size bytes, made to be cheap enough for every
// start (several times faster than CRC-32 here) and to change with any change confined to
// one aligned 8-byte word, hence with every single-byte change (see runtime_check.cc).
uint64_t RuntimeCheckOf(const unsigned char* data, size_t size);

// The runtime check of the first length bytes of fd (the runtime part), the check field of
// the mark at markOffset read as zeros and, when block is given, the mark's kMarkSize bytes
// read as block (the mark about to be written). False with the reason when the file cannot
// be read or the mark does not lie within those bytes.
bool RuntimeCheck(int fd, uint64_t length, uint64_t markOffset, const unsigned char* block,
                  uint64_t& check, std::string& error);

// The start-up check of the runtime part of this process's own file, done first thing in
// main, before the interpreter starts: "" when the runtime is bare or its runtime part matches
// the mark's runtime check, else what is wrong.
std::string CheckOwnRuntimePart();

// Ed25519 over the first length bytes of fd (prehashed with SHA-512, so the file is read in
// pieces), the fields Authenticode rewrites counted as zeros when the runtime part (the first
// runtimeLength bytes) is a PE image. Sign: false with the reason when the file cannot be
// read. Verify: false with the reason when it cannot be read or the signature does not
// verify with publicKey.
bool SignFile(int fd, uint64_t runtimeLength, uint64_t length,
              const unsigned char secretKey[kSecretKeySize],
              unsigned char signature[kSignatureSize], std::string& error);
bool VerifyFileSignature(int fd, uint64_t runtimeLength, uint64_t length,
                         const unsigned char signature[kSignatureSize],
                         const unsigned char publicKey[kPublicKeySize], std::string& error);

// A new key pair. Key files hold the key as hex digits and a newline.
void MakeKeyPair(unsigned char publicKey[kPublicKeySize], unsigned char secretKey[kSecretKeySize]);
// Reads a key of size bytes (kPublicKeySize or kSecretKeySize) from a key file. False with
// the reason when the file cannot be read or holds no key of that size.
bool ReadKeyFile(const std::string& path, size_t size, unsigned char* key, std::string& error);
// Writes a key file (mode 0600 for a secret key); false with the reason on failure.
bool WriteKeyFile(const std::string& path, const unsigned char* key, size_t size, bool secret,
                  std::string& error);

// The keys a seal uses: a secret key to sign with, a public key the installer will trust.
struct SealKeys {
  bool sign = false;
  bool trust = false;
  unsigned char secretKey[kSecretKeySize] = {};
  unsigned char trustKey[kPublicKeySize] = {};
  uint64_t runtimeCheck = 0;  // layout version 2 on
};

// The absolute start and end of the datafile that the runtime's boot finds in path (from
// the file's end, as every reader of it does). False with the reason when there is none.
bool DatafileExtent(const std::string& path, uint64_t& base, uint64_t& end, std::string& error);

// Writes mark into its block of the open file fd and makes it durable. From layout version 2
// on, the runtime check is computed here, over the runtime part with this block in place:
// every write of a mark (an update's announcements too) leaves a runtime part that starts.
bool WriteInstallerMark(int fd, const InstallerMark& mark, std::string& error);

// Why keys cannot seal an installer (a trusted key that is not the signing key's public
// half, or a trusted key without one to sign with), or "".
std::string SealKeysProblem(const SealKeys& keys);

// Fills in the mark (at markOffset) of the installer at path, open read-write as fd, for
// the payload it now carries; drops anything after the payload, and with keys.sign appends
// a signature (the mark then records it, and with keys.trust the key it must verify with).
// The keys are checked (SealKeysProblem) before anything is written. Nothing may map the
// file beyond the payload's end (truncating under a mapping faults its readers). False
// with the reason.
bool SealInstaller(const std::string& path, int fd, uint64_t markOffset, const SealKeys& keys,
                   std::string& error);

// What CheckInstaller should look at besides the quick start-up checks.
struct CheckScope {
  bool runtime = false;                // the runtime part's and the payload's byte sums
  bool signature = true;               // a signature the mark announces
  const unsigned char* key = nullptr;  // a key the signature must verify with
};

// Checks the installer at path against mark: the mark's own copy in the file, the file's
// length and what follows the installer (nothing, or an Authenticode table), that the
// datafile lies exactly where the mark says (header and tail, found the way the runtime's boot
// will find it), its metadata sum, and what scope asks. Returns "" when all is sound, else
// what is wrong; payloadBytes, when given, is set when the only thing wrong found is the
// payload's byte sum (the last check: a caller may then look for a damaged file to name).
std::string CheckInstaller(const std::string& path, const InstallerMark& mark,
                           const CheckScope& scope, bool* payloadBytes = nullptr);

}  // namespace vessel

#endif  // PAYLOAD_INSTALLER_MARK_H_
