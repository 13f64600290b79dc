// Process entry of the runtime (placeholder until application init lands).
#include <tcl.h>

static int Vessel_AppInit(Tcl_Interp* interp) { return Tcl_Init(interp); }

int main(int argc, char** argv) {
  Tcl_Main(argc, argv, Vessel_AppInit);
  return 0;
}
