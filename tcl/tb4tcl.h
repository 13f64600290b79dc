// The entry points of the tb:: command layer, "Tb4tcl": all that the runtime's shell and a
// stock tclsh need. Each creates (once per interpreter) the interpreter's workspace and the
// tb:: commands, and provides the package. The layer's own classes live in the internal
// headers beside this one (workspace.h, tcl_objects.h, command_call.h, commands.h, selector.h,
// view_obj.h).
#ifndef TCL_TB4TCL_H_
#define TCL_TB4TCL_H_

#include <tcl.h>

extern "C" {
// TCL_OK with the package provided; TCL_ERROR (Tcl's message) when the Tcl version does not
// fit. A second call in the same interpreter creates the commands again and keeps the
// workspace with its open storages.
int Tb4tcl_Init(Tcl_Interp* interp);
int Tb4tcl_SafeInit(Tcl_Interp* interp);
int Tb_Init(Tcl_Interp* interp);
int Tb_SafeInit(Tcl_Interp* interp);
}

#endif  // TCL_TB4TCL_H_
