// Sealing installers (installer_seal.cc): the tool's side of the installer mark that
// shell/installer_mark.h describes.
#ifndef TOOLS_INSTALLER_SEAL_H_
#define TOOLS_INSTALLER_SEAL_H_

#include <cstdint>
#include <string>

#include "shell/installer_mark.h"

namespace payload {

// The keys a seal uses: a secret key to sign with, a public key the installer will trust.
struct SealKeys {
  bool sign = false;
  bool trust = false;
  unsigned char secretKey[vessel::kSecretKeySize] = {};
  unsigned char trustKey[vessel::kPublicKeySize] = {};
};

// Reads the key files named (an empty name: that key is not used). False with the reason.
bool ReadSealKeys(const std::string& signFile, const std::string& trustFile, SealKeys& keys,
                  std::string& error);

// The offset of the mark block in the first length bytes of path (a runtime's program).
// False with the reason when there is none or more than one.
bool FindRuntimeMark(const std::string& path, uint64_t length, uint64_t& offset,
                     std::string& error);

// The filled-in mark of the installer at path. False with the reason when it has none.
bool ReadInstallerMark(const std::string& path, vessel::InstallerMark& mark, std::string& error);

// Writes mark into its block of the open file fd and makes it durable.
bool WriteInstallerMark(int fd, const vessel::InstallerMark& mark, std::string& error);

// Fills in the mark (at markOffset) of the installer at path, open read-write as fd, for
// the payload it now carries; drops anything after the payload, and with keys.sign appends
// a signature (the mark then records it, and with keys.trust the key it must verify with).
// False with the reason.
bool SealInstaller(const std::string& path, int fd, uint64_t markOffset, const SealKeys& keys,
                   std::string& error);

// What is wrong with the installer at path when compared with its mark (the runtime part,
// the payload's extent and metadata, and the signature; key, when given, is the public key
// it must be signed with). "" when it is sound.
std::string CheckAgainstMark(const std::string& path, const unsigned char* key);

// The subcommands keygen KEYFILE and sign EXE KEYFILE; argv[0] is the subcommand's name.
int Keygen(int argc, char** argv);
int Sign(int argc, char** argv);

}  // namespace payload

#endif  // TOOLS_INSTALLER_SEAL_H_
