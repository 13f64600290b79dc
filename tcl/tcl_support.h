// What the tb:: commands and the view objects share (tcl_objects.cc): the Tcl object types
// "tbProperty" and "tbCursor", the conversion of single cells to and from Tcl values, the
// per-call support class Tcl (the first failure of a call wins), the shape of a command
// table, and the life of a command's client data while calls of it run.
#ifndef TCL_TCL_SUPPORT_H_
#define TCL_TCL_SUPPORT_H_

#include <tcl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tabula/core/property.h"
#include "tabula/core/str.h"
#include "tabula/core/view.h"
#include "tcl/text.h"
#include "tcl/workspace.h"

// ---------------------------------------------------------------------------------------
// Tokens, object types and cell conversions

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
// The same in a known workspace. Always TCL_OK.
int Tb_SetCursor(TbWorkspace& ws, Tcl_Interp* interp, Tcl_Obj* obj);
// A new, unshared cursor on a fresh temporary row (row 0), without string representation.
Tcl_Obj* NewTempCursor(TbWorkspace& ws);
// One cell as a Tcl value, set into obj when given (and unshared), else into a new object;
// null for a property type that has no Tcl form. A row outside its view reads as cleared.
Tcl_Obj* GetAsObj(const c4_RowRef& row, const c4_Property& prop, Tcl_Obj* obj = nullptr);
// Stores obj into one cell: TCL_OK, or TCL_ERROR with Tcl's conversion message (cell
// unchanged) or "unsupported property type" in the result.
int SetAsObj(Tcl_Interp* interp, const c4_RowRef& row, const c4_Property& prop, Tcl_Obj* obj);

// The column of view that holds the property of that id, or -1.
int Tb_ColumnOf(const c4_View& view, int propId);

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
// Command tables

// One row of a command table: the word, its handler (a method of the per-call class Call),
// and the argument counts of a call, all words included (max 0: no limit). usage follows
// the head of the command in the wrong-number-of-arguments message (see Tcl::WrongArgs).
// Tables end with a row whose name is null, for Tcl_GetIndexFromObjStruct.
template <class Call>
struct TbCmdDef {
  const char* name;
  int (Call::*handler)();
  int min;
  int max;
  const char* usage;

  bool Accepts(int objc) const { return objc >= min && (max <= 0 || objc <= max); }
};

// ---------------------------------------------------------------------------------------
// The client data of an object command, which a script the command runs may delete (rename
// the command away, close the object, delete the interpreter): it counts the calls running
// and is freed as the last of them returns.

class TbCmdObject {
 public:
  // Keeps the object alive for the life of one call.
  class Running {
   public:
    explicit Running(TbCmdObject* object) : _object(object) { ++_object->_calls; }
    ~Running() {
      if (--_object->_calls == 0 && _object->_freeWhenDone) delete _object;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    TbCmdObject* _object;
  };

  virtual ~TbCmdObject() = default;

 protected:
  TbCmdObject() = default;
  // Deletes self now, or, when calls of it are running, as the last of them returns: for
  // the delete procedure of its command.
  static void FreeWhenDone(TbCmdObject* self);

 private:
  int _calls = 0;
  bool _freeWhenDone = false;
};

// ---------------------------------------------------------------------------------------
// Support class: the state of one call of a command (its interpreter and the first failure
// recorded), with guarded wrappers of the Tcl API and what the tb:: commands and the view
// objects share. Made on the C stack for each call, so that a script the call runs can
// call the same command again without touching this one's state.

class Tcl {
 public:
  explicit Tcl(Tcl_Interp* interp) : interp(interp), _error(TCL_OK) {}
  Tcl(const Tcl&) = delete;
  Tcl& operator=(const Tcl&) = delete;

  // Records the first failure of a call; later ones change nothing. Returns the recorded
  // code.
  int Fail(const char* msg = nullptr, int err = TCL_ERROR);
  // Fails with the one wrong-number-of-arguments message of the layer:
  //   wrong # args: should be "<head><usage>"
  // head names the command as typed before usage ("tb::", "tb::row ", "$obj view ").
  int WrongArgs(const char* head, const char* usage);
  // Looks up word in table under the name "option" (unique abbreviations), checks the
  // argument count of its row and runs its handler on call. Fails with Tcl's message for
  // an unknown word and with WrongArgs(head, usage) for a bad count.
  template <class Call>
  static int Dispatch(Call& call, const TbCmdDef<Call>* table, Tcl_Obj* word, int objc,
                      const char* head) {
    int index;
    if (Tcl_GetIndexFromObjStruct(call.interp, word, table, sizeof *table, "option", 0, &index) !=
        TCL_OK)
      return call.Fail();
    const TbCmdDef<Call>& def = table[index];
    if (!def.Accepts(objc)) return call.WrongArgs(head, def.usage);
    return (call.*def.handler)();
  }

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

  // Runs a loop body once, as tb::loop, tb::rows and `$obj loop` do. TCL_OK to go on (also
  // after continue), TCL_BREAK to end the loop with success; any other code is recorded (an
  // error gets "\n  (\"<command>\" body line N)" added to errorInfo) and returned: the
  // loop ends with it.
  int LoopBody(Tcl_Obj* body, const char* command = "tb::loop");

  // Appends to out the bracketed structure description of a Tcl layout list:
  // {a b:I {sub {x y:I}}} gives "[a,b:I,sub[x,y:I]]". A second item always makes a subview,
  // also an empty one. Every malformed part fails (Tcl's list message, "bad layout element
  // ...", "layout nested too deeply"): a restructure to a description that lost a part
  // would drop columns and their data. Returns the recorded error.
  int list2desc(Tcl_Obj* layout, std::string& out);

  Tcl_Interp* const interp;
  int _error;

 private:
  // ViewProperty without the copy: the checked property, or null after recording the
  // failure. The reference lives until the next AsProperty.
  const c4_Property* CheckedProperty(Tcl_Obj* word, const c4_View& view);
  int LayoutToDesc(Tcl_Obj* layout, std::string& out, int depth);
};

#endif  // TCL_TCL_SUPPORT_H_
