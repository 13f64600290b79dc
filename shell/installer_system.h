// The system calls of the installer front end (installer::System, installer_package.cc): the
// operations an atomic install needs and Tcl has no command for. One interface, two
// implementations, of which the build compiles one: installer_system_posix.cc (descriptors,
// flock, renameat2, stop signals) and installer_system_win32.cc (UTF-16 paths, exclusive
// opens, MoveFileExW, console control events). Each operation takes its arguments as the
// Tcl command got them (count checked by the caller) and returns TCL_OK or TCL_ERROR with
// the reason in interp and, for a failed system call, a POSIX error code.
#ifndef SHELL_INSTALLER_SYSTEM_H_
#define SHELL_INSTALLER_SYSTEM_H_

#include <tcl.h>

#include <string>

namespace installer_system {

using Op = int (*)(Tcl_Interp*, Tcl_Obj* const[]);

int RenameOp(Tcl_Interp* interp, Tcl_Obj* const args[]);       // rename FROM TO
int ExchangeOp(Tcl_Interp* interp, Tcl_Obj* const args[]);     // exchange A B
int StageOp(Tcl_Interp* interp, Tcl_Obj* const args[]);        // stage PARENT PREFIX
int HoldOp(Tcl_Interp* interp, Tcl_Obj* const args[]);         // hold DIR
int RemoveTreeOp(Tcl_Interp* interp, Tcl_Obj* const args[]);   // removetree DIR
int RemoveStaleOp(Tcl_Interp* interp, Tcl_Obj* const args[]);  // removestale PARENT PREFIX
int MkdirInOp(Tcl_Interp* interp, Tcl_Obj* const args[]);      // mkdirin STAGE NAME
int CreateInOp(Tcl_Interp* interp, Tcl_Obj* const args[]);     // createin STAGE NAME
int WriteInOp(Tcl_Interp* interp, Tcl_Obj* const args[]);      // writein STAGE NAME BYTES MODE MTIME
int SymlinkInOp(Tcl_Interp* interp, Tcl_Obj* const args[]);    // symlinkin STAGE TARGET NAME
int LinkInOp(Tcl_Interp* interp, Tcl_Obj* const args[]);       // linkin STAGE EXISTING NAME
int ChmodInOp(Tcl_Interp* interp, Tcl_Obj* const args[]);      // chmodin STAGE NAME MODE
int TimeInOp(Tcl_Interp* interp, Tcl_Obj* const args[]);       // timein STAGE NAME MTIME
int CatchSignalsOp(Tcl_Interp* interp, Tcl_Obj* const args[]);
int ReleaseSignalsOp(Tcl_Interp* interp, Tcl_Obj* const args[]);
int CaughtSignalOp(Tcl_Interp* interp, Tcl_Obj* const args[]);
int ResignalOp(Tcl_Interp* interp, Tcl_Obj* const args[]);

// Whether text names something inside a staging folder: "." (the folder itself), or names
// joined by "/", none of them empty, "." or "..", and no character of forbidden in it.
bool NameInsideStage(const std::string& text, const char* forbidden);

// Whether a stop (signal, console event) was noted since catchsignals.
bool StopNoted();

// Makes the file name, new, in the staging folder stage, holding the size bytes at bytes, with
// mode and mtime,
// as writein does; false when it did not (nothing then stays behind, interp's result is
// left as it was): the caller makes that file the usual way, with its messages.
bool WriteNewFileIn(Tcl_Interp* interp, Tcl_Obj* stage, Tcl_Obj* name, const char* bytes,
                    size_t size, int mode, Tcl_WideInt mtime);

}  // namespace installer_system

#endif  // SHELL_INSTALLER_SYSTEM_H_
