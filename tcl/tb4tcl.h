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

  void DefCmd(TbTcl* cmd);
  // Forgets a command object whose Tcl command is being deleted.
  void ForgetCmd(TbTcl* cmd);
  // Deletes the Tcl commands of this workspace (their delete procedures free the objects).
  void CleanupCommands();

  // The entry of that tag (opening the file when it is not open yet); null when the file
  // cannot be opened.
  Item* Define(const char* tag, const char* fileName, int mode, bool shared);
  // This interpreter's entry of that tag, else a shared one, else null. A safe
  // interpreter does not see the shared entries of others.
  Item* Find(const char* tag) const;
  int NumItems() const;
  Item* Nth(int index) const;
  // Closes an entry. The private entry of slot 0 is not removed but emptied.
  void Close(Item* item);

  // A path for the string at name (one reference for the caller); advances name past the
  // part that names the view (to its end when a known path is reused).
  TbPath* AddPath(const char*& name, Tcl_Interp* interp);
  c4_String AllocTempRow();
  void ForgetPath(const TbPath* path);
  // Marks every path below the given one stale (cursors into subviews of moved rows).
  void Invalidate(const TbPath& path);

  Tcl_Interp* Interp() const { return _interp; }

 private:
  c4_PtrArray _items;  // Item*, slot 0 is the private in-memory entry
  Tcl_Interp* _interp;
  c4_PtrArray _commands;  // TbTcl*, owned
  friend class TbTcl;
};

// A resolved view path, reference counted, shared by cursor objects. It stays a valid
// object after its storage or workspace is gone: it is then detached (no workspace, no
// entry, an empty view, stale), and a cursor holding it re-parses its string on next use.
class TbPath {
 public:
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

// The token at p (bytes above 0x2F, taken as signed characters); advances p past it and
// past one following separator byte, but never past the terminating NUL.
c4_String f4_GetToken(const char*& p);
// Tcl_EvalObjEx with flags 0.
int Tb_EvalObj(Tcl_Interp* interp, Tcl_Obj* obj);

// The property named by obj ("name" or "name:T"), cached in obj as a "tbProperty". A
// name without type takes the type of view's property of that name, else S. The
// reference lives as long as obj keeps that internal representation.
const c4_Property& AsProperty(Tcl_Obj* obj, const c4_View& view);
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

// ---------------------------------------------------------------------------------------
// Support class: error recording and guarded wrappers of the Tcl API (tcl_objects.cc)

class Tcl {
 public:
  explicit Tcl(Tcl_Interp* interp);

  // Records the first failure of a call; later ones change nothing. Returns the recorded
  // code.
  int Fail(const char* msg = nullptr, int err = TCL_ERROR);

  Tcl_Obj* tcl_GetObjResult();
  int tcl_SetObjResult(Tcl_Obj* obj);
  int tcl_ListObjLength(Tcl_Obj* obj);
  void tcl_ListObjAppendElement(Tcl_Obj* list, Tcl_Obj* element);
  bool tcl_GetBooleanFromObj(Tcl_Obj* obj);
  int tcl_GetIntFromObj(Tcl_Obj* obj);
  long tcl_GetLongFromObj(Tcl_Obj* obj);
  double tcl_GetDoubleFromObj(Tcl_Obj* obj);
  long tcl_ExprLongObj(Tcl_Obj* obj);
  int tcl_GetIndexFromObj(Tcl_Obj* obj, const char* const* table, const char* what = "option");
  Tcl_Obj* tcl_NewStringObj(const char* str, int len = -1);

  void GetValue(const c4_RowRef& row, const c4_Property& prop, Tcl_Obj* obj = nullptr);
  void list2desc(Tcl_Obj* in, Tcl_Obj* out);

  Tcl_Interp* interp;
  int _error;
};

// ---------------------------------------------------------------------------------------
// The tb:: commands. Dispatch and row checks in tcl_objects.cc; FileCmd in file_cmd.cc;
// GetCmd, SetCmd, RowCmd, ViewCmd, CursorCmd and LoopCmd in row_cmds.cc; SelectCmd in
// select.cc; ChannelCmd in channel.cc.

class TbTcl : public Tcl {
 public:
  enum { kAnyRow = 0, kExistingRow = 1, kLimitRow = 2, kExtendRow = 3 };

  TbTcl(TbWorkspace* ws, Tcl_Interp* interp, int id, const char* cmd);
  ~TbTcl();

  static int Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  // Runs when the Tcl command goes (deleted, renamed away, replaced, interpreter deleted):
  // the object leaves its workspace and is freed once no call of it is running.
  static void DeleteProc(ClientData cd);
  // Checks the argument count of its command-table row, then runs the handler.
  int Execute(int objc, Tcl_Obj* const objv[]);

  // Makes obj a cursor and returns (a copy of) its path's view.
  c4_View asView(Tcl_Obj* obj);
  // Makes obj a cursor, drops its string, and returns its row index for the caller to
  // assign; obj must be unshared.
  int& changeIndex(Tcl_Obj* obj);
  // The row obj names, after the check of the mode (kExistingRow: inside the view;
  // kLimitRow: 0..size; kExtendRow: grows the view to hold the row, refuses negatives).
  // A failed check is recorded with Fail; callers test _error before using the row.
  c4_RowRef asRowRef(Tcl_Obj* obj, int type = kAnyRow);
  // Stores property-value word pairs into row (a single word left over is ignored);
  // stops at the first failure. Returns the recorded error.
  int SetValues(const c4_RowRef& row, int objc, Tcl_Obj* const* objv);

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

  static int Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  static void DeleteProc(ClientData cd);
  // The view of the object command named by obj, or an empty view.
  static c4_View View(Tcl_Interp* interp, Tcl_Obj* obj);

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

  ~TbView();
  static void FreeProc(char* block);

  void Register(const char* name);
  int Execute(int objc, Tcl_Obj* const objv[]);
  int Dispatch(const CmdDef* table, const char* prefix);

  int asIndex(const c4_View& view, Tcl_Obj* obj, bool mayExceed);
  int SetValues(const c4_RowRef& row, int objc, Tcl_Obj* const* objv, const c4_View& view);
  Tcl_Obj* Value(const c4_RowRef& row, const c4_Property& prop);
  int NewObject(const c4_View& view);
  c4_View PropList(int first);
  int ViewProperty(Tcl_Obj* obj, c4_Property& prop);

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
