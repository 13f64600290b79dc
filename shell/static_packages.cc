// The table of packages linked into the runtime. They are only registered here; nothing is
// loaded into an interpreter until a script says `load {} name`, so the boot script decides
// what it needs and in which order.
#include "shell/shell.h"
#include "tcl/tb4tcl.h"

namespace {

struct StaticPackage {
  const char* name;
  Tcl_PackageInitProc* init;
};

// Registration order is part of the runtime's contract. The command layer's package comes
// first: the boot script's `load {} Tb4tcl` is what opens the payload.
const StaticPackage kStaticPackages[] = {
    {"Tb4tcl", Tb4tcl_Init},
    {"pwb", Pwb_Init},
    {"rechan", Rechan_Init},
    {"vfs", Vfs_Init},
    {"zlib", Zlib_Init},
};

}  // namespace

void Vessel_RegisterStaticPackages() {
  for (const StaticPackage& package : kStaticPackages) {
    // No interpreter and no safe-interpreter entry: registered for the whole process.
    Tcl_StaticPackage(nullptr, package.name, package.init, nullptr);
  }
}
