// Process entry of the runtime: an installer first checks its runtime part (app_init.cc),
// before anything of Tcl runs; then the command line goes straight to Tcl's main loop, which
// calls the runtime's application init and then runs the startup script or the interactive
// loop. Tcl_Main ends the process through Tcl's exit.
#include "shell/shell.h"

int main(int argc, char** argv) {
  Vessel_CheckRuntimePart();
  Tcl_Main(argc, argv, Vessel_AppInit);
}
