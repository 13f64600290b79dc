// Process entry of the Windows runtime: as main.cc, with the command line as Windows passes
// it. The C library splits it into arguments by Windows' rules (quotes, backslashes before
// quotes) in UTF-16, so non-ASCII arguments reach Tcl whole, whatever the system's code page;
// Tcl's wide main converts them. -municode makes wmain the entry point.
#ifndef UNICODE
#define UNICODE
#endif
#include <clocale>

#include "shell/shell.h"

int wmain(int argc, wchar_t** argv) {
  Vessel_CheckRuntimePart();
  // Numbers are parsed and printed the same in every locale, as Tcl expects.
  setlocale(LC_ALL, "C");
  Tcl_MainExW(argc, argv, Vessel_AppInit, Tcl_CreateInterp());
  return 0;
}
