// The installer operations behind the `tabula` subcommands (tools/), each taking its operands
// and a plain options struct that the subcommand fills from its command line. Each prints what it
// did on standard output and every problem as "tabula: ..." on standard error, and returns the exit
// status: 0 on success, kExitFailure (1) when it failed. None parses a command line.
#ifndef PAYLOAD_OPERATIONS_H_
#define PAYLOAD_OPERATIONS_H_

#include <string>

#include "payload/payload.h"

namespace payload {

// wrap: an installer at out, a copy of runtime with src's payload appended and sealed.
struct WrapOptions {
  std::string src, out, runtime, library = kDefaultTclLibrary;
  std::string signFile, trustFile;  // "" when not given
  bool bundle = true;               // the Tcl script library from library goes in
  bool store = false;               // nothing compressed
  bool force = false;               // an existing out is replaced
  bool reproducible = false;        // the boot script takes the tree's newest time
  bool perFile = false;             // no packs
  ScanOptions scan;
};
int WrapInstaller(const WrapOptions& options);
// The runtime wrap uses when none is given: $TABULA_RUNTIME when set; else beside the running
// program, the static runtime of this machine (runtimes/vessel-linux-<machine>) unless vessel
// there is newer, else vessel.
std::string DefaultRuntime();

// update: the payload of the installer exe brought in line with src, in place.
struct UpdateOptions {
  std::string exe, src, library = kDefaultTclLibrary, signFile;
  bool reproducible = false;
  ScanOptions scan;
};
int UpdateInstaller(const UpdateOptions& options);

// ls and cat: what the installer exe carries, listed, or its file at path written to
// standard output.
int ListInstaller(const std::string& exe);
int CatInstallerFile(const std::string& exe, const std::string& path);

// unwrap: what the installer exe carries, extracted into target (new or empty).
struct UnwrapOptions {
  std::string exe, target;
  bool keepSetid = false;  // setuid and setgid bits kept
};
int UnwrapInstaller(const UnwrapOptions& options);

// verify: the installer exe checked whole, and signed with the public key in keyFile when
// one is given ("": any signature it carries is checked against its own key).
int VerifyInstaller(const std::string& exe, const std::string& keyFile);

// keygen and sign: a key pair, keyFile (secret) and keyFile.pub; the installer exe signed
// with the secret key in keyFile.
int MakeKeyPairFiles(const std::string& keyFile);
int SignInstaller(const std::string& exe, const std::string& keyFile);

}  // namespace payload

#endif  // PAYLOAD_OPERATIONS_H_
