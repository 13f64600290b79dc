// Workspace and paths of the tb:: layer (workspace.cc): per interpreter, the open storages
// by tag (TbWorkspace::Item), and the resolved view paths (TbPath) that cursor objects share.
#ifndef TCL_WORKSPACE_H_
#define TCL_WORKSPACE_H_

#include <tcl.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tabula/core/str.h"
#include "tabula/core/view.h"
#include "tabula/store/storage.h"

class TbPath;
class TbTcl;

// The paths resolved through one entry, with O(1) add, remove and lookup of a path that
// may be handed out again for the same string: each path knows its slot, and the reusable
// ones are found by their string, letter case folded as path lookups fold it.
class TbPathList {
 public:
  TbPathList() = default;
  TbPathList(const TbPathList&) = delete;
  TbPathList& operator=(const TbPathList&) = delete;

  // Adds path (not owned), records its slot in it, and makes it the one Reusable finds for
  // its string.
  void Add(TbPath* path);
  // Removes path, which must be in this list: the last path takes its slot.
  void Remove(TbPath* path);
  // The path last added for exactly this string (letter case aside), or null. The caller
  // checks that it is still current.
  TbPath* Reusable(const char* name) const;
  int Size() const { return (int)_paths.size(); }
  TbPath* At(int i) const { return _paths[i]; }
  // Empties the list.
  void Clear();

 private:
  static std::string Key(const char* name);

  std::vector<TbPath*> _paths;
  std::unordered_map<std::string, TbPath*> _byName;
};

// The hashed view that `tb::view restrict` made last over one of an entry's views, with
// the change counts of the view and the map it was made at. Making a hashed view makes
// its table from all the rows and checks the map against it; the memo lets the next
// restrict with the same view, map and key count skip that while neither has changed in
// any way since (a commit changes neither). Dropped when the storage's rows are replaced
// or a view is restructured.
struct TbHashMemo {
  c4_View view, map, hashed;
  int numKeys = 0;
  t4_i64 viewChanges = -1;
  t4_i64 mapChanges = -1;
};

// One span of an entry's storage during which the views taken from it stay its own. A
// rollback (a failed transaction's too), a load and a close replace the storage's rows:
// the views taken before are left without their columns, and what is written into them is
// stored nowhere. Each such event ends the entry's epoch and starts a new one
// (Item::DetachViews), so that what holds such a view can tell.
struct TbEpoch {
  bool ended = false;
};

class TbWorkspace {
 public:
  // One open storage, named by its tag.
  class Item {
   public:
    // Opens the file (when named) in the given mode; the entry places itself into its slot
    // (and the shared list) only when that worked, see IsOpen.
    Item(const char* tag, const char* fileName, int mode, std::vector<Item*>& items, int slot,
         bool shared = false);
    // Detaches every path of the entry and closes the storage (an auto-commit storage
    // commits now, unless something else still holds its root; see CloseStorage).
    ~Item();
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    // Gives every path of the entry a fresh empty view and moves the generation counter, so
    // that every cursor on the storage is re-resolved on its next use.
    void ForceRefresh();
    // To be called where the storage's rows are replaced (a rollback, a load, a close):
    // ends the epoch, which tells view objects and running loops that their views were let
    // go of, and refreshes the entry's paths.
    void DetachViews();
    // Replaces the storage by a fresh empty in-memory one (closing the private entry).
    void Reset();
    // Whether the entry holds what it was asked to open.
    bool IsOpen() const;
    // Closes the storage now, committing it first when auto-commit is on. Returns an empty
    // string, or why that commit failed (the storage is closed all the same). Refreshes the
    // entry's paths; the entry itself stays until deleted.
    std::string CloseStorage();

    c4_String _tag;
    c4_String _fileName;
    c4_String _openFailure;  // why the file could not be opened, when the engine says
    c4_Storage _storage;
    const int _mode;    // the mode the storage was opened in
    const int _serial;  // tells this entry from a later one at the same address
    TbPathList _paths;  // not owned: each path removes itself when it dies
    std::vector<Item*>& _items;
    const int _index;
    // The depth of `tb::file transaction` bodies running on this entry (0 or 1), and
    // whether the running one failed: auto-commit then must not store half of it.
    int _transactions;
    bool _failedTransaction;
    TbHashMemo _hashMemo;
    std::shared_ptr<TbEpoch> _epoch;
    // The views `tb::view layout ... -blocked` declared blocked, by lower-case name: their
    // paths resolve to the blocked view over the stored block table.
    std::set<std::string> _blocked;

    // Declares the view of that name blocked, or plain again.
    void SetBlocked(const char* name, bool blocked);
    bool IsBlocked(const char* name) const;

    // Entries opened with -shared: visible under their tag in every interpreter.
    static std::vector<Item*>* _shared;
  };

  explicit TbWorkspace(Tcl_Interp* interp);
  // Deletes the tb:: commands it created, closes every entry and detaches every path it
  // made, so no cursor object or command that outlives it can reach it.
  ~TbWorkspace();
  TbWorkspace(const TbWorkspace&) = delete;
  TbWorkspace& operator=(const TbWorkspace&) = delete;

  // The workspace of an interpreter (associated data "tb4tcl"), or null.
  static TbWorkspace* Of(Tcl_Interp* interp);

  // Takes ownership of a command object (until its Tcl command is deleted).
  void DefCmd(TbTcl* cmd);
  // Forgets a command object whose Tcl command is being deleted.
  void ForgetCmd(TbTcl* cmd);
  // Deletes the Tcl commands of this workspace (their delete procedures free the objects).
  void CleanupCommands();

  // The entry of that tag (opening the file when it is not open yet); null when the file
  // cannot be opened. why, when given, receives the reason a file could not be opened,
  // when the engine names one (another writer, a damaged datafile); it is left as it is
  // otherwise.
  Item* Define(const char* tag, const char* fileName, int mode, bool shared,
               c4_String* why = nullptr);
  // This interpreter's entry of that tag, else a shared one, else null. A safe
  // interpreter does not see the shared entries of others.
  Item* Find(const char* tag) const;
  // The number of slots (null ones included), and the entry in a slot (may be null).
  int NumItems() const;
  Item* Nth(int index) const;
  // Closes an entry. The private entry of slot 0 is not removed but emptied. Returns an
  // empty string, or the reason the auto-commit of the close failed (closed all the same).
  std::string Close(Item* item);
  // Whether view is the root view of a storage this workspace can reach (its own entries
  // and the shared ones).
  bool IsStorageRoot(const c4_View& view) const;

  // A path for the string at name (one reference for the caller); advances name past the
  // part that names the view (to its end when a known path is reused). O(1) in the number
  // of live paths.
  TbPath* AddPath(const char*& name, Tcl_Interp* interp);
  // The path string of a temporary row, "_._!1._".
  c4_String AllocTempRow();
  // Removes the path from the path list of the entry it was registered in by AddPath.
  void ForgetPath(TbPath* path);
  // Marks every path below the given one stale (cursors into subviews of moved rows).
  void Invalidate(const TbPath& path);

  Tcl_Interp* Interp() const { return _interp; }
  // Closes the storage of every entry (the entries stay, empty), keeping the reasons of
  // failed auto-commits for CloseFailures.
  void CloseAll();
  // The reasons of the auto-commits that failed while the workspace closed its entries,
  // one line each.
  const std::string& CloseFailures() const { return _closeFailures; }

 private:
  std::vector<Item*> _items;  // slot 0 is the private in-memory entry
  Tcl_Interp* _interp;
  std::vector<TbTcl*> _commands;  // owned
  std::string _closeFailures;
};

// A resolved view path, reference counted, shared by cursor objects. It stays a valid
// object after its storage or workspace is gone: it is then detached (no workspace, no
// entry, an empty view, stale), and a cursor holding it re-parses its string on next use.
class TbPath {
 public:
  // Resolves the string at path (one reference for the caller) and advances path past the
  // part that names the view, so that a row number is left; an empty string makes a
  // temporary row with a fresh view of its own.
  TbPath(TbWorkspace* workspace, const char*& path, Tcl_Interp* interp = nullptr);
  ~TbPath();
  TbPath(const TbPath&) = delete;
  TbPath& operator=(const TbPath&) = delete;

  // Resolves _path into _view; returns how many characters of it name the view.
  int AttachView(Tcl_Interp* interp);
  // Adds diff to the reference count; deletes the path when a release brings it to 0
  // (returning 0), else returns the new count.
  int Refs(int diff);
  // Whether a cursor holding this path can use it without parsing its string again.
  bool IsCurrent() const;
  // Cuts the path loose from its entry and workspace (they are going away). A reusable
  // path keeps its text; any other's becomes "?", which names no storage.
  void Detach();

  int _refs;
  TbWorkspace* _ws;
  c4_View _view;
  c4_String _path;
  // The generation counter when made, -1 once invalidated.
  int _currId;
  // The entry whose path list holds this path, or null; and its slot in that list.
  TbWorkspace::Item* _item;
  int _slot;
  // A temporary row: its view is its own and no storage event touches it.
  bool _temp;
  // Whether AddPath may hand it out again for the same string (not after a failed parse).
  bool _reusable;
  // For a path through a blocked view: the stored block table under it (else null).
  std::unique_ptr<c4_View> _blockTable;
};

// Whether a view of the structure description desc ("_B[a,b:I]"; null for none) is a
// blocked view's block table: a single subview property "_B".
bool Tb_IsBlockTable(const char* desc);

// The process-wide path generation counter.
int Tb_Generation();

// The views a view object or a running loop works on, and the epochs of the entries they
// came from: tells when a storage let go of one of them, so that the object or loop
// refuses to go on instead of reading empty values and storing what nothing keeps.
class TbViewWatch {
 public:
  // Watches view, taken from entry (none: the view belongs to no entry). subview: the view
  // is a row's subview, which the removal of that row detaches.
  void Add(const c4_View& view, const TbWorkspace::Item* entry, bool subview);
  // Watches the view of path (a temporary row's view is its own: nothing to watch).
  void Add(const TbPath& path);
  // Watches what other watches as well.
  void Add(const TbViewWatch& other);
  // Null while every view watched is still its storage's; else why it is not.
  const char* Lost() const;

 private:
  struct Watched {
    c4_View view;
    std::shared_ptr<const TbEpoch> epoch;
    bool subview;
  };
  // Adds watched unless it is watched already.
  void Keep(const Watched& watched);

  std::vector<Watched> _watched;
};

#endif  // TCL_WORKSPACE_H_
