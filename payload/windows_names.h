// The names Windows cannot give a file, for installers that run there: `tabula wrap` refuses
// them when the runtime is a Windows program, and the installer front end refuses them on
// Windows before anything is written (installer::System windowsname). Both read the rules
// here, so what wrap lets through, the front end installs.
//
// Windows refuses, or silently changes, these names:
//   - the device names CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1 to COM9 and LPT1 to LPT9
//     (also with the superscript digits 1, 2, 3), in any letter case, alone or before a dot
//     ("nul.txt", "Com1.tar.gz"), also with spaces before that dot;
//   - the characters < > : " / \ | ? * and the control characters 1 to 31 (0 is no name);
//   - a trailing dot or space, which the system strips;
//   - two names of one folder that differ only in letter case (one file on Windows).
#ifndef PAYLOAD_WINDOWS_NAMES_H_
#define PAYLOAD_WINDOWS_NAMES_H_

#include <string>
#include <vector>

#include "payload/payload.h"

namespace vessel {

// Why Windows cannot name a file name (one name, no path), or "" when it can.
std::string WindowsNameProblem(const std::string& name);

// The key under which Windows takes two names of one folder for the same: name with each
// character of the Basic Multilingual Plane replaced by its upper-case form, written in
// lower case where that leads back to it (so "ReadMe" and "README" both give "readme", and
// the final sigma the key of the other sigmas). Wrap and the installer both use it, so a
// name wrap lets through is one the installer takes.
std::string WindowsCaseKey(const std::string& name);

// Whether the file at path is a Windows program: "MZ" at its start and "PE\0\0" where the
// four bytes at 0x3c point.
bool IsWindowsProgram(const std::string& path);

}  // namespace vessel

namespace payload {

// For wrap: false with the path of the first name a Windows installer cannot install, and
// why, in error, when runtime is a Windows program; true for other runtimes.
bool CheckWindowsNames(const std::string& runtime, const SourceTree& tree, std::string& error);

}  // namespace payload

#endif  // PAYLOAD_WINDOWS_NAMES_H_
