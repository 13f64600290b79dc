// Package "pwb": the `librarypath` command, which lets a payload read or replace the
// directories where Tcl looks for its script library and encodings, for example to point
// them into the mounted executable.
#include <tclInt.h>

#include "shell/shell.h"

namespace {

// librarypath ?dir?: with no argument, the current library path list; with one, the path
// becomes {dir}, encodings are set up again from it and the executable name is found again
// from argv0. Further arguments are ignored, and the command never fails.
int LibraryPathCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 2) {
    Tcl_Obj* path = TclGetLibraryPath();
    if (path != nullptr) Tcl_SetObjResult(interp, path);
    return TCL_OK;
  }
  Tcl_Obj* dir = Tcl_DuplicateObj(objv[1]);
  Tcl_Obj* path = Tcl_NewListObj(1, &dir);
  Tcl_IncrRefCount(path);
  TclSetLibraryPath(path);  // keeps its own reference
  Tcl_DecrRefCount(path);
  TclpSetInitialEncodings();
  Vessel_FindExecutable(Tcl_GetVar(interp, "argv0", TCL_GLOBAL_ONLY));
  return TCL_OK;
}

}  // namespace

int Pwb_Init(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "librarypath", LibraryPathCmd, nullptr, nullptr);
  return Tcl_PkgProvide(interp, "pwb", "1.1");
}
