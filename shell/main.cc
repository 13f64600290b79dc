// Process entry of the runtime: the command line goes straight to Tcl's main loop, which
// calls the runtime's application init (app_init.cc) and then runs the startup script or
// the interactive loop. Tcl_Main ends the process through Tcl's exit.
#include "shell/shell.h"

int main(int argc, char** argv) {
  Tcl_Main(argc, argv, Vessel_AppInit);
}
