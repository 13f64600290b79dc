// The workspace of the tb:: layer: per interpreter, the open storages by tag (entries),
// the paths resolved through them, and the package's entry points that create it.
//
// Lifetimes, which everything else here serves:
// - A workspace lives from the first package init in an interpreter until the interpreter
//   is deleted or the process exits. When it goes, it deletes the tb:: Tcl commands it
//   created, closes its entries and detaches every path it made, so neither a command nor
//   a cursor object that outlives it (in a variable of another interpreter, a literal, a
//   result) can reach freed memory.
// - An entry lives from `tb::file open` to `tb::file close` or the end of its workspace.
//   Its paths are not owned: when the entry goes they are detached, and a detached path
//   is simply stale, so the cursor holding it parses its string again.
// - A path lives as long as cursor objects hold references to it.
#include <cassert>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tabula/store/strategy.h"
#include "tabula/store/view_store.h"
#include "tabula/tabula.h"
#include "tabula/views/algebra.h"
#include "tcl/channel.h"
#include "tcl/commands.h"
#include "tcl/tb4tcl.h"
#include "tcl/tcl_objects.h"
#include "tcl/workspace.h"

namespace {

const char kAssocKey[] = "tb4tcl";

// Moves whenever an entry is created, destroyed or refreshed; a path made under another
// value is stale. Process-wide, like the shared entries: every interpreter runs on the one
// thread that loaded the package.
int sGeneration = 0;

// Every workspace of the process, for the exit procedure.
std::vector<TbWorkspace*> sWorkspaces;

// Numbers the entries, so that one can be told from a later entry at the same address.
int sEntrySerial = 0;

// Removes the first occurrence of p, searching from the end: the entries that go are mostly
// the ones that came last.
template <typename T>
void RemovePtr(std::vector<T*>& array, const T* p) {
  for (size_t i = array.size(); i-- > 0;) {
    if (array[i] == p) {
      array.erase(array.begin() + i);
      return;
    }
  }
}

}  // namespace

int Tb_Generation() {
  return sGeneration;
}

// --- path lists ------------------------------------------------------------------------

std::string TbPathList::Key(const char* name) {
  std::string key(name);
  for (char& c : key) c = (char)tolower((unsigned char)c);
  return key;
}

void TbPathList::Add(TbPath* path) {
  path->_slot = (int)_paths.size();
  _paths.push_back(path);
  if (path->_reusable) _byName[Key(path->_path)] = path;
}

void TbPathList::Remove(TbPath* path) {
  const int slot = path->_slot;
  assert(slot >= 0 && slot < (int)_paths.size() && _paths[slot] == path);
  TbPath* last = _paths.back();
  _paths[slot] = last;
  last->_slot = slot;
  _paths.pop_back();
  path->_slot = -1;
  auto it = _byName.find(Key(path->_path));
  if (it != _byName.end() && it->second == path) _byName.erase(it);
}

TbPath* TbPathList::Reusable(const char* name) const {
  auto it = _byName.find(Key(name));
  return it != _byName.end() ? it->second : nullptr;
}

void TbPathList::Clear() {
  for (TbPath* path : _paths) path->_slot = -1;
  _paths.clear();
  _byName.clear();
}

// --- entries ---------------------------------------------------------------------------

std::vector<TbWorkspace::Item*>* TbWorkspace::Item::_shared = nullptr;

TbWorkspace::Item::Item(const char* tag, const char* fileName, int mode, std::vector<Item*>& items,
                        int slot, bool shared)
    : _tag(tag),
      _fileName(fileName),
      _mode(mode),
      _serial(++sEntrySerial),
      _items(items),
      _index(slot),
      _transactions(0),
      _failedTransaction(false),
      _epoch(std::make_shared<TbEpoch>()) {
  ++sGeneration;
  if (*fileName != 0) {
    c4_Storage storage(fileName, mode);
    // A datafile the engine rejected (damaged, unreadable, held by another writer) opens
    // nothing: an empty storage in its place would hide the data, and a commit would
    // write the emptiness over it.
    const c4_Persist::LoadState state = storage.LoadState();
    const bool refused = state == c4_Persist::kLocked || state == c4_Persist::kDamaged ||
                         state == c4_Persist::kUnreadable;
    if (!storage.Strategy().IsValid() || refused) {
      // Not placed anywhere: the caller deletes it.
      const char* reason = storage.Damage();
      if (reason == nullptr || *reason == 0)
        reason = state == c4_Persist::kUnreadable ? "the file cannot be read" : "it is damaged";
      if (state == c4_Persist::kLocked)
        _openFailure = reason;
      else if (refused)
        _openFailure = c4_String("file open failed: ") + reason;
      return;
    }
    _storage = storage;
  }
  if (_index >= (int)_items.size()) _items.resize(_index + 1, nullptr);
  _items[_index] = this;
  if (shared) {
    if (_shared == nullptr) _shared = new std::vector<Item*>;
    _shared->push_back(this);
  }
}

TbWorkspace::Item::~Item() {
  for (int i = 0; i < _paths.Size(); ++i) _paths.At(i)->Detach();
  _paths.Clear();
  ++sGeneration;
  if (_index < (int)_items.size() && _items[_index] == this) _items[_index] = nullptr;
  if (_shared != nullptr) {
    RemovePtr(*_shared, this);
    if (_shared->empty()) {
      delete _shared;
      _shared = nullptr;
    }
  }
}

bool TbWorkspace::Item::IsOpen() const {
  return _index < (int)_items.size() && _items[_index] == this;
}

void TbWorkspace::Item::ForceRefresh() {
  // Temporary rows registered here (slot 0) hold views of their own, not of this storage.
  for (int i = 0; i < _paths.Size(); ++i) {
    TbPath* path = _paths.At(i);
    if (!path->_temp) {
      path->_view = c4_View();
      path->_blockTable.reset();
    }
  }
  ++sGeneration;
}

void TbWorkspace::Item::DetachViews() {
  _epoch->ended = true;
  _epoch = std::make_shared<TbEpoch>();
  _hashMemo = TbHashMemo();
  ForceRefresh();
}

namespace {

std::string FoldedName(const char* name) {
  std::string key(name);
  for (char& c : key) c = (char)tolower((unsigned char)c);
  return key;
}

}  // namespace

void TbWorkspace::Item::SetBlocked(const char* name, bool blocked) {
  if (blocked)
    _blocked.insert(FoldedName(name));
  else
    _blocked.erase(FoldedName(name));
}

bool TbWorkspace::Item::IsBlocked(const char* name) const {
  return !_blocked.empty() && _blocked.count(FoldedName(name)) > 0;
}

bool Tb_IsBlockTable(const char* desc) {
  if (desc == nullptr || strncmp(desc, "_B[", 3) != 0) return false;
  // The bracket after _B must close at the end: no field may follow the block column.
  int depth = 0;
  for (const char* p = desc + 2; *p != 0; ++p) {
    if (*p == '[') ++depth;
    if (*p == ']' && --depth == 0) return p[1] == 0;
  }
  return false;
}

void TbWorkspace::Item::Reset() {
  DetachViews();
  _storage = c4_Storage();
}

std::string TbWorkspace::Item::CloseStorage() {
  std::string why;
  // What scripts wrote to the storage's memo channels belongs to what closing commits, and
  // nothing written later may seem to reach it: the channels are cut loose. No script may
  // run here, since the caller holds this entry: a channel with a transform stacked on it
  // is flushed only where scripts can run (tb::file close, exit).
  Tb_FlushMemoChannels(_storage, true, false);
  // The commit that closing owes is made here rather than when the last reference to the
  // storage goes, so that its failure reaches the one who closed it. A transaction still
  // running (its body closed the storage or exited) or one that failed and could not be
  // rolled back is never committed in part.
  const bool autoCommit = _storage.AutoCommit(false);
  if (autoCommit && _storage.Strategy().IsValid()) {
    if (_transactions > 0 || _failedTransaction) {
      _storage.Rollback();
    } else if (!_storage.Commit()) {
      why = std::string("auto-commit of \"") + (const char*)_tag +
            "\" failed: " + "I/O error during commit";
    }
  }
  Reset();
  return why;
}

// --- workspace -------------------------------------------------------------------------

TbWorkspace::TbWorkspace(Tcl_Interp* interp) : _interp(interp) {
  new Item("", "", c4_Storage::kReadOnly, _items, 0);  // places itself into slot 0
  sWorkspaces.push_back(this);
}

void TbWorkspace::CloseAll() {
  for (int i = (int)_items.size(); --i >= 0;) {
    Item* item = Nth(i);
    if (item == nullptr) continue;
    const std::string why = item->CloseStorage();
    if (!why.empty()) _closeFailures += why + "\n";
  }
}

TbWorkspace::~TbWorkspace() {
  RemovePtr(sWorkspaces, this);
  CleanupCommands();
  CloseAll();
  for (int i = (int)_items.size(); --i >= 0;) delete Nth(i);

  // Paths this workspace resolved through shared entries of other interpreters.
  for (size_t i = 0; Item::_shared != nullptr && i < Item::_shared->size(); ++i) {
    Item* item = (*Item::_shared)[i];
    for (int j = item->_paths.Size(); --j >= 0;) {
      TbPath* path = item->_paths.At(j);
      if (path->_ws != this) continue;
      item->_paths.Remove(path);
      path->_item = nullptr;
      path->Detach();
    }
  }

  // During interpreter deletion Tcl has already taken the associated data away; otherwise
  // (the exit handler) this workspace must not be found through it any more.
  if (Tcl_GetAssocData(_interp, kAssocKey, nullptr) == this) {
    Tcl_SetAssocData(_interp, kAssocKey, nullptr, nullptr);
    Tcl_DeleteAssocData(_interp, kAssocKey);
  }
}

TbWorkspace* TbWorkspace::Of(Tcl_Interp* interp) {
  return interp != nullptr ? (TbWorkspace*)Tcl_GetAssocData(interp, kAssocKey, nullptr) : nullptr;
}

void TbWorkspace::DefCmd(TbTcl* cmd) {
  _commands.push_back(cmd);
}

void TbWorkspace::ForgetCmd(TbTcl* cmd) {
  RemovePtr(_commands, cmd);
}

// Decision: the Tcl commands go with the workspace. Deleting one runs its delete procedure,
// which takes the object out of this list and frees it, so no tb:: command can ever run
// with a workspace or command object that no longer exists.
void TbWorkspace::CleanupCommands() {
  while (!_commands.empty()) {
    const size_t last = _commands.size() - 1;
    TbTcl* cmd = _commands[last];
    Tcl_DeleteCommandFromToken(_interp, cmd->token);
    // The delete procedure removed it; make sure the loop ends even if Tcl did not call it.
    if (_commands.size() > last && _commands[last] == cmd) {
      _commands.pop_back();
      cmd->work = nullptr;
    }
  }
}

TbWorkspace::Item* TbWorkspace::Define(const char* tag, const char* fileName, int mode, bool shared,
                                       c4_String* why) {
  Item* item = Find(tag);
  if (item != nullptr) return item;

  int slot = 1;
  while (slot < (int)_items.size() && _items[slot] != nullptr) ++slot;
  item = new Item(tag, fileName, mode, _items, slot, shared);
  if (!item->IsOpen()) {
    if (why != nullptr && !item->_openFailure.IsEmpty()) *why = item->_openFailure;
    delete item;
    return nullptr;
  }
  return item;
}

TbWorkspace::Item* TbWorkspace::Find(const char* tag) const {
  for (Item* item : _items)
    if (item != nullptr && strcmp(item->_tag, tag) == 0) return item;
  // A safe interpreter must not reach storages that trusted interpreters share.
  if (Item::_shared != nullptr && !Tcl_IsSafe(_interp)) {
    for (Item* item : *Item::_shared)
      if (strcmp(item->_tag, tag) == 0) return item;
  }
  return nullptr;
}

int TbWorkspace::NumItems() const {
  return (int)_items.size();
}

TbWorkspace::Item* TbWorkspace::Nth(int index) const {
  return _items[index];
}

// Decision: closing the private entry (the empty tag) does not remove it, since temporary
// rows and paths of tags that are not open live there; its storage is replaced by a fresh
// empty in-memory one, so what was stored in it is dropped, and the paths into it are
// re-resolved on their next use.
std::string TbWorkspace::Close(Item* item) {
  std::string why = item->CloseStorage();
  if (item != Nth(0)) delete item;
  return why;
}

bool TbWorkspace::IsStorageRoot(const c4_View& view) const {
  auto holds = [&](const Item* entry) {
    return entry != nullptr && entry->_storage.Sequence() == view.Sequence();
  };
  for (const Item* item : _items)
    if (holds(item)) return true;
  for (size_t i = 0; Item::_shared != nullptr && i < Item::_shared->size(); ++i)
    if (holds((*Item::_shared)[i])) return true;
  return false;
}

TbPath* TbWorkspace::AddPath(const char*& name, Tcl_Interp* interp) {
  const char* p = name;
  c4_String tag = f4_GetToken(p);
  Item* item = Find(tag);
  if (item != nullptr) {
    TbPath* path = item->_paths.Reusable(name);
    if (path != nullptr && path->_ws == this && path->_reusable && path->_currId == sGeneration &&
        path->_path.CompareNoCase(name) == 0) {
      path->Refs(+1);
      name += strlen(name);  // the whole string named the view: no row follows
      return path;
    }
  } else {
    // A tag that is not open gives a temporary row; the cursor keeps its own string, so it
    // finds the storage once it is opened (the open moves the generation counter).
    item = Nth(0);
    name = "";
  }

  bool temp = *name == 0 && item == Nth(0) && tag.IsEmpty();
  TbPath* path = new TbPath(this, name, interp);
  // Only a temporary row asked for as such (an empty string) keeps its row across storage
  // events; one that stands in for a tag not open must be parsed again when tags change.
  path->_temp = temp;
  path->_item = item;
  item->_paths.Add(path);
  return path;
}

c4_String TbWorkspace::AllocTempRow() {
  char buf[32];
  snprintf(buf, sizeof buf, "_._!%d._", 1);
  return buf;
}

void TbWorkspace::ForgetPath(TbPath* path) {
  if (path->_item != nullptr && path->_slot >= 0) path->_item->_paths.Remove(path);
}

void TbWorkspace::Invalidate(const TbPath& path) {
  if (path._item == nullptr) return;
  c4_String key = path._path + "!";
  int n = key.GetLength();
  const TbPathList& paths = path._item->_paths;
  for (int i = 0; i < paths.Size(); ++i) {
    TbPath* other = paths.At(i);
    if (strncmp(other->_path, key, n) == 0) other->_currId = -1;
  }
}

// --- paths -----------------------------------------------------------------------------

TbPath::TbPath(TbWorkspace* workspace, const char*& path, Tcl_Interp* interp)
    : _refs(1),
      _ws(workspace),
      _path(path),
      _currId(sGeneration),
      _item(nullptr),
      _slot(-1),
      _temp(false),
      _reusable(true) {
  if (*path == 0) {
    // A temporary row: the view made for it belongs to this path alone. It is not looked
    // up by its string, so a storage a script opened under the tag "_" is never touched.
    _path = workspace->AllocTempRow();
    _reusable = false;
    return;
  }
  int n = AttachView(interp);
  path += n;
  while (n > 0 && (unsigned char)_path[n - 1] <= 0x2F) --n;
  _path = _path.Left(n);
}

TbPath::~TbPath() {
  if (_ws != nullptr) _ws->ForgetPath(this);
}

bool TbPath::IsCurrent() const {
  return _currId == sGeneration || (_temp && _ws != nullptr);
}

void TbPath::Detach() {
  _view = c4_View();
  _blockTable.reset();
  // A cursor whose string was dropped makes it again from the path: a path that names a
  // storage's view keeps its text, so such a cursor still names its row and finds it again
  // once the tag is open. The text of a temporary row or a failed parse names nothing.
  if (!_reusable) _path = "?";
  _currId = -1;
  _ws = nullptr;
  _item = nullptr;
  _temp = false;
  _reusable = false;
}

int TbPath::Refs(int diff) {
  _refs += diff;
  if (diff < 0 && _refs <= 0) {
    delete this;
    return 0;
  }
  return _refs;
}

// Walks tag.view!row.subview!row... A component that cannot be followed ends the walk: an
// unknown tag or a row that is no number gives an empty view; a property that is no subview
// leaves the view as it is, with the rest taken for the row number. Two cases would make the
// engine read outside a view or name a view no structure can hold: a row that does not
// exist before a subview, and an empty view name. They give an empty view and take the
// whole string, so no row number is left and no write through the path can succeed.
// Empty views made here are never reused for the same string.
int TbPath::AttachView(Tcl_Interp*) {
  const char* base = _path;
  const char* p = base;
  c4_String tag = f4_GetToken(p);
  TbWorkspace::Item* item = _ws != nullptr ? _ws->Find(tag) : nullptr;
  if (item == nullptr) {
    _view = c4_View();
    _reusable = false;
    return (int)(p - base);
  }
  if (*p == 0) {
    _view = item->_storage;
    return (int)(p - base);
  }

  c4_String name = f4_GetToken(p);
  if (name.IsEmpty()) {
    _view = c4_View();
    _reusable = false;
    return (int)strlen(base);
  }
  // A view the storage lacks is added to its root, in memory only, so that what is stored
  // through the path is found again through the storage (the engine's View gives a view
  // of its own when the root has no column of that name).
  c4_Storage& storage = item->_storage;
  if (storage.FindPropIndexByName(name) < 0) storage.AddProperty(c4_ViewProp(name));
  _view = storage.View(name);
  // A view declared blocked is read and changed through the blocked view; only while it
  // still has the structure of a block table (a rollback may have taken that away).
  if (item->IsBlocked(name) && Tb_IsBlockTable(storage.Description(name))) {
    _blockTable.reset(new c4_View(_view));
    _view = _blockTable->Blocked();
  }

  while (*p != 0) {
    const char* q = p;
    if (!isdigit((unsigned char)*p)) {
      _view = c4_View();
      _reusable = false;
      return (int)(q - base);
    }
    long row = strtol(f4_GetToken(p), nullptr, 10);
    if (*p == 0) return (int)(q - base);

    c4_String propName = f4_GetToken(p);
    int column = _view.FindPropIndexByName(propName);
    if (column < 0 || _view.NthProperty(column).Type() != c4_Property::kView)
      return (int)(q - base);
    if (row >= _view.GetSize()) {
      // Stale from the start: the row may exist by the next use.
      _view = c4_View();
      _reusable = false;
      _currId = -1;
      return (int)strlen(base);
    }
    c4_View sub = c4_ViewRef(_view.NthProperty(column)(_view[(int)row]));
    _view = sub;
  }
  return (int)(p - base);
}

// --- watching views ----------------------------------------------------------------------

namespace {

const char kStorageLetGo[] = "view is detached: the storage was rolled back or closed";
const char kRowRemoved[] = "view is detached: the row holding this subview was deleted or replaced";
const char kViewRemoved[] = "view is detached: the view was deleted from the storage";

// Whether the path string names a row's subview (tag.view!row.subview...), not a storage
// or one of its top-level views.
bool NamesSubview(const char* path) {
  f4_GetToken(path);
  f4_GetToken(path);
  return *path != 0;
}

}  // namespace

void TbViewWatch::Add(const c4_View& view, const TbWorkspace::Item* entry, bool subview) {
  Keep({view, entry != nullptr ? entry->_epoch : nullptr, subview});
}

void TbViewWatch::Add(const TbPath& path) {
  if (path._temp) return;
  Add(path._view, path._item, NamesSubview(path._path));
  // A blocked view never reads as detached itself: its block table tells.
  if (path._blockTable != nullptr) Add(*path._blockTable, path._item, false);
}

void TbViewWatch::Add(const TbViewWatch& other) {
  for (const Watched& watched : other._watched) Keep(watched);
}

void TbViewWatch::Keep(const Watched& watched) {
  for (const Watched& known : _watched)
    if (known.view.Sequence() == watched.view.Sequence() && known.epoch == watched.epoch) return;
  _watched.push_back(watched);
}

// Decision: an ended epoch is named first, since a rollback or close detaches subviews too.
// A view detached while its epoch goes on lost its row (or, for a top-level view, was
// dropped from the structure and let go by a commit).
const char* TbViewWatch::Lost() const {
  for (const Watched& watched : _watched)
    if (watched.epoch != nullptr && watched.epoch->ended) return kStorageLetGo;
  for (const Watched& watched : _watched)
    if (watched.view.IsDetached()) return watched.subview ? kRowRemoved : kViewRemoved;
  return nullptr;
}

// --- package entry points --------------------------------------------------------------

namespace {

// Whether an auto-commit failed while the process exited or an interpreter was deleted, and
// the exit procedure that was in place before ours (null: Tcl's own).
bool sAutoCommitFailed = false;
bool sExitProcSet = false;
Tcl_ExitProc* sOuterExitProc = nullptr;

// Closes the storages of ws, tells the auto-commits that failed on standard error, and
// deletes ws. Returns whether any auto-commit failed.
bool CloseAndDelete(TbWorkspace* ws) {
  ws->CloseAll();
  const bool failed = !ws->CloseFailures().empty();
  if (failed) {
    fputs(ws->CloseFailures().c_str(), stderr);
    fflush(stderr);
  }
  delete ws;
  return failed;
}

void ExitProc(ClientData cd) {
  if (CloseAndDelete((TbWorkspace*)cd)) sAutoCommitFailed = true;
}

// Interpreter deletion: by now Tcl has deleted the commands (their delete procedures ran)
// and most objects; the workspace detaches what is left.
// Decision: an auto-commit that fails here is told on standard error and fails the exit
// status of the process (its exit through Tcl_Exit, which Tcl_Main ends with), as one that
// fails at exit does. That is also the form it takes for a child interpreter: `interp
// delete` returns no error of what its deletion callbacks meet, and by the time they run
// the parent may be going too.
void WorkspaceDeleteProc(ClientData cd, Tcl_Interp*) {
  Tcl_DeleteExitHandler(ExitProc, cd);
  if (CloseAndDelete((TbWorkspace*)cd)) sAutoCommitFailed = true;
}

// Tcl_Exit calls this instead of ending the process itself. It closes the storages of every
// workspace first (after flushing the memo channels into their cells), committing those
// with auto-commit on, so that an exit that would report success after such a commit
// failed can report failure instead; then it exits as Tcl would have, running the other
// exit handlers.
void ExitReportingCommits(ClientData cd) {
  int status = (int)(intptr_t)cd;
  Tb_FlushMemoChannels();
  while (!sWorkspaces.empty()) {
    TbWorkspace* ws = sWorkspaces.back();
    Tcl_DeleteExitHandler(ExitProc, ws);
    ExitProc(ws);  // deleting it takes it off the list
  }
  if (sAutoCommitFailed && status == 0) status = 1;
  Tcl_SetExitProc(sOuterExitProc);
  Tcl_Exit(status);
}

int InitPackage(Tcl_Interp* interp) {
  // Without stubs (the runtime) this only checks the version of the Tcl linked in.
  if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) return TCL_ERROR;

  TbWorkspace* ws = TbWorkspace::Of(interp);
  if (ws == nullptr) {
    Tb_RegisterObjTypes();
    ws = new TbWorkspace(interp);
    Tcl_SetAssocData(interp, kAssocKey, WorkspaceDeleteProc, ws);
    Tcl_CreateExitHandler(ExitProc, ws);
    if (!sExitProcSet) {
      sExitProcSet = true;
      sOuterExitProc = Tcl_SetExitProc(ExitReportingCommits);
    }
  }

  // Every init creates the commands again; each new command replaces the old one of the
  // same name, whose delete procedure frees the old object.
  for (const TbCmdDef<TbCall>* def = TbTcl::kCommands; def->name != nullptr; ++def)
    ws->DefCmd(new TbTcl(ws, interp, *def));
  return Tcl_PkgProvide(interp, "Tb4tcl", tabula::kVersion);
}

}  // namespace

extern "C" {

int Tb4tcl_Init(Tcl_Interp* interp) {
  return InitPackage(interp);
}

int Tb_Init(Tcl_Interp* interp) {
  return InitPackage(interp);
}

// In a safe interpreter the same commands exist, but tb::file refuses everything that
// touches files or other interpreters' storages (see FileCmd and TbWorkspace::Find).
int Tb4tcl_SafeInit(Tcl_Interp* interp) {
  return InitPackage(interp);
}

int Tb_SafeInit(Tcl_Interp* interp) {
  return InitPackage(interp);
}

}  // extern "C"
