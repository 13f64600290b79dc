// The loops of the tb:: layer: tb::loop walks a cursor variable over the rows of a view,
// tb::rows runs a body for each row that tb::select's criteria pick, with the values of
// named properties in variables. Each call keeps its words and state on its own C stack:
// a body or a bound may run the same command again.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tcl/commands.h"
#include "tcl/selector.h"

// --- tb::loop ----------------------------------------------------------------------------

// The loop itself, with its rule for a storage that lets go of the view, is RunLoop's,
// shared with `$obj loop`; what is tb::loop's own is its variable, a cursor on the row.
int TbCall::LoopCmd() {
  Tcl_Obj* const name = objv[1];
  Tcl_Obj* const body = objv[objc - 1];
  Tcl_Obj* start = objc == 3 ? Tcl_ObjGetVar2(interp, name, nullptr, TCL_LEAVE_ERR_MSG)
                             : Tcl_ObjSetVar2(interp, name, nullptr, objv[2], TCL_LEAVE_ERR_MSG);
  if (start == nullptr) return Fail();
  const c4_View view = asView(start);
  if (_error) return _error;
  TbViewWatch watch;
  watch.Add(AsPath(start));

  // The bounds may be expressions that run scripts, this command among them: the words and
  // the error state are this call's own, and of what was resolved above only the counted
  // view is used after them.
  LoopRange range;
  if (LoopBounds(objc, objv, view.GetSize(), "increment must be nonzero", range)) return _error;
  // After the loop the variable holds the first index that failed the test.
  return RunLoop(
      range, body, "tb::loop", watch,
      [&](int64_t i) {
        // The row index of a cursor is 32-bit: a counter that leaves that range ends the loop.
        if (i < INT_MIN || i > INT_MAX) return TCL_BREAK;
        // The body may have changed the variable: take its current value each time.
        Tcl_Obj* cursor = Tcl_ObjGetVar2(interp, name, nullptr, TCL_LEAVE_ERR_MSG);
        if (cursor == nullptr) return Fail();
        if (Tcl_IsShared(cursor)) cursor = Tcl_DuplicateObj(cursor);
        changeIndex(cursor) = (int)i;
        Tcl_IncrRefCount(cursor);
        Tcl_Obj* stored = Tcl_ObjSetVar2(interp, name, nullptr, cursor, TCL_LEAVE_ERR_MSG);
        Tcl_DecrRefCount(cursor);
        return stored == nullptr ? Fail() : TCL_OK;
      },
      true);
}

// --- tb::rows ----------------------------------------------------------------------------

namespace {

// The variables of a tb::rows call: for each element of varList, the variable's name and
// the property word that names its value ("name" or "name:T", as tb::get reads it).
struct RowVariable {
  Tcl_Obj* name;  // one reference held
  c4_Property prop;
};

class RowVariables {
 public:
  RowVariables() = default;
  ~RowVariables() {
    for (RowVariable& var : _vars) Tcl_DecrRefCount(var.name);
  }
  RowVariables(const RowVariables&) = delete;
  RowVariables& operator=(const RowVariables&) = delete;

  // Resolves the elements of list against view; fails into call with Tcl's list message,
  // "no variables given", or the property messages of ViewProperty. Returns the recorded
  // error.
  int Parse(TbCommandCall& call, Tcl_Obj* list, const c4_View& view) {
    int count;
    Tcl_Obj** items;
    if (Tcl_ListObjGetElements(call.interp, list, &count, &items) != TCL_OK) return call.Fail();
    if (count == 0) return call.Fail("tb::rows: no variables given");
    for (int i = 0; i < count && call._error == TCL_OK; ++i) {
      const c4_Property prop = call.ViewProperty(items[i], view);
      if (call._error != TCL_OK) break;
      int length;
      const char* word = Tcl_GetStringFromObj(items[i], &length);
      if (Tb_HasExplicitType(items[i])) length -= 2;
      Tcl_Obj* name = Tcl_NewStringObj(word, length);
      Tcl_IncrRefCount(name);
      _vars.push_back({name, prop});
    }
    return call._error;
  }

  // Sets every variable to its property's value in row; fails with Tcl's message when a
  // variable cannot be set. Returns the recorded error.
  int Assign(TbCommandCall& call, const c4_RowRef& row) {
    for (RowVariable& var : _vars) {
      // The variable's own value is refilled when nothing else holds it; it is set all the
      // same, so that traces on the variable see every row, as with foreach.
      Tcl_Obj* old = Tcl_ObjGetVar2(call.interp, var.name, nullptr, 0);
      Tcl_Obj* value = call.GetValue(row, var.prop, old);
      if (value == nullptr) return call._error;
      if (Tcl_ObjSetVar2(call.interp, var.name, nullptr, value, TCL_LEAVE_ERR_MSG) == nullptr)
        return call.Fail();
    }
    return call._error;
  }

 private:
  std::vector<RowVariable> _vars;
};

}  // namespace

// Decision: the rows are chosen once, before the body first runs, as the list of their
// positions that tb::select would return (with -first and -count taken after sorting).
// Each turn then reads the values of the row at its position as the view holds it at that
// moment, so a change the body makes to a later row is seen. A body that removes rows
// ends the loop at the first position the view no longer has; rows it adds are not
// visited. A body after which the storage let go of the view (see RunLoop) ends the loop
// with an error.
int TbCall::RowsCmd() {
  Tcl_Obj* const body = objv[objc - 1];
  const c4_View view = asView(objv[2]);
  if (_error) return _error;
  TbViewWatch watch;
  watch.Add(AsPath(objv[2]));  // now: converting the other words may change objv[2]

  RowVariables vars;
  if (vars.Parse(*this, objv[1], view) != TCL_OK) return _error;

  TclSelector sel(interp, view);
  sel._limitAfterSort = true;
  if (Tb_AddSelectCriteria(*this, sel, objc - 4, objv + 3) != TCL_OK) return _error;
  std::vector<int> rows;
  sel.Positions(rows);

  for (int row : rows) {
    if (row >= view.GetSize()) break;
    if (const char* why = watch.Lost()) return Fail(why);
    if (vars.Assign(*this, view[row]) != TCL_OK) return _error;
    const int code = LoopBody(body, "tb::rows");
    if (code == TCL_BREAK) break;
    if (code != TCL_OK) return code;
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}
