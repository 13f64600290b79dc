// The row commands of the tb:: layer: tb::get, tb::set, tb::row and tb::cursor. They take cursor
// objects (a path string with an optional row number, resolved and cached by SetCursorFromAny) and
// work on the row or view they name.
//
// Every command checks all of its input before it changes anything, so a command that
// fails leaves the data as it was: values are converted on a scratch row before the real
// row is touched, and a source row is checked before rows are inserted. A change the view
// itself refuses (see TbCommandCall::BeginChange) fails the command with the view's reason; the
// view is then as it was, as a refused change changes nothing.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tabula/views/algebra.h"
#include "tcl/commands.h"

namespace {

// One reference to a Tcl object for the life of a scope: for objects made by a command
// that must not leak on its failure paths.
class ObjHold {
 public:
  explicit ObjHold(Tcl_Obj* obj) : _obj(obj) { Tcl_IncrRefCount(_obj); }
  ~ObjHold() { Tcl_DecrRefCount(_obj); }
  ObjHold(const ObjHold&) = delete;
  ObjHold& operator=(const ObjHold&) = delete;

 private:
  Tcl_Obj* _obj;
};

// One reference to the resolved path of a cursor object, for commands that use the path
// after reading further words: a later word may be the very same Tcl object and convert it
// to another type, which would drop the path. (Rows are kept alive by a counted copy of
// their view, which every command holds while it uses one.)
class PathHold {
 public:
  explicit PathHold(Tcl_Obj* cursor) : _path(&AsPath(cursor)) { _path->Refs(+1); }
  ~PathHold() { _path->Refs(-1); }
  PathHold(const PathHold&) = delete;
  PathHold& operator=(const PathHold&) = delete;

  TbPath& Path() const { return *_path; }

 private:
  TbPath* _path;
};

bool SameRow(const c4_RowRef& a, const c4_RowRef& b) {
  return &a == &b;
}

}  // namespace

// --- tb::get and tb::set -----------------------------------------------------------------

int TbCall::GetCmd() {
  c4_RowRef row = asRowRef(objv[1], kExistingRow);
  if (_error) return _error;

  int oc = objc - 2;
  Tcl_Obj* const* ov = objv + 2;
  bool sizes = false;
  if (oc > 0) {
    static const char* const options[] = {"-size", nullptr};
    int option;
    // No interpreter: a word that is no option is a property name, not an error. Only a
    // word that starts like the option can be one (the empty word abbreviates nothing):
    // the test leaves every other word, usually a literal property name, as it is.
    if (*Tcl_GetString(ov[0]) == '-' &&
        Tcl_GetIndexFromObj(nullptr, ov[0], options, "option", 0, &option) == TCL_OK) {
      sizes = true;
      --oc;
      ++ov;
    }
  }

  return GetValues(row, oc, ov, sizes);
}

int TbCall::SetCmd() {
  if (objc <= 3) return GetCmd();

  c4_View view = asView(objv[1]);
  if (_error || RefuseRoot(view)) return _error;
  // Checked before the row may be appended, so that bad values change nothing at all.
  std::vector<c4_Property> props;
  if (CheckValues(view, objc - 2, objv + 2, props) != TCL_OK) return _error;

  if (StoreGrowing(view, objv[1], props, objv + 2) != TCL_OK) return _error;
  return tcl_SetObjResult(objv[1]);
}

int TbCall::StoreGrowing(c4_View& view, Tcl_Obj* cursor, const std::vector<c4_Property>& props,
                         Tcl_Obj* const* pairs) {
  const int rows = view.GetSize();
  BeginChange(view);
  c4_RowRef row = asRowRef(cursor, kExtendRow);
  if (!_error) EndChange(view);  // a view that refused to grow has no row to store into
  if (!_error) StoreValues(row, props, pairs);
  if (!_error) EndChange(view);
  if (_error && view.GetSize() > rows) view.SetSize(rows);
  return _error;
}

// --- tb::row -----------------------------------------------------------------------------

namespace {

const TbCmdDef<TbCall> kRowCommands[] = {
    {"create", &TbCall::RowCreateCmd, 2, 0, "?prop value ...?"},
    {"append", &TbCall::RowAppendCmd, 3, 0, "path ?prop value ...?"},
    {"delete", &TbCall::RowDeleteCmd, 3, 4, "cursor ?count?"},
    {"insert", &TbCall::RowInsertCmd, 3, 5, "cursor ?count? ?source?"},
    {"replace", &TbCall::RowReplaceCmd, 3, 4, "cursor ?source?"},
    {nullptr, nullptr, 0, 0, nullptr}};

}  // namespace

int TbCall::RowCmd() {
  return Dispatch(*this, kRowCommands, objc, objv);
}

int TbCall::RowCreateCmd() {
  Tcl_Obj* cursor = NewTempCursor(*work);
  ObjHold keep(cursor);
  c4_RowRef row = asRowRef(cursor, kExtendRow);
  if (!_error) SetValues(row, objc - 2, objv + 2, row.Container());
  return _error ? _error : tcl_SetObjResult(cursor);
}

int TbCall::RowAppendCmd() {
  // The path word itself is made a cursor first, so that its copy takes the resolved
  // path along: a literal path then keeps it from one append to the next, instead of
  // the copy resolving the string anew each time.
  asView(objv[2]);
  Tcl_Obj* cursor = Tcl_DuplicateObj(objv[2]);
  ObjHold keep(cursor);
  c4_View view = asView(cursor);
  if (_error || RefuseRoot(view)) return _error;
  const int rows = view.GetSize();
  if (!Tb_FitsRows(rows, 1)) return Fail("view size is too large");
  changeIndex(cursor) = rows;

  int oc = objc - 3;
  Tcl_Obj** ov = (Tcl_Obj**)objv + 3;
  if (objc == 4 && Tcl_ListObjGetElements(interp, objv[3], &oc, &ov) != TCL_OK) return Fail();
  std::vector<c4_Property> props;
  if (CheckValues(view, oc, ov, props) != TCL_OK) return _error;

  if (StoreGrowing(view, cursor, props, ov) != TCL_OK) return _error;
  return tcl_SetObjResult(cursor);
}

int TbCall::RowDeleteCmd() {
  c4_RowRef row = asRowRef(objv[2], kExistingRow);
  if (_error) return _error;
  PathHold hold(objv[2]);
  c4_View view = row.Container();
  if (RefuseRoot(view)) return _error;
  const int index = row.Index();
  int count = objc > 3 ? tcl_GetIntFromObj(objv[3]) : 1;
  if (_error) return _error;
  // A negative count removes nothing, as a zero one does.
  if (count > view.GetSize() - index) count = view.GetSize() - index;
  if (count > 0) {
    BeginChange(view);
    view.RemoveAt(index, count);
    if (EndChange(view)) return _error;
    work->Invalidate(hold.Path());
  }
  return tcl_SetObjResult(objv[2]);
}

int TbCall::RowInsertCmd() {
  c4_RowRef row = asRowRef(objv[2], kLimitRow);
  if (_error) return _error;
  PathHold hold(objv[2]);
  c4_View view = row.Container();
  if (RefuseRoot(view)) return _error;
  const int index = row.Index();
  const int count = objc > 3 ? tcl_GetIntFromObj(objv[3]) : 1;
  if (_error) return _error;

  // The source is checked and copied before any row moves: it names the row as it is
  // now, and a bad source leaves the view untouched.
  c4_Row values;
  if (objc > 4) {
    c4_RowRef source = asRowRef(objv[4], kExistingRow);
    if (_error) return _error;
    values = source;
  }
  if (count > 0) {
    if (!Tb_FitsRows(view.GetSize(), count)) return Fail("view size is too large");
    BeginChange(view);
    view.InsertAt(index, values, count);
    if (EndChange(view)) return _error;
    work->Invalidate(hold.Path());
  }
  return tcl_SetObjResult(objv[2]);
}

int TbCall::RowReplaceCmd() {
  c4_RowRef row = asRowRef(objv[2], kExistingRow);
  if (_error) return _error;
  c4_View view = row.Container();
  if (RefuseRoot(view)) return _error;
  const int index = row.Index();
  c4_Row values;  // without a source: every value cleared
  if (objc > 3) {
    c4_RowRef source = asRowRef(objv[3], kExistingRow);
    if (_error) return _error;
    if (SameRow(source, view[index])) return tcl_SetObjResult(objv[2]);
    values = source;
  }
  BeginChange(view);
  view.SetAt(index, values);
  if (EndChange(view)) return _error;
  return tcl_SetObjResult(objv[2]);
}

// --- tb::cursor --------------------------------------------------------------------------

namespace {

enum { kCursorCreate, kCursorPosition, kCursorIncr };

// Only create reads a fifth word; position and incr refuse it rather than ignore it.
const TbCmdDef<TbCall> kCursorCommands[] = {
    {"create", &TbCall::CursorCreateCmd, 3, 5, "cursorname ?cursor? ?position?"},
    {"position", &TbCall::CursorPositionCmd, 3, 4, "cursorname ?position?"},
    {"incr", &TbCall::CursorIncrCmd, 3, 4, "cursorname ?step?"},
    {nullptr, nullptr, 0, 0, nullptr}};

}  // namespace

int TbCall::CursorCmd() {
  return Dispatch(*this, kCursorCommands, objc, objv);
}

int TbCall::CursorCreateCmd() {
  return MoveCursor(kCursorCreate);
}

int TbCall::CursorPositionCmd() {
  return MoveCursor(kCursorPosition);
}

int TbCall::CursorIncrCmd() {
  return MoveCursor(kCursorIncr);
}

int TbCall::MoveCursor(int sub) {
  Tcl_Obj* const name = objv[2];
  int next = 3;
  Tcl_Obj* cursor;
  if (sub == kCursorCreate) {
    // The given cursor is always copied: it is the caller's word, not ours to change.
    cursor = objc > 3 ? Tcl_DuplicateObj(objv[next++]) : NewTempCursor(*work);
  } else {
    cursor = Tcl_ObjGetVar2(interp, name, nullptr, TCL_LEAVE_ERR_MSG);
    if (cursor == nullptr) return Fail();
    if (Tcl_IsShared(cursor)) cursor = Tcl_DuplicateObj(cursor);
  }
  // A copy would leak on the error paths below without this reference; the variable's own
  // (unshared) value gets a second one, which only this command holds while it changes it.
  ObjHold keep(cursor);

  if (SetCursorFromAny(interp, cursor) != TCL_OK) return Fail();
  int number;
  if (objc <= next) {
    if (sub == kCursorPosition) return tcl_SetObjResult(Tcl_NewIntObj(AsIndex(cursor)));
    number = sub == kCursorCreate ? 0 : 1;
  } else if (strcmp(Tcl_GetString(objv[next]), "end") == 0) {
    number = asView(cursor).GetSize() - 1;
  } else {
    number = tcl_GetIntFromObj(objv[next]);
  }
  if (_error) return _error;

  // Row indices are 32-bit; a step beyond that range is refused rather than wrapped.
  const int64_t index = sub == kCursorIncr ? (int64_t)AsIndex(cursor) + number : number;
  if (index < INT_MIN || index > INT_MAX) return Fail("cursor position out of range");
  changeIndex(cursor) = (int)index;

  Tcl_Obj* value = Tcl_ObjSetVar2(interp, name, nullptr, cursor, TCL_LEAVE_ERR_MSG);
  if (value == nullptr) return Fail();
  return tcl_SetObjResult(value);
}
