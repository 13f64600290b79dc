// Application init of the runtime: registers the static packages, installs the boot script
// that finds and runs the installer payload, lets Tcl initialise, and then adopts a main.tcl
// inside the mounted executable as the startup script.
//
// A runtime whose installer mark is filled in (an installer, see installer_mark.h) fails
// closed: it checks its own file before any script runs, never reads setup.tcl and never
// falls back to a Tcl shell. Wherever it cannot trust what it would run, it prints the boot
// failure message and exits with status 1 (with VESSEL_DEBUG=1, the reason on stderr too).
#include <tclInt.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "payload/installer_mark.h"
#include "payload/own_file.h"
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
    "if [catch vesselInit] {puts {" VESSEL_BOOT_FAILURE_MESSAGE "} ; exit 1}";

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

// How an installer's boot differs from the bare runtime's: no setup.tcl when the payload
// has no boot.tcl, and Tcl's script library is the payload's (set by boot.tcl) or else the
// host's standard one, so that Tcl never searches the folders around the executable (where
// anyone who can write next to a download could put an init.tcl).
const char kBareFallback[] = "set f [open setup.tcl]\nset s [read $f]\nclose $f\n";
const char kInstallerFallback[] = "error {the payload carries no boot.tcl}\n";
const char kBootEvaluation[] = "uplevel #0 $s\n";
const char kInstallerLibraryPin[] =
    "if {![info exists ::tcl_library]} "
    "{set ::tcl_library [::tcl::pkgconfig get scriptdir,runtime]}\n";
// With VESSEL_DEBUG=1, the boot's error trace goes to stderr before the failure message.
const char kBootCatch[] = "if [catch vesselInit] {";
const char kDebugTrace[] = "puts stderr $::errorInfo;";

// Tcl's module path and its package path start with a folder beside the executable
// (../lib): an installer drops both, so that no package or module planted next to a
// download can be loaded. Folders that are also the host's standard package folders
// (tcl_pkgPath) stay. The module path is made when the first unknown package is asked for
// (loading it costs milliseconds that most starts do not need), so it is confined then,
// before the search, by a handler that steps aside for Tcl's own after its first call.
const char kModuleFence[] =
    "apply {{} {\n"
    "  set beside [file join [file dirname [file dirname [info nameofexecutable]]] lib]/\n"
    "  set standard [expr {[info exists ::tcl_pkgPath] ? $::tcl_pkgPath : {}}]\n"
    "  set ::auto_path [lmap path $::auto_path {\n"
    "    if {[string first $beside $path/] == 0 && $path ni $standard} continue\n"
    "    set path\n"
    "  }]\n"
    "  package unknown [list apply {{beside handler args} {\n"
    "    package unknown $handler\n"
    "    foreach path [::tcl::tm::path list] {\n"
    "      if {[string first $beside $path/] == 0} {::tcl::tm::path remove $path}\n"
    "    }\n"
    "    uplevel 1 [list {*}$handler {*}$args]\n"
    "  }} $beside [package unknown]]\n"
    "}}";

// Checks every file's bytes: the payload's boot script walks the payload's rows (not the
// mounted folders, whose names a damaged payload chooses) and opens every file, which checks
// it against its recorded checksum. A boot script without that walk cannot be checked.
const char kFileCheckScript[] =
    "if {[info commands ::vessel::payload::CheckFiles] eq {}} {\n"
    "  error {the payload's boot script has no file check (::vessel::payload::CheckFiles)}\n"
    "}\n"
    "::vessel::payload::CheckFiles";

// The end of the installer's boot script when it fails: after the failure message, the
// process ends at once (::vessel::halt), running nothing more of what may be damaged.
const char kBootExit[] = " ; exit 1}";
const char kInstallerBootExit[] = " ; ::vessel::halt}";

// Runs kFileCheckScript: TCL_OK with an empty result, or TCL_ERROR naming the file that
// fails its checksum.
int CheckPayloadFiles(Tcl_Interp* interp) {
  if (Tcl_Eval(interp, kFileCheckScript) != TCL_OK) return TCL_ERROR;
  Tcl_ResetResult(interp);
  return TCL_OK;
}

std::string Replaced(std::string text, const char* from, const std::string& to) {
  const size_t at = text.find(from);
  assert(at != std::string::npos && "the boot script holds the piece being replaced");
  return text.replace(at, strlen(from), to);
}

bool EnvironmentSays(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && strcmp(value, "1") == 0;
}

bool DebugWanted() {
  return EnvironmentSays("VESSEL_DEBUG");
}
// VESSEL_CHECK=1: the installer checks everything (runtime part, every file) before main.tcl.
bool FullCheckWanted() {
  return EnvironmentSays("VESSEL_CHECK");
}

// The boot script this runtime installs. Without VESSEL_DEBUG the bare runtime's is
// kVesselBootScript exactly.
const char* BootScriptFor(bool installer) {
  static std::string script;
  script = kVesselBootScript;
  if (installer) {
    script = Replaced(script, kBareFallback, kInstallerFallback);
    script = Replaced(script, kBootEvaluation, std::string(kBootEvaluation) + kInstallerLibraryPin);
    script = Replaced(script, kBootExit, kInstallerBootExit);
  }
  if (DebugWanted()) script = Replaced(script, kBootCatch, std::string(kBootCatch) + kDebugTrace);
  return script.c_str();
}

// Flushes what Tcl's standard channels and the C library hold for standard output and error,
// then ends the process with status 1 at once: no exit handlers, no finalisation, nothing
// more of a program that may be damaged.
[[noreturn]] void EndAtOnce(bool tclStarted) {
  if (tclStarted) {
    for (int which : {TCL_STDOUT, TCL_STDERR}) {
      Tcl_Channel channel = Tcl_GetStdChannel(which);
      if (channel != nullptr) Tcl_Flush(channel);
    }
  }
  fflush(stdout);
  fflush(stderr);
  _exit(1);
}

// Ends an installer that cannot trust what it would run: the boot failure message, the
// reason as well with VESSEL_DEBUG=1, exit status 1. Before Tcl has started, through the C
// library only.
[[noreturn]] void FailClosed(const std::string& reason, bool tclStarted = true) {
  if (DebugWanted()) fprintf(stderr, "vessel: %s\n", reason.c_str());
  Tcl_Channel out = tclStarted ? Tcl_GetStdChannel(TCL_STDOUT) : nullptr;
  if (out != nullptr) {
    Tcl_WriteChars(out, VESSEL_BOOT_FAILURE_MESSAGE "\n", -1);
  } else {
    fputs(VESSEL_BOOT_FAILURE_MESSAGE "\n", stdout);
  }
  EndAtOnce(tclStarted);
}

// ::vessel::halt: ends the process with status 1 at once, after flushing the standard
// channels (what the installer's boot script does after its failure message).
int HaltCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 1) {
    Tcl_WrongNumArgs(interp, 1, objv, nullptr);
    return TCL_ERROR;
  }
  EndAtOnce(true);
}

// The interpreter's error and its trace, for FailClosed.
std::string TclFailure(Tcl_Interp* interp) {
  const char* trace = Tcl_GetVar(interp, "errorInfo", TCL_GLOBAL_ONLY);
  return std::string(Tcl_GetStringResult(interp)) +
         (trace != nullptr ? std::string("\n") + trace : "");
}

// ::vessel::check: the installer's full check (mark, runtime part, payload metadata, every
// file's bytes, the signature when there is one). Empty result when all is sound; an error
// saying what is wrong otherwise, "not an installer" on the bare runtime.
int CheckCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 1) {
    Tcl_WrongNumArgs(interp, 1, objv, nullptr);
    return TCL_ERROR;
  }
  return Vessel_CheckInstaller(interp);
}

}  // namespace

void Vessel_CheckRuntimePart() {
  const std::string why = vessel::CheckOwnRuntimePart();
  if (!why.empty()) FailClosed(why, false);
}

void Vessel_FindExecutable(const char* argv0) {
  Tcl_FindExecutable(argv0);
#ifdef _WIN32
  // Tcl on Windows reads the module's name into a buffer of MAX_PATH characters, which cuts
  // a longer path short: the payload would then mount at a name that is not the
  // installer's. The whole name, with "/" as Tcl writes it there, replaces it.
  std::string name = vessel::OwnExecutablePath();
  if (name.empty()) return;
  for (char& c : name)
    if (c == '\\') c = '/';
  TclSetObjNameOfExecutable(Tcl_NewStringObj(name.c_str(), -1), nullptr);
#endif
}

int Vessel_CheckInstaller(Tcl_Interp* interp) {
  vessel::InstallerMark mark;
  if (vessel::OwnMark(mark) == vessel::MarkState::kDamaged) mark.flags = vessel::kMarkFilled;
  vessel::CheckScope scope;
  scope.runtime = true;
  bool payloadBytes = false;
  const std::string why = vessel::CheckInstaller(vessel::OwnExecutablePath(), mark, scope, &payloadBytes);
  // Changed payload bytes may be a file's: its check names it.
  if (payloadBytes && CheckPayloadFiles(interp) != TCL_OK) return TCL_ERROR;
  if (!why.empty()) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(why.c_str(), -1));
    Tcl_SetErrorCode(interp, "VESSEL", "CHECK", nullptr);
    return TCL_ERROR;
  }
  return CheckPayloadFiles(interp);
}

bool Vessel_AdoptPayloadStartupScript(Tcl_Interp* interp) {
  const bool adopted = Tcl_Eval(interp, kStartupScript) == TCL_OK;
  if (adopted) {
    // Tcl_Main set a startup script only when the command line named one.
    const bool script_named = Tcl_GetStartupScript(nullptr) != nullptr;
    Tcl_SetStartupScript(Tcl_DuplicateObj(Tcl_GetObjResult(interp)), nullptr);
    if (!script_named) Tcl_Eval(interp, kArgumentFixup);
  }
  // The `continue` above must not show in errorInfo. Tcl 8.6 copies its pending error trace
  // back into errorInfo when the result is reset, so the reset comes first.
  Tcl_ResetResult(interp);
  Tcl_SetVar(interp, "errorInfo", "", TCL_GLOBAL_ONLY);
  return adopted;
}

int Vessel_AppInit(Tcl_Interp* interp) {
  vessel::InstallerMark mark;
  const vessel::MarkState state = vessel::OwnMark(mark);
  const bool installer = state != vessel::MarkState::kBare;
  // The payload mounts at the executable's real path, whatever argv[0] or a symbolic link
  // said: `info nameofexecutable` then names the file the kernel runs.
  const std::string self = vessel::OwnExecutablePath();
  if (!self.empty()) Vessel_FindExecutable(self.c_str());
  if (installer) {
    if (state == vessel::MarkState::kDamaged) FailClosed("the installer mark is damaged");
    if (self.empty()) FailClosed("cannot find the executable's own file");
    vessel::CheckScope scope;
    scope.runtime = FullCheckWanted();
    const std::string why = vessel::CheckInstaller(self, mark, scope);
    if (!why.empty()) FailClosed(self + ": " + why);
  }
  Vessel_RegisterStaticPackages();
  Vessel_DeclareStaticPackages(interp);
  // Interactive use reads no start-up resource file.
  Tcl_SetVar(interp, "tcl_rcFileName", "", TCL_GLOBAL_ONLY);
  Tcl_CreateObjCommand(interp, "::vessel::check", CheckCmd, nullptr, nullptr);
  if (installer) Tcl_CreateObjCommand(interp, "::vessel::halt", HaltCmd, nullptr, nullptr);
  Vessel_CreatePayloadHandler(interp);
  TclSetPreInitScript(BootScriptFor(installer));
  if (Tcl_Init(interp) == TCL_ERROR) {
    if (installer) FailClosed("Tcl's initialisation failed: " + TclFailure(interp));
    return TCL_ERROR;
  }
  // Adopting main.tcl only names it as the startup script, which runs after this returns:
  // its look for main.tcl is the installer's check too, so the mount is asked once.
  const bool adopted = Vessel_AdoptPayloadStartupScript(interp);
  if (installer) {
    if (!adopted) FailClosed("the payload has no main.tcl");
    if (Tcl_Eval(interp, kModuleFence) != TCL_OK)
      FailClosed("cannot confine Tcl's module path: " + TclFailure(interp));
    // The file was checked in full (runtime part included) before Tcl started; only the
    // files' bytes, read through the mounted payload, remain.
    if (FullCheckWanted() && CheckPayloadFiles(interp) != TCL_OK)
      FailClosed("the installer's check failed: " + TclFailure(interp));
    // The fence and the check leave their results behind.
    Tcl_ResetResult(interp);
  }
  return TCL_OK;
}
