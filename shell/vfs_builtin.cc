// The "vfs" package, built into the runtime: file systems written in Tcl. A script mounts a
// command at a path (`vfs::filesystem mount path command`), and from then on every file
// operation on that path or below it (file, glob, open, cd, source, load, ...) becomes a call
//     command subcommand root relative actualpath ?arg ...?
// in the interpreter that mounted it. This file is the package's C core: the
// vfs::filesystem command and the Tcl_Filesystem that turns Tcl's calls into the command's
// calls and its answers back into what Tcl expects. Runtimes that cannot load a shared
// object (fully static, Windows) use it in place of the embedded tclvfs object
// (vfs_embed.cc); CMake's VESSEL_BUILTIN_VFS chooses.
//
// Decisions where the interface leaves room (the payload's boot script and the installer
// front end are the users this is made for):
//   - Mounts belong to the thread whose interpreter made them: a path is in a mount only for
//     that thread, as the command can only run there. `info` lists that thread's mounts.
//   - A path is in a mount when its normalized form is the mount point or lies below it; the
//     deepest mount point wins. Mount points are stored normalized (-volume ones as given).
//     Mounting again at a mount point is an error: unmount first.
//   - Errors: `vfs::filesystem posixerror N` fails the operation with errno N. Any other
//     error, and an answer of the wrong shape, is a fault of the handler: it fails the
//     operation with EIO, except where Tcl can carry a message (open, glob and file
//     attributes with an interpreter), which then get the handler's message and error code.
//     A handler that calls into mounts more than kMaxDepth deep fails with ELOOP.
//   - stat: a dict of the documented fields; missing numbers are 0, other keys are ignored.
//     `type` (a name as `file type` gives it) sets the file type bits of the mode; without
//     it the mode's own type bits must say it. Sizes, link counts and ids must be
//     non-negative and fit their fields; the inode is cut to its field's width (an identity
//     hint, 16 bits on Windows). There is no lstat: Tcl then uses stat.
//   - open: Tcl's access flags are passed as Tcl's own mode word for them: r, r+, w, w+, a,
//     a+ (a write that neither creates nor truncates is r+; create-exclusive fails with
//     EEXIST when stat finds the file). The channel must be the handler interpreter's own
//     (not a standard channel, not shared with another interpreter) and open for what was
//     asked; it moves to the caller. A channel of a refused answer is closed, so none
//     leaks. The close callback is a script run at global level, with a stand-in for the
//     closing channel registered under its name there: it reads, writes and seeks the
//     channel until the callback ends, and fails with EBADF after that (wherever the
//     callback put it), as Tcl frees the channel itself once the close is done.
//   - matchindirectory: the pattern is "" when Tcl asks whether the path itself is of the
//     types; types is Tcl's glob type mask (0 for any). The names returned must be the path
//     itself (for ""), or names directly in it spelt from the path as given ("actual/name",
//     not "." or "..", no NUL): any other name fails the glob as an answer of the wrong
//     shape. Permission filters of glob are not passed.
//   - A handler may unmount its mount, delete its interpreter or give its arguments other
//     forms while it runs: each operation holds its mount and the mount's interpreter until
//     it is done, and an open whose interpreter was deleted meanwhile fails.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <sys/utime.h>
#else
#include <utime.h>
#endif

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <type_traits>

#include "shell/shell.h"

namespace {

constexpr char kPackageName[] = "vfs";
// The version the embedded tclvfs object provides, so `package require vfs` finds the same.
constexpr char kPackageVersion[] = "1.4.2";
constexpr char kInterpDataKey[] = "vessel::vfs";
// How many handler calls may be in progress at once in a thread: a handler that touches its
// own mount would otherwise recurse until the C stack runs out.
constexpr int kMaxDepth = 16;

// One mounted file system. Shared by the thread's mount list and by the paths that Tcl has
// found in it (their internal representation), hence counted.
struct Mount {
  Tcl_Obj* path;     // the mount point, normalized (a volume's name as given)
  Tcl_Obj* command;  // the handler's command prefix
  Tcl_Interp* interp;
  bool volume;
  bool mounted;  // false once unmounted; the record lives on while paths refer to it
  int refs;
  Mount* next;
};

struct ThreadMounts {
  Mount* first;
  int depth;  // handler calls in progress
};

Tcl_ThreadDataKey g_threadKey;
std::mutex g_registerMutex;  // Tcl_FSRegister once, whichever thread loads first

ThreadMounts* Mounts() {
  return static_cast<ThreadMounts*>(Tcl_GetThreadData(&g_threadKey, sizeof(ThreadMounts)));
}

void Retain(Mount* mount) {
  ++mount->refs;
}

void Release(Mount* mount) {
  if (--mount->refs > 0) return;
  Tcl_DecrRefCount(mount->path);
  Tcl_DecrRefCount(mount->command);
  delete mount;
}

// Per interpreter: the internalerror script and the errno of a posixerror in progress.
struct InterpData {
  Tcl_Obj* internalError;
  int pendingErrno;
};

void FreeInterpData(ClientData data, Tcl_Interp*) {
  InterpData* d = static_cast<InterpData*>(data);
  if (d->internalError != nullptr) Tcl_DecrRefCount(d->internalError);
  delete d;
}

InterpData* DataOf(Tcl_Interp* interp) {
  auto* d = static_cast<InterpData*>(Tcl_GetAssocData(interp, kInterpDataKey, nullptr));
  if (d == nullptr) {
    d = new InterpData{nullptr, 0};
    Tcl_SetAssocData(interp, kInterpDataKey, FreeInterpData, d);
  }
  return d;
}

// ----- which mount a path is in ------------------------------------------------------------

// How many bytes of a normalized path in mount make the mount point and its separator.
int PrefixLength(const Mount* mount) {
  int length;
  const char* text = Tcl_GetStringFromObj(mount->path, &length);
  return (length > 0 && text[length - 1] == '/') ? length : length + 1;
}

// The deepest mount of this thread that holds the normalized path text, or null.
Mount* FindMount(const char* text, int length) {
  Mount* best = nullptr;
  int bestLength = -1;
  for (Mount* m = Mounts()->first; m != nullptr; m = m->next) {
    int mountLength;
    const char* mountText = Tcl_GetStringFromObj(m->path, &mountLength);
    if (mountLength > length || mountLength <= bestLength) continue;
    if (std::memcmp(mountText, text, mountLength) != 0) continue;
    if (mountLength < length && mountText[mountLength - 1] != '/' && text[mountLength] != '/') {
      continue;
    }
    best = m;
    bestLength = mountLength;
  }
  return best;
}

Mount* MountOfPath(Tcl_Obj* pathPtr) {
  if (Mounts()->first == nullptr) return nullptr;
  Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(nullptr, pathPtr);
  if (normalized == nullptr) return nullptr;
  int length;
  const char* text = Tcl_GetStringFromObj(normalized, &length);
  return FindMount(text, length);
}

int PathInFilesystem(Tcl_Obj* pathPtr, ClientData* clientDataPtr) {
  // No mount, no work: every path of the process passes here first.
  if (Mounts()->first == nullptr) return -1;
  Mount* mount = MountOfPath(pathPtr);
  if (mount == nullptr) return -1;
  Retain(mount);
  *clientDataPtr = mount;
  return TCL_OK;
}

ClientData DupInternalRep(ClientData data) {
  Retain(static_cast<Mount*>(data));
  return data;
}

void FreeInternalRep(ClientData data) {
  Release(static_cast<Mount*>(data));
}

ClientData CreateInternalRep(Tcl_Obj* pathPtr) {
  Mount* mount = MountOfPath(pathPtr);
  if (mount != nullptr) Retain(mount);
  return mount;
}

// ----- calling the handler -----------------------------------------------------------------

// What a handler call gave: its result, or its error (message, return options, errno).
struct Answer {
  int code = TCL_OK;
  Tcl_Obj* value = nullptr;    // the result, or the error message; holds a reference
  Tcl_Obj* options = nullptr;  // the return options of an error; holds a reference
  int error = 0;               // errno of a failure
  bool posix = false;          // the failure is an errno (posixerror), not a Tcl message
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    if (value != nullptr) Tcl_DecrRefCount(value);
    if (options != nullptr) Tcl_DecrRefCount(options);
  }
  void Fail(int errnoValue) {
    code = TCL_ERROR;
    error = errnoValue;
    posix = true;
  }
  bool ok() const { return code == TCL_OK; }
};

// The errno whose symbolic name Tcl gives as name (EROFS, ...), or 0. For a handler that
// passes on the error of a native call it made.
int ErrnoOfName(const char* name) {
  const int saved = errno;
  int found = 0;
  for (int n = 1; n < 1024 && found == 0; ++n) {
    errno = n;
    if (std::strcmp(Tcl_ErrnoId(), name) == 0) found = n;
  }
  errno = saved;
  return found;
}

// Whether Tcl knows a name for errno value n.
bool KnownErrno(int n) {
  if (n <= 0) return false;
  const int saved = errno;
  errno = n;
  const bool known = std::strcmp(Tcl_ErrnoId(), "unknown error") != 0;
  errno = saved;
  return known;
}

// Classifies the error of a handler call by its error code: {POSIX name ...} raised by
// posixerror (pending holds the errno it raised last) or passed on from a native call, else
// a Tcl error.
void Classify(Answer* answer, int pending) {
  Tcl_Obj* key = Tcl_NewStringObj("-errorcode", -1);
  Tcl_IncrRefCount(key);
  Tcl_Obj* errorCode = nullptr;
  Tcl_DictObjGet(nullptr, answer->options, key, &errorCode);
  Tcl_DecrRefCount(key);
  Tcl_Obj* word = nullptr;
  if (errorCode != nullptr && Tcl_ListObjIndex(nullptr, errorCode, 0, &word) == TCL_OK &&
      word != nullptr && std::strcmp(Tcl_GetString(word), "POSIX") == 0) {
    // The pending errno saves a search when the error code is posixerror's own.
    int n = 0;
    if (Tcl_ListObjIndex(nullptr, errorCode, 1, &word) == TCL_OK && word != nullptr) {
      const int saved = errno;
      errno = pending;
      const bool same = pending > 0 && std::strcmp(Tcl_ErrnoId(), Tcl_GetString(word)) == 0;
      errno = saved;
      n = same ? pending : ErrnoOfName(Tcl_GetString(word));
    }
    if (n != 0) {
      answer->error = n;
      answer->posix = true;
      return;
    }
  }
  answer->error = EIO;
  answer->posix = false;
}

// The mount's handler failed where no caller can be told why: its interpreter's
// internalerror script, if any, runs with ::errorInfo and ::errorCode telling the error. The
// script's own errors are dropped, and the interpreter's state stays as it was.
void ReportInternalError(Mount* mount, const Answer& answer) {
  if (mount == nullptr) return;
  Tcl_Interp* interp = mount->interp;
  if (Tcl_InterpDeleted(interp)) return;
  InterpData* data = DataOf(interp);
  if (data->internalError == nullptr) return;
  Tcl_Obj* script = data->internalError;
  Tcl_IncrRefCount(script);
  Tcl_Preserve(interp);
  Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
  Tcl_SetObjResult(interp, answer.value);
  Tcl_SetReturnOptions(interp, answer.options);
  Tcl_EvalObjEx(interp, script, TCL_EVAL_GLOBAL);
  Tcl_RestoreInterpState(interp, saved);
  Tcl_Release(interp);
  Tcl_DecrRefCount(script);
}

// Turns answer into the error of a handler whose answer has the wrong shape (a Tcl error,
// so that a caller that can take a message learns what is wrong).
void Malformed(Answer* answer, Mount* mount, const char* op, const char* what) {
  if (answer->value != nullptr) Tcl_DecrRefCount(answer->value);
  if (answer->options != nullptr) Tcl_DecrRefCount(answer->options);
  answer->value = Tcl_ObjPrintf("the vfs handler of \"%s\" answered %s with %s",
                                Tcl_GetString(mount->path), op, what);
  Tcl_IncrRefCount(answer->value);
  answer->options = Tcl_NewDictObj();
  Tcl_IncrRefCount(answer->options);
  Tcl_DictObjPut(nullptr, answer->options, Tcl_NewStringObj("-code", -1), Tcl_NewIntObj(1));
  Tcl_DictObjPut(nullptr, answer->options, Tcl_NewStringObj("-errorcode", -1),
                 Tcl_NewStringObj("VFS MALFORMED", -1));
  answer->code = TCL_ERROR;
  answer->error = EIO;
  answer->posix = false;
}

void Evaluate(Mount* mount, const char* op, Tcl_Obj* pathPtr, std::initializer_list<Tcl_Obj*> extra,
              Answer* answer);

// Calls mount's handler for one operation on pathPtr: `command op root relative actual
// extra...`, at global level in the mount's interpreter, whose result and error state stay
// as they were. A null mount (a path Tcl no longer finds in one) fails with ENOENT.
void CallHandler(Mount* mount, const char* op, Tcl_Obj* pathPtr,
                 std::initializer_list<Tcl_Obj*> extra, Answer* answer) {
  // The extra words are new values: held here, so that they are freed however this ends.
  for (Tcl_Obj* word : extra) Tcl_IncrRefCount(word);
  Evaluate(mount, op, pathPtr, extra, answer);
  for (Tcl_Obj* word : extra) Tcl_DecrRefCount(word);
}

void Evaluate(Mount* mount, const char* op, Tcl_Obj* pathPtr, std::initializer_list<Tcl_Obj*> extra,
              Answer* answer) {
  if (mount == nullptr) return answer->Fail(ENOENT);
  ThreadMounts* thread = Mounts();
  Tcl_Interp* interp = mount->interp;
  if (!mount->mounted || Tcl_InterpDeleted(interp)) return answer->Fail(ENOENT);
  if (thread->depth >= kMaxDepth) return answer->Fail(ELOOP);
  Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(nullptr, pathPtr);
  if (normalized == nullptr) return answer->Fail(ENOENT);
  int length;
  const char* text = Tcl_GetStringFromObj(normalized, &length);
  const int prefix = PrefixLength(mount);
  Tcl_Obj* relative =
      prefix < length ? Tcl_NewStringObj(text + prefix, length - prefix) : Tcl_NewObj();

  // A private pure list, evaluated without parsing: words reach the handler as they are.
  Tcl_Obj* command = Tcl_DuplicateObj(mount->command);
  Tcl_IncrRefCount(command);
  for (Tcl_Obj* word : {Tcl_NewStringObj(op, -1), mount->path, relative, pathPtr}) {
    Tcl_ListObjAppendElement(nullptr, command, word);
  }
  for (Tcl_Obj* word : extra) Tcl_ListObjAppendElement(nullptr, command, word);

  Tcl_Preserve(interp);
  Retain(mount);
  ++thread->depth;
  InterpData* data = DataOf(interp);
  const int outerPending = data->pendingErrno;
  data->pendingErrno = 0;
  Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
  answer->code = Tcl_EvalObjEx(interp, command, TCL_EVAL_GLOBAL | TCL_EVAL_DIRECT);
  if (answer->code != TCL_OK && answer->code != TCL_ERROR) {
    // break, continue or return -code at the top of a handler: a fault like an error.
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("the vfs handler returned code %d", answer->code));
    answer->code = TCL_ERROR;
  }
  answer->value = Tcl_GetObjResult(interp);
  Tcl_IncrRefCount(answer->value);
  if (answer->code == TCL_ERROR) {
    answer->options = Tcl_GetReturnOptions(interp, TCL_ERROR);
    Tcl_IncrRefCount(answer->options);
    Classify(answer, data->pendingErrno);
  }
  Tcl_RestoreInterpState(interp, saved);
  data->pendingErrno = outerPending;
  --thread->depth;
  Release(mount);
  Tcl_Release(interp);
  Tcl_DecrRefCount(command);
}

extern const Tcl_Filesystem g_filesystem;  // the table of this file system, at the end

// The mount a path of this file system is in, as Tcl found it, held for one operation: the
// handler may unmount it, give the path another form (its last reference to the mount) or
// delete its interpreter while it runs, and the operation goes on using both. The
// interpreter is held only while mounted: an unmounted mount's interpreter may be gone, and
// no call reaches it then.
class MountOf {
 public:
  explicit MountOf(Tcl_Obj* pathPtr)
      : mount_(static_cast<Mount*>(Tcl_FSGetInternalRep(pathPtr, &g_filesystem))) {
    if (mount_ == nullptr) return;
    Retain(mount_);
    if (mount_->mounted) {
      interp_ = mount_->interp;
      Tcl_Preserve(interp_);
    }
  }
  ~MountOf() {
    if (mount_ != nullptr) Release(mount_);
    if (interp_ != nullptr) Tcl_Release(interp_);
  }
  MountOf(const MountOf&) = delete;
  MountOf& operator=(const MountOf&) = delete;
  operator Mount*() const { return mount_; }

 private:
  Mount* mount_;
  Tcl_Interp* interp_ = nullptr;
};

// Calls the handler for an operation that reports through errno only. On a failure that is
// no errno, the mount's internalerror script hears of it.
void CallQuietly(Tcl_Obj* pathPtr, const char* op, std::initializer_list<Tcl_Obj*> extra,
                 Answer* answer) {
  MountOf mount(pathPtr);
  CallHandler(mount, op, pathPtr, extra, answer);
  if (!answer->ok() && !answer->posix) ReportInternalError(mount, *answer);
}

// errno-style result of an answer: 0, or -1 with errno set.
int ErrnoResult(const Answer& answer) {
  if (answer.ok()) return 0;
  Tcl_SetErrno(answer.error);
  return -1;
}

// Tcl-style result of an answer: TCL_OK, or TCL_ERROR with errno set.
int TclResult(const Answer& answer) {
  if (answer.ok()) return TCL_OK;
  Tcl_SetErrno(answer.error);
  return TCL_ERROR;
}

// Leaves a failed call's error in interp, when there is one: a Tcl error as the handler
// raised it, an errno as `<doing> "path": <message>` with its POSIX error code.
void SetCallerError(Tcl_Interp* interp, const Answer& answer, const char* doing, Tcl_Obj* pathPtr) {
  Tcl_SetErrno(answer.error);
  if (interp == nullptr) return;
  if (!answer.posix && answer.options != nullptr) {
    Tcl_SetObjResult(interp, answer.value);
    Tcl_SetReturnOptions(interp, answer.options);
    return;
  }
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("%s \"%s\": %s", doing, Tcl_GetString(pathPtr),
                                         Tcl_PosixError(interp)));
}

// ----- stat ----------------------------------------------------------------------------------

// Stores value in field when the field holds it exactly (wrap: cut to the field's width).
template <typename Field>
bool Store(Field& field, Tcl_WideInt value, bool wrap) {
  const Field stored = static_cast<Field>(value);
  if (!wrap) {
    if (value < 0 && !std::is_signed<Field>::value) return false;
    if (static_cast<Tcl_WideInt>(stored) != value) return false;
  }
  field = stored;
  return true;
}

struct FileType {
  const char* name;
  unsigned bits;
};

// MinGW's headers have no mode bits for links; Tcl's Windows port gives them Linux's, and
// `file stat` and `file type` read them so.
#ifndef S_IFLNK
#define S_IFLNK 0120000
#endif

// The names `file type` gives, with their mode bits.
const FileType kFileTypes[] = {
    {"file", S_IFREG},         {"directory", S_IFDIR}, {"characterSpecial", S_IFCHR},
#ifdef S_IFBLK
    {"blockSpecial", S_IFBLK},
#endif
#ifdef S_IFIFO
    {"fifo", S_IFIFO},
#endif
#ifdef S_IFLNK
    {"link", S_IFLNK},
#endif
#ifdef S_IFSOCK
    {"socket", S_IFSOCK},
#endif
};

// Stores one numeric stat field by name; false when the value does not suit the field. The
// mode is kept aside in *mode (its type bits are settled once all fields are read).
bool StoreStatField(const char* key, Tcl_WideInt value, Tcl_StatBuf* buf, Tcl_WideInt* mode) {
  const bool natural = value >= 0;
  if (std::strcmp(key, "mode") == 0) {
    *mode = value;
    return natural && value <= 0xFFFFFFFFLL;
  }
  if (std::strcmp(key, "dev") == 0) return Store(buf->st_dev, value, false);
  if (std::strcmp(key, "ino") == 0) return natural && Store(buf->st_ino, value, true);
  if (std::strcmp(key, "nlink") == 0) return natural && Store(buf->st_nlink, value, false);
  if (std::strcmp(key, "uid") == 0) return natural && Store(buf->st_uid, value, false);
  if (std::strcmp(key, "gid") == 0) return natural && Store(buf->st_gid, value, false);
  if (std::strcmp(key, "size") == 0) return natural && Store(buf->st_size, value, false);
  if (std::strcmp(key, "atime") == 0) return Store(buf->st_atime, value, false);
  if (std::strcmp(key, "mtime") == 0) return Store(buf->st_mtime, value, false);
  if (std::strcmp(key, "ctime") == 0) return Store(buf->st_ctime, value, false);
  return true;
}

bool IsNumericStatField(const char* key) {
  static const char* const kFields[] = {"mode", "dev",  "ino",   "nlink", "uid",
                                        "gid",  "size", "atime", "mtime", "ctime"};
  for (const char* field : kFields) {
    if (std::strcmp(key, field) == 0) return true;
  }
  return false;
}

// Fills buf from a stat answer; returns null, or what is wrong with the answer.
const char* StatFromDict(Tcl_Obj* dict, Tcl_StatBuf* buf) {
  int count;
  Tcl_Obj** items;
  if (Tcl_ListObjGetElements(nullptr, dict, &count, &items) != TCL_OK || count % 2 != 0) {
    return "a value that is not a list of names and values";
  }
  std::memset(buf, 0, sizeof(*buf));
  const char* type = nullptr;
  Tcl_WideInt mode = 0;
  for (int i = 0; i < count; i += 2) {
    const char* key = Tcl_GetString(items[i]);
    if (std::strcmp(key, "type") == 0) {
      type = Tcl_GetString(items[i + 1]);
      continue;
    }
    if (!IsNumericStatField(key)) continue;  // a field this platform does not have
    Tcl_WideInt value;
    if (Tcl_GetWideIntFromObj(nullptr, items[i + 1], &value) != TCL_OK ||
        !StoreStatField(key, value, buf, &mode)) {
      return "a stat field that is not a number its field can hold";
    }
  }
  unsigned typeBits = static_cast<unsigned>(mode) & S_IFMT;
  if (type != nullptr) {
    typeBits = 0;
    for (const FileType& known : kFileTypes) {
      if (std::strcmp(type, known.name) == 0) typeBits = known.bits;
    }
    if (typeBits == 0) return "a stat type that is no file type";
  }
  if (typeBits == 0) return "a stat that gives no file type";
  const Tcl_WideInt full = (mode & ~static_cast<Tcl_WideInt>(S_IFMT)) | typeBits;
  if (!Store(buf->st_mode, full, false)) return "a stat mode its field cannot hold";
  return nullptr;
}

int Stat(Tcl_Obj* pathPtr, Tcl_StatBuf* buf) {
  MountOf mount(pathPtr);
  if (mount == nullptr) {
    Tcl_SetErrno(ENOENT);
    return -1;
  }
  Answer answer;
  CallHandler(mount, "stat", pathPtr, {}, &answer);
  if (answer.ok()) {
    if (const char* wrong = StatFromDict(answer.value, buf)) {
      Malformed(&answer, mount, "stat", wrong);
    }
  }
  if (!answer.ok() && !answer.posix) ReportInternalError(mount, answer);
  return ErrnoResult(answer);
}

// ----- the other operations ----------------------------------------------------------------

int Access(Tcl_Obj* pathPtr, int mode) {
  Answer answer;
  CallQuietly(pathPtr, "access", {Tcl_NewIntObj(mode)}, &answer);
  return ErrnoResult(answer);
}

int Utime(Tcl_Obj* pathPtr, struct utimbuf* times) {
  Answer answer;
  CallQuietly(pathPtr, "utime",
              {Tcl_NewWideIntObj(times->actime), Tcl_NewWideIntObj(times->modtime)}, &answer);
  return ErrnoResult(answer);
}

int CreateDirectory(Tcl_Obj* pathPtr) {
  Answer answer;
  CallQuietly(pathPtr, "createdirectory", {}, &answer);
  return TclResult(answer);
}

int DeleteFile(Tcl_Obj* pathPtr) {
  Answer answer;
  CallQuietly(pathPtr, "deletefile", {}, &answer);
  return TclResult(answer);
}

int RemoveDirectory(Tcl_Obj* pathPtr, int recursive, Tcl_Obj** errorPtr) {
  Answer answer;
  CallQuietly(pathPtr, "removedirectory", {Tcl_NewIntObj(recursive != 0)}, &answer);
  if (!answer.ok()) {
    // The caller owns a reference to the name of what could not be removed.
    *errorPtr = pathPtr;
    Tcl_IncrRefCount(pathPtr);
  }
  return TclResult(answer);
}

// The attribute names: a list the caller takes (and frees), or null with errno set.
const char* const* FileAttrStrings(Tcl_Obj* pathPtr, Tcl_Obj** objPtrRef) {
  *objPtrRef = nullptr;
  MountOf mount(pathPtr);
  Answer answer;
  if (mount == nullptr) {
    answer.Fail(ENOENT);
  } else {
    CallHandler(mount, "fileattributes", pathPtr, {}, &answer);
    int count;
    if (answer.ok() && Tcl_ListObjLength(nullptr, answer.value, &count) != TCL_OK) {
      Malformed(&answer, mount, "fileattributes", "a value that is not a list");
    }
    if (!answer.ok() && !answer.posix) ReportInternalError(mount, answer);
  }
  if (!answer.ok()) {
    Tcl_SetErrno(answer.error);
    return nullptr;
  }
  *objPtrRef = Tcl_DuplicateObj(answer.value);
  return nullptr;
}

int FileAttrsGet(Tcl_Interp* interp, int index, Tcl_Obj* pathPtr, Tcl_Obj** objPtrRef) {
  MountOf mount(pathPtr);
  Answer answer;
  if (mount == nullptr) {
    answer.Fail(ENOENT);
  } else {
    CallHandler(mount, "fileattributes", pathPtr, {Tcl_NewIntObj(index)}, &answer);
  }
  if (!answer.ok()) {
    SetCallerError(interp, answer, "could not read", pathPtr);
    return TCL_ERROR;
  }
  *objPtrRef = Tcl_DuplicateObj(answer.value);  // unshared: the caller keeps or frees it
  return TCL_OK;
}

int FileAttrsSet(Tcl_Interp* interp, int index, Tcl_Obj* pathPtr, Tcl_Obj* objPtr) {
  MountOf mount(pathPtr);
  Answer answer;
  if (mount == nullptr) {
    answer.Fail(ENOENT);
  } else {
    CallHandler(mount, "fileattributes", pathPtr, {Tcl_NewIntObj(index), objPtr}, &answer);
  }
  if (!answer.ok()) {
    SetCallerError(interp, answer, "could not set attributes of", pathPtr);
    return TCL_ERROR;
  }
  return TCL_OK;
}

// ----- open ----------------------------------------------------------------------------------

// The mode word the handler takes for Tcl's open flags: Tcl's own word for the same flags
// (Tcl opens "a" and "a+" as a create without truncation, then seeks to the end itself).
const char* ModeWord(int flags) {
  const bool both = (flags & O_ACCMODE) == O_RDWR;
  if ((flags & O_ACCMODE) == O_RDONLY) return "r";
  if (flags & O_TRUNC) return both ? "w+" : "w";
  if (flags & (O_CREAT | O_APPEND)) return both ? "a+" : "a";
  return "r+";  // write an existing file in place: neither made nor cut
}

// Drops the handler interpreter's reference to a channel it named in a refused answer (so
// that none leaks), leaving the interpreter's state as it was. A standard channel stays.
void DropChannel(Tcl_Interp* interp, Tcl_Channel chan) {
  if (chan == nullptr || Tcl_IsStandardChannel(chan)) return;
  Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
  Tcl_UnregisterChannel(interp, chan);
  Tcl_RestoreInterpState(interp, saved);
}

// A channel of interp by name, or null; interp's state stays as it was.
Tcl_Channel ChannelNamed(Tcl_Interp* interp, Tcl_Obj* name, int* mode) {
  Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
  Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(name), mode);
  Tcl_RestoreInterpState(interp, saved);
  return chan;
}

// The close callback's view of a channel being closed: a channel of its own under the same
// name that reads, writes and seeks the closing one. Tcl frees the closing channel once the
// callbacks are done, so the callback must not hold it: it could share or transfer it to
// another interpreter, which would keep it after it is freed. What the callback holds is
// this stand-in, which is cut from the closing channel when the callback ends (then it fails
// every transfer with EBADF) and lives on wherever the callback put it, until closed there.
struct StandIn {
  Tcl_Channel closing;  // null once the callback is done
  bool closed;          // closed by a script; the callback frees it when done
};

int StandInClose(ClientData data, Tcl_Interp*) {
  auto* standIn = static_cast<StandIn*>(data);
  if (standIn->closing == nullptr) {
    delete standIn;
  } else {
    standIn->closed = true;
  }
  return 0;
}

int StandInInput(ClientData data, char* buf, int toRead, int* errorCode) {
  Tcl_Channel closing = static_cast<StandIn*>(data)->closing;
  const int n = closing != nullptr ? Tcl_ReadRaw(closing, buf, toRead) : -1;
  if (n < 0) *errorCode = closing != nullptr ? Tcl_GetErrno() : EBADF;
  return n;
}

int StandInOutput(ClientData data, const char* buf, int toWrite, int* errorCode) {
  Tcl_Channel closing = static_cast<StandIn*>(data)->closing;
  const int n = closing != nullptr ? Tcl_WriteRaw(closing, buf, toWrite) : -1;
  if (n < 0) *errorCode = closing != nullptr ? Tcl_GetErrno() : EBADF;
  return n;
}

Tcl_WideInt StandInWideSeek(ClientData data, Tcl_WideInt offset, int mode, int* errorCode) {
  Tcl_Channel closing = static_cast<StandIn*>(data)->closing;
  const Tcl_WideInt at = closing != nullptr ? Tcl_Seek(closing, offset, mode) : -1;
  if (at < 0) *errorCode = closing != nullptr ? Tcl_GetErrno() : EBADF;
  return at;
}

int StandInSeek(ClientData data, long offset, int mode, int* errorCode) {
  return static_cast<int>(StandInWideSeek(data, offset, mode, errorCode));
}

void StandInWatch(ClientData, int) {}

int StandInHandle(ClientData, int, ClientData*) {
  return TCL_ERROR;
}

const Tcl_ChannelType kStandInType = {
    "vfsclosing",    TCL_CHANNEL_VERSION_5, StandInClose, StandInInput, StandInOutput, StandInSeek,
    nullptr,  // setOptionProc
    nullptr,  // getOptionProc
    StandInWatch,    StandInHandle,
    nullptr,  // close2Proc
    nullptr,  // blockModeProc
    nullptr,  // flushProc
    nullptr,  // handlerProc
    StandInWideSeek,
    nullptr,  // threadActionProc
    nullptr,  // truncateProc
};

// A stand-in for the closing channel chan, reading and writing as it does.
Tcl_Channel MakeStandIn(Tcl_Channel chan, StandIn** standInPtr) {
  auto* standIn = new StandIn{chan, false};
  Tcl_Channel proxy =
      Tcl_CreateChannel(&kStandInType, Tcl_GetChannelName(chan), standIn, Tcl_GetChannelMode(chan));
  for (const char* option : {"-encoding", "-translation", "-eofchar"}) {
    Tcl_DString value;
    Tcl_DStringInit(&value);
    if (Tcl_GetChannelOption(nullptr, chan, option, &value) == TCL_OK) {
      Tcl_SetChannelOption(nullptr, proxy, option, Tcl_DStringValue(&value));
    }
    Tcl_DStringFree(&value);
  }
  *standInPtr = standIn;
  return proxy;
}

// What runs an open answer's close callback: in the handler's interpreter, at global level,
// with a stand-in for the channel registered there under its name while it runs.
struct CloseCallback {
  Tcl_Interp* interp;  // preserved
  Tcl_Obj* script;
  Tcl_Channel chan;
};

void RunCloseCallback(ClientData data) {
  auto* callback = static_cast<CloseCallback*>(data);
  Tcl_Interp* interp = callback->interp;
  if (!Tcl_InterpDeleted(interp)) {
    Tcl_Channel chan = callback->chan;
    // All data written is in the channel's file before the callback reads it.
    if (Tcl_GetChannelMode(chan) & TCL_WRITABLE) Tcl_Flush(chan);
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    StandIn* standIn = nullptr;
    Tcl_Channel proxy = nullptr;
    if (Tcl_GetChannel(interp, Tcl_GetChannelName(chan), nullptr) == nullptr) {
      proxy = MakeStandIn(chan, &standIn);
      Tcl_RegisterChannel(interp, proxy);
    }
    if (Tcl_EvalObjEx(interp, callback->script, TCL_EVAL_GLOBAL) != TCL_OK) {
      InterpData* data = DataOf(interp);
      if (data->internalError != nullptr) {
        Tcl_Obj* report = data->internalError;
        Tcl_IncrRefCount(report);
        Tcl_EvalObjEx(interp, report, TCL_EVAL_GLOBAL);
        Tcl_DecrRefCount(report);
      }
    }
    if (standIn != nullptr && standIn->closed) {
      delete standIn;
    } else if (standIn != nullptr) {
      // What the callback wrote reaches the file; then the stand-in leads nowhere, and closes
      // unless the callback gave it to another interpreter.
      if (Tcl_GetChannelMode(proxy) & TCL_WRITABLE) Tcl_Flush(proxy);
      standIn->closing = nullptr;
      if (Tcl_IsChannelRegistered(interp, proxy)) Tcl_UnregisterChannel(interp, proxy);
    }
    Tcl_RestoreInterpState(interp, saved);
  }
  Tcl_Release(interp);
  Tcl_DecrRefCount(callback->script);
  delete callback;
}

// Takes the channel of an open answer from the handler's interpreter for the caller; null
// with answer set to the error when the answer is refused.
Tcl_Channel TakeChannel(Mount* mount, int flags, Answer* answer) {
  Tcl_Interp* interp = mount->interp;
  int count;
  Tcl_Obj** items;
  if (Tcl_ListObjGetElements(nullptr, answer->value, &count, &items) != TCL_OK || count < 1) {
    Malformed(answer, mount, "open", "no channel");
    return nullptr;
  }
  if (Tcl_InterpDeleted(interp)) {
    // Its channels close with it.
    Malformed(answer, mount, "open", "a channel of an interpreter being deleted");
    return nullptr;
  }
  int mode = 0;
  Tcl_Channel chan = ChannelNamed(interp, items[0], &mode);
  const int access = flags & O_ACCMODE;
  const char* wrong = nullptr;
  if (chan == nullptr) {
    wrong = "a value that names no channel of its interpreter";
  } else if (count > 2) {
    wrong = "more than a channel and a close callback";
  } else if (Tcl_IsStandardChannel(chan)) {
    wrong = "a standard channel";
  } else if (Tcl_IsChannelShared(chan)) {
    wrong = "a channel shared with another interpreter";
  } else if ((access != O_WRONLY && !(mode & TCL_READABLE)) ||
             (access != O_RDONLY && !(mode & TCL_WRITABLE))) {
    wrong = "a channel not open for what was asked";
  }
  if (wrong != nullptr) {
    DropChannel(interp, chan);
    Malformed(answer, mount, "open", wrong);
    return nullptr;
  }
  if (count == 2 && Tcl_GetCharLength(items[1]) > 0) {
    Tcl_Preserve(interp);
    auto* callback = new CloseCallback{interp, items[1], chan};
    Tcl_IncrRefCount(callback->script);
    Tcl_CreateCloseHandler(chan, RunCloseCallback, callback);
  }
  // Left unregistered, as a new channel is: the caller registers it where it belongs.
  Tcl_DetachChannel(interp, chan);
  return chan;
}

Tcl_Channel OpenFileChannel(Tcl_Interp* interp, Tcl_Obj* pathPtr, int flags, int permissions) {
  MountOf mount(pathPtr);
  Answer answer;
  Tcl_Channel chan = nullptr;
  Tcl_StatBuf buf;
  if (mount == nullptr) {
    answer.Fail(ENOENT);
  } else if ((flags & O_CREAT) && (flags & O_EXCL) && Stat(pathPtr, &buf) == 0) {
    answer.Fail(EEXIST);
  } else {
    CallHandler(mount, "open", pathPtr,
                {Tcl_NewStringObj(ModeWord(flags), -1), Tcl_NewIntObj(permissions)}, &answer);
    if (answer.ok()) chan = TakeChannel(mount, flags, &answer);
    if (!answer.ok() && !answer.posix && interp == nullptr) ReportInternalError(mount, answer);
  }
  if (chan == nullptr) SetCallerError(interp, answer, "couldn't open", pathPtr);
  return chan;
}

// ----- glob ----------------------------------------------------------------------------------

// The mount points of this thread directly inside the directory pathPtr whose names match
// pattern, added to resultPtr: how Tcl's glob finds mounts that the directory does not list.
int ListMountsIn(Tcl_Obj* resultPtr, Tcl_Obj* pathPtr, const char* pattern) {
  if (Mounts()->first == nullptr) return TCL_OK;
  Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(nullptr, pathPtr);
  if (normalized == nullptr) return TCL_OK;
  int dirLength;
  const char* dir = Tcl_GetStringFromObj(normalized, &dirLength);
  if (dirLength > 0 && dir[dirLength - 1] == '/') --dirLength;
  for (Mount* m = Mounts()->first; m != nullptr; m = m->next) {
    int length;
    const char* point = Tcl_GetStringFromObj(m->path, &length);
    if (m->volume || length <= dirLength + 1 || std::memcmp(point, dir, dirLength) != 0 ||
        point[dirLength] != '/') {
      continue;
    }
    const char* name = point + dirLength + 1;
    if (std::strchr(name, '/') != nullptr) continue;
    // As natively, names that begin with a dot match only patterns that do too.
    if (pattern != nullptr &&
        (!Tcl_StringMatch(name, pattern) || (name[0] == '.' && pattern[0] != '.'))) {
      continue;
    }
    Tcl_ListObjAppendElement(nullptr, resultPtr, m->path);
  }
  return TCL_OK;
}

bool IsSeparator(char c) {
#ifdef _WIN32
  if (c == '\\') return true;
#endif
  return c == '/';
}

// Whether name, of a matchindirectory answer for the directory pathPtr, is what Tcl takes
// it for: the directory itself when only it is asked about (no pattern), else one name
// directly in it, spelt from the directory as Tcl gave it. Tcl cuts the directory's length
// off a glob's names (-tails, and globs relative to a directory in a mount) without looking,
// and a name that leads elsewhere would send a caller outside the directory.
bool NameInDirectory(Tcl_Obj* pathPtr, const char* pattern, Tcl_Obj* name) {
  int dirLength;
  const char* dir = Tcl_GetStringFromObj(pathPtr, &dirLength);
  int length;
  const char* text = Tcl_GetStringFromObj(name, &length);
  if (pattern == nullptr || *pattern == '\0') {
    return length == dirLength && std::memcmp(text, dir, length) == 0;
  }
  int at = dirLength;
  if (dirLength == 0 || !IsSeparator(dir[dirLength - 1])) ++at;
  if (length <= at || std::memcmp(text, dir, dirLength) != 0 || !IsSeparator(text[at - 1])) {
    return false;
  }
  const char* leaf = text + at;
  const int leafLength = length - at;
  if ((leafLength == 1 && leaf[0] == '.') ||
      (leafLength == 2 && leaf[0] == '.' && leaf[1] == '.')) {
    return false;
  }
  for (int i = 0; i < leafLength; ++i) {
    // A NUL is held as the bytes C0 80; a native path would end at it.
    if (IsSeparator(leaf[i]) ||
        (leaf[i] == '\xC0' && i + 1 < leafLength && leaf[i + 1] == '\x80')) {
      return false;
    }
  }
  return true;
}

int MatchInDirectory(Tcl_Interp* interp, Tcl_Obj* resultPtr, Tcl_Obj* pathPtr, const char* pattern,
                     Tcl_GlobTypeData* types) {
  if (types != nullptr && (types->type & TCL_GLOB_TYPE_MOUNT)) {
    return ListMountsIn(resultPtr, pathPtr, pattern);
  }
  MountOf mount(pathPtr);
  if (mount == nullptr) return TCL_OK;
  Answer answer;
  CallHandler(mount, "matchindirectory", pathPtr,
              {Tcl_NewStringObj(pattern != nullptr ? pattern : "", -1),
               Tcl_NewIntObj(types != nullptr ? types->type : 0)},
              &answer);
  int count = 0;
  Tcl_Obj** names = nullptr;
  if (answer.ok() && Tcl_ListObjGetElements(nullptr, answer.value, &count, &names) != TCL_OK) {
    Malformed(&answer, mount, "matchindirectory", "a value that is not a list");
  }
  // As natively, a directory that is not there matches nothing.
  if (!answer.ok() && answer.posix && (answer.error == ENOENT || answer.error == ENOTDIR)) {
    return TCL_OK;
  }
  for (int i = 0; i < count && answer.ok(); ++i) {
    if (!NameInDirectory(pathPtr, pattern, names[i])) {
      Malformed(&answer, mount, "matchindirectory", "a name not in the directory");
    }
  }
  if (!answer.ok()) {
    if (!answer.posix && interp == nullptr) ReportInternalError(mount, answer);
    SetCallerError(interp, answer, "couldn't read directory", pathPtr);
    return TCL_ERROR;
  }
  for (int i = 0; i < count; ++i) Tcl_ListObjAppendElement(nullptr, resultPtr, names[i]);
  return TCL_OK;
}

// ----- the file system's table ---------------------------------------------------------------

Tcl_Obj* Separator(Tcl_Obj*) {
  return Tcl_NewStringObj("/", 1);
}

// The volumes of -volume mounts, or null when there are none; Tcl takes one reference.
Tcl_Obj* ListVolumes() {
  Tcl_Obj* volumes = nullptr;
  for (Mount* m = Mounts()->first; m != nullptr; m = m->next) {
    if (!m->volume) continue;
    if (volumes == nullptr) {
      volumes = Tcl_NewObj();
      Tcl_IncrRefCount(volumes);
    }
    Tcl_ListObjAppendElement(nullptr, volumes, m->path);
  }
  return volumes;
}

// Read-only links, copies, renames, loads and the current directory take Tcl's own paths,
// which go through the operations above.
const Tcl_Filesystem g_filesystem = {
    "tclvfs",
    sizeof(Tcl_Filesystem),
    TCL_FILESYSTEM_VERSION_1,
    PathInFilesystem,
    DupInternalRep,
    FreeInternalRep,
    nullptr,  // internalToNormalized: every path has its string
    CreateInternalRep,
    nullptr,  // normalizePath: a path in a mount has one spelling
    nullptr,  // filesystemPathType
    Separator,
    Stat,
    Access,
    OpenFileChannel,
    MatchInDirectory,
    Utime,
    nullptr,  // link: links are not made or read through the mount
    ListVolumes,
    FileAttrStrings,
    FileAttrsGet,
    FileAttrsSet,
    CreateDirectory,
    RemoveDirectory,
    DeleteFile,
    nullptr,  // copyFile: open, read and write
    nullptr,  // renameFile: copy and delete
    nullptr,  // copyDirectory: make and copy
    nullptr,  // lstat: stat
    nullptr,  // loadFile: a copy in a native temporary file
    nullptr,  // getCwd
    nullptr,  // chdir: stat and access
};

// ----- vfs::filesystem -----------------------------------------------------------------------

void Unmount(Mount* mount, bool interpGoing);

void InterpGoing(ClientData data, Tcl_Interp*) {
  Unmount(static_cast<Mount*>(data), true);
}

// Takes mount out of its thread's list; paths that still refer to it find it unmounted.
void Unmount(Mount* mount, bool interpGoing) {
  ThreadMounts* thread = Mounts();
  for (Mount** at = &thread->first; *at != nullptr; at = &(*at)->next) {
    if (*at != mount) continue;
    *at = mount->next;
    mount->next = nullptr;
    mount->mounted = false;
    if (!interpGoing) Tcl_DontCallWhenDeleted(mount->interp, InterpGoing, mount);
    Tcl_FSMountsChanged(&g_filesystem);
    Release(mount);
    return;
  }
}

// The mount point a path argument names: normalized, or as given for a volume.
Tcl_Obj* MountPoint(Tcl_Interp* interp, Tcl_Obj* path, bool volume) {
  int length;
  const char* text = Tcl_GetStringFromObj(path, &length);
  if (length == 0) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("a mount point must not be empty", -1));
    return nullptr;
  }
  if (!volume) {
    Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(interp, path);
    if (normalized == nullptr) return nullptr;
    text = Tcl_GetStringFromObj(normalized, &length);
  }
  // A plain string: a path value could hold a reference to a mount in its internal form.
  return Tcl_NewStringObj(text, length);
}

// The mounted mount of this thread at exactly the point point, or null.
Mount* MountAt(Tcl_Obj* point) {
  for (Mount* m = Mounts()->first; m != nullptr; m = m->next) {
    if (std::strcmp(Tcl_GetString(m->path), Tcl_GetString(point)) == 0) return m;
  }
  return nullptr;
}

// Finds the mount at the point a path argument names (either spelling), or sets an error.
Mount* MountNamed(Tcl_Interp* interp, Tcl_Obj* path) {
  Mount* found = nullptr;
  for (bool volume : {false, true}) {
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    Tcl_Obj* point = MountPoint(interp, path, volume);
    Tcl_RestoreInterpState(interp, saved);
    if (point == nullptr) continue;
    Tcl_IncrRefCount(point);
    Mount* m = MountAt(point);
    Tcl_DecrRefCount(point);
    if (m != nullptr && m->volume == volume) found = m;
    if (found != nullptr) break;
  }
  if (found == nullptr) {
    Tcl_SetObjResult(interp,
                     Tcl_ObjPrintf("no filesystem is mounted at \"%s\"", Tcl_GetString(path)));
    Tcl_SetErrorCode(interp, "VFS", "NOTMOUNTED", nullptr);
  }
  return found;
}

// mount ?-volume? path command
int MountOp(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  bool volume = false;
  if (objc == 3) {
    if (std::strcmp(Tcl_GetString(objv[0]), "-volume") != 0) {
      Tcl_SetObjResult(interp,
                       Tcl_ObjPrintf("bad option \"%s\": must be -volume", Tcl_GetString(objv[0])));
      return TCL_ERROR;
    }
    volume = true;
    ++objv;
  }
  int words;
  if (Tcl_ListObjLength(interp, objv[1], &words) != TCL_OK) return TCL_ERROR;
  if (words == 0) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("a mount's command must not be empty", -1));
    return TCL_ERROR;
  }
  Tcl_Obj* point = MountPoint(interp, objv[0], volume);
  if (point == nullptr) return TCL_ERROR;
  Tcl_IncrRefCount(point);
  if (MountAt(point) != nullptr) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" is mounted already", Tcl_GetString(point)));
    Tcl_SetErrorCode(interp, "VFS", "MOUNTED", nullptr);
    Tcl_DecrRefCount(point);
    return TCL_ERROR;
  }
  ThreadMounts* thread = Mounts();
  // The list's own copy of the command: the caller's value may change its form later.
  Tcl_Obj* command = Tcl_DuplicateObj(objv[1]);
  Tcl_IncrRefCount(command);
  auto* mount = new Mount{point, command, interp, volume, true, 1, thread->first};
  thread->first = mount;
  Tcl_CallWhenDeleted(interp, InterpGoing, mount);
  Tcl_FSMountsChanged(&g_filesystem);
  Tcl_ResetResult(interp);
  return TCL_OK;
}

// unmount path
int UnmountOp(Tcl_Interp* interp, int, Tcl_Obj* const objv[]) {
  Mount* mount = MountNamed(interp, objv[0]);
  if (mount == nullptr) return TCL_ERROR;
  Unmount(mount, false);
  Tcl_ResetResult(interp);
  return TCL_OK;
}

// info ?path?: the mount points of this thread, or the command of the mount at path.
int InfoOp(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc == 1) {
    Mount* mount = MountNamed(interp, objv[0]);
    if (mount == nullptr) return TCL_ERROR;
    Tcl_SetObjResult(interp, mount->command);
    return TCL_OK;
  }
  Tcl_Obj* points = Tcl_NewObj();
  for (Mount* m = Mounts()->first; m != nullptr; m = m->next) {
    Tcl_ListObjAppendElement(nullptr, points, m->path);
  }
  Tcl_SetObjResult(interp, points);
  return TCL_OK;
}

// fullynormalize path: `file normalize`, with a link in the last component followed too
// (it is normalized as the directory of a name below it).
int FullyNormalizeOp(Tcl_Interp* interp, int, Tcl_Obj* const objv[]) {
  Tcl_Obj* below = Tcl_NewStringObj("_", 1);
  Tcl_IncrRefCount(below);
  Tcl_Obj* probe = Tcl_FSJoinToPath(objv[0], 1, &below);
  Tcl_IncrRefCount(probe);
  Tcl_DecrRefCount(below);
  Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(interp, probe);
  int code = TCL_ERROR;
  if (normalized != nullptr) {
    int count;
    Tcl_Obj* parts = Tcl_FSSplitPath(normalized, &count);
    Tcl_IncrRefCount(parts);
    Tcl_Obj* joined = Tcl_FSJoinPath(parts, count - 1);
    Tcl_SetObjResult(interp, joined);
    Tcl_DecrRefCount(parts);
    code = TCL_OK;
  }
  Tcl_DecrRefCount(probe);
  return code;
}

// posixerror errorcode: fails the handler's operation with that errno. A number the system
// does not name is EIO, and the message says so.
int PosixErrorOp(Tcl_Interp* interp, int, Tcl_Obj* const objv[]) {
  int n;
  if (Tcl_GetIntFromObj(interp, objv[0], &n) != TCL_OK) return TCL_ERROR;
  InterpData* data = DataOf(interp);
  if (!KnownErrno(n)) {
    data->pendingErrno = EIO;
    Tcl_Obj* message = Tcl_ObjPrintf("unknown POSIX error number %d", n);
    Tcl_SetObjResult(interp, message);
    Tcl_SetObjErrorCode(interp, Tcl_ObjPrintf("POSIX EIO {%s}", Tcl_GetString(message)));
    return TCL_ERROR;
  }
  data->pendingErrno = n;
  Tcl_SetErrno(n);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_PosixError(interp), -1));
  return TCL_ERROR;
}

// internalerror ?script?: the script that hears of handler errors no caller can be told of
// (without an argument, the one set; an empty one sets none).
int InternalErrorOp(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  InterpData* data = DataOf(interp);
  if (objc == 0) {
    Tcl_SetObjResult(interp, data->internalError != nullptr ? data->internalError : Tcl_NewObj());
    return TCL_OK;
  }
  if (data->internalError != nullptr) Tcl_DecrRefCount(data->internalError);
  data->internalError = nullptr;
  if (Tcl_GetCharLength(objv[0]) > 0) {
    data->internalError = Tcl_DuplicateObj(objv[0]);
    Tcl_IncrRefCount(data->internalError);
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}

struct FilesystemOp {
  const char* name;  // first: Tcl_GetIndexFromObjStruct reads it
  int (*run)(Tcl_Interp*, int, Tcl_Obj* const[]);
  int least;              // how many arguments it takes at least
  int most;               // and at most
  const char* arguments;  // their names, for the wrong-number-of-arguments message
};

// clang-format off
const FilesystemOp kFilesystemOps[] = {
    {"mount", MountOp, 2, 3, "?-volume? path command"},
    {"unmount", UnmountOp, 1, 1, "path"},
    {"info", InfoOp, 0, 1, "?path?"},
    {"fullynormalize", FullyNormalizeOp, 1, 1, "path"},
    {"posixerror", PosixErrorOp, 1, 1, "errorcode"},
    {"internalerror", InternalErrorOp, 0, 1, "?script?"},
    {nullptr, nullptr, 0, 0, nullptr},
};
// clang-format on

// vfs::filesystem OPERATION ?ARG ...?: one of kFilesystemOps.
int FilesystemCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "option ?arg ...?");
    return TCL_ERROR;
  }
  int index;
  if (Tcl_GetIndexFromObjStruct(interp, objv[1], kFilesystemOps, sizeof(FilesystemOp), "option", 0,
                                &index) != TCL_OK) {
    return TCL_ERROR;
  }
  const FilesystemOp& op = kFilesystemOps[index];
  const int count = objc - 2;
  if (count < op.least || count > op.most) {
    Tcl_WrongNumArgs(interp, 2, objv, op.arguments);
    return TCL_ERROR;
  }
  return op.run(interp, count, objv + 2);
}

}  // namespace

// The "vfs" entry of the static package table: registers the file system with Tcl (once per
// process; it stays until Tcl ends) and makes vfs::filesystem in interp.
extern "C" int Vfs_Init(Tcl_Interp* interp) {
  {
    std::lock_guard<std::mutex> lock(g_registerMutex);
    if (Tcl_FSData(&g_filesystem) == nullptr) {
      Tcl_FSRegister(const_cast<Tcl_Filesystem*>(&g_filesystem), &g_filesystem);
    }
  }
  if (Tcl_CreateObjCommand(interp, "::vfs::filesystem", FilesystemCmd, nullptr, nullptr) ==
      nullptr) {
    return TCL_ERROR;
  }
  return Tcl_PkgProvide(interp, kPackageName, kPackageVersion);
}
