// libFuzzer harness of what stands between a payload and the installer front end: the input
// is a datafile (seeds: small installers, and payloads with folders, links and shared bytes),
// read as an installer's payload is read. First the structural rule that the start-up check
// and every reader of the tool apply; then the boot script, in a fresh interpreter, serving
// the payload as a mounted tree, with its file check over every file and a walk through the
// mount as the front end walks it (glob, lstat, readlink), and the front end's own walk with
// its checks of names. Whatever the bytes:
//   - nothing may crash, hang or grow without bound;
//   - no path the mount hands out may lead outside it (every name a single component);
//   - a payload the rule accepts must be one whose every folder the boot script indexes and
//     the front end walks: they must agree on what is sound.
#include <tcl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "payload_boot_fuzz.h"  // generated: kPayloadBootScript, kPayloadBootScriptSize
#include "payload/payload_rule.h"
#include "shell/shell.h"
#include "tabula/store/storage.h"

namespace {

// The walk stops after this many entries: a payload may hold any number.
const int kMaxEntries = 400;

std::string g_path;

// Checks every file through the boot script, then walks the mount breadth first and checks
// every name it hands out. Returns "" or the broken promise (an error of the boot script or
// of a file is not one: damage is allowed to be found).
const char kWalk[] =
    "apply {{limit} {\n"
    "  set exe [info nameofexecutable]\n"
    "  catch {::vessel::payload::CheckFiles}\n"
    "  set todo [list $exe]\n"
    "  set seen 0\n"
    "  while {[llength $todo] && $seen < $limit} {\n"
    "    set todo [lassign $todo dir]\n"
    "    if {[catch {glob -nocomplain -directory $dir * .*} names]} continue\n"
    "    foreach path $names {\n"
    "      if {[incr seen] > $limit} break\n"
    "      if {[string first $exe/ $path] != 0} {return \"outside the mount: $path\"}\n"
    "      set name [string range $path [string length $dir/] end]\n"
    "      if {[string range $path 0 [string length $dir]] ne \"$dir/\"} {\n"
    "        return \"not in its folder: $path\"\n"
    "      }\n"
    "      if {$name in {. ..}} continue\n"
    "      if {$name eq \"\" || [string first / $name] >= 0} {return \"a bad name: $path\"}\n"
    "      if {[catch {file lstat $path st}]} continue\n"
    "      if {$st(type) eq \"directory\"} {lappend todo $path}\n"
    "      if {$st(type) eq \"link\"} {catch {file readlink $path}}\n"
    "    }\n"
    "  }\n"
    "  return {}\n"
    "}}";

// Every folder's file index, as the boot script builds it: "" when all are sound.
const char kIndexAll[] =
    "apply {{} {\n"
    "  set count [tb::view size exe.dirs]\n"
    "  for {set dir 0} {$dir < $count} {incr dir} {\n"
    "    if {[catch {::vessel::payload::FileIndex $dir} message]} {return $message}\n"
    "  }\n"
    "  return {}\n"
    "}}";

// The installer front end's walk of the whole mounted tree: "" when it takes every entry.
const char kFrontEndWalk[] =
    "apply {{} {\n"
    "  package require installer\n"
    "  if {[catch {::installer::Walk [info nameofexecutable]} message]} {return $message}\n"
    "  return {}\n"
    "}}";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = "/tmp/payload_fuzz-" + std::to_string(getpid()) + ".dat";
  atexit([] { unlink(g_path.c_str()); });
  // The boot script mounts the payload at the executable's path.
  Tcl_FindExecutable(g_path.c_str());
  Vessel_RegisterStaticPackages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(g_path.c_str(), "wb");
  if (f == nullptr) return 0;
  const bool written = fwrite(data, 1, size, f) == size;
  fclose(f);
  if (!written) return 0;

  std::string rule = "unreadable";
  {
    c4_Storage storage(g_path.c_str(), c4_Storage::kReadOnly);
    if (storage.LoadState() == c4_Persist::kLoaded) rule = vessel::PayloadRuleProblem(storage);
  }

  Tcl_Interp* interp = Tcl_CreateInterp();
  Vessel_DeclareStaticPackages(interp);
  const std::string boot((const char*)kPayloadBootScript, kPayloadBootScriptSize);
  const std::string open = "load {} Tb4tcl; tb::file open exe {" + g_path + "} -readonly";
  if (Tcl_Eval(interp, open.c_str()) == TCL_OK && Tcl_Eval(interp, boot.c_str()) == TCL_OK) {
    if (rule.empty()) {
      if (Tcl_Eval(interp, kIndexAll) != TCL_OK || *Tcl_GetStringResult(interp) != 0) {
        fprintf(stderr, "the rule accepts a payload the boot script refuses: %s\n",
                Tcl_GetStringResult(interp));
        abort();
      }
    }
    // The front end's own walk, with its own checks of names: where the rule found the
    // payload sound, it must find it so too.
    if (rule.empty() && (Tcl_Eval(interp, kFrontEndWalk) != TCL_OK ||
                         *Tcl_GetStringResult(interp) != 0)) {
      fprintf(stderr, "the rule accepts a payload the front end refuses: %s\n",
              Tcl_GetStringResult(interp));
      abort();
    }
    const std::string walk = std::string(kWalk) + " " + std::to_string(kMaxEntries);
    if (Tcl_Eval(interp, walk.c_str()) == TCL_OK && *Tcl_GetStringResult(interp) != 0) {
      fprintf(stderr, "the mount broke its promise: %s\n", Tcl_GetStringResult(interp));
      abort();
    }
  } else if (rule.empty()) {
    // A payload the rule accepts boots, whatever its files' bytes hold (they are read later).
    fprintf(stderr, "the rule accepts a payload the boot script cannot start: %s\n",
            Tcl_GetStringResult(interp));
    abort();
  }
  // A boot that failed after mounting leaves the mount: the next input must not meet it.
  Tcl_Eval(interp, ("catch {::vfs::filesystem unmount {" + g_path + "}}").c_str());
  Tcl_DeleteInterp(interp);
  return 0;
}
