// The state of one call of a tb:: command or view object (TbCommandCall): the first failure
// wins, guarded wrappers of the Tcl API, the checked reading and storing of row values, the
// loops over rows, and layout lists; and the life of a command's client data.
#include "tcl/command_call.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tcl/tcl_objects.h"

namespace {

// The guarded form of a Tcl_Get...FromObj-like call: the value, or 0 once any error is
// recorded; Tcl's return code becomes the recorded error.
template <typename T, typename Getter>
T Guarded(TbCommandCall& tcl, Getter get, Tcl_Obj* obj) {
  T value = 0;
  if (tcl._error == TCL_OK) tcl._error = get(tcl.interp, obj, &value);
  return tcl._error == TCL_OK ? value : 0;
}

// Tcl_ExprLongObj with 64 bits on every system (a C long has 32 on Windows): an integer
// result as it is, a real one truncated toward zero, one beyond 64 bits an error.
int ExprWide(Tcl_Interp* interp, Tcl_Obj* expression, Tcl_WideInt* value) {
  Tcl_Obj* result = nullptr;
  if (Tcl_ExprObj(interp, expression, &result) != TCL_OK) return TCL_ERROR;
  int code = Tcl_GetWideIntFromObj(nullptr, result, value);
  if (code != TCL_OK) {
    double real = 0;
    code = Tcl_GetDoubleFromObj(interp, result, &real);
    // (A NaN result fails Tcl_GetDoubleFromObj already.)
    if (code == TCL_OK && !(real > -9223372036854775808.0 && real < 9223372036854775808.0)) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj("integer value too large to represent", -1));
      Tcl_SetErrorCode(interp, "ARITH", "IOVERFLOW", "integer value too large to represent",
                       nullptr);
      code = TCL_ERROR;
    }
    if (code == TCL_OK) *value = (Tcl_WideInt)real;
  }
  Tcl_DecrRefCount(result);
  return code;
}

bool IsCellType(char type) {
  switch (type) {
    case c4_Property::kInt:
    case c4_Property::kLong:
    case c4_Property::kFloat:
    case c4_Property::kDouble:
    case c4_Property::kString:
    case c4_Property::kBytes:
    case c4_Property::kView:
      return true;
    default:
      return false;
  }
}

const char kTypeDiffers[] = "property type differs from the view's";

}  // namespace

void TbCmdObject::FreeWhenDone(TbCmdObject* self) {
  if (self->_calls == 0)
    delete self;
  else
    self->_freeWhenDone = true;
}

int TbCommandCall::Fail(const char* msg, int err) {
  if (_error == TCL_OK) {
    if (msg != nullptr) Tcl_SetObjResult(interp, Tcl_NewStringObj(msg, -1));
    _error = err;
  }
  return _error;
}

int TbCommandCall::WrongArgs(const char* head, const char* usage) {
  std::string msg = std::string("wrong # args: should be \"") + head + usage + "\"";
  return Fail(msg.c_str());
}

Tcl_Obj* TbCommandCall::tcl_GetObjResult() {
  return Tcl_GetObjResult(interp);
}

int TbCommandCall::tcl_SetObjResult(Tcl_Obj* obj) {
  Tcl_SetObjResult(interp, obj);
  return _error;
}

int TbCommandCall::tcl_ListObjLength(Tcl_Obj* obj) {
  int n = -1;
  if (_error == TCL_OK) {
    _error = Tcl_ListObjLength(interp, obj, &n);
    if (_error != TCL_OK) n = -1;
  }
  return n;
}

void TbCommandCall::tcl_ListObjAppendElement(Tcl_Obj* list, Tcl_Obj* element) {
  if (_error != TCL_OK) return;
  if (element == nullptr)
    Fail();
  else
    _error = Tcl_ListObjAppendElement(interp, list, element);
}

bool TbCommandCall::tcl_GetBooleanFromObj(Tcl_Obj* obj) {
  return Guarded<int>(*this, Tcl_GetBooleanFromObj, obj) != 0;
}

int TbCommandCall::tcl_GetIntFromObj(Tcl_Obj* obj) {
  return Guarded<int>(*this, Tcl_GetIntFromObj, obj);
}

Tcl_WideInt TbCommandCall::tcl_GetWideIntFromObj(Tcl_Obj* obj) {
  return Guarded<Tcl_WideInt>(*this, Tcl_GetWideIntFromObj, obj);
}

double TbCommandCall::tcl_GetDoubleFromObj(Tcl_Obj* obj) {
  return Guarded<double>(*this, Tcl_GetDoubleFromObj, obj);
}

Tcl_WideInt TbCommandCall::tcl_ExprWideObj(Tcl_Obj* obj) {
  return Guarded<Tcl_WideInt>(*this, ExprWide, obj);
}

int TbCommandCall::tcl_GetIndexFromObj(Tcl_Obj* obj, const char* const* table, const char* what) {
  int index = -1;
  if (_error == TCL_OK) {
    _error = Tcl_GetIndexFromObj(interp, obj, table, what, 0, &index);
    if (_error != TCL_OK) index = -1;
  }
  return index;
}

Tcl_Obj* TbCommandCall::tcl_NewStringObj(const char* str, int len) {
  return Tcl_NewStringObj(str, len);
}

c4_Property TbCommandCall::ViewProperty(Tcl_Obj* word, const c4_View& view) {
  const c4_Property* prop = CheckedProperty(word, view);
  return prop != nullptr ? *prop : AsProperty(word, view);
}

const c4_Property* TbCommandCall::CheckedProperty(Tcl_Obj* word, const c4_View& view) {
  const c4_Property& prop = AsProperty(word, view);
  if (!IsCellType(prop.Type())) {
    Fail("unsupported property type");
    return nullptr;
  }
  // A bare name agrees by construction (AsProperty took its type from the view's column):
  // only a typed one is looked up again, which spares the reads of cells by bare name a
  // second search for their column.
  if (!Tb_HasExplicitType(word)) return &prop;
  const int column = Tb_ColumnOf(view, prop.GetId());
  if (column >= 0 && view.NthProperty(column).Type() != prop.Type()) {
    Fail(kTypeDiffers);
    return nullptr;
  }
  return &prop;
}

Tcl_Obj* TbCommandCall::GetValue(const c4_RowRef& row, const c4_Property& prop, Tcl_Obj* obj) {
  Tcl_Obj* value = GetAsObj(row, prop, obj);
  if (value == nullptr) Fail("unsupported property type");
  return value;
}

int TbCommandCall::GetValues(const c4_RowRef& row, int objc, Tcl_Obj* const* objv, bool sizes) {
  c4_View view = row.Container();
  auto value = [&](const c4_Property& prop) -> Tcl_Obj* {
    if (sizes) return Tcl_NewIntObj(c4_Reference(row, prop).GetSize());
    return GetValue(row, prop);
  };

  if (objc == 1) {
    c4_Property prop = ViewProperty(objv[0], view);
    Tcl_Obj* obj = _error ? nullptr : value(prop);
    return obj != nullptr ? tcl_SetObjResult(obj) : _error;
  }

  if (objc == 0) {
    Tcl_Obj* list = Tcl_NewObj();
    Tcl_IncrRefCount(list);
    for (int i = 0; i < view.NumProperties() && !_error; ++i) {
      c4_Property prop = view.NthProperty(i);
      if (prop.Type() == c4_Property::kView) continue;
      tcl_ListObjAppendElement(list, Tb_NewTextObj(prop.Name()));
      tcl_ListObjAppendElement(list, value(prop));
    }
    if (!_error) tcl_SetObjResult(list);
    Tcl_DecrRefCount(list);
    return _error;
  }

  // The values are made first and the list of them in one piece.
  Tcl_Obj* few[8];
  std::vector<Tcl_Obj*> many;
  Tcl_Obj** values = few;
  if (objc > 8) {
    many.resize(objc);
    values = many.data();
  }
  int made = 0;
  while (made < objc && !_error) {
    // Used before the next word is converted, so the property needs no copy.
    const c4_Property* prop = CheckedProperty(objv[made], view);
    Tcl_Obj* obj = prop != nullptr ? value(*prop) : nullptr;
    if (obj != nullptr) values[made++] = obj;
  }
  if (_error) {
    for (int i = 0; i < made; ++i) {
      Tcl_IncrRefCount(values[i]);
      Tcl_DecrRefCount(values[i]);
    }
    return _error;
  }
  return tcl_SetObjResult(Tcl_NewListObj(objc, values));
}

int TbCommandCall::CheckValues(const c4_View& view, int objc, Tcl_Obj* const* objv,
                               std::vector<c4_Property>& props) {
  props.reserve(props.size() + objc / 2);
  for (int i = 0; i + 1 < objc && _error == TCL_OK; i += 2) {
    const c4_Property prop = ViewProperty(objv[i], view);
    if (_error) break;
    if (prop.Type() == c4_Property::kView) return Fail("unsupported property type");
    // Two pairs may name a column the view does not have yet with two types: the first
    // one stored makes the column, and the second would write into it as another type.
    for (const c4_Property& earlier : props)
      if (earlier.GetId() == prop.GetId() && earlier.Type() != prop.Type())
        return Fail(kTypeDiffers);
    props.push_back(prop);
    // Numbers are converted as StoreValues will convert them, and nothing is stored; text
    // and bytes always convert (and are not turned into another type here).
    if (prop.Type() == c4_Property::kString || prop.Type() == c4_Property::kBytes) continue;
    if (Tb_CheckCellValue(interp, prop.Type(), objv[i + 1]) != TCL_OK) Fail();
  }
  return _error;
}

int TbCommandCall::StoreValues(const c4_RowRef& row, const std::vector<c4_Property>& props,
                               Tcl_Obj* const* objv) {
  for (size_t i = 0; i < props.size() && _error == TCL_OK; ++i)
    if (SetAsObj(interp, row, props[i], objv[2 * i + 1]) != TCL_OK) Fail();
  return _error;
}

int TbCommandCall::SetValues(const c4_RowRef& row, int objc, Tcl_Obj* const* objv,
                             const c4_View& view) {
  std::vector<c4_Property> props;
  if (CheckValues(view, objc, objv, props) == TCL_OK) StoreValues(row, props, objv);
  return _error;
}

int TbCommandCall::RefuseRoot(const c4_View& view, bool derived) {
  const TbWorkspace* ws = TbWorkspace::Of(interp);
  if (derived || (ws != nullptr && ws->IsStorageRoot(view)))
    Fail("the root view of a storage cannot be changed");
  return _error;
}

int TbCommandCall::Resize(c4_View& view, int size) {
  if (size < 0) return Fail("view size is negative");
  if (size > kTbMaxRows) return Fail("view size is too large");
  if (size == view.GetSize() || RefuseRoot(view) != TCL_OK) return _error;
  BeginChange(view);
  view.SetSize(size);
  return EndChange(view);
}

void TbCommandCall::BeginChange(c4_View& view) {
  view.ClearFailure();
}

// The message reads like the command layer's other ones (lower case, no full stop), with
// the engine's reason after a colon, so that a script can tell a refusal from bad input.
int TbCommandCall::EndChange(const c4_View& view) {
  const char* reason = view.Failure();
  if (reason == nullptr) return _error;
  std::string msg = std::string("view refused the change: ") + reason;
  return Fail(msg.c_str());
}

int TbCommandCall::LoopBody(Tcl_Obj* body, const char* command) {
  const int code = Tb_EvalObj(interp, body);
  if (code == TCL_OK || code == TCL_CONTINUE) return TCL_OK;
  if (code == TCL_BREAK) return TCL_BREAK;
  if (code == TCL_ERROR) {
    char info[80];
    snprintf(info, sizeof info, "\n  (\"%s\" body line %d)", command, Tcl_GetErrorLine(interp));
    Tcl_AddObjErrorInfo(interp, info, -1);
  }
  return Fail(nullptr, code);
}

int TbCommandCall::LoopBounds(int objc, Tcl_Obj* const objv[], int64_t size, const char* zeroStep,
                              LoopRange& range) {
  range.first = objc >= 5 ? tcl_ExprWideObj(objv[3]) : 0;
  range.limit = objc >= 6 ? tcl_ExprWideObj(objv[4]) : size;
  range.step = objc >= 7 ? tcl_ExprWideObj(objv[5]) : 1;
  if (_error == TCL_OK && range.step == 0) Fail(zeroStep);
  return _error;
}

// Decision: when a body rolls the storage back or closes it, or deletes the row that holds
// the subview being walked, the loop stops with an error before the next row rather than
// end quietly: the rows left would read as empty and take nothing written, and a loop that
// just ended would pass for one that visited them all. A body that does so and then breaks
// ends the loop as any break does.
int TbCommandCall::RunLoop(const LoopRange& range, Tcl_Obj* body, const char* command,
                           const TbViewWatch& watch, const std::function<int(int64_t)>& assign,
                           bool pastEnd, const std::function<bool()>& ended) {
  for (int64_t i = range.first;;) {
    const bool more = (range.step > 0 && i < range.limit) || (range.step < 0 && i > range.limit);
    if (!more) {
      if (pastEnd && assign(i) != TCL_OK && _error != TCL_OK) return _error;
      break;
    }
    if (const char* why = watch.Lost()) return Fail(why);
    const int assigned = assign(i);
    if (assigned == TCL_BREAK) break;
    if (assigned != TCL_OK) return _error;
    const int code = LoopBody(body, command);
    if (code == TCL_BREAK) break;
    if (code != TCL_OK) return code;
    if (ended && ended()) break;
    if (__builtin_add_overflow(i, range.step, &i)) break;
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}

int TbCommandCall::list2desc(Tcl_Obj* layout, std::string& out) {
  return LayoutToDesc(layout, out, 0);
}

int TbCommandCall::LayoutToDesc(Tcl_Obj* layout, std::string& out, int depth) {
  // Far deeper than any structure the storage accepts; the bound keeps a script's nesting
  // from exhausting the C stack here.
  const int kMaxDepth = 1000;
  if (depth > kMaxDepth) return Fail("layout nested too deeply");
  int count;
  Tcl_Obj** items;
  if (Tcl_ListObjGetElements(interp, layout, &count, &items) != TCL_OK) return Fail();
  out += '[';
  for (int i = 0; i < count; ++i) {
    int parts;
    Tcl_Obj** part;
    if (Tcl_ListObjGetElements(interp, items[i], &parts, &part) != TCL_OK) return Fail();
    const char* name = parts > 0 ? Tcl_GetString(part[0]) : "";
    if (parts < 1 || parts > 2 || *name == 0 || strpbrk(name, ",[]") != nullptr) {
      c4_String message = c4_String("bad layout element \"") + Tcl_GetString(items[i]) + "\"";
      return Fail(message);
    }
    if (i > 0) out += ',';
    const TbStoredText stored(part[0]);
    out.append(stored.Text(), stored.Length());
    if (parts == 2 && LayoutToDesc(part[1], out, depth + 1) != TCL_OK) return _error;
  }
  out += ']';
  return _error;
}
