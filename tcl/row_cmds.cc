// The row and view commands of the tb:: layer: tb::get, tb::set, tb::row, tb::view,
// tb::cursor and tb::loop. They take cursor objects (a path string with an optional row
// number, resolved and cached by SetCursorFromAny) and work on the row or view they name.
//
// Every command checks all of its input before it changes anything, so a command that
// fails leaves the data as it was: values are converted on a scratch row before the real
// row is touched, and a source row is checked before rows are inserted. A change the view
// itself refuses (see Tcl::BeginChange) fails the command with the view's reason; the view
// is then as it was, as a refused change changes nothing.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tabula/views/algebra.h"
#include "tcl/tb4tcl.h"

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

// --- layout lists ------------------------------------------------------------------------

// A plain field of a layout list: its name, unless that would not read back as one list
// item (a name with a space would read as a subview and its fields); then the one-item list
// of it.
Tcl_Obj* PlainField(const std::string& field) {
  Tcl_Obj* obj = Tcl_NewStringObj(field.data(), (int)field.size());
  int count;
  Tcl_Obj** items;
  if (Tcl_ListObjGetElements(nullptr, obj, &count, &items) == TCL_OK && count == 1 &&
      field == Tcl_GetString(items[0]))
    return obj;
  Tcl_DecrRefCount(obj);  // never referenced: frees it
  obj = Tcl_NewStringObj(field.data(), (int)field.size());
  return Tcl_NewListObj(1, &obj);
}

// Appends to list the Tcl layout of the fields at desc (a structure description such as
// "a:S,b:I,sub[x:S,y:I]") up to the "]" that closes them or the end of the text, and
// steps desc past them. A plain field becomes its name (with ":T" unless it is a string),
// a subview the pair {name {fields}}. Names run up to the next ",", "[" or "]" and are
// quoted as list elements, so every name comes back as it was. The recursion is bounded by
// the nesting the storage accepts in a structure.
void DescToLayout(const char*& desc, Tcl_Obj* list) {
  while (*desc != 0 && *desc != ']') {
    size_t n = strcspn(desc, ",[]");
    std::string field(desc, n);
    desc += n;
    if (*desc == '[') {
      ++desc;
      Tcl_Obj* pair[2] = {Tcl_NewStringObj(field.data(), (int)field.size()), Tcl_NewObj()};
      DescToLayout(desc, pair[1]);
      if (*desc == ']') ++desc;
      Tcl_ListObjAppendElement(nullptr, list, Tcl_NewListObj(2, pair));
    } else {
      if (field.size() >= 2 && field.compare(field.size() - 2, 2, ":S") == 0)
        field.resize(field.size() - 2);  // string properties are shown without their type
      Tcl_ListObjAppendElement(nullptr, list, PlainField(field));
    }
    if (*desc == ',') ++desc;
  }
}

Tcl_Obj* layout2list(const char* desc) {
  Tcl_Obj* list = Tcl_NewObj();
  DescToLayout(desc, list);
  return list;
}

}  // namespace

// --- tb::get and tb::set -----------------------------------------------------------------

int TbTcl::GetCmd() {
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

int TbTcl::SetCmd() {
  if (objc <= 3) return GetCmd();

  c4_View view = asView(objv[1]);
  if (_error || RefuseRoot(view)) return _error;
  const int rows = view.GetSize();
  // Checked before the row may be appended, so that bad values change nothing at all.
  std::vector<c4_Property> props;
  if (CheckValues(view, objc - 2, objv + 2, props) != TCL_OK) return _error;

  BeginChange(view);
  c4_RowRef row = asRowRef(objv[1], kExtendRow);
  if (!_error) EndChange(view);  // a view that refused to grow has no row to store into
  if (!_error) StoreValues(row, props, objv + 2);
  if (!_error) EndChange(view);
  if (_error) {
    if (view.GetSize() > rows) view.SetSize(rows);
    return _error;
  }
  return tcl_SetObjResult(objv[1]);
}

// --- tb::row -----------------------------------------------------------------------------

int TbTcl::RowCmd() {
  static const char* const subCmds[] = {"create", "append", "delete", "insert", "replace", nullptr};
  enum { kCreate, kAppend, kDelete, kInsert, kReplace };
  // Argument counts of each subcommand (with tb::row and its option), for the message of a
  // call that lacks its cursor or has words no subcommand reads.
  static const struct {
    int min, max;
    const char* usage;
  } counts[] = {{2, 0, "?prop value ...?"},
                {3, 0, "path ?prop value ...?"},
                {3, 4, "cursor ?count?"},
                {3, 5, "cursor ?count? ?source?"},
                {3, 4, "cursor ?source?"}};

  const int sub = tcl_GetIndexFromObj(objv[1], subCmds);
  if (sub < 0) return _error;
  if (objc < counts[sub].min || (counts[sub].max > 0 && objc > counts[sub].max)) {
    Tcl_WrongNumArgs(interp, 2, objv, counts[sub].usage);
    return Fail();
  }

  switch (sub) {
    case kCreate: {
      Tcl_Obj* cursor = NewTempCursor(*work);
      ObjHold keep(cursor);
      c4_RowRef row = asRowRef(cursor, kExtendRow);
      if (!_error) SetValues(row, objc - 2, objv + 2, row.Container());
      return _error ? _error : tcl_SetObjResult(cursor);
    }

    case kAppend: {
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

      BeginChange(view);
      c4_RowRef row = asRowRef(cursor, kExtendRow);
      if (!_error) EndChange(view);
      if (!_error) StoreValues(row, props, ov);
      if (!_error) EndChange(view);
      if (_error) {
        if (view.GetSize() > rows) view.SetSize(rows);
        return _error;
      }
      return tcl_SetObjResult(cursor);
    }

    case kDelete: {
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

    case kInsert: {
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

    case kReplace: {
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
  }
  return _error;
}

// --- tb::view ----------------------------------------------------------------------------

int TbTcl::ViewCmd() {
  static const char* const subCmds[] = {"layout",   "delete", "size", "properties", "locate",
                                        "restrict", "open",   "new",  "info",       nullptr};
  enum { kLayout, kDelete, kSize, kProperties, kLocate, kRestrict, kOpen, kNew, kInfo };
  static const char* const usages[] = {"tag.view ?layout?",
                                       "tag.view",
                                       "path ?newsize?",
                                       "path",
                                       "path ?-force? key ?key ...?",
                                       "path hashview keycount key ?key ...?",
                                       "path ?command-name?",
                                       "?command-name?",
                                       "path"};
  // The most words each subcommand reads (0: no limit); more is refused, not ignored.
  static const int maxWords[] = {0, 3, 4, 3, 0, 0, 0, 0, 3};

  const int sub = tcl_GetIndexFromObj(objv[1], subCmds);
  if (sub < 0) return _error;
  // Every subcommand but new names its view in the third word.
  if ((sub != kNew && objc < 3) || (maxWords[sub] > 0 && objc > maxWords[sub])) {
    Tcl_WrongNumArgs(interp, 2, objv, usages[sub]);
    return Fail();
  }

  switch (sub) {
    case kLayout:
    case kDelete: {
      const char* p = Tcl_GetString(objv[2]);
      TbWorkspace::Item* item = work->Find(f4_GetToken(p));
      if (item == nullptr) return Fail("no storage with this name");
      c4_Storage& storage = item->_storage;
      const char* start = p;
      c4_String name = f4_GetToken(p);

      if (sub == kLayout && objc == 3) {
        const char* desc = storage.Description(name);
        if (desc == nullptr) return Fail("no view with this name");
        return tcl_SetObjResult(layout2list(desc));
      }

      if (name.IsEmpty() || start[name.GetLength()] != 0) return Fail("unrecognized view name");
      if (sub == kDelete) {
        // The structure decides: a dropped view keeps its column in memory until a commit.
        if (storage.Description(name) == nullptr) return Fail("no view with this name");
        storage.GetAs(name);
        item->ForceRefresh();
        if (storage.Description(name) != nullptr) return Fail("view could not be deleted");
        return tcl_SetObjResult(objv[2]);
      }

      std::string desc = name.Text();
      if (list2desc(objv[3], desc) != TCL_OK) return _error;
      if (desc.size() == (size_t)name.GetLength() + 2) return Fail("layout has no properties");
      // GetAs changes nothing for a description it cannot use: the view is then not in the
      // structure as the one that was asked for, and the call must not report success.
      c4_View result = storage.GetAs(desc.c_str());
      item->ForceRefresh();
      if (storage.Description(name) == nullptr ||
          result.Sequence() != ((c4_View)storage.View(name)).Sequence())
        return Fail("invalid layout");
      return tcl_SetObjResult(objv[2]);
    }

    case kSize: {
      c4_View view = asView(objv[2]);
      if (_error) return _error;
      if (objc > 3) {
        const int size = tcl_GetIntFromObj(objv[3]);
        if (_error || Resize(view, size)) return _error;
      }
      return tcl_SetObjResult(Tcl_NewIntObj(view.GetSize()));
    }

    case kProperties:
    case kInfo: {
      c4_View view = asView(objv[2]);
      return _error ? _error : tcl_SetObjResult(Tb_PropertyList(view));
    }

    case kLocate:
    case kRestrict: {
      c4_View view = asView(objv[2]);
      if (_error) return _error;
      int first = 3;
      bool force = false;
      if (sub == kLocate) {
        force = objc > 3 && strcmp(Tcl_GetString(objv[3]), "-force") == 0;
        if (force) ++first;
        if (objc <= first) return Fail("no key specified");
      } else {
        if (objc < 6) return Fail("too few args");
        c4_View map = asView(objv[3]);
        const int numKeys = tcl_GetIntFromObj(objv[4]);
        if (_error) return _error;
        if (!Tb_IsHashMap(map, view)) return Fail("not a hash map view");
        view = view.Hash(map, numKeys);
        first = 5;
      }

      // The key fills the view's leading properties, one value each.
      const int numValues = objc - first;
      if (numValues > view.NumProperties()) return Fail("too many keys");
      c4_Row key;
      for (int i = 0; i < numValues && !_error; ++i) {
        c4_Property prop = view.NthProperty(i);
        if (SetAsObj(interp, key, prop, objv[first + i]) != TCL_OK) Fail();
      }
      if (_error) return _error;

      if (sub == kRestrict) {
        int pos = 0, count = view.GetSize();
        const int found = view.RestrictSearch(key, pos, count);
        Tcl_Obj* triple[3] = {Tcl_NewIntObj(found), Tcl_NewIntObj(pos), Tcl_NewIntObj(count)};
        return tcl_SetObjResult(Tcl_NewListObj(3, triple));
      }
      int pos = 0;
      if (view.Locate(key, &pos) == 0) {
        if (!force) return Fail("key not found");
        if (RefuseRoot(view)) return _error;
        if (!Tb_FitsRows(view.GetSize(), 1)) return Fail("view size is too large");
        BeginChange(view);
        view.InsertAt(pos, key);
        if (EndChange(view)) return _error;
      }
      return tcl_SetObjResult(Tcl_NewIntObj(pos));
    }

    case kOpen:
    case kNew: {
      const bool open = sub == kOpen;
      const int words = open ? 3 : 2;
      if (objc != words && objc != words + 1) return Fail("wrong number of args");
      const char* name = objc > words ? Tcl_GetString(objv[words]) : "";
      TbView* obj;
      if (open) {
        c4_View view = asView(objv[2]);
        if (_error) return _error;
        obj = new TbView(interp, view, name);
      } else {
        obj = new TbView(interp, name);
      }
      return tcl_SetObjResult(tcl_NewStringObj(obj->Name()));
    }
  }
  return _error;
}

// --- tb::cursor --------------------------------------------------------------------------

int TbTcl::CursorCmd() {
  static const char* const subCmds[] = {"create", "position", "incr", nullptr};
  enum { kCreate, kPosition, kIncr };

  const int sub = tcl_GetIndexFromObj(objv[1], subCmds);
  if (sub < 0) return _error;
  // Only create reads a fifth word; position and incr refuse it rather than ignore it.
  if (sub != kCreate && objc > 4) {
    Tcl_WrongNumArgs(interp, 2, objv,
                     sub == kPosition ? "cursorname ?position?" : "cursorname ?step?");
    return Fail();
  }
  Tcl_Obj* const name = objv[2];
  int next = 3;
  Tcl_Obj* cursor;
  if (sub == kCreate) {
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
    if (sub == kPosition) return tcl_SetObjResult(Tcl_NewIntObj(AsIndex(cursor)));
    number = sub == kCreate ? 0 : 1;
  } else if (strcmp(Tcl_GetString(objv[next]), "end") == 0) {
    number = asView(cursor).GetSize() - 1;
  } else {
    number = tcl_GetIntFromObj(objv[next]);
  }
  if (_error) return _error;

  // Row indices are 32-bit; a step beyond that range is refused rather than wrapped.
  const int64_t index = sub == kIncr ? (int64_t)AsIndex(cursor) + number : number;
  if (index < INT_MIN || index > INT_MAX) return Fail("cursor position out of range");
  changeIndex(cursor) = (int)index;

  Tcl_Obj* value = Tcl_ObjSetVar2(interp, name, nullptr, cursor, TCL_LEAVE_ERR_MSG);
  if (value == nullptr) return Fail();
  return tcl_SetObjResult(value);
}

// --- tb::loop ----------------------------------------------------------------------------

int TbTcl::LoopCmd() {
  Tcl_Obj* const name = objv[1];
  Tcl_Obj* const body = objv[objc - 1];
  Tcl_Obj* start = objc == 3 ? Tcl_ObjGetVar2(interp, name, nullptr, TCL_LEAVE_ERR_MSG)
                             : Tcl_ObjSetVar2(interp, name, nullptr, objv[2], TCL_LEAVE_ERR_MSG);
  if (start == nullptr) return Fail();
  const c4_View view = asView(start);
  if (_error) return _error;

  // The bounds may be expressions, which may run scripts: nothing above is used after them
  // but the counted view.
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
    const int code = LoopBody(body);
    if (code == TCL_BREAK) break;
    if (code != TCL_OK) return code;
    if (__builtin_add_overflow(i, incr, &i)) break;
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}
