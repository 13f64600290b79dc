// tb::file: opens, lists, commits, rolls back, saves, loads and closes storages, binding
// each to a tag in the interpreter's workspace. load and save move a whole datafile through
// a Tcl channel (c4_TclStream).
#include <cstring>

#include "tabula/store/allocator.h"
#include "tabula/store/persist.h"
#include "tcl/tb4tcl.h"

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

enum Subcommand {
  kOpen,
  kEnd,
  kClose,
  kCommit,
  kRollback,
  kLoad,
  kSave,
  kViews,
  kAside,
  kAutocommit,
  kSpace
};

const char* const kSubcommands[] = {"open", "end",   "close", "commit",     "rollback", "load",
                                    "save", "views", "aside", "autocommit", "space",    nullptr};

// What each subcommand needs after its name, for the message of a call that lacks it; and
// how many words (with "tb::file" and the subcommand) it needs at least.
struct Usage {
  int minWords;
  const char* text;
};

const Usage kUsage[] = {
    {2, "?tag? ?file? ?option ...?"},
    {3, "file"},
    {3, "tag"},
    {3, "tag ?-full?"},
    {3, "tag ?-full?"},
    {4, "tag channel"},
    {4, "tag channel"},
    {3, "tag"},
    {3, "tag tag2"},
    {3, "tag"},
    {3, "tag"},
};

const char* const kOpenOptions[] = {"-readonly", "-extend", "-nocommit", "-shared", nullptr};
enum OpenOption { kReadonly, kExtendMode, kNocommit, kShared };

const char kSafeMessage[] = "file access is not allowed in a safe interpreter";

// A word converted from UTF-8 to the system encoding, for file names.
class ExternalName {
 public:
  explicit ExternalName(Tcl_Obj* obj) {
    int n;
    const char* s = Tcl_GetStringFromObj(obj, &n);
    Tcl_UtfToExternalDString(nullptr, s, n, &_ds);
  }
  ~ExternalName() { Tcl_DStringFree(&_ds); }
  ExternalName(const ExternalName&) = delete;
  ExternalName& operator=(const ExternalName&) = delete;

  const char* Text() { return Tcl_DStringValue(&_ds); }

 private:
  Tcl_DString _ds;
};

bool IsFull(int objc, Tcl_Obj* const objv[]) {
  return objc > 3 && strcmp(Tcl_GetString(objv[3]), "-full") == 0;
}

}  // namespace

int TbTcl::FileCmd() {
  int sub = tcl_GetIndexFromObj(objv[1], kSubcommands);
  if (sub < 0) return _error;

  if (sub == kOpen && objc == 2) {
    Tcl_Obj* list = Tcl_NewObj();
    for (int i = 1; i < work->NumItems(); ++i) {
      TbWorkspace::Item* item = work->Nth(i);
      if (item == nullptr) continue;
      tcl_ListObjAppendElement(list, tcl_NewStringObj(item->_tag));
      tcl_ListObjAppendElement(list, tcl_NewStringObj(item->_fileName));
    }
    return tcl_SetObjResult(list);
  }

  // Decision: a call that lacks its tag (or the channel of load and save) is refused with
  // Tcl's usual wrong-number-of-arguments message.
  if (objc < kUsage[sub].minWords) {
    Tcl_WrongNumArgs(interp, 2, objv, kUsage[sub].text);
    return Fail();
  }

  const char* tagWord = Tcl_GetString(objv[2]);
  const char* p = tagWord;
  TbWorkspace::Item* item = work->Find(f4_GetToken(p));
  if (sub >= kClose && item == nullptr) return Fail("no storage with this name");

  switch (sub) {
    case kOpen: {
      if (item != nullptr) return Fail("file already open");
      // Paths and the other subcommands find an entry by the first token of their word: a
      // tag holding a separator would name a storage nothing can reach, not even close.
      if (p != tagWord + strlen(tagWord) || (p > tagWord && (signed char)p[-1] <= 0x2F)) {
        msg = c4_String("bad tag \"") + tagWord + "\": a tag cannot hold separators";
        return Fail(msg);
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
      break;
    }

    case kEnd: {
      if (Tcl_IsSafe(interp)) return Fail(kSafeMessage);
      ExternalName fileName(objv[2]);
      c4_FileStrategy strategy;
      if (!strategy.DataOpen(fileName.Text(), c4_Storage::kReadOnly) || !strategy.IsValid())
        return Fail("no such file");
      t4_i32 end = strategy.EndOfData(-1);
      if (end < 0) return Fail("not a Tabula datafile");
      return tcl_SetObjResult(Tcl_NewLongObj(end));
    }

    case kClose:
      work->Close(item);
      break;

    case kCommit:
      if (!item->_storage.Strategy().IsValid()) return Fail("cannot commit temporary dataset");
      item->ForceRefresh();
      if (!item->_storage.Commit(IsFull(objc, objv))) return Fail("I/O error during commit");
      break;

    case kRollback:
      if (!item->_storage.Strategy().IsValid()) return Fail("cannot rollback temporary dataset");
      item->ForceRefresh();
      item->_storage.Rollback(IsFull(objc, objv));
      break;

    case kLoad:
    case kSave: {
      bool load = sub == kLoad;
      int chanMode = 0;
      Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(objv[3]), &chanMode);
      if (chan == nullptr || (chanMode & (load ? TCL_READABLE : TCL_WRITABLE)) == 0)
        return Fail(load ? "load from channel failed" : "save to channel failed");
      if (Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) return Fail();
      c4_TclStream stream(chan);
      if (load) {
        item->ForceRefresh();
        if (!item->_storage.LoadFrom(stream)) return Fail("load error");
      } else if (!item->_storage.SaveTo(stream)) {
        // Reported, unlike a silent success: the channel did not get a whole datafile.
        return Fail("save error");
      }
      break;
    }

    case kViews: {
      Tcl_Obj* list = Tcl_NewObj();
      c4_Storage& storage = item->_storage;
      for (int i = 0; i < storage.NumProperties(); ++i)
        tcl_ListObjAppendElement(list, tcl_NewStringObj(storage.NthProperty(i).Name()));
      return tcl_SetObjResult(list);
    }

    case kAside: {
      if (objc != 4) return Fail("tb::file aside: needs 2 storage args");
      const char* q = Tcl_GetString(objv[3]);
      TbWorkspace::Item* aside = work->Find(f4_GetToken(q));
      if (aside == nullptr) return Fail("no storage with this name");
      // A storage that ends up aside of itself (directly or through a chain) would keep
      // itself alive and write its changes into itself.
      for (c4_Storage* s = &aside->_storage; s != nullptr; s = s->GetAside())
        if (s->Sequence() == item->_storage.Sequence())
          return Fail("tb::file aside: a storage cannot be set aside onto itself");
      item->_storage.SetAside(aside->_storage);
      break;
    }

    case kAutocommit:
      if (objc != 3) return Fail("tb::file autocommit: too many args");
      item->_storage.AutoCommit(true);
      break;

    case kSpace: {
      c4_Persist* persist = item->_storage.Persist();
      const c4_Allocator* space = persist != nullptr ? persist->Allocator() : nullptr;
      if (space == nullptr) return Fail("storage is not persistent");
      Tcl_Obj* list = Tcl_NewObj();
      for (int i = 1; i < space->GetSize() - 1; ++i)
        tcl_ListObjAppendElement(list, Tcl_NewLongObj(space->GetAt(i)));
      return tcl_SetObjResult(list);
    }
  }

  if (_error == TCL_OK) Tcl_SetObjResult(interp, objv[2]);
  return _error;
}
