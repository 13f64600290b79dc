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

// Decision: when a body rolls the storage back or closes it, or deletes the row that holds
// the subview being walked, every loop (this one, tb::rows and $obj loop) stops with an
// error before the next row rather than end quietly: the rows left would read as empty
// and take nothing written, and a loop that just ended would pass for one that visited
// them all. A body that does so and then breaks ends the loop as any break does.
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
  int64_t first = objc >= 5 ? tcl_ExprLongObj(objv[3]) : 0;
  int64_t limit = objc >= 6 ? tcl_ExprLongObj(objv[4]) : view.GetSize();
  int64_t incr = objc >= 7 ? tcl_ExprLongObj(objv[5]) : 1;
  if (_error) return _error;
  if (incr == 0) return Fail("increment must be nonzero");

  for (int64_t i = first;;) {
    // The row index of a cursor is 32-bit: a counter that leaves that range ends the loop.
    if (i < INT_MIN || i > INT_MAX) break;
    // The body may have changed the variable: take its current value each time.
    Tcl_Obj* cursor = Tcl_ObjGetVar2(interp, name, nullptr, TCL_LEAVE_ERR_MSG);
    if (cursor == nullptr) return Fail();
    if (Tcl_IsShared(cursor)) cursor = Tcl_DuplicateObj(cursor);
    changeIndex(cursor) = (int)i;
    Tcl_IncrRefCount(cursor);
    Tcl_Obj* stored = Tcl_ObjSetVar2(interp, name, nullptr, cursor, TCL_LEAVE_ERR_MSG);
    Tcl_DecrRefCount(cursor);
    if (stored == nullptr) return Fail();

    if (!(i < limit && incr > 0) && !(i > limit && incr < 0)) break;
    if (const char* why = watch.Lost()) return Fail(why);
    const int code = LoopBody(body, "tb::loop");
    if (code == TCL_BREAK) break;
    if (code != TCL_OK) return code;
    if (__builtin_add_overflow(i, incr, &i)) break;
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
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
  int Parse(Tcl& call, Tcl_Obj* list, const c4_View& view) {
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
  int Assign(Tcl& call, const c4_RowRef& row) {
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
// visited. A body after which the storage let go of the view (see LoopCmd) ends the loop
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
