// installer::System on Windows (installer_system.h): the same operations as
// installer_system_posix.cc, with Win32 calls. Paths are UTF-8 from Tcl, converted to UTF-16
// and always given the \\?\ prefix, which lifts the 260-character limit and turns off the
// rewriting of names (a trailing dot or space, "CON"); the front end passes normalised
// absolute paths only, "/"-separated, which become "\" here.
//
// Windows has no openat, so names inside the staging folder are reached by path. What
// protects them instead is the share mode: the staging folder is held open for the run's
// lifetime without FILE_SHARE_DELETE, so no process can rename or remove it, nor put
// something else in its place, while the run lives. That handle is also the lock of the
// Linux version's flock: another run's removestale asks for DELETE access to each staging
// folder it finds, which a live run's handle refuses (ERROR_SHARING_VIOLATION). The handle
// is closed for the rename that commits (MoveFileExW must be granted DELETE access) and
// the folder is then checked to be the same one (volume serial and file index) between the
// two calls; a neighbour who can write the target's parent could swap it in that moment.
//
// Windows has no POSIX modes (the folder's access comes from the ACL it inherits): a file
// without write permission for its owner gets the read-only attribute, the other bits mean
// nothing here; folders keep no attribute. There are no stop signals either: Ctrl-C,
// Ctrl-Break and the closing of the console (or a logoff, a shutdown) arrive as console
// control events on a thread of their own; they are noted as SIGINT (Ctrl-C, Ctrl-Break) or
// SIGHUP (the rest), and resignal ends the process with 128 plus that number, the status a
// shell shows for a Linux process ended by the signal (130 for Ctrl-C).
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shell/installer_system.h"

namespace installer_system {

namespace {

// The Win32 error of a failed call as an errno value, for Tcl's POSIX error codes.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return EINVAL;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    default:
      return EIO;
  }
}

// Sets interp's result and a POSIX error code for a failed call on path. A file another
// program holds open says so: that is what a user can act on.
int WinFailure(Tcl_Interp* interp, const char* what, const char* path, DWORD error) {
  const int code = ErrnoOf(error);
  Tcl_SetErrno(code);
  Tcl_PosixError(interp);
  const char* reason = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION
                           ? "it is in use by another program"
                           : Tcl_ErrnoMsg(code);
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot %s \"%s\": %s", what, path, reason));
  return TCL_ERROR;
}

int WinFailure(Tcl_Interp* interp, const char* what, Tcl_Obj* path) {
  return WinFailure(interp, what, Tcl_GetString(path), GetLastError());
}

// UTF-16 of Tcl text; false (with an error in interp) for one holding a NUL.
bool Wide(Tcl_Interp* interp, const char* text, int length, std::wstring& out) {
  Tcl_DString ds;
  Tcl_DStringInit(&ds);
  const wchar_t* wide = reinterpret_cast<const wchar_t*>(Tcl_WinUtfToTChar(text, length, &ds));
  out.assign(wide, Tcl_DStringLength(&ds) / sizeof(wchar_t));
  Tcl_DStringFree(&ds);
  if (out.find(L'\0') != std::wstring::npos) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("path \"%s\" holds a NUL character", text));
    return false;
  }
  return true;
}

// The \\?\ form of an absolute path (C:/x or //server/share/x), "\"-separated; false with
// an error for a relative one.
bool NativePath(Tcl_Interp* interp, Tcl_Obj* obj, std::wstring& out) {
  const char* text = Tcl_GetString(obj);
  std::wstring wide;
  if (!Wide(interp, text, obj->length, wide)) return false;
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  const bool drive = wide.size() >= 3 && wide[1] == L':' && wide[2] == L'\\' &&
                     ((wide[0] >= L'A' && wide[0] <= L'Z') || (wide[0] >= L'a' && wide[0] <= L'z'));
  const bool unc = wide.size() >= 3 && wide[0] == L'\\' && wide[1] == L'\\' && wide[2] != L'?';
  if (wide.compare(0, 4, L"\\\\?\\") == 0) {
    out = wide;
  } else if (drive) {
    out = L"\\\\?\\" + wide;
  } else if (unc) {
    out = L"\\\\?\\UNC\\" + wide.substr(2);
  } else {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("path \"%s\" is not absolute", text));
    return false;
  }
  // \\?\ paths are taken as they are: a trailing separator would be part of the name.
  while (out.size() > 7 && out.back() == L'\\') out.pop_back();
  return true;
}

// A file's identity: its volume and its index there.
struct FileId {
  DWORD volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId& other) const {
    return volume == other.volume && index == other.index;
  }
};

bool IdOf(HANDLE handle, FileId& id, DWORD* attributes = nullptr) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  id.volume = info.dwVolumeSerialNumber;
  id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (attributes != nullptr) *attributes = info.dwFileAttributes;
  return true;
}

// The identity of what path names itself (a link or junction, not what it leads to).
bool IdOfPath(const std::wstring& path, FileId& id, DWORD* attributes = nullptr) {
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = IdOf(handle, id, attributes);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
  return known;
}

// A folder this run made (a staging folder) or is about to replace (an old target). path is
// the name the front end knows it by, where the name it has now (after a rename).
struct HeldFolder {
  std::string path;
  std::wstring where;
  HANDLE handle;  // INVALID_HANDLE_VALUE while it is being renamed
  FileId id;
};
std::vector<HeldFolder> g_held;

HeldFolder* HeldByPath(const std::string& path) {
  for (HeldFolder& held : g_held)
    if (held.path == path) return &held;
  return nullptr;
}

HeldFolder* HeldById(const FileId& id) {
  for (HeldFolder& held : g_held)
    if (held.id == id) return &held;
  return nullptr;
}

void DropHeld(const HeldFolder* held) {
  for (size_t i = 0; i < g_held.size(); ++i) {
    if (&g_held[i] != held) continue;
    if (g_held[i].handle != INVALID_HANDLE_VALUE) CloseHandle(g_held[i].handle);
    g_held.erase(g_held.begin() + static_cast<long>(i));
    return;
  }
}

// Opens the real folder at path (never a junction or a link) without sharing its deletion:
// while the handle lives nobody renames or removes it. False with the last error set.
bool OpenFolder(const std::wstring& path, HANDLE& handle, FileId& id) {
  handle = CreateFileW(path.c_str(),
                       FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
                           SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD attributes = 0;
  if (!IdOf(handle, id, &attributes) || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  return true;
}

// Whether path, when it names a folder this run holds, still leads to that very folder.
bool StillHeld(Tcl_Interp* interp, Tcl_Obj* path) {
  const HeldFolder* held = HeldByPath(Tcl_GetString(path));
  if (held == nullptr) return true;
  FileId id;
  if (IdOfPath(held->where, id) && id == held->id) return true;
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("the folder \"%s\" was replaced by another",
                                         Tcl_GetString(path)));
  return false;
}

// Calls visit(path, attributes) for everything inside folder root, the contents of a folder
// before the folder itself, never entering a junction or link (it is visited as an entry).
// A loop, not a recursion: a deep tree needs no deep stack. Returns false with the last error
// when a folder cannot be read or visit returns false.
template <typename Visit>
bool EachInside(const std::wstring& root, Visit visit) {
  struct Open {
    std::wstring path;
    HANDLE find;
  };
  std::vector<Open> open;
  open.push_back({root, INVALID_HANDLE_VALUE});
  bool ok = true;
  while (!open.empty() && ok) {
    Open& top = open.back();
    WIN32_FIND_DATAW data;
    bool found;
    if (top.find == INVALID_HANDLE_VALUE) {
      top.find = FindFirstFileW((top.path + L"\\*").c_str(), &data);
      found = top.find != INVALID_HANDLE_VALUE;
      if (!found && GetLastError() != ERROR_FILE_NOT_FOUND) ok = false;
    } else {
      found = FindNextFileW(top.find, &data) != 0;
    }
    if (!ok) break;
    if (!found) {
      const std::wstring path = top.path;
      if (top.find != INVALID_HANDLE_VALUE) FindClose(top.find);
      open.pop_back();
      if (!open.empty() && !visit(path, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY))) ok = false;
      continue;
    }
    if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0) continue;
    const std::wstring path = top.path + L"\\" + data.cFileName;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      open.push_back({path, INVALID_HANDLE_VALUE});
    } else if (!visit(path, data.dwFileAttributes)) {
      ok = false;
    }
  }
  const DWORD error = GetLastError();
  for (Open& left : open)
    if (left.find != INVALID_HANDLE_VALUE) FindClose(left.find);
  SetLastError(error);
  return ok;
}

// Removes folder root and everything in it; read-only files are made writable first. A
// junction or link inside is removed itself, never what it leads to.
bool RemoveAll(const std::wstring& root) {
  const bool emptied = EachInside(root, [](const std::wstring& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY)
      SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(path.c_str()) != 0;
    return DeleteFileW(path.c_str()) != 0;
  });
  return emptied && RemoveDirectoryW(root.c_str()) != 0;
}

// The first file or folder inside root that another program holds open so that it cannot
// be removed (it did not share its deletion), or an empty string. Asking for DELETE access
// is the test: granted, the handle is closed again at once.
std::wstring FirstInUse(const std::wstring& root) {
  std::wstring busy;
  EachInside(root, [&busy](const std::wstring& path, DWORD) {
    HANDLE handle = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) busy = path;
    return busy.empty();
  });
  return busy;
}

// Tcl's "/"-separated UTF-8 form of a \\?\ path, for messages.
std::string Shown(const std::wstring& path) {
  std::wstring plain = path.compare(0, 4, L"\\\\?\\") == 0 ? path.substr(4) : path;
  Tcl_DString ds;
  Tcl_DStringInit(&ds);
  Tcl_WinTCharToUtf(reinterpret_cast<const TCHAR*>(plain.c_str()),
                    static_cast<int>(plain.size() * sizeof(wchar_t)), &ds);
  std::string text(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// Whether suffix is what stage makes: letters and digits, maybe "-old".
bool IsStagingSuffix(const std::wstring& suffix) {
  std::wstring body = suffix;
  if (body.size() > 4 && body.compare(body.size() - 4, 4, L"-old") == 0)
    body.resize(body.size() - 4);
  if (body.empty()) return false;
  for (wchar_t c : body)
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')))
      return false;
  return true;
}

// The path of NAME inside stage STAGE: relative, without "." or ".." parts ("." alone is the
// staging folder itself), and with no "\" or ":" in a part (a drive, a stream of a file).
bool InsideStage(Tcl_Interp* interp, Tcl_Obj* stage, Tcl_Obj* relative, std::wstring& path,
                 HeldFolder** heldOut = nullptr) {
  HeldFolder* held = HeldByPath(Tcl_GetString(stage));
  if (held == nullptr || held->handle == INVALID_HANDLE_VALUE) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" is not a staging folder of this run",
                                           Tcl_GetString(stage)));
    return false;
  }
  if (heldOut != nullptr) *heldOut = held;
  const std::string text = Tcl_GetString(relative);
  if (!NameInsideStage(text, "\\:")) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad name \"%s\" inside the staging folder",
                                           text.c_str()));
    return false;
  }
  if (text == ".") {
    path = held->where;
    return true;
  }
  std::wstring name;
  if (!Wide(interp, text.c_str(), static_cast<int>(text.size()), name)) return false;
  for (wchar_t& c : name)
    if (c == L'/') c = L'\\';
  path = held->where + L"\\" + name;
  return true;
}

// Seconds since 1970 as a FILETIME (100 ns since 1601).
FILETIME FileTimeOf(Tcl_WideInt seconds) {
  const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

bool SetTimes(HANDLE handle, Tcl_WideInt mtime) {
  const FILETIME time = FileTimeOf(mtime);
  return SetFileTime(handle, nullptr, &time, &time) != 0;
}

// The read-only attribute stands for a mode without the owner's write permission.
bool SetMode(const std::wstring& path, int mode) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
  const DWORD wanted = (mode & 0200) ? attributes & ~FILE_ATTRIBUTE_READONLY
                                     : attributes | FILE_ATTRIBUTE_READONLY;
  return wanted == attributes || SetFileAttributesW(path.c_str(), wanted) != 0;
}

// Makes the new file path holding bytes, with its time and mode; on failure nothing stays.
bool WriteNewFile(const std::wstring& path, const char* bytes, size_t size, int mode,
                  Tcl_WideInt mtime) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < size;) {
    const DWORD part = static_cast<DWORD>(std::min<size_t>(size - done, 1 << 30));
    DWORD written = 0;
    ok = WriteFile(file, bytes + done, part, &written, nullptr) && written > 0;
    done += written;
  }
  ok = ok && SetTimes(file, mtime);
  ok = CloseHandle(file) && ok;
  ok = ok && SetMode(path, mode);
  if (!ok) {
    const DWORD error = GetLastError();
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    SetLastError(error);
  }
  return ok;
}

// Stop events noted while an install catches them (0: none; else the Linux signal number).
volatile LONG g_caughtSignal = 0;
bool g_catching = false;

BOOL WINAPI NoteControlEvent(DWORD event) {
  const LONG signal = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 2 : 1;
  InterlockedCompareExchange(&g_caughtSignal, signal, 0);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Closing the console, a logoff or a shutdown end the process as soon as this returns:
  // it waits instead, while the main thread removes the staging folder and ends the
  // process itself (the system ends it anyway after a few seconds).
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

int RenameOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  std::wstring from, to;
  if (!NativePath(interp, args[0], from) || !NativePath(interp, args[1], to)) return TCL_ERROR;
  if (!StillHeld(interp, args[0])) return TCL_ERROR;
  // A held folder lets nobody rename it, this run included: its handle is closed for the
  // move, and opened again under the name it then has.
  HeldFolder* held = HeldByPath(Tcl_GetString(args[0]));
  if (held != nullptr) {
    CloseHandle(held->handle);
    held->handle = INVALID_HANDLE_VALUE;
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails when to exists; write-through returns
  // once the new name is on disk.
  const bool moved = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  const DWORD error = GetLastError();
  if (held != nullptr) {
    FileId id;
    if (OpenFolder(moved ? to : from, held->handle, id) && id == held->id) {
      if (moved) held->where = to;
    } else if (held->handle != INVALID_HANDLE_VALUE) {
      CloseHandle(held->handle);
      held->handle = INVALID_HANDLE_VALUE;
    }
  }
  if (!moved) return WinFailure(interp, "rename", Tcl_GetString(args[0]), error);
  return TCL_OK;
}

// Windows has no call that swaps two folders: the front end falls back to two renames.
int ExchangeOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  Tcl_SetErrno(EINVAL);
  Tcl_PosixError(interp);
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot exchange \"%s\": not on this system",
                                         Tcl_GetString(args[0])));
  return TCL_ERROR;
}

int StageOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  std::wstring parent, prefix;
  if (!NativePath(interp, args[0], parent) ||
      !Wide(interp, Tcl_GetString(args[1]), args[1]->length, prefix))
    return TCL_ERROR;
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return WinFailure(interp, "make a name in", Tcl_GetString(args[0]), ERROR_GEN_FAILURE);
    }
    std::string suffix;
    for (unsigned char byte : random) suffix += kLetters[byte % (sizeof kLetters - 1)];
    const std::wstring where = parent + L"\\" + prefix + std::wstring(suffix.begin(), suffix.end());
    if (!CreateDirectoryW(where.c_str(), nullptr)) {
      if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return WinFailure(interp, "create a folder in", args[0]);
    }
    HeldFolder held;
    // Swapped between the two calls, or already taken by another run's removestale: not ours
    // to use, and another name is tried.
    if (!OpenFolder(where, held.handle, held.id)) continue;
    held.path = std::string(Tcl_GetString(args[0])) + "/" + Tcl_GetString(args[1]) + suffix;
    held.where = where;
    g_held.push_back(held);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(held.path.c_str(), -1));
    return TCL_OK;
  }
  return WinFailure(interp, "create a folder in", Tcl_GetString(args[0]), ERROR_ALREADY_EXISTS);
}

// hold DIR: the old target, before it is replaced. Decision: a target that another program
// uses is not replaced. Windows refuses to rename a folder with an open file in it, and to
// remove a file open without FILE_SHARE_DELETE; either would fail half-way through the
// replacement, so every entry inside is asked for DELETE access first, and the first one
// refused fails the install, naming it, before anything of the old target was moved. (A
// program that opens a file after this look can still make the removal of the old tree
// fail; the new tree is then in place and the next run removes the old one.)
int HoldOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  std::wstring dir;
  if (!NativePath(interp, args[0], dir)) return TCL_ERROR;
  HeldFolder held;
  if (!OpenFolder(dir, held.handle, held.id)) return WinFailure(interp, "hold the folder", args[0]);
  held.path = Tcl_GetString(args[0]);
  held.where = dir;
  g_held.push_back(held);
  const std::wstring busy = FirstInUse(dir);
  if (!busy.empty()) {
    DropHeld(&g_held.back());
    Tcl_SetErrno(EBUSY);
    Tcl_PosixError(interp);
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot replace \"%s\": \"%s\" is in use by another "
                                           "program; close it and try again",
                                           Tcl_GetString(args[0]), Shown(busy).c_str()));
    return TCL_ERROR;
  }
  return TCL_OK;
}

int RemoveTreeOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  std::wstring dir;
  if (!NativePath(interp, args[0], dir)) return TCL_ERROR;
  FileId id;
  if (!IdOfPath(dir, id)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return TCL_OK;
    return WinFailure(interp, "remove", Tcl_GetString(args[0]), error);
  }
  HeldFolder* held = HeldById(id);
  if (held == nullptr)
    return WinFailure(interp, "remove", Tcl_GetString(args[0]), ERROR_ACCESS_DENIED);
  // The handle would keep the folder itself from being removed; inside it, only this run
  // made names (or, for an old target, the look in hold found none in use).
  if (held->handle != INVALID_HANDLE_VALUE) CloseHandle(held->handle);
  held->handle = INVALID_HANDLE_VALUE;
  const bool removed = RemoveAll(dir);
  const DWORD error = GetLastError();
  DropHeld(held);
  if (!removed) return WinFailure(interp, "remove", Tcl_GetString(args[0]), error);
  return TCL_OK;
}

// removestale PARENT PREFIX: a staging folder that a live run holds refuses DELETE access
// (its handle does not share it); one that grants it is a killed run's, and is removed. This
// run's own are held too, so they are never taken for stale.
int RemoveStaleOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  std::wstring parent, prefix;
  if (!NativePath(interp, args[0], parent) ||
      !Wide(interp, Tcl_GetString(args[1]), args[1]->length, prefix))
    return TCL_ERROR;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((parent + L"\\" + prefix + L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return TCL_OK;
  std::vector<std::wstring> names;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        wcsncmp(data.cFileName, prefix.c_str(), prefix.size()) == 0 &&
        IsStagingSuffix(data.cFileName + prefix.size()))
      names.push_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  for (const std::wstring& name : names) {
    const std::wstring path = parent + L"\\" + name;
    HANDLE handle = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) continue;
    CloseHandle(handle);
    RemoveAll(path);
  }
  return TCL_OK;
}

int MkdirInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  std::wstring path;
  if (!InsideStage(interp, args[0], args[1], path)) return TCL_ERROR;
  if (!CreateDirectoryW(path.c_str(), nullptr)) return WinFailure(interp, "create", args[1]);
  return TCL_OK;
}

int CreateInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  std::wstring path;
  if (!InsideStage(interp, args[0], args[1], path)) return TCL_ERROR;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return WinFailure(interp, "create", args[1]);
  Tcl_Channel channel = Tcl_MakeFileChannel(file, TCL_WRITABLE);
  if (channel == nullptr) {
    CloseHandle(file);
    DeleteFileW(path.c_str());
    return WinFailure(interp, "create", Tcl_GetString(args[1]), ERROR_INVALID_HANDLE);
  }
  Tcl_RegisterChannel(interp, channel);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_GetChannelName(channel), -1));
  return TCL_OK;
}

int WriteInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  int mode;
  Tcl_WideInt mtime;
  std::wstring path;
  if (!InsideStage(interp, args[0], args[1], path) ||
      Tcl_GetIntFromObj(interp, args[3], &mode) != TCL_OK ||
      Tcl_GetWideIntFromObj(interp, args[4], &mtime) != TCL_OK)
    return TCL_ERROR;
  int length;
  const unsigned char* bytes = Tcl_GetByteArrayFromObj(args[2], &length);
  if (!WriteNewFile(path, reinterpret_cast<const char*>(bytes), static_cast<size_t>(length),
                    mode, mtime))
    return WinFailure(interp, "write", args[1]);
  return TCL_OK;
}

// The front end installs no links on Windows (it copies the file a link inside the tree
// leads to, and refuses the others); anything that asks for one is refused.
int SymlinkInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  Tcl_SetErrno(EPERM);
  Tcl_PosixError(interp);
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot make the link \"%s\": links are not "
                                         "installed on Windows", Tcl_GetString(args[2])));
  return TCL_ERROR;
}

int LinkInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  std::wstring existing, path;
  if (!InsideStage(interp, args[0], args[1], existing) ||
      !InsideStage(interp, args[0], args[2], path))
    return TCL_ERROR;
  if (!CreateHardLinkW(path.c_str(), existing.c_str(), nullptr))
    return WinFailure(interp, "link", args[2]);
  return TCL_OK;
}

int ChmodInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  int mode;
  std::wstring path;
  if (!InsideStage(interp, args[0], args[1], path) ||
      Tcl_GetIntFromObj(interp, args[2], &mode) != TCL_OK)
    return TCL_ERROR;
  if (!SetMode(path, mode)) return WinFailure(interp, "set the mode of", args[1]);
  return TCL_OK;
}

int TimeInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  Tcl_WideInt mtime;
  std::wstring path;
  HeldFolder* held = nullptr;
  if (!InsideStage(interp, args[0], args[1], path, &held) ||
      Tcl_GetWideIntFromObj(interp, args[2], &mtime) != TCL_OK)
    return TCL_ERROR;
  if (strcmp(Tcl_GetString(args[1]), ".") == 0) {
    if (!SetTimes(held->handle, mtime)) return WinFailure(interp, "set the time of", args[1]);
    return TCL_OK;
  }
  HANDLE handle = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return WinFailure(interp, "set the time of", args[1]);
  const bool set = SetTimes(handle, mtime);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!set) return WinFailure(interp, "set the time of", Tcl_GetString(args[1]), error);
  return TCL_OK;
}

int CatchSignalsOp(Tcl_Interp*, Tcl_Obj* const[]) {
  if (g_catching) return TCL_OK;
  SetConsoleCtrlHandler(NoteControlEvent, TRUE);
  g_catching = true;
  return TCL_OK;
}

int ReleaseSignalsOp(Tcl_Interp*, Tcl_Obj* const[]) {
  if (!g_catching) return TCL_OK;
  SetConsoleCtrlHandler(NoteControlEvent, FALSE);
  g_catching = false;
  return TCL_OK;
}

int CaughtSignalOp(Tcl_Interp* interp, Tcl_Obj* const[]) {
  Tcl_SetObjResult(interp, Tcl_NewIntObj(static_cast<int>(g_caughtSignal)));
  return TCL_OK;
}

int ResignalOp(Tcl_Interp* interp, Tcl_Obj* const[]) {
  const LONG signal = g_caughtSignal;
  ReleaseSignalsOp(interp, nullptr);
  if (signal != 0) ExitProcess(128 + static_cast<UINT>(signal));
  return TCL_OK;
}

bool StopNoted() { return g_caughtSignal != 0; }

bool WriteNewFileIn(Tcl_Interp* interp, Tcl_Obj* stage, Tcl_Obj* name, const char* bytes,
                    size_t size, int mode, Tcl_WideInt mtime) {
  std::wstring path;
  if (!InsideStage(interp, stage, name, path)) {
    Tcl_ResetResult(interp);
    return false;
  }
  return WriteNewFile(path, bytes, size, mode, mtime);
}

}  // namespace installer_system
