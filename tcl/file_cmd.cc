// tb::file: opens, lists, commits, rolls back, saves, loads and closes storages, binding
// each to a tag in the interpreter's workspace, and runs a script as one transaction on a
// storage. load and save move a whole datafile through a Tcl channel (c4_TclStream).
// Failures say why where the engine tells: a damaged datafile opens nothing, a commit of a
// read-only storage says so, and a close reports the auto-commit that failed.
#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tabula/store/persist.h"
#include "tabula/store/strategy.h"
#include "tcl/channel.h"
#include "tcl/commands.h"

namespace {

// A stream over a Tcl channel that it neither owns, flushes nor closes.
class c4_TclStream : public c4_Stream {
 public:
  explicit c4_TclStream(Tcl_Channel channel) : _channel(channel) {}
  ~c4_TclStream() override {}

  int Read(void* buffer, int length) override { return Tcl_Read(_channel, (char*)buffer, length); }
  bool Write(const void* buffer, int length) override {
    return Tcl_Write(_channel, (const char*)buffer, length) >= 0;
  }
  // Only a channel that can seek back looks ahead (a file, not a pipe or socket).
  int Peek(void* buffer, int length) override {
    const Tcl_WideInt here = Tcl_Tell(_channel);
    if (here < 0) return -1;
    const int n = Tcl_Read(_channel, (char*)buffer, length);
    if (Tcl_Seek(_channel, here, SEEK_SET) < 0) return -1;
    return n;
  }

 private:
  Tcl_Channel _channel;
};

// Every subcommand but open and end needs an open storage in its third word. A call that
// lacks its tag (or the channel of load and save) gets the usual wrong-number-of-arguments
// message; aside and autocommit refuse other counts with their own.
const TbCmdDef<TbCall> kFileCommands[] = {
    {"open", &TbCall::FileOpenCmd, 2, 0, "?tag? ?file? ?option ...?"},
    {"end", &TbCall::FileEndCmd, 3, 0, "file"},
    {"close", &TbCall::FileCloseCmd, 3, 0, "tag"},
    {"commit", &TbCall::FileCommitCmd, 3, 0, "tag ?-full?"},
    {"rollback", &TbCall::FileRollbackCmd, 3, 0, "tag ?-full?"},
    {"load", &TbCall::FileLoadCmd, 4, 0, "tag channel"},
    {"save", &TbCall::FileSaveCmd, 4, 0, "tag channel"},
    {"views", &TbCall::FileViewsCmd, 3, 0, "tag"},
    {"aside", &TbCall::FileAsideCmd, 4, 4, "tag tag2", "tb::file aside: needs 2 storage args", 3},
    {"autocommit", &TbCall::FileAutocommitCmd, 3, 3, "tag", "tb::file autocommit: too many args",
     3},
    {"space", &TbCall::FileSpaceCmd, 3, 0, "tag"},
    {"transaction", &TbCall::FileTransactionCmd, 4, 4, "tag body"},
    {nullptr, nullptr, 0, 0, nullptr}};

const char* const kOpenOptions[] = {"-readonly", "-extend", "-nocommit", "-shared", nullptr};
enum OpenOption { kReadonly, kExtendMode, kNocommit, kShared };

const char kSafeMessage[] = "file access is not allowed in a safe interpreter";

// The encoding the engine's file names are in: the system encoding on Linux, where a name is
// bytes; UTF-8 on Windows, where the file strategy turns it into the UTF-16 name Windows
// uses, so that every name can be opened, whatever the system's code page.
Tcl_Encoding FileNameEncoding() {
#ifdef _WIN32
  static Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
  return utf8;
#else
  return nullptr;
#endif
}

// A word converted from Tcl's UTF-8 to the encoding of file names.
class ExternalName {
 public:
  explicit ExternalName(Tcl_Obj* obj) {
    int n;
    const char* s = Tcl_GetStringFromObj(obj, &n);
    Tcl_UtfToExternalDString(FileNameEncoding(), s, n, &_ds);
  }
  ~ExternalName() { Tcl_DStringFree(&_ds); }
  ExternalName(const ExternalName&) = delete;
  ExternalName& operator=(const ExternalName&) = delete;

  const char* Text() { return Tcl_DStringValue(&_ds); }

 private:
  Tcl_DString _ds;
};

// The message of a commit that failed: the storage's own reason when it names one.
std::string CommitFailure(const TbWorkspace::Item& item) {
  if (item._mode == c4_Storage::kReadOnly && item._storage.GetAside() == nullptr)
    return "I/O error during commit: the storage is open read-only";
  // A commit refused before it wrote anything (damage, a datafile at its size limit) says
  // why; a failed write is the plain message scripts know.
  const char* why = item._storage.CommitFailure();
  if (why == nullptr || strcmp(why, c4_Persist::kWriteFailedReason) == 0)
    return "I/O error during commit";
  return std::string("I/O error during commit: ") + why;
}

// The entry named by word, after the output still buffered in its memo channels was pushed
// into their cells (and with detach, the channels cut loose, see Tb_FlushMemoChannels).
// Null after failing when no entry has that name, or when the scripts of a transform
// stacked on a channel, which the flush runs, closed the entry meanwhile.
TbWorkspace::Item* FlushedItem(TbCall& call, Tcl_Obj* word, bool detach) {
  TbWorkspace::Item* item = call.OpenItem(word);
  if (item == nullptr) return nullptr;
  const int serial = item->_serial;
  Tb_FlushMemoChannels(item->_storage, detach, true);
  // Serials tell entries apart even where a new one got the address of a closed one.
  TbWorkspace::Item* again = call.OpenItem(word);
  if (again == nullptr) return nullptr;
  if (again->_serial != serial) {
    call.Fail("the storage was closed while its memo channels were flushed");
    return nullptr;
  }
  return again;
}

// Why subcommand (commit, rollback or aside) cannot run on item now; empty when it can.
std::string BusyReason(const TbWorkspace::Item& item, const char* subcommand) {
  if (item._transactions == 0) return std::string();
  return std::string("tb::file ") + subcommand +
         ": a transaction is running on this storage; it commits when its body completes "
         "and rolls back when the body fails";
}

}  // namespace

int TbCall::FileCmd() {
  return Dispatch(*this, kFileCommands, objc, objv);
}

int TbCall::FileOpenCmd() {
  if (objc == 2) {
    Tcl_Obj* list = Tcl_NewObj();
    for (int i = 1; i < work->NumItems(); ++i) {
      TbWorkspace::Item* item = work->Nth(i);
      if (item == nullptr) continue;
      tcl_ListObjAppendElement(list, tcl_NewStringObj(item->_tag));
      tcl_ListObjAppendElement(list, tcl_NewStringObj(item->_fileName));
    }
    return tcl_SetObjResult(list);
  }

  const char* tagWord = Tcl_GetString(objv[2]);
  const char* p = tagWord;
  TbWorkspace::Item* item = work->Find(f4_GetToken(p));
  if (item != nullptr) return Fail("file already open");
  // Paths and the other subcommands find an entry by the first token of their word: a
  // tag holding a separator would name a storage nothing can reach, not even close.
  if (p != tagWord + strlen(tagWord) || (p > tagWord && (signed char)p[-1] <= 0x2F)) {
    std::string msg = std::string("bad tag \"") + tagWord + "\": a tag cannot hold separators";
    return Fail(msg.c_str());
  }
  int mode = c4_Storage::kReadWrite;
  bool nocommit = false;
  bool shared = false;
  // Options stand after the file name and are taken from the end.
  int n = objc;
  while (n > 4 && *Tcl_GetString(objv[n - 1]) == '-') {
    switch (tcl_GetIndexFromObj(objv[--n], kOpenOptions)) {
      case kReadonly:
        mode = c4_Storage::kReadOnly;
        break;
      case kExtendMode:
        mode = c4_Storage::kExtend;
        break;
      case kNocommit:
        nocommit = true;
        break;
      case kShared:
        shared = true;
        break;
      default:
        return _error;
    }
  }
  // An empty file name, like none, makes an in-memory storage.
  bool hasFile = n > 3 && *Tcl_GetString(objv[3]) != 0;
  if (Tcl_IsSafe(interp) && (hasFile || shared)) return Fail(kSafeMessage);
  c4_String why = "file open failed";
  if (hasFile) {
    ExternalName fileName(objv[3]);
    item = work->Define(tagWord, fileName.Text(), mode, shared, &why);
  } else {
    item = work->Define(tagWord, "", mode, shared);
  }
  if (item == nullptr) return Fail(why);
  if (hasFile && mode != c4_Storage::kReadOnly && !nocommit) item->_storage.AutoCommit(true);
  return tcl_SetObjResult(objv[2]);
}

int TbCall::FileEndCmd() {
  if (Tcl_IsSafe(interp)) return Fail(kSafeMessage);
  ExternalName fileName(objv[2]);
  c4_FileStrategy strategy;
  if (!strategy.DataOpen(fileName.Text(), c4_Storage::kReadOnly) || !strategy.IsValid())
    return Fail("no such file");
  t4_i32 end = strategy.EndOfData(-1);
  if (end < 0) return Fail("not a Tabula datafile");
  return tcl_SetObjResult(Tcl_NewLongObj(end));
}

int TbCall::FileCloseCmd() {
  // What was written to the storage's memo channels is part of what closing commits.
  TbWorkspace::Item* item = FlushedItem(*this, objv[2], false);
  if (item == nullptr) return _error;
  const std::string why = work->Close(item);
  if (!why.empty()) return Fail(why.c_str());
  return tcl_SetObjResult(objv[2]);
}

int TbCall::FileCommitCmd() {
  return FileCommitOrRollback(true);
}

int TbCall::FileRollbackCmd() {
  return FileCommitOrRollback(false);
}

// Decision: inside a transaction's body the transaction decides what is committed: a commit
// there would store half of it, and a rollback would leave the body going on without what it
// did before, so both are refused (the error leaves the body, which then rolls back unless
// the script catches it).
int TbCall::FileCommitOrRollback(bool commit) {
  TbWorkspace::Item* item = OpenItem(objv[2]);
  if (item == nullptr) return _error;
  const std::string busy = BusyReason(*item, commit ? "commit" : "rollback");
  if (!busy.empty()) return Fail(busy.c_str());
  const bool full = objc > 3 && strcmp(Tcl_GetString(objv[3]), "-full") == 0;
  if (!item->_storage.Strategy().IsValid())
    return Fail(commit ? "cannot commit temporary dataset" : "cannot rollback temporary dataset");
  // Output written to the storage's memo channels before is committed, or dropped, with the
  // rest; a rollback cuts the channels loose.
  item = FlushedItem(*this, objv[2], !commit);
  if (item == nullptr) return _error;
  c4_Storage& storage = item->_storage;
  item->ForceRefresh();
  // Either leaves the storage in a committed state: nothing half done by a failed
  // transaction is left for auto-commit to store.
  if (!commit) {
    item->DetachViews();
    if (storage.Rollback(full)) item->_failedTransaction = false;
    return tcl_SetObjResult(objv[2]);
  }
  if (!storage.Commit(full)) return Fail(CommitFailure(*item).c_str());
  item->_failedTransaction = false;
  return tcl_SetObjResult(objv[2]);
}

int TbCall::FileLoadCmd() {
  return FileLoadOrSave(true);
}

int TbCall::FileSaveCmd() {
  return FileLoadOrSave(false);
}

int TbCall::FileLoadOrSave(bool load) {
  TbWorkspace::Item* item = OpenItem(objv[2]);
  if (item == nullptr) return _error;
  int chanMode = 0;
  Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(objv[3]), &chanMode);
  if (chan == nullptr || (chanMode & (load ? TCL_READABLE : TCL_WRITABLE)) == 0)
    return Fail(load ? "load from channel failed" : "save to channel failed");
  if (Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) return Fail();
  c4_TclStream stream(chan);
  if (load) {
    item->ForceRefresh();
    if (!item->_storage.LoadFrom(stream)) return Fail("load error");
    item->DetachViews();  // the loaded rows replaced the storage's
  } else if (!item->_storage.SaveTo(stream)) {
    // Reported, unlike a silent success: the channel did not get a whole datafile.
    return Fail("save error");
  }
  return tcl_SetObjResult(objv[2]);
}

int TbCall::FileViewsCmd() {
  TbWorkspace::Item* item = OpenItem(objv[2]);
  if (item == nullptr) return _error;
  Tcl_Obj* list = Tcl_NewObj();
  c4_Storage& storage = item->_storage;
  for (int i = 0; i < storage.NumProperties(); ++i)
    tcl_ListObjAppendElement(list, Tb_NewTextObj(storage.NthProperty(i).Name()));
  return tcl_SetObjResult(list);
}

int TbCall::FileAsideCmd() {
  TbWorkspace::Item* item = OpenItem(objv[2]);
  if (item == nullptr) return _error;
  TbWorkspace::Item* aside = OpenItem(objv[3]);
  if (aside == nullptr) return _error;
  // Setting aside loads the storage again, dropping what it had not committed.
  const std::string busy = BusyReason(*item, "aside");
  if (!busy.empty()) return Fail(busy.c_str());
  // A storage that ends up aside of itself (directly or through a chain) would keep
  // itself alive and write its changes into itself.
  for (c4_Storage* s = &aside->_storage; s != nullptr; s = s->GetAside())
    if (s->Sequence() == item->_storage.Sequence())
      return Fail("tb::file aside: a storage cannot be set aside onto itself");
  Tb_FlushMemoChannels(item->_storage, true, false);
  item->DetachViews();  // setting a storage aside rolls it back
  item->_storage.SetAside(aside->_storage);
  return tcl_SetObjResult(objv[2]);
}

int TbCall::FileAutocommitCmd() {
  TbWorkspace::Item* item = OpenItem(objv[2]);
  if (item == nullptr) return _error;
  // Refused now rather than failing when the storage closes, where the script may not hear.
  if (item->_mode == c4_Storage::kReadOnly && item->_storage.GetAside() == nullptr)
    return Fail("tb::file autocommit: the storage is open read-only");
  item->_storage.AutoCommit(true);
  return tcl_SetObjResult(objv[2]);
}

int TbCall::FileSpaceCmd() {
  TbWorkspace::Item* item = OpenItem(objv[2]);
  if (item == nullptr) return _error;
  std::vector<t4_i32> areas;
  if (!item->_storage.FreeSpace(areas)) return Fail("storage is not persistent");
  Tcl_Obj* list = Tcl_NewObj();
  for (t4_i32 boundary : areas) tcl_ListObjAppendElement(list, Tcl_NewLongObj(boundary));
  return tcl_SetObjResult(list);
}

namespace {

// Whether item is still an entry that ws reaches, its own or one another interpreter
// shares: a body may close the storage, and even open another one under the same tag,
// which may get the same address.
bool StillOpen(TbWorkspace& ws, const TbWorkspace::Item* item, int serial) {
  for (int i = 0; i < ws.NumItems(); ++i)
    if (ws.Nth(i) == item) return item->_serial == serial;
  if (TbWorkspace::Item::_shared != nullptr)
    for (const TbWorkspace::Item* shared : *TbWorkspace::Item::_shared)
      if (shared == item) return item->_serial == serial;
  return false;
}

// Returns item's storage to its last committed state after its transaction failed. Until
// the rollback worked, auto-commit must not store what the transaction left half done.
void RollBackTransaction(TbWorkspace::Item* item) {
  item->_failedTransaction = true;
  Tb_FlushMemoChannels(item->_storage, true, false);
  item->DetachViews();
  if (item->_storage.Rollback()) item->_failedTransaction = false;
}

}  // namespace

// Decision: changes made before the transaction and not committed yet belong to it: the
// storage can only return to its last committed state, so a rollback drops them as well,
// and a commit stores them. An in-memory storage has no committed state to return to, so
// it takes no transaction. A transaction that fails, by an error of its body or because its
// commit failed, leaves the storage at its last committed state: a script that runs it
// again once the cause is gone stores its changes once.
int TbCall::FileTransactionCmd() {
  TbWorkspace::Item* item = OpenItem(objv[2]);
  if (item == nullptr) return _error;
  if (!item->_storage.Strategy().IsValid())
    return Fail("cannot run a transaction on a temporary dataset");
  if (item->_transactions > 0)
    return Fail("tb::file transaction: a transaction is running on this storage already");

  const int serial = item->_serial;
  ++item->_transactions;
  const int code = Tb_EvalObj(interp, objv[3]);
  // What the body wrote to the storage's memo channels belongs to the transaction. The
  // flush may run the scripts of a transform stacked on a channel: they count as the body.
  std::string lost;
  if (StillOpen(*work, item, serial))
    lost = Tb_FlushMemoChannels(item->_storage, code == TCL_ERROR, true);
  if (!StillOpen(*work, item, serial)) {
    // Closing it rolled the transaction back (see CloseStorage).
    if (code == TCL_ERROR) return _error = TCL_ERROR;
    return Fail(
        "tb::file transaction: the storage was closed inside the transaction, "
        "which dropped its changes");
  }
  --item->_transactions;
  assert(item->_transactions == 0);

  if (code == TCL_ERROR) {
    char info[80];
    snprintf(info, sizeof info, "\n    (\"tb::file transaction\" body line %d)",
             Tcl_GetErrorLine(interp));
    Tcl_AddObjErrorInfo(interp, info, -1);
    RollBackTransaction(item);
    return _error = TCL_ERROR;
  }
  if (!lost.empty()) {
    RollBackTransaction(item);
    Tcl_ResetResult(interp);
    return Fail(("tb::file transaction: " + lost).c_str());
  }

  // ok, return, break and continue complete the body: commit, then pass the code on, so
  // that a return leaves the enclosing procedure and a break the enclosing loop.
  Tcl_Obj* result = Tcl_GetObjResult(interp);
  Tcl_IncrRefCount(result);
  item->ForceRefresh();
  if (!item->_storage.Commit()) {
    Tcl_DecrRefCount(result);
    // Whatever the body left for its return (its result, -code, -level) gives way.
    Tcl_ResetResult(interp);
    const std::string why = CommitFailure(*item);
    RollBackTransaction(item);
    return Fail(why.c_str());
  }
  Tcl_SetObjResult(interp, result);
  Tcl_DecrRefCount(result);
  return code;
}
