// Application init of the runtime: registers the static packages, installs the boot script
// that finds and runs the installer payload, lets Tcl initialise, and then adopts a main.tcl
// inside the mounted executable as the startup script.
#include <tclInt.h>

#include "shell/shell.h"

// Tcl evaluates this before its own library initialisation, so the payload can supply the
// script library itself. The text is fixed byte for byte (605 bytes, no final newline):
// payloads are built against it.
const char kVesselBootScript[] =
    "proc vesselInit {} {\n"
    "rename vesselInit {}\n"
    "load {} Tb4tcl\n"
    "tb::file open exe [info nameofexecutable] -readonly\n"
    "set n [tb::select exe.dirs!0.files name boot.tcl]\n"
    "if {$n != \"\"} {\n"
    "set s [tb::get exe.dirs!0.files!$n contents]\n"
    "if {![string length $s]} { error \"empty boot.tcl\" }\n"
    "catch {load {} zlib}\n"
    "if {[tb::get exe.dirs!0.files!$n size] != [string length $s]} {\n"
    "set s [zlib decompress $s]\n"
    "}\n"
    "} else {\n"
    "set f [open setup.tcl]\n"
    "set s [read $f]\n"
    "close $f\n"
    "}\n"
    "uplevel #0 $s\n"
    "}\n"
    "if [catch vesselInit] {puts {Installer payload initialization failed. This is likely "
    "due to an incomplete or corrupt downloaded file.} ; exit 1}";

namespace {

// Ends with the path of main.tcl as its value when the mounted executable holds one, and in
// a top-level `continue` (a non-OK code) when it does not.
const char kStartupScript[] =
    "if {[file isfile [file join [info nameofexe] main.tcl]]} {\n"
    "if {[info commands console] != {}} { console hide }\n"
    "set tcl_interactive 0\n"
    "incr argc\n"
    "set argv [linsert $argv 0 $argv0]\n"
    "set argv0 [file join [info nameofexe] main.tcl]\n"
    "} else continue\n";

// Undoes the insertion into argv when the command line named no script.
const char kArgumentFixup[] = "incr argc -1; set argv [lrange $argv 1 end]";

}  // namespace

void Vessel_AdoptPayloadStartupScript(Tcl_Interp* interp) {
  if (Tcl_Eval(interp, kStartupScript) == TCL_OK) {
    // Tcl_Main set a startup script only when the command line named one.
    const bool script_named = Tcl_GetStartupScript(nullptr) != nullptr;
    Tcl_SetStartupScript(Tcl_DuplicateObj(Tcl_GetObjResult(interp)), nullptr);
    if (!script_named) Tcl_Eval(interp, kArgumentFixup);
  }
  // The `continue` above must not show in errorInfo. Tcl 8.6 copies its pending error trace
  // back into errorInfo when the result is reset, so the reset comes first.
  Tcl_ResetResult(interp);
  Tcl_SetVar(interp, "errorInfo", "", TCL_GLOBAL_ONLY);
}

int Vessel_AppInit(Tcl_Interp* interp) {
  Vessel_RegisterStaticPackages();
  Vessel_DeclareStaticPackages(interp);
  // Interactive use reads no start-up resource file.
  Tcl_SetVar(interp, "tcl_rcFileName", "", TCL_GLOBAL_ONLY);
  TclSetPreInitScript(kVesselBootScript);
  if (Tcl_Init(interp) == TCL_ERROR) return TCL_ERROR;
  Vessel_AdoptPayloadStartupScript(interp);
  return TCL_OK;
}
