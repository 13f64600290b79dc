// Sealing installers: the tool's side of the installer mark (payload/installer_mark.h). wrap
// and update fill in the mark of the runtime copy they write, `sign` and `wrap --sign` add a
// signature after the payload, `keygen` makes key pairs, and verify compares a file with its
// mark.
#include "payload/installer_seal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "payload/operations.h"
#include "payload/payload_internal.h"
#include "payload/pe_image.h"

namespace payload {

bool FindRuntimeMark(const std::string& path, uint64_t length, uint64_t& offset,
                     std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = Errno(path);
    return false;
  }
  void* map = length > 0 ? mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) {
    error = path + ": cannot read its runtime part";
    return false;
  }
  size_t at = 0;
  const bool found = vessel::FindMarkBlock((const unsigned char*)map, length, at, error);
  munmap(map, length);
  if (!found) {
    error = path + ": " + error;
    return false;
  }
  offset = at;
  return true;
}

// Reads and decodes the mark block at offset of path. False when it cannot.
static bool ReadMarkBlock(const std::string& path, uint64_t offset, vessel::InstallerMark& mark) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  unsigned char block[vessel::kMarkSize];
  const bool read = fd >= 0 && pread(fd, block, sizeof block, (off_t)offset) == sizeof block;
  if (fd >= 0) close(fd);
  return read && vessel::DecodeMark(block, mark);
}

bool ReadInstallerMark(const std::string& path, vessel::InstallerMark& mark, std::string& error) {
  uint64_t base, end, offset;
  if (!vessel::DatafileExtent(path, base, end, error) ||
      !FindRuntimeMark(path, base, offset, error))
    return false;
  if (!ReadMarkBlock(path, offset, mark)) {
    error = path + ": cannot read its installer mark";
    return false;
  }
  if ((mark.flags & vessel::kMarkFilled) == 0) {
    error = path + ": its runtime is not marked as an installer (wrap it again)";
    return false;
  }
  if (mark.markOffset != offset) {
    error = path + ": its installer mark does not lie where it says";
    return false;
  }
  return true;
}

bool ReadSealKeys(const std::string& signFile, const std::string& trustFile, vessel::SealKeys& keys,
                  std::string& error) {
  if (!signFile.empty()) {
    if (!vessel::ReadKeyFile(signFile, vessel::kSecretKeySize, keys.secretKey, error)) return false;
    keys.sign = true;
  }
  if (!trustFile.empty()) {
    if (!vessel::ReadKeyFile(trustFile, vessel::kPublicKeySize, keys.trustKey, error)) return false;
    keys.trust = true;
  }
  return true;
}

bool RuntimeIsUnmarked(const std::string& path) {
  uint64_t base, end, offset;
  std::string error;
  if (!vessel::DatafileExtent(path, base, end, error)) return false;
  if (!FindRuntimeMark(path, base, offset, error)) return true;
  vessel::InstallerMark mark;
  return ReadMarkBlock(path, offset, mark) && (mark.flags & vessel::kMarkFilled) == 0;
}

std::string CheckAgainstMark(const std::string& path, const unsigned char* key) {
  vessel::InstallerMark mark;
  std::string error;
  if (!ReadInstallerMark(path, mark, error)) {
    // The reason without the path in front, which the caller puts there itself.
    const std::string prefix = path + ": ";
    return error.compare(0, prefix.size(), prefix) == 0 ? error.substr(prefix.size()) : error;
  }
  vessel::CheckScope scope;
  scope.runtime = true;
  scope.key = key;
  return vessel::CheckInstaller(path, mark, scope);
}

bool CarriesAuthenticode(const std::string& path, uint64_t length) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  vessel::PeImage image;
  const bool pe = vessel::ReadPeImage(fd, length, image);
  close(fd);
  return pe && image.Signed();
}

// Decision: sign and update refuse an installer signed with Authenticode rather than change
// it. Both rewrite what follows the payload, where the certificate table lies: the table
// would go and the header would still name it (Windows then refuses the file), or it would
// stay behind a payload it no longer signs. Removing the signature is the signer's tool's
// work, and so is signing again.
const char kAuthenticodeRefusal[] =
    ": carries an Authenticode signature, which this change would break; remove it first "
    "(osslsigncode remove-signature, or signtool remove /s), run this again, then sign the "
    "installer with Authenticode again; the installer was not changed";

int MakeKeyPairFiles(const std::string& secretFile) {
  const std::string publicFile = secretFile + ".pub";
  unsigned char publicKey[vessel::kPublicKeySize], secretKey[vessel::kSecretKeySize];
  vessel::MakeKeyPair(publicKey, secretKey);
  std::string error;
  if (!vessel::WriteKeyFile(secretFile, secretKey, sizeof secretKey, true, error) ||
      !vessel::WriteKeyFile(publicFile, publicKey, sizeof publicKey, false, error))
    return Fail(error);
  printf("%s: secret key; %s: public key\n", secretFile.c_str(), publicFile.c_str());
  return 0;
}

// sign's work on the installer at path, open as fd with the writer lock held: "" when it is
// signed, else the reason.
static std::string SignLocked(const std::string& exe, int fd, vessel::SealKeys keys) {
  vessel::InstallerMark mark;
  std::string error;
  if (!ReadInstallerMark(exe, mark, error)) return error;
  if (CarriesAuthenticode(exe, mark.payloadOffset)) return exe + kAuthenticodeRefusal;
  // What is signed must be sound: a signature must never bless damage. The whole start-up
  // check, an old signature included, before anything is written.
  vessel::CheckScope scope;
  scope.runtime = true;
  const std::string problem = vessel::CheckInstaller(exe, mark, scope);
  if (!problem.empty()) return exe + ": " + problem + "; the installer was not changed";
  // A key the installer already trusts stays trusted; signing with another one is refused.
  if ((mark.flags & vessel::kMarkTrusted) != 0) {
    keys.trust = true;
    memcpy(keys.trustKey, mark.trustKey, sizeof keys.trustKey);
  }
  const std::string keyProblem = vessel::SealKeysProblem(keys);
  if (!keyProblem.empty()) return exe + ": " + keyProblem + "; the installer was not changed";
  if (!vessel::SealInstaller(exe, fd, mark.markOffset, keys, error)) return exe + ": " + error;
  return "";
}

int SignInstaller(const std::string& exe, const std::string& keyFile) {
  vessel::SealKeys keys;
  std::string error;
  if (!ReadSealKeys(keyFile, "", keys, error)) return Fail(error);
  struct stat st;
  if (stat(exe.c_str(), &st) != 0) return Fail(Errno(exe));
  if (!S_ISREG(st.st_mode)) return Fail(exe + ": not a regular file");
  // Held for writing from before the mark is read until the signature is on disk, like an
  // update's payload: a sign that read the mark while an update committed, then rewrote the
  // mark and truncated, would leave an installer that matches neither of them.
  const char* refused = nullptr;
  const int fd = f4_OpenDatafileForWriting(exe.c_str(), &refused);
  if (fd < 0) return Fail(exe + ": " + refused);
  const std::string problem = SignLocked(exe, fd, keys);
  close(fd);
  if (!problem.empty()) return Fail(problem);
  printf("%s: signed\n", exe.c_str());
  return 0;
}

}  // namespace payload
