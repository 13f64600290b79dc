// Sealing installers (installer_seal.cc): the tool's side of the installer mark that
// payload/installer_mark.h describes.
#ifndef PAYLOAD_INSTALLER_SEAL_H_
#define PAYLOAD_INSTALLER_SEAL_H_

#include <cstdint>
#include <string>

#include "payload/installer_mark.h"

namespace payload {

// Reads the key files named (an empty name: that key is not used). False with the reason.
bool ReadSealKeys(const std::string& signFile, const std::string& trustFile, vessel::SealKeys& keys,
                  std::string& error);

// The offset of the mark block in the first length bytes of path (a runtime's program).
// False with the reason when there is none or more than one.
bool FindRuntimeMark(const std::string& path, uint64_t length, uint64_t& offset,
                     std::string& error);

// The filled-in mark of the installer at path. False with the reason when it has none.
bool ReadInstallerMark(const std::string& path, vessel::InstallerMark& mark, std::string& error);

// Whether the runtime part of the installer at path carries no filled-in mark: no mark block
// at all (a runtime from before marks) or the block as built (the bare runtime).
bool RuntimeIsUnmarked(const std::string& path);

// Whether the first length bytes of path (a runtime, or an installer's runtime part) are a PE
// image that names an Authenticode certificate table: the file was signed so.
bool CarriesAuthenticode(const std::string& path, uint64_t length);

// Why sign and update refuse an installer that carries an Authenticode signature, after the
// installer's name.
extern const char kAuthenticodeRefusal[];

// What is wrong with the installer at path when compared with its mark (the runtime part,
// the payload's extent and metadata, and the signature; key, when given, is the public key
// it must be signed with). "" when it is sound.
std::string CheckAgainstMark(const std::string& path, const unsigned char* key);

}  // namespace payload

#endif  // PAYLOAD_INSTALLER_SEAL_H_
