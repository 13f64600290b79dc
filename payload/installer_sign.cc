// Sealing and signing installers: the mark filled in and written, the signature made and
// checked (Ed25519 over the SHA-512 of every byte before the signature block), and the key
// files (the layout is in installer_mark.h).
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "payload/installer_mark.h"
#include "payload/installer_mark_io.h"
#include "tabula/store/storage.h"

namespace vessel {

using namespace mark_io;

namespace {

// Every byte before the signature block, but the fields Authenticode rewrites in a PE
// runtime, which count as zeros: a signature made before Authenticode signing holds after it.
bool HashForSignature(int fd, uint64_t runtimeLength, uint64_t length, crypto_sign_state& state,
                      std::string& error) {
  InitSodium();
  crypto_sign_init(&state);
  Blanks blanks;
  AddAuthenticodeFields(fd, std::min(runtimeLength, length), blanks);
  if (!ReadPieces(fd, 0, length, blanks,
                  [&](const unsigned char* p, size_t n) { crypto_sign_update(&state, p, n); })) {
    error = std::string("cannot read the installer: ") + strerror(errno ? errno : EIO);
    return false;
  }
  return true;
}

}  // namespace

bool SignFile(int fd, uint64_t runtimeLength, uint64_t length,
              const unsigned char secretKey[kSecretKeySize],
              unsigned char signature[kSignatureSize], std::string& error) {
  crypto_sign_state state;
  if (!HashForSignature(fd, runtimeLength, length, state, error)) return false;
  crypto_sign_final_create(&state, signature, nullptr, secretKey);
  return true;
}

bool VerifyFileSignature(int fd, uint64_t runtimeLength, uint64_t length,
                         const unsigned char signature[kSignatureSize],
                         const unsigned char publicKey[kPublicKeySize], std::string& error) {
  crypto_sign_state state;
  if (!HashForSignature(fd, runtimeLength, length, state, error)) return false;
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
    if (!SignFile(fd, base, end, keys.secretKey, block + kPublicKeySize, error)) return false;
    if (!WriteAt(fd, end, block, sizeof block) || fdatasync(fd) != 0) {
      error = path + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace vessel
