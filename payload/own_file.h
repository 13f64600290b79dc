// The runtime's access to its own file, the one piece of the installer check that differs by
// system (own_file_posix.cc, own_file_win32.cc; the build compiles one): where the running
// executable is, and opening it, or an installer named by its path, for reading.
#ifndef PAYLOAD_OWN_FILE_H_
#define PAYLOAD_OWN_FILE_H_

#include <string>

namespace vessel {

// The running executable's path (UTF-8), as the system knows it, never argv[0], which the
// caller chooses; links resolved where the system has them. Empty when it cannot be found.
std::string OwnExecutablePath();

// A descriptor for reading the running executable, -1 (errno set) when it cannot be opened.
// On Linux it is the file the kernel runs, even when its name now names another.
int OpenOwnExecutable();

// A descriptor for reading the file at path (UTF-8), not inherited by child processes; -1
// with errno set on failure.
int OpenForReading(const std::string& path);

}  // namespace vessel

#endif  // PAYLOAD_OWN_FILE_H_
