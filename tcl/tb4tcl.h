// The tb:: command layer: Tabula for Tcl scripts.
//
// One TbWorkspace per interpreter keeps the open storages by tag. Scripts name views and
// rows with path strings (tag.view!row.subview!row); the "tbCursor" object type caches the
// resolved TbPath and row index inside the Tcl value, and the "tbProperty" type caches a
// c4_Property. TbTcl is the tb:: command family (one object per command word), TbView the
// object-style view commands, TclSelector the search engine behind tb::select and
// `$obj select`, and SiasStrategy the strategy behind memo channels (tb::channel).
//
// The layer uses the engine's public headers only; the shell reaches it through the init
// entry points at the end of this file.
#ifndef TCL_TB4TCL_H_
#define TCL_TB4TCL_H_

#include <cstdint>
#include <string>
#include <vector>

#include <tcl.h>

#include "tabula/core/array.h"
#include "tabula/core/property.h"
#include "tabula/core/str.h"
#include "tabula/core/view.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"

class TbPath;
class TbTcl;

// ---------------------------------------------------------------------------------------
// Workspace, entries and paths (workspace.cc)

class TbWorkspace {
 public:
  // One open storage, named by its tag.
  class Item {
   public:
    // Opens the file (when named) in the given mode; the entry places itself into its slot
    // (and the shared list) only when that worked, see IsOpen.
    Item(const char* tag, const char* fileName, int mode, c4_PtrArray& items, int slot,
         bool shared = false);
    // Detaches every path of the entry and closes the storage (an auto-commit storage
    // commits now, unless something else still holds its root).
    ~Item();
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    // Gives every path of the entry a fresh empty view and moves the generation counter, so
    // that every cursor on the storage is re-resolved on its next use.
    void ForceRefresh();
    // Replaces the storage by a fresh empty in-memory one (closing the private entry).
    void Reset();
    // Whether the entry holds what it was asked to open.
    bool IsOpen() const;

    c4_String _tag;
    c4_String _fileName;
    c4_String _openFailure;  // why the file could not be opened, when the engine says
    c4_Storage _storage;
    c4_PtrArray _paths;  // TbPath*, not owned: each path removes itself when it dies
    c4_PtrArray& _items;
    const int _index;

    // Entries opened with -shared: visible under their tag in every interpreter.
    static c4_PtrArray* _shared;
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
  // cannot be opened.
  // why, when given, receives the reason a file could not be opened, when the engine names
  // one (another writer holding the file); it is left as it is otherwise.
  Item* Define(const char* tag, const char* fileName, int mode, bool shared,
               c4_String* why = nullptr);
  // This interpreter's entry of that tag, else a shared one, else null. A safe
  // interpreter does not see the shared entries of others.
  Item* Find(const char* tag) const;
  // The number of slots (null ones included), and the entry in a slot (may be null).
  int NumItems() const;
  Item* Nth(int index) const;
  // Closes an entry. The private entry of slot 0 is not removed but emptied.
  void Close(Item* item);
  // Whether view is the root view of a storage this workspace can reach (its own entries
  // and the shared ones).
  bool IsStorageRoot(const c4_View& view) const;

  // A path for the string at name (one reference for the caller); advances name past the
  // part that names the view (to its end when a known path is reused).
  TbPath* AddPath(const char*& name, Tcl_Interp* interp);
  // The path string of a temporary row, "_._!1._".
  c4_String AllocTempRow();
  // Removes the path from the path list of the entry it was registered in by AddPath.
  void ForgetPath(const TbPath* path);
  // Marks every path below the given one stale (cursors into subviews of moved rows).
  void Invalidate(const TbPath& path);

  Tcl_Interp* Interp() const { return _interp; }

 private:
  c4_PtrArray _items;  // Item*, slot 0 is the private in-memory entry
  Tcl_Interp* _interp;
  c4_PtrArray _commands;  // TbTcl*, owned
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
  // Cuts the path loose from its entry and workspace (they are going away).
  void Detach();

  int _refs;
  TbWorkspace* _ws;
  c4_View _view;
  c4_String _path;
  // The generation counter when made, -1 once invalidated.
  int _currId;
  // The entry whose path list holds this path, or null.
  TbWorkspace::Item* _item;
  // A temporary row: its view is its own and no storage event touches it.
  bool _temp;
  // Whether AddPath may hand it out again for the same string (not after a failed parse).
  bool _reusable;
};

// The process-wide path generation counter.
int Tb_Generation();

// ---------------------------------------------------------------------------------------
// Tokens, object types and cell conversions (tcl_objects.cc)

// Registers the object types "tbProperty" and "tbCursor" with Tcl.
void Tb_RegisterObjTypes();
// The token at p (bytes above 0x2F, taken as signed characters); advances p past it and
// past one following separator byte, but never past the terminating NUL.
c4_String f4_GetToken(const char*& p);
// Tcl_EvalObjEx with flags 0.
int Tb_EvalObj(Tcl_Interp* interp, Tcl_Obj* obj);

// The property named by obj ("name" or "name:T"), cached in obj as a "tbProperty". A bare
// name takes the type of view's column of that name, else S; a cached property of a bare
// name is resolved again when its type is not the one that rule gives for view (the same
// literal serves many views). A typed name keeps its type: Tcl::ViewProperty checks it
// against the view. The reference lives only until the next AsProperty (it may lie in obj's
// internal representation or in a small memo of recent names): callers copy it.
const c4_Property& AsProperty(Tcl_Obj* obj, const c4_View& view);
// Whether obj names its type itself ("name:T", as AsProperty reads it).
bool Tb_HasExplicitType(Tcl_Obj* obj);
// The two words of a cursor's internal representation; obj must be a "tbCursor".
TbPath& AsPath(Tcl_Obj* obj);
int& AsIndex(Tcl_Obj* obj);
// Makes obj a cursor (parsing its string again when its path is stale) in the workspace of
// interp. TCL_OK; TCL_ERROR, obj unchanged, only when interp has no workspace.
int SetCursorFromAny(Tcl_Interp* interp, Tcl_Obj* obj);
// A new, unshared cursor on a fresh temporary row (row 0), without string representation.
Tcl_Obj* NewTempCursor(TbWorkspace& ws);
// One cell as a Tcl value, set into obj when given (and unshared), else into a new object;
// null for a property type that has no Tcl form. A row outside its view reads as cleared.
Tcl_Obj* GetAsObj(const c4_RowRef& row, const c4_Property& prop, Tcl_Obj* obj = nullptr);
// Stores obj into one cell: TCL_OK, or TCL_ERROR with Tcl's conversion message (cell
// unchanged) or "unsupported property type" in the result.
int SetAsObj(Tcl_Interp* interp, const c4_RowRef& row, const c4_Property& prop, Tcl_Obj* obj);

// The most rows a command grows a view to. Columns address their bytes with 32-bit offsets,
// and the widest fixed-size cells (L and D) take 8 bytes each.
const int kTbMaxRows = 0x7FFFFFFF / 8;
// Whether a view of rows rows can take more rows (more may be negative).
bool Tb_FitsRows(int rows, int64_t more);
// The properties of view as a Tcl list: each name, with ":T" unless the type is S.
Tcl_Obj* Tb_PropertyList(const c4_View& view);
// Whether map can serve as the hash map of a hashed view over view. A hashed view empties a
// map that does not hold its table and gives it the two integer columns _H and _R, so only
// an empty view without properties, or one of exactly those columns, may be used.
bool Tb_IsHashMap(const c4_View& map, const c4_View& view);

// ---------------------------------------------------------------------------------------
// Support class: error recording and guarded wrappers of the Tcl API, and what the tb::
// commands and the view objects share (tcl_objects.cc)

class Tcl {
 public:
  explicit Tcl(Tcl_Interp* interp);
  virtual ~Tcl();

  // Runs one call of an object command whose client data is self: refuses (with
  // "Initialization error in dispatcher") a call from another interpreter or without an
  // object, and keeps self alive until the call is over, since a script the call runs may
  // delete the command (see FreeWhenDone).
  static int Call(Tcl* self, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);

  // Records the first failure of a call; later ones change nothing. Returns the recorded
  // code.
  int Fail(const char* msg = nullptr, int err = TCL_ERROR);

  // Wrappers: each does nothing and returns its default (0, -1, null) when an error is
  // recorded; otherwise it calls Tcl and records Tcl's return code (and message).
  Tcl_Obj* tcl_GetObjResult();
  // Sets the result also when an error is recorded; returns the recorded error.
  int tcl_SetObjResult(Tcl_Obj* obj);
  int tcl_ListObjLength(Tcl_Obj* obj);
  // A null element records a failure without message.
  void tcl_ListObjAppendElement(Tcl_Obj* list, Tcl_Obj* element);
  bool tcl_GetBooleanFromObj(Tcl_Obj* obj);
  int tcl_GetIntFromObj(Tcl_Obj* obj);
  long tcl_GetLongFromObj(Tcl_Obj* obj);
  double tcl_GetDoubleFromObj(Tcl_Obj* obj);
  long tcl_ExprLongObj(Tcl_Obj* obj);
  int tcl_GetIndexFromObj(Tcl_Obj* obj, const char* const* table, const char* what = "option");
  Tcl_Obj* tcl_NewStringObj(const char* str, int len = -1);

  // The property word names in view, for a command that reads, stores or compares cells:
  // AsProperty, checked. A type letter that names no cell type fails with "unsupported
  // property type"; a typed name that disagrees with the view's column of that name fails
  // with "property type differs from the view's" (a column takes the bytes of another type
  // as its own and reads its own bytes as another type's). A copy, so that converting
  // another word, which may be the same Tcl object, cannot free it.
  c4_Property ViewProperty(Tcl_Obj* word, const c4_View& view);
  // GetAsObj, recording "unsupported property type" when the type has no Tcl form (null).
  Tcl_Obj* GetValue(const c4_RowRef& row, const c4_Property& prop, Tcl_Obj* obj = nullptr);
  // The result of reading a row (tb::get, `$obj get`): with no property words a flat list
  // of name and value over the row's properties but subviews, with one word its bare value,
  // with several the list of their values. With sizes, each value is the cell's size in
  // bytes instead. Returns the recorded error.
  int GetValues(const c4_RowRef& row, int objc, Tcl_Obj* const* objv, bool sizes = false);

  // Property-value word pairs of a command that stores values (tb::set, tb::row create and
  // append, `$obj set`, `$obj insert`, `$obj find`). A single word left over is ignored.
  // CheckValues resolves every property against view (ViewProperty; a subview cannot be
  // stored) and converts every number on a scratch row, before anything is stored, so a
  // command that fails changes nothing. StoreValues then stores the pairs that CheckValues
  // accepted into row. SetValues does both, for a row that exists already. Each returns
  // the recorded error.
  int CheckValues(const c4_View& view, int objc, Tcl_Obj* const* objv,
                  std::vector<c4_Property>& props);
  int StoreValues(const c4_RowRef& row, const std::vector<c4_Property>& props,
                  Tcl_Obj* const* objv);
  int SetValues(const c4_RowRef& row, int objc, Tcl_Obj* const* objv, const c4_View& view);

  // Fails with "the root view of a storage cannot be changed" when view is the root view of
  // a storage open in this interpreter's workspace (or shared), or when derived says that
  // changes of view reach such a root: its one row holds the storage's views, so removing,
  // clearing or adding rows there would drop or hide them. Returns the recorded error.
  int RefuseRoot(const c4_View& view, bool derived = false);
  // Resizes view to size rows (new rows are empty), after the checks of a size the script
  // asked for: not negative, at most kTbMaxRows, not a storage's root view. Returns the
  // recorded error.
  int Resize(c4_View& view, int size);

  // A change that a view refuses (any change of a selection or sort, of a read-only view, of
  // a computed view that takes none) changes nothing and leaves its reason on the view
  // (c4_View::Failure). A command that changes rows or cells through a view calls
  // BeginChange before, which forgets an older refusal, and EndChange after: a refusal
  // since then fails the command with "view refused the change: " and the reason, so that
  // a change that did not happen is never reported as done. Returns the recorded error.
  void BeginChange(c4_View& view);
  int EndChange(const c4_View& view);

  // Runs a loop body once, as tb::loop and `$obj loop` do. TCL_OK to go on (also after
  // continue), TCL_BREAK to end the loop with success; any other code is recorded (an error
  // gets the body's line added to errorInfo) and returned: the loop ends with it.
  int LoopBody(Tcl_Obj* body);

  // Appends to out the bracketed structure description of a Tcl layout list:
  // {a b:I {sub {x y:I}}} gives "[a,b:I,sub[x,y:I]]". A second item always makes a subview,
  // also an empty one. Every malformed part fails (Tcl's list message, "bad layout element
  // ...", "layout nested too deeply"): a restructure to a description that lost a part
  // would drop columns and their data. Returns the recorded error.
  int list2desc(Tcl_Obj* layout, std::string& out);

  Tcl_Interp* interp;
  int _error;

 protected:
  // Runs one call of the command (see Call).
  virtual int Execute(int objc, Tcl_Obj* const objv[]) = 0;
  // Deletes self now, or, when calls of it are running, as the last of them returns: for
  // the delete procedure of its command, which a running call may have triggered.
  static void FreeWhenDone(Tcl* self);

 private:
  // ViewProperty without the copy: the checked property, or null after recording the
  // failure. The reference lives until the next AsProperty.
  const c4_Property* CheckedProperty(Tcl_Obj* word, const c4_View& view);

  // The calls of self running now (nested ones included), and whether the last of them
  // is to delete self. A counter rather than Tcl_Preserve: every tb:: call passes here,
  // and Tcl_Preserve takes a lock and searches a process-wide list.
  int _calls;
  bool _freeWhenDone;

  int LayoutToDesc(Tcl_Obj* layout, std::string& out, int depth);
};

// ---------------------------------------------------------------------------------------
// The tb:: commands. Dispatch and row checks in tcl_objects.cc; FileCmd in file_cmd.cc;
// GetCmd, SetCmd, RowCmd, ViewCmd, CursorCmd and LoopCmd in row_cmds.cc; SelectCmd in
// select.cc; ChannelCmd in channel.cc.

class TbTcl : public Tcl {
 public:
  enum { kAnyRow = 0, kExistingRow = 1, kLimitRow = 2, kExtendRow = 3 };

  // Creates the Tcl command cmd (replacing one of that name) for row id of the command
  // table; the workspace takes the object with DefCmd.
  TbTcl(TbWorkspace* ws, Tcl_Interp* interp, int id, const char* cmd);
  ~TbTcl() override;

  // The Tcl command procedure: Tcl::Call of the object.
  static int Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  // Runs when the Tcl command goes (deleted, renamed away, replaced, interpreter deleted):
  // the object leaves its workspace and is freed once no call of it is running.
  static void DeleteProc(ClientData cd);
  // Checks the argument count of its command-table row, then runs the handler.
  int Execute(int objc, Tcl_Obj* const objv[]) override;

  // Makes obj a cursor and returns (a copy of) its path's view.
  c4_View asView(Tcl_Obj* obj);
  // Makes obj a cursor, drops its string, and returns its row index for the caller to
  // assign; obj must be unshared.
  int& changeIndex(Tcl_Obj* obj);
  // The row obj names, after the check of the mode (kExistingRow: inside the view;
  // kLimitRow: 0..size; kExtendRow: grows the view to hold the row, refuses negatives).
  // A failed check is recorded with Fail; callers test _error before using the row.
  c4_RowRef asRowRef(Tcl_Obj* obj, int type = kAnyRow);

  // The handlers of the command table, one per tb:: command, reading objc and objv: each
  // sets the interpreter result and returns TCL_OK, or returns the recorded error (the
  // result then holds its message).
  int GetCmd();
  int SetCmd();
  int CursorCmd();
  int RowCmd();
  int ViewCmd();
  int FileCmd();
  int LoopCmd();
  int SelectCmd();
  int ChannelCmd();

  int id;
  int objc;
  Tcl_Obj* const* objv;
  c4_String msg;
  TbWorkspace* work;
  Tcl_Command token;  // the Tcl command, so the workspace can delete it
};

// ---------------------------------------------------------------------------------------
// Search engine of tb::select and `$obj select` (select.cc)

class TclSelector {
 public:
  // The criterion kinds: the option numbers of tb::select, and kPlain for a criterion named
  // by a bare property word.
  enum {
    kPlain = -1,
    kMin,
    kMax,
    kExact,
    kGlob,
    kRegexp,
    kKeyword,
    kFirst,
    kCount,
    kSort,
    kRsort,
    kGlobNoCase
  };
  // The option words, in kind order (Tcl_GetIndexFromObj table).
  static const char* const kOptions[];

  TclSelector(Tcl_Interp* interp, const c4_View& view);
  ~TclSelector();
  TclSelector(const TclSelector&) = delete;
  TclSelector& operator=(const TclSelector&) = delete;

  // A property list (an empty view) of the words of the Tcl list obj, each resolved against
  // the searched view; a list that does not parse gives no properties.
  c4_View GetAsProps(Tcl_Obj* obj);
  // Adds a criterion of that kind on the properties of the list props; one without any
  // property is dropped. Always TCL_OK.
  int AddCondition(int id, Tcl_Obj* props, Tcl_Obj* value);
  // Whether text satisfies the string criterion of that kind.
  bool MatchOneString(int id, const char* value, const char* crit);
  // Whether the row satisfies every criterion.
  bool Match(const c4_RowRef& row);
  // Stores the exact criteria (plain ones and -exact) on a single property into the key row,
  // so that a keyed view can narrow the rows a search visits.
  void ExactKeyProps(const c4_RowRef& row);
  // Runs the search. Appends the matching positions to list (an unshared Tcl list) when it
  // is not null; stores into result, when not null, a view with one integer property
  // "index" holding the same positions in the same order. TCL_ERROR only when list is not a
  // list.
  int DoSelect(Tcl_Obj* list, c4_View* result = nullptr);

  c4_PtrArray _conditions;  // owned condition records
  Tcl_Interp* _interp;
  c4_View _view;
  Tcl_Obj* _temp;  // one cell value rendered through GetAsObj, while prepared
  c4_View _sortProps;
  c4_View _sortRevProps;
  int _first;
  int _count;

 private:
  struct Condition;
  struct Term;

  // Converts every criterion once, before rows are visited; Unprepare drops that state.
  void Prepare();
  void Unprepare();
  bool MatchCondition(Condition& cond, c4_Cursor row);
  const char* CellText(const Term& term, c4_Cursor row);

  bool _prepared;
  c4_Bytes _cell;  // the cell value last read by a scan
  c4_Bytes _text;  // a text cell without its terminating NUL, terminated
  char _number[32];
  unsigned char _fold[256];  // the C library's tolower, as the text comparison uses it
};

// True when word starts a word of text, letter case ignored ("port" in "the portal").
bool MatchOneKeyword(const char* text, const c4_String& word);

// Walks the criteria words of tb::select (or `$obj select`) into the selector; fails into
// tcl with the layer's messages. Returns the recorded error.
int Tb_AddSelectCriteria(Tcl& tcl, TclSelector& sel, int objc, Tcl_Obj* const objv[]);

// ---------------------------------------------------------------------------------------
// View objects (view_obj.cc)

class TbView : public Tcl {
 public:
  // A new object command on view, named name, or automatically (view0, view1, ...) when
  // name is null or empty. The object belongs to its command: it is freed after the
  // command is deleted and no call of it is still running.
  TbView(Tcl_Interp* interp, const c4_View& view, const char* name = nullptr);
  TbView(Tcl_Interp* interp, const char* name = nullptr);

  // The Tcl command procedure: Tcl::Call of the object.
  static int Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  // Runs when the command goes (close, rename to {}, replaced, interpreter deleted): the
  // object is freed once no call of it is running.
  static void DeleteProc(ClientData cd);
  // The view of the object command named by obj, or an empty view.
  static c4_View View(Tcl_Interp* interp, Tcl_Obj* obj);
  // The view object of the command named by obj, or null.
  static TbView* Named(Tcl_Interp* interp, Tcl_Obj* obj);

  // The name the command was created with.
  const c4_String& Name() const { return _name; }

 private:
  typedef int (TbView::*Handler)();
  // One row of a subcommand table; counts include the object's word (or, for the options
  // of `view`, start with the word view).
  struct CmdDef {
    const char* name;
    Handler proc;
    int min;
    int max;  // 0: no limit
    const char* usage;
  };
  static const CmdDef kCommands[];
  static const CmdDef kViewOptions[];

  ~TbView() override;

  void Register(const char* name);
  int Execute(int objc, Tcl_Obj* const objv[]) override;
  int Dispatch(const CmdDef* table, const char* prefix);

  // The row index obj names ("end" included): with mayExceed 0..size (where a row may go
  // in), else an existing row. A failed check is recorded; the caller tests _error.
  int asIndex(const c4_View& view, Tcl_Obj* obj, bool mayExceed);
  // Stores the property-value pairs from word first on into row (Tcl::SetValues against
  // this object's view); an odd number of words fails with "bad args: must be prop value
  // pairs".
  int SetPairs(const c4_RowRef& row, int first);
  // Makes a new automatically named object on view and sets its name as the result, unless
  // an error is recorded. onRoot: changes of view reach a storage's root view.
  int NewObject(const c4_View& view, bool onRoot = false);
  // Whether a view derived from this object's view (and from the object named by word
  // otherWord, when given) passes changes on to a storage's root view.
  bool Derived(int otherWord = 0) const;
  // The properties named by the words from first on (ViewProperty), as a property list.
  c4_View PropList(int first);
  // The subview property named by obj; "bad property: must be a view" for any other type.
  int SubviewProperty(Tcl_Obj* obj, c4_Property& prop);

  int CloseCmd();
  int DeleteCmd();
  int ExistsCmd();
  int FindCmd();
  int GetCmd();
  int InfoCmd();
  int InsertCmd();
  int OpenCmd();
  int SearchCmd();
  int SelectCmd();
  int SetCmd();
  int SizeCmd();
  int LoopCmd();
  int ViewCmd();

  int BlockedCmd();
  int CloneCmd();
  int ConcatCmd();
  int CopyCmd();
  int DifferentCmd();
  int DupCmd();
  int FlattenCmd();
  int GroupByCmd();
  int HashCmd();
  int IndexedCmd();
  int IntersectCmd();
  int JoinCmd();
  int MapCmd();
  int MinusCmd();
  int OrderedCmd();
  int PairCmd();
  int ProductCmd();
  int ProjectCmd();
  int RangeCmd();
  int ReadOnlyCmd();
  int RenameCmd();
  int RestrictCmd();
  int UnionCmd();
  int UniqueCmd();

  int objc;
  Tcl_Obj* const* objv;
  Tcl_Command _cmd;  // null once the command is deleted
  c4_String msg;
  c4_View _view;
  c4_String _name;
  // The view is a storage's root view, or derived from one so that changes through it
  // would reach the root's row: such changes are refused as on the root itself.
  bool _onRoot;
};

// ---------------------------------------------------------------------------------------
// Memo channels (channel.cc): SiasStrategy and the channel type "tb" are internal to it.

// ---------------------------------------------------------------------------------------
// Package entry points (workspace.cc)

extern "C" {
int Tb4tcl_Init(Tcl_Interp* interp);
int Tb4tcl_SafeInit(Tcl_Interp* interp);
int Tb_Init(Tcl_Interp* interp);
int Tb_SafeInit(Tcl_Interp* interp);
}

#endif  // TCL_TB4TCL_H_
