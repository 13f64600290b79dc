// Test interpreter for the runtime shell: the runtime's static packages are registered as in
// `vessel`, but no boot script runs, so tcltest suites can load zlib, rechan and pwb
// directly. `vesseltest::bootscript` hands the embedded boot script to the suites.
#ifdef _WIN32
#define UNICODE
#endif
#include "shell/shell.h"

namespace {

int BootScriptCmd(ClientData, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(kVesselBootScript, -1));
  return TCL_OK;
}

int TestAppInit(Tcl_Interp* interp) {
  Vessel_RegisterStaticPackages();
  Vessel_DeclareStaticPackages(interp);
  if (Tcl_Init(interp) == TCL_ERROR) return TCL_ERROR;
  Tcl_CreateNamespace(interp, "vesseltest", nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "vesseltest::bootscript", BootScriptCmd, nullptr, nullptr);
  return TCL_OK;
}

}  // namespace

#ifdef _WIN32
// The command line in UTF-16, as the runtime takes it (shell/main_win32.cc).
int wmain(int argc, wchar_t** argv) {
  Tcl_MainExW(argc, argv, TestAppInit, Tcl_CreateInterp());
  return 0;
}
#else
int main(int argc, char** argv) {
  Tcl_Main(argc, argv, TestAppInit);
}
#endif
