// The runtime shell's C entry points: application init, the static package table and the
// init procedures of the script extensions it registers (pwb, rechan, zlib). The runtime's
// main and the test interpreter both start Tcl through these.
#ifndef VESSEL_SHELL_SHELL_H_
#define VESSEL_SHELL_SHELL_H_

#include <tcl.h>

// The one message of a failed boot, on standard output, before exit status 1.
#define VESSEL_BOOT_FAILURE_MESSAGE                                                  \
  "Installer payload initialization failed. This is likely due to an incomplete or " \
  "corrupt downloaded file."

// The embedded boot script that Tcl runs before its own library initialisation. It is the
// protocol between this executable and the installer payload appended to it.
extern const char kVesselBootScript[];

// Registers every statically linked package for `load {} name`, in table order, for no
// particular interpreter. Call once per process, before any interpreter loads them.
void Vessel_RegisterStaticPackages();

// Makes the registered packages that have a version known to `package require` in interp
// (`package ifneeded name version {load {} name}`). Changes nothing else; cannot fail.
void Vessel_DeclareStaticPackages(Tcl_Interp* interp);

// Application init of the runtime: packages, boot script, Tcl_Init, then a payload's
// main.tcl as startup script. Returns TCL_ERROR only when Tcl_Init fails.
int Vessel_AppInit(Tcl_Interp* interp);

// The tail of application init: when a main.tcl exists inside the executable's path
// (possible once the boot script has mounted the executable as a directory), makes it the
// startup script and fixes argv0/argv/argc; then clears errorInfo and the result. Returns
// whether it did (whether the mounted payload holds main.tcl).
bool Vessel_AdoptPayloadStartupScript(Tcl_Interp* interp);

// Tcl_FindExecutable(argv0), and on Windows, where Tcl ignores argv0 and cuts a name longer
// than MAX_PATH, the executable's whole name after it.
void Vessel_FindExecutable(const char* argv0);

// The check of the runtime part at every start, first thing in main, before Tcl starts: on
// an installer whose runtime part (the bytes before the payload, the mark included) does not
// match the runtime check in its mark, prints the boot failure message and ends the process
// with status 1 at once. Does nothing on the bare runtime.
void Vessel_CheckRuntimePart();

// The installer's full check behind the command ::vessel::check: the mark, the runtime
// part, the payload's metadata, every file's bytes (through the mounted payload) and the
// signature when there is one. TCL_OK with an empty result when all is sound; TCL_ERROR
// with what is wrong ("not an installer" on the bare runtime).
int Vessel_CheckInstaller(Tcl_Interp* interp);

// Creates ::vessel::payloadHandler in interp: the payload mount's handler in C
// (payload_mount.cc), which the payload's boot script mounts when the runtime has it.
void Vessel_CreatePayloadHandler(Tcl_Interp* interp);

// Package "pwb" 1.1: the `librarypath` command.
int Pwb_Init(Tcl_Interp* interp);
// Package "zlib" 1.1: the `zlib` command and its stream commands.
int Zlib_Init(Tcl_Interp* interp);
// Package "rechan" 1.0: the `rechan` command, channels implemented by a script.
int Rechan_Init(Tcl_Interp* interp);

// Package "installer" (kInstallerVersion): the installer front end, installer.tcl, with the
// command installer::System. Returns TCL_ERROR when the script fails to evaluate.
int Installer_Init(Tcl_Interp* interp);
extern const char kInstallerVersion[];

// Package "vfs" 1.4.2: by default loads the tclvfs shared object built into the runtime from
// memory (vfs_embed.cc) and runs its init procedure; with VESSEL_BUILTIN_VFS, the runtime's
// own implementation (vfs_builtin.cc).
extern "C" int Vfs_Init(Tcl_Interp* interp);

#endif  // VESSEL_SHELL_SHELL_H_
