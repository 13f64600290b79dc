// The table of packages linked into the runtime. They are only registered here; nothing is
// loaded into an interpreter until a script says `load {} name` (or `package require name`,
// for the packages declared with a version), so the boot script decides what it needs and
// in which order.
#include <cassert>

#include "shell/shell.h"
#include "tcl/tb4tcl.h"

namespace {

struct StaticPackage {
  const char* name;
  Tcl_PackageInitProc* init;
  // The version `package require name` finds, or null for a package that scripts load
  // with `load {} name` only.
  const char* version;
};

// Registration order is part of the runtime's contract. The command layer's package comes
// first: the boot script's `load {} Tb4tcl` is what opens the payload.
// One package to a line.
// clang-format off
const StaticPackage kStaticPackages[] = {
    {"Tb4tcl", Tb4tcl_Init, nullptr},
    {"pwb", Pwb_Init, nullptr},
    {"rechan", Rechan_Init, nullptr},
    {"vfs", Vfs_Init, nullptr},
    {"zlib", Zlib_Init, nullptr},
#ifndef _WIN32
    {"installer", Installer_Init, kInstallerVersion},
#endif
};
// clang-format on

}  // namespace

void Vessel_RegisterStaticPackages() {
  for (const StaticPackage& package : kStaticPackages) {
    // No interpreter and no safe-interpreter entry: registered for the whole process.
    Tcl_StaticPackage(nullptr, package.name, package.init, nullptr);
  }
}

void Vessel_DeclareStaticPackages(Tcl_Interp* interp) {
  for (const StaticPackage& package : kStaticPackages) {
    if (package.version == nullptr) continue;
    Tcl_Obj* words[] = {
        Tcl_NewStringObj("package", -1),           Tcl_NewStringObj("ifneeded", -1),
        Tcl_NewStringObj(package.name, -1),        Tcl_NewStringObj(package.version, -1),
        Tcl_ObjPrintf("load {} %s", package.name),
    };
    for (Tcl_Obj* word : words) Tcl_IncrRefCount(word);
    const int status = Tcl_EvalObjv(interp, 5, words, TCL_EVAL_GLOBAL);
    assert(status == TCL_OK);  // `package ifneeded` with well-formed words cannot fail
    (void)status;
    for (Tcl_Obj* word : words) Tcl_DecrRefCount(word);
  }
  Tcl_ResetResult(interp);
}
