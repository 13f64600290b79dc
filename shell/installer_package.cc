// Package "installer": the installer front end that a payload's main.tcl loads with
// `package require installer`. The front end itself is a Tcl script (installer.tcl, compiled
// in as bytes); this file evaluates it and adds `installer::System`, the few file system
// and signal calls that an atomic install needs and Tcl has no command for.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shell/installer_script.h"  // generated: kInstallerScript, kInstallerScriptSize
#include "shell/shell.h"

const char kInstallerVersion[] = "1.0";

namespace {

// A path argument in the system encoding. Relative paths are refused: the front end passes
// only absolute ones, so nothing here depends on the working directory or on `~`.
class NativePath {
 public:
  NativePath() { Tcl_DStringInit(&native_); }
  ~NativePath() { Tcl_DStringFree(&native_); }
  NativePath(const NativePath&) = delete;
  NativePath& operator=(const NativePath&) = delete;

  // Converts obj; returns false with an error in interp when it is not absolute (when
  // absolute is asked for).
  bool Set(Tcl_Interp* interp, Tcl_Obj* obj, bool absolute) {
    const char* text = Tcl_GetString(obj);
    if (absolute && text[0] != '/') {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("path \"%s\" is not absolute", text));
      return false;
    }
    Tcl_UtfToExternalDString(nullptr, text, obj->length, &native_);
    return true;
  }
  const char* c_str() const { return Tcl_DStringValue(&native_); }

 private:
  Tcl_DString native_;
};

// Sets interp's result and error code for a failed system call on path.
int PosixFailure(Tcl_Interp* interp, const char* what, Tcl_Obj* path) {
  const int error = errno;
  Tcl_SetErrno(error);
  Tcl_PosixError(interp);  // the error code: POSIX name message
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot %s \"%s\": %s", what, Tcl_GetString(path),
                                         Tcl_ErrnoMsg(error)));
  return TCL_ERROR;
}

// mkdir DIR: makes DIR, readable and writable by its owner only, and fails with EEXIST when
// anything (a link too) is there already: a folder made by this call is this process's own.
int MkdirOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  NativePath dir;
  if (!dir.Set(interp, args[0], true)) return TCL_ERROR;
  if (mkdir(dir.c_str(), 0700) != 0) return PosixFailure(interp, "create the folder", args[0]);
  // umask may have taken bits away; the owner needs all three.
  if (chmod(dir.c_str(), 0700) != 0) return PosixFailure(interp, "set the mode of", args[0]);
  return TCL_OK;
}

// symlink TARGET LINK: makes LINK a symbolic link holding TARGET as it is (it need not exist).
int SymlinkOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  NativePath target, link;
  if (!target.Set(interp, args[0], false) || !link.Set(interp, args[1], true)) return TCL_ERROR;
  if (symlink(target.c_str(), link.c_str()) != 0) {
    return PosixFailure(interp, "make the link", args[1]);
  }
  return TCL_OK;
}

// rename FROM TO: renames FROM to TO in one step, and fails with EEXIST when TO exists, where
// Tcl's `file rename` would move FROM into an existing folder TO.
int RenameOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  NativePath from, to;
  if (!from.Set(interp, args[0], true) || !to.Set(interp, args[1], true)) return TCL_ERROR;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return TCL_OK;
  }
  if (errno != EINVAL && errno != ENOSYS) return PosixFailure(interp, "rename", args[0]);
  // A file system without the flag: the check and the rename are two steps there.
  struct stat existing;
  if (lstat(to.c_str(), &existing) == 0) {
    errno = EEXIST;
    return PosixFailure(interp, "rename to", args[1]);
  }
  if (rename(from.c_str(), to.c_str()) != 0) return PosixFailure(interp, "rename", args[0]);
  return TCL_OK;
}

// exchange A B: swaps the two paths in one step. Fails (EINVAL) where the file system cannot.
int ExchangeOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  NativePath a, b;
  if (!a.Set(interp, args[0], true) || !b.Set(interp, args[1], true)) return TCL_ERROR;
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return PosixFailure(interp, "exchange", args[0]);
  }
  return TCL_OK;
}

// linktime LINK MTIME: sets the times of the link itself, not of what it points to.
int LinkTimeOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  NativePath link;
  Tcl_WideInt mtime;
  if (!link.Set(interp, args[0], true) ||
      Tcl_GetWideIntFromObj(interp, args[1], &mtime) != TCL_OK) {
    return TCL_ERROR;
  }
  const struct timespec times[2] = {{static_cast<time_t>(mtime), 0},
                                    {static_cast<time_t>(mtime), 0}};
  if (utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return PosixFailure(interp, "set the time of", args[0]);
  }
  return TCL_OK;
}

// Signals that ask a process to stop (Ctrl-C, kill, a closed terminal). While an install
// catches them, a handler only notes the first one; the front end looks at it between
// steps, removes its staging folder, and then ends the process by that signal.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
const int kStopSignalCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);
volatile sig_atomic_t g_caughtSignal = 0;
struct sigaction g_savedActions[kStopSignalCount];
bool g_catching = false;

void NoteSignal(int signal) {
  if (g_caughtSignal == 0) g_caughtSignal = signal;
}

// catchsignals: from now on the stop signals are noted instead of ending the process; one
// that the process ignores (nohup) stays ignored. Calling it again changes nothing.
int CatchSignalsOp(Tcl_Interp*, Tcl_Obj* const[]) {
  if (g_catching) return TCL_OK;
  struct sigaction noting = {};
  noting.sa_handler = NoteSignal;
  sigemptyset(&noting.sa_mask);
  noting.sa_flags = SA_RESTART;  // a noted signal interrupts no read or write
  for (int i = 0; i < kStopSignalCount; ++i) {
    sigaction(kStopSignals[i], nullptr, &g_savedActions[i]);
    if (g_savedActions[i].sa_handler == SIG_IGN) continue;
    sigaction(kStopSignals[i], &noting, nullptr);
  }
  g_catching = true;
  return TCL_OK;
}

// releasesignals: the stop signals act as before catchsignals again.
int ReleaseSignalsOp(Tcl_Interp*, Tcl_Obj* const[]) {
  if (!g_catching) return TCL_OK;
  for (int i = 0; i < kStopSignalCount; ++i)
    sigaction(kStopSignals[i], &g_savedActions[i], nullptr);
  g_catching = false;
  return TCL_OK;
}

// caughtsignal: the number of the first stop signal noted, or 0.
int CaughtSignalOp(Tcl_Interp* interp, Tcl_Obj* const[]) {
  Tcl_SetObjResult(interp, Tcl_NewIntObj(g_caughtSignal));
  return TCL_OK;
}

// resignal: when a stop signal was noted, releases the signals and sends it again, which
// ends the process as the signal would have (its status tells the parent how it ended).
int ResignalOp(Tcl_Interp* interp, Tcl_Obj* const[]) {
  const int signal = g_caughtSignal;
  ReleaseSignalsOp(interp, nullptr);
  if (signal != 0) raise(signal);
  return TCL_OK;
}

struct SystemOp {
  const char* name;  // first: Tcl_GetIndexFromObjStruct reads it
  int (*run)(Tcl_Interp*, Tcl_Obj* const[]);
  int count;              // how many arguments it takes
  const char* arguments;  // their names, for the wrong-number-of-arguments message
};

// clang-format off
const SystemOp kSystemOps[] = {
    {"mkdir", MkdirOp, 1, "dir"},
    {"symlink", SymlinkOp, 2, "target link"},
    {"rename", RenameOp, 2, "from to"},
    {"exchange", ExchangeOp, 2, "a b"},
    {"linktime", LinkTimeOp, 2, "link mtime"},
    {"catchsignals", CatchSignalsOp, 0, ""},
    {"releasesignals", ReleaseSignalsOp, 0, ""},
    {"caughtsignal", CaughtSignalOp, 0, ""},
    {"resignal", ResignalOp, 0, ""},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

// installer::System OPERATION ARG...: one of kSystemOps. Returns an empty result,
// or TCL_ERROR with the reason and a POSIX error code when the system call fails.
int SystemCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "operation ?arg ...?");
    return TCL_ERROR;
  }
  int index;
  if (Tcl_GetIndexFromObjStruct(interp, objv[1], kSystemOps, sizeof(SystemOp), "operation", 0,
                                &index) != TCL_OK) {
    return TCL_ERROR;
  }
  const SystemOp& op = kSystemOps[index];
  if (objc != 2 + op.count) {
    Tcl_WrongNumArgs(interp, 2, objv, op.arguments);
    return TCL_ERROR;
  }
  return op.run(interp, objv + 2);
}

}  // namespace

int Installer_Init(Tcl_Interp* interp) {
  if (Tcl_EvalEx(interp, reinterpret_cast<const char*>(kInstallerScript),
                 static_cast<int>(kInstallerScriptSize), TCL_EVAL_GLOBAL) != TCL_OK) {
    return TCL_ERROR;
  }
  Tcl_CreateObjCommand(interp, "::installer::System", SystemCmd, nullptr, nullptr);
  return Tcl_PkgProvide(interp, "installer", kInstallerVersion);
}
