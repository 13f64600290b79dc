// The state of one call of a command of the tb:: layer (command_call.cc): TbCommandCall, the
// base of TbCall (the tb:: commands) and TbViewCall (the view objects), records the first
// failure of the call and holds what their handlers share; with the command tables that
// state each command's argument counts, the one check of those counts, and the life of a
// command's client data while calls of it run.
#ifndef TCL_COMMAND_CALL_H_
#define TCL_COMMAND_CALL_H_

#include <tcl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tabula/core/property.h"
#include "tabula/core/view.h"
#include "tcl/workspace.h"

// ---------------------------------------------------------------------------------------
// Command tables

// One row of a command table: the word, its handler (a method of the per-call class Call),
// the argument counts of a call, all words included (max 0: no limit), and usage, what the
// wrong-number-of-arguments message shows after the words that lead to the row (see
// TbCommandCall::CheckCount). The counts are stated here only: handlers do not count again.
// countText is a message of its own for a wrong count, where the layer has one: a call of
// at least textFrom words (fewer lack a word that leads to it) gets exactly that text.
// Tables end with a row whose name is null, for Tcl_GetIndexFromObjStruct.
template <class Call>
struct TbCmdDef {
  const char* name;
  int (Call::*handler)();
  int min;
  int max;
  const char* usage;
  const char* countText = nullptr;
  int textFrom = 0;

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
// The state of one call of a command (its interpreter and the first failure recorded),
// with guarded wrappers of the Tcl API and what the tb:: commands and the view objects
// share. Made on the C stack for each call, so that a script the call runs can call the
// same command again without touching this one's state.

class TbCommandCall {
 public:
  explicit TbCommandCall(Tcl_Interp* interp) : interp(interp), _error(TCL_OK) {}
  TbCommandCall(const TbCommandCall&) = delete;
  TbCommandCall& operator=(const TbCommandCall&) = delete;

  // Records the first failure of a call; later ones change nothing. Returns the recorded
  // code.
  int Fail(const char* msg = nullptr, int err = TCL_ERROR);
  // Fails with the fixed form of the wrong-number-of-arguments message:
  //   wrong # args: should be "<head><usage>"
  // head names the command as the layer spells it before usage ("tb::", "$obj view ").
  int WrongArgs(const char* head, const char* usage);
  // Checks the argument count of a call of def's row: TCL_OK, or the recorded error. A
  // wrong count fails with def's countText when it has one (and the call has textFrom
  // words); else, when the layer fixes the message of its table (head: "tb::", "$obj ",
  // "$obj view "), with
  //   wrong # args: should be "<head><usage>"
  // and otherwise with Tcl_WrongNumArgs over the first words words of objv, then usage.
  template <class Call>
  int CheckCount(const TbCmdDef<Call>& def, int objc, Tcl_Obj* const objv[], int words,
                 const char* head) {
    if (def.Accepts(objc)) return _error;
    if (def.countText != nullptr && objc >= def.textFrom) return Fail(def.countText);
    if (head != nullptr) return WrongArgs(head, def.usage);
    Tcl_WrongNumArgs(interp, words, objv, def.usage);
    return Fail();
  }
  // Looks up the second word of objv in table under the name "option" (unique
  // abbreviations), checks the argument count of its row (CheckCount, head as there) and
  // runs its handler on call. Fails with Tcl's message for an unknown word.
  template <class Call>
  static int Dispatch(Call& call, const TbCmdDef<Call>* table, int objc, Tcl_Obj* const objv[],
                      const char* head = nullptr) {
    int index;
    if (Tcl_GetIndexFromObjStruct(call.interp, objv[1], table, sizeof *table, "option", 0,
                                  &index) != TCL_OK)
      return call.Fail();
    if (call.CheckCount(table[index], objc, objv, 2, head) != TCL_OK) return call._error;
    return (call.*table[index].handler)();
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
  Tcl_WideInt tcl_GetWideIntFromObj(Tcl_Obj* obj);
  double tcl_GetDoubleFromObj(Tcl_Obj* obj);
  Tcl_WideInt tcl_ExprWideObj(Tcl_Obj* obj);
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

  // The loop over row indices of tb::loop and `$obj loop`: i runs from first by step while
  // it is short of limit in the step's direction.
  struct LoopRange {
    int64_t first = 0;
    int64_t limit = 0;
    int64_t step = 1;
  };
  // The bounds from the words before the body (both commands put them in the same places):
  // first is the fourth word, limit the fifth (else size), step the sixth (else 1), each an
  // expression. A step of 0 fails with zeroStep. Returns the recorded error.
  int LoopBounds(int objc, Tcl_Obj* const objv[], int64_t size, const char* zeroStep,
                 LoopRange& range);
  // Runs body (LoopBody, as command) for each index of range. Before each turn the loop
  // fails when a storage let go of a view in watch; then assign(i) sets the loop variable:
  // TCL_OK, TCL_BREAK to end the loop with success, or the recorded error. With pastEnd the
  // variable also gets the first index that fails the test, as the loop ends. ended, when
  // given, ends the loop with success after a body (the object looped over went). An index
  // past the range of int64_t ends the loop. Returns the recorded error, the result reset
  // on success.
  int RunLoop(const LoopRange& range, Tcl_Obj* body, const char* command, const TbViewWatch& watch,
              const std::function<int(int64_t)>& assign, bool pastEnd,
              const std::function<bool()>& ended = nullptr);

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

#endif  // TCL_COMMAND_CALL_H_
