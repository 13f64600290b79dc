// installer::System on Linux and other POSIX systems (installer_system.h): the staging
// folder, the commit by rename and the stop signals, through descriptors.
//
// The staging folder lies beside the target, in a folder that other users may be able to
// write. Such a neighbour can rename any name there and put a link in its place between two
// calls, so nothing here acts on a staging folder by its path: it is made under a random
// name, opened once without following links, locked for the run's lifetime (flock, which
// ends with the process) and from then on reached only through that descriptor. Everything
// inside it is reached relative to the descriptor; the folder is 0700 and ours, so only this
// process puts names in it, and the front end never builds a path through a link it made.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "payload/folder_tree.h"
#include "payload/payload_internal.h"
#include "shell/installer_system.h"

namespace installer_system {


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
    // A NUL would cut the name short: "a\0b" must not become "a".
    if (strlen(c_str()) != static_cast<size_t>(Tcl_DStringLength(&native_))) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("path \"%s\" holds a NUL character", text));
      return false;
    }
    return true;
  }
  const char* c_str() const { return Tcl_DStringValue(&native_); }

 private:
  Tcl_DString native_;
};

// Sets interp's result and error code for a failed system call on path.
int PosixFailure(Tcl_Interp* interp, const char* what, const char* path) {
  const int error = errno;
  Tcl_SetErrno(error);
  Tcl_PosixError(interp);  // the error code: POSIX name message
  Tcl_SetObjResult(interp,
                   Tcl_ObjPrintf("cannot %s \"%s\": %s", what, path, Tcl_ErrnoMsg(error)));
  return TCL_ERROR;
}

int PosixFailure(Tcl_Interp* interp, const char* what, Tcl_Obj* path) {
  return PosixFailure(interp, what, Tcl_GetString(path));
}

bool StillHeld(Tcl_Interp* interp, Tcl_Obj* path);

}  // namespace

// rename FROM TO: renames FROM to TO in one step, and fails with EEXIST when TO exists, where
// Tcl's `file rename` would move FROM into an existing folder TO.
int RenameOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  NativePath from, to;
  if (!from.Set(interp, args[0], true) || !to.Set(interp, args[1], true)) return TCL_ERROR;
  if (!StillHeld(interp, args[0])) return TCL_ERROR;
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
  if (!StillHeld(interp, args[0])) return TCL_ERROR;
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return PosixFailure(interp, "exchange", args[0]);
  }
  return TCL_OK;
}

namespace {

// --- folders held through a descriptor -----------------------------------------------------

// A folder this run made (a staging folder) or is about to replace (an old target), open
// without following links and locked. path is the name the front end knows it by.
struct HeldFolder {
  std::string path;
  int fd;
  dev_t dev;
  ino_t ino;
};
std::vector<HeldFolder> g_held;

HeldFolder* HeldByPath(const std::string& path) {
  for (HeldFolder& held : g_held)
    if (held.path == path) return &held;
  return nullptr;
}

HeldFolder* HeldByIdentity(dev_t dev, ino_t ino) {
  for (HeldFolder& held : g_held)
    if (held.dev == dev && held.ino == ino) return &held;
  return nullptr;
}

void DropHeld(const HeldFolder* held) {
  for (size_t i = 0; i < g_held.size(); ++i) {
    if (&g_held[i] != held) continue;
    close(g_held[i].fd);
    g_held.erase(g_held.begin() + static_cast<long>(i));
    return;
  }
}

// An open directory descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

const int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The parent folder and the last name of an absolute path.
void SplitPath(const std::string& path, std::string& parent, std::string& name) {
  const size_t slash = path.find_last_of('/');
  parent = slash == 0 ? "/" : path.substr(0, slash);
  name = path.substr(slash + 1);
}

// Removes the name of folder held from the folder parent, once empty: only while the name
// still leads to that very folder (a link or another folder swapped in stays).
bool RemoveHeld(int parent, const std::string& name, const HeldFolder& held) {
  struct stat st;
  if (fstat(held.fd, &st) != 0 || !vessel::EmptyFolder(held.fd, st.st_uid)) return false;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (st.st_dev != held.dev || st.st_ino != held.ino) return true;
  return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Whether path, when it names a folder this run holds, still leads to that very folder: a
// staging folder renamed away and replaced by something else is not what the run would put
// in the target's place. (A swap between this look and the rename remains possible; it can
// put the neighbour's entry at the target, never change a file's bytes or mode.)
bool StillHeld(Tcl_Interp* interp, Tcl_Obj* path) {
  const HeldFolder* held = HeldByPath(Tcl_GetString(path));
  if (held == nullptr) return true;
  struct stat st;
  if (lstat(Tcl_GetString(path), &st) == 0 && st.st_dev == held->dev && st.st_ino == held->ino)
    return true;
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("the folder \"%s\" was replaced by another",
                                         Tcl_GetString(path)));
  return false;
}

// Opens folder name in parent itself (never a link to one), checks that this process's user
// owns it, and locks it; returns false with errno set (EPERM for a folder of another user,
// EWOULDBLOCK for one that a live run holds). A hold that needs no lock takes one when it can
// and takes a folder of any owner.
bool HoldFolder(int parent, const std::string& name, const std::string& path,
                bool must_lock) {
  Fd fd(openat(parent, name.c_str(), kDirOpen));
  if (fd.get() < 0) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return false;
  if (must_lock && st.st_uid != geteuid()) {
    errno = EPERM;
    return false;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && must_lock) return false;
  g_held.push_back({path, fd.release(), st.st_dev, st.st_ino});
  return true;
}

}  // namespace

// stage PARENT PREFIX: makes a new folder PARENT/PREFIXxxxxxx (six random letters and digits,
// made with mkdir, so it is new; another name is tried when one exists), mode 0700, holds it
// and returns its path. Planted names can neither be guessed nor block the run.
int StageOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  NativePath parentPath, prefix;
  if (!parentPath.Set(interp, args[0], true) || !prefix.Set(interp, args[1], false))
    return TCL_ERROR;
  Fd parent(open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return PosixFailure(interp, "open the folder", args[0]);
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return PosixFailure(interp, "make a name in", args[0]);
    std::string name = prefix.c_str();
    for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
    if (mkdirat(parent.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return PosixFailure(interp, "create a folder in", args[0]);
    }
    const std::string path = std::string(Tcl_GetString(args[0])) +
                             (Tcl_GetString(args[0])[1] == '\0' ? "" : "/") +
                             Tcl_GetString(args[1]) + name.substr(strlen(prefix.c_str()));
    // Swapped between the mkdir and the open (a link, a folder of someone else's, one not
    // empty): what is there now is not ours to use, and another name is tried.
    if (!HoldFolder(parent.get(), name, path, true)) continue;
    HeldFolder& held = g_held.back();
    std::vector<std::string> names;
    if (!vessel::ReadFolderNames(held.fd, names) || !names.empty()) {
      DropHeld(&held);
      continue;
    }
    // umask may have taken bits away; the owner needs all three.
    if (fchmod(held.fd, 0700) != 0) {
      const int error = errno;
      DropHeld(&held);
      errno = error;
      return PosixFailure(interp, "set the mode of", path.c_str());
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(path.c_str(), -1));
    return TCL_OK;
  }
  errno = EEXIST;
  return PosixFailure(interp, "create a folder in", args[0]);
}

// hold DIR: holds the folder DIR (never a link) through a descriptor, so that removetree can
// remove it after it was renamed. The front end holds an old target before replacing it.
int HoldOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  NativePath dir;
  if (!dir.Set(interp, args[0], true)) return TCL_ERROR;
  std::string parentPath, name;
  SplitPath(dir.c_str(), parentPath, name);
  Fd parent(open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0 || !HoldFolder(parent.get(), name, Tcl_GetString(args[0]), false))
    return PosixFailure(interp, "hold the folder", args[0]);
  return TCL_OK;
}

// removetree DIR: removes the folder at DIR and all it holds, when it is a folder this run
// holds (made by stage or held by hold), wherever it was renamed meanwhile; anything else at
// that name is an error. A missing DIR is no error.
int RemoveTreeOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  NativePath dir;
  if (!dir.Set(interp, args[0], true)) return TCL_ERROR;
  std::string parentPath, name;
  SplitPath(dir.c_str(), parentPath, name);
  Fd parent(open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return PosixFailure(interp, "remove", args[0]);
  struct stat st;
  if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return TCL_OK;
    return PosixFailure(interp, "remove", args[0]);
  }
  HeldFolder* held = HeldByIdentity(st.st_dev, st.st_ino);
  if (held == nullptr) {
    errno = EPERM;
    return PosixFailure(interp, "remove", args[0]);
  }
  if (!RemoveHeld(parent.get(), name, *held)) return PosixFailure(interp, "remove", args[0]);
  DropHeld(held);
  return TCL_OK;
}

namespace {

// Whether name, after prefix, is what stage makes: letters and digits, maybe "-old" (a tree
// set aside by a replace).
bool IsStagingSuffix(const std::string& suffix) {
  std::string body = suffix;
  if (body.size() > 4 && body.compare(body.size() - 4, 4, "-old") == 0)
    body.resize(body.size() - 4);
  if (body.empty()) return false;
  for (char c : body)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return false;
  return true;
}

}  // namespace

// removestale PARENT PREFIX: removes the staging folders that killed runs left in PARENT:
// real folders (links and files are left alone) named PREFIX and a staging suffix, owned by
// this process's user, and not locked by a live run. A folder that cannot be removed is left.
int RemoveStaleOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  NativePath parentPath, prefixNative;
  if (!parentPath.Set(interp, args[0], true) || !prefixNative.Set(interp, args[1], false))
    return TCL_ERROR;
  const std::string prefix = prefixNative.c_str();
  Fd parent(open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return errno == ENOENT ? TCL_OK : PosixFailure(interp, "read", args[0]);
  std::vector<std::string> names;
  if (!vessel::ReadFolderNames(parent.get(), names)) return PosixFailure(interp, "read", args[0]);
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0 ||
        !IsStagingSuffix(name.substr(prefix.size())))
      continue;
    if (!HoldFolder(parent.get(), name, "", true)) continue;
    HeldFolder* held = &g_held.back();
    // One of this run's own folders is never stale.
    bool own = false;
    for (const HeldFolder& other : g_held)
      if (&other != held && other.dev == held->dev && other.ino == held->ino) own = true;
    if (!own) RemoveHeld(parent.get(), name, *held);
    DropHeld(held);
  }
  return TCL_OK;
}

namespace {

// The descriptor of stage STAGE and a name inside it that may not leave it: relative,
// without "." or ".." parts; "." alone is the staging folder itself.
bool InsideStage(Tcl_Interp* interp, Tcl_Obj* stage, Tcl_Obj* relative, int& fd,
                 NativePath& name) {
  const HeldFolder* held = HeldByPath(Tcl_GetString(stage));
  if (held == nullptr) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" is not a staging folder of this run",
                                           Tcl_GetString(stage)));
    return false;
  }
  fd = held->fd;
  const std::string text = Tcl_GetString(relative);
  if (!NameInsideStage(text, "")) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad name \"%s\" inside the staging folder",
                                           text.c_str()));
    return false;
  }
  return name.Set(interp, relative, false);
}

}  // namespace

// mkdirin STAGE NAME: makes the folder NAME in the staging folder, mode 0700.
int MkdirInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  int fd;
  NativePath name;
  if (!InsideStage(interp, args[0], args[1], fd, name)) return TCL_ERROR;
  if (mkdirat(fd, name.c_str(), 0700) != 0) return PosixFailure(interp, "create", args[1]);
  return TCL_OK;
}

// createin STAGE NAME: makes the file NAME, new, mode 0600, and returns a channel writing it.
int CreateInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  int fd;
  NativePath name;
  if (!InsideStage(interp, args[0], args[1], fd, name)) return TCL_ERROR;
  const int file =
      openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) return PosixFailure(interp, "create", args[1]);
  Tcl_Channel channel =
      Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<intptr_t>(file)),
                          TCL_WRITABLE);
  Tcl_RegisterChannel(interp, channel);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_GetChannelName(channel), -1));
  return TCL_OK;
}

// writein STAGE NAME BYTES MODE MTIME: makes the file NAME, new, holding BYTES, then gives it
// MODE and MTIME through the same descriptor: what createin, chmodin and timein do for one
// file, in one call. The file is private (0600) until it is whole; its mode comes after the
// last write, which would clear setuid and setgid bits set earlier.
int WriteInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  int fd, mode;
  NativePath name;
  Tcl_WideInt mtime;
  if (!InsideStage(interp, args[0], args[1], fd, name) ||
      Tcl_GetIntFromObj(interp, args[3], &mode) != TCL_OK ||
      Tcl_GetWideIntFromObj(interp, args[4], &mtime) != TCL_OK)
    return TCL_ERROR;
  int length;
  const unsigned char* bytes = Tcl_GetByteArrayFromObj(args[2], &length);
  Fd file(openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return PosixFailure(interp, "create", args[1]);
  const struct timespec times[2] = {{static_cast<time_t>(mtime), 0},
                                    {static_cast<time_t>(mtime), 0}};
  if (!payload::WriteAll(file.get(), bytes, static_cast<size_t>(length)))
    return PosixFailure(interp, "write", args[1]);
  if (fchmod(file.get(), static_cast<mode_t>(mode & 07777)) != 0)
    return PosixFailure(interp, "set the mode of", args[1]);
  if (futimens(file.get(), times) != 0) return PosixFailure(interp, "set the time of", args[1]);
  // A file system may report a failed write only at close (NFS, quotas).
  if (close(file.release()) != 0) return PosixFailure(interp, "write", args[1]);
  return TCL_OK;
}

// symlinkin STAGE TARGET NAME: makes the link NAME holding TARGET as it is.
int SymlinkInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  int fd;
  NativePath target, name;
  if (!InsideStage(interp, args[0], args[2], fd, name) || !target.Set(interp, args[1], false))
    return TCL_ERROR;
  if (symlinkat(target.c_str(), fd, name.c_str()) != 0)
    return PosixFailure(interp, "make the link", args[2]);
  return TCL_OK;
}

// linkin STAGE EXISTING NAME: makes NAME a hard link of the file EXISTING (never of a link's
// target: linkat without AT_SYMLINK_FOLLOW).
int LinkInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  int fd, unused;
  NativePath existing, name;
  if (!InsideStage(interp, args[0], args[1], fd, existing) ||
      !InsideStage(interp, args[0], args[2], unused, name))
    return TCL_ERROR;
  if (linkat(fd, existing.c_str(), fd, name.c_str(), 0) != 0)
    return PosixFailure(interp, "link", args[2]);
  return TCL_OK;
}

// chmodin STAGE NAME MODE: sets the mode of NAME ("." the staging folder, through its
// descriptor). Inside the folder only this process made names, none a link where it is used.
int ChmodInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  int fd, mode;
  NativePath name;
  if (!InsideStage(interp, args[0], args[1], fd, name) ||
      Tcl_GetIntFromObj(interp, args[2], &mode) != TCL_OK)
    return TCL_ERROR;
  const int done = strcmp(name.c_str(), ".") == 0
                       ? fchmod(fd, static_cast<mode_t>(mode & 07777))
                       : fchmodat(fd, name.c_str(), static_cast<mode_t>(mode & 07777), 0);
  if (done != 0) return PosixFailure(interp, "set the mode of", args[1]);
  return TCL_OK;
}

// timein STAGE NAME MTIME: sets the times of NAME itself (of a link, not what it points to).
int TimeInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  int fd;
  NativePath name;
  Tcl_WideInt mtime;
  if (!InsideStage(interp, args[0], args[1], fd, name) ||
      Tcl_GetWideIntFromObj(interp, args[2], &mtime) != TCL_OK)
    return TCL_ERROR;
  const struct timespec times[2] = {{static_cast<time_t>(mtime), 0},
                                    {static_cast<time_t>(mtime), 0}};
  const int done = strcmp(name.c_str(), ".") == 0
                       ? futimens(fd, times)
                       : utimensat(fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (done != 0) return PosixFailure(interp, "set the time of", args[1]);
  return TCL_OK;
}

namespace {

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

}  // namespace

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

namespace {

// Makes the file name, new, in the staging folder fd, holding bytes, then gives it mode and
// mtime through the same descriptor (what writein does). On failure nothing stays behind.
bool WriteNewFile(int fd, const char* name, const char* bytes, size_t size, int mode,
                  Tcl_WideInt mtime) {
  Fd file(openat(fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return false;
  const struct timespec times[2] = {{static_cast<time_t>(mtime), 0},
                                    {static_cast<time_t>(mtime), 0}};
  if (!payload::WriteAll(file.get(), reinterpret_cast<const unsigned char*>(bytes), size) ||
      fchmod(file.get(), static_cast<mode_t>(mode & 07777)) != 0 ||
      futimens(file.get(), times) != 0 || close(file.release()) != 0) {
    unlinkat(fd, name, 0);
    return false;
  }
  return true;
}

}  // namespace

bool StopNoted() { return g_caughtSignal != 0; }

bool WriteNewFileIn(Tcl_Interp* interp, Tcl_Obj* stage, Tcl_Obj* name, const char* bytes,
                    size_t size, int mode, Tcl_WideInt mtime) {
  int fd;
  NativePath native;
  if (!InsideStage(interp, stage, name, fd, native)) {
    Tcl_ResetResult(interp);
    return false;
  }
  return WriteNewFile(fd, native.c_str(), bytes, size, mode, mtime);
}

}  // namespace installer_system
