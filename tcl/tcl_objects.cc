// What the tb:: commands share: the object types "tbProperty" (a cached c4_Property) and
// "tbCursor" (a cached path and row index), the conversion of single cells to and from
// Tcl values, the support class Tcl (the first failure of a call wins), and TbTcl's
// dispatch, argument-count table and row checks.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tabula/core/sequence.h"
#include "tcl/tb4tcl.h"

namespace {

// --- "tbProperty" ----------------------------------------------------------------------

c4_Property*& PropertyRep(Tcl_Obj* obj) {
  void* rep = &obj->internalRep.otherValuePtr;
  return *static_cast<c4_Property**>(rep);
}

void FreeProperty(Tcl_Obj* obj) {
  delete PropertyRep(obj);
  PropertyRep(obj) = nullptr;
}

// A duplicate is a plain string object: it is converted again, against its own view.
void DupProperty(Tcl_Obj*, Tcl_Obj*) {}

// Property objects always keep their string; should one ever lose it, the name (with the
// type unless it is S) reads back as the same property.
void UpdatePropertyString(Tcl_Obj* obj) {
  const c4_Property& prop = *PropertyRep(obj);
  c4_String text = prop.Name();
  if (prop.Type() != c4_Property::kString) text = text + ":" + c4_String(prop.Type(), 1);
  obj->length = text.GetLength();
  obj->bytes = Tcl_Alloc(obj->length + 1);
  memcpy(obj->bytes, (const char*)text, obj->length + 1);
}

// Conversion needs a view (for the type of a bare name), so it happens in AsProperty only.
int SetPropertyFromAny(Tcl_Interp*, Tcl_Obj*) {
  return TCL_OK;
}

Tcl_ObjType propertyType = {"tbProperty", FreeProperty, DupProperty, UpdatePropertyString,
                            SetPropertyFromAny};

// --- "tbCursor" ------------------------------------------------------------------------

// The row index lives in the first word of the internal representation, the path in the
// second. Both are only ever accessed through this layout.
struct CursorRep {
  int index;
  TbPath* path;
};
static_assert(sizeof(CursorRep) <= sizeof(Tcl_Obj::internalRep), "cursor rep fits");

CursorRep& CursorOf(Tcl_Obj* obj) {
  void* rep = &obj->internalRep;
  return *static_cast<CursorRep*>(rep);
}

TbPath*& PathRep(Tcl_Obj* obj) {
  return CursorOf(obj).path;
}

void FreeCursor(Tcl_Obj* obj) {
  PathRep(obj)->Refs(-1);
  PathRep(obj) = nullptr;
}

void DupCursor(Tcl_Obj* src, Tcl_Obj* dup) {
  AsIndex(dup) = AsIndex(src);
  PathRep(dup) = PathRep(src);
  PathRep(dup)->Refs(+1);
  dup->typePtr = src->typePtr;
}

void UpdateCursorString(Tcl_Obj* obj) {
  const c4_String& path = PathRep(obj)->_path;
  int index = AsIndex(obj);
  char buf[24] = "";
  if (index >= 0) snprintf(buf, sizeof buf, path.IsEmpty() ? "%d" : "!%d", index);
  int n = path.GetLength();
  int m = (int)strlen(buf);
  obj->bytes = Tcl_Alloc(n + m + 1);
  memcpy(obj->bytes, (const char*)path, n);
  memcpy(obj->bytes + n, buf, m + 1);
  obj->length = n + m;
}

int SetCursorTypeFromAny(Tcl_Interp* interp, Tcl_Obj* obj);

Tcl_ObjType cursorType = {"tbCursor", FreeCursor, DupCursor, UpdateCursorString,
                          SetCursorTypeFromAny};

void FreeInternalRep(Tcl_Obj* obj) {
  if (obj->typePtr != nullptr && obj->typePtr->freeIntRepProc != nullptr)
    obj->typePtr->freeIntRepProc(obj);
  obj->typePtr = nullptr;
}

// The row index a remaining path string names: its leading number, or -1. Numbers beyond
// the int range stop at INT_MAX, which no view reaches.
int ParseRowIndex(const char* s) {
  if (!isdigit((unsigned char)*s)) return -1;
  long row = strtol(s, nullptr, 10);
  return row > INT_MAX ? INT_MAX : (int)row;
}

int SetCursor(TbWorkspace& ws, Tcl_Interp* interp, Tcl_Obj* obj) {
  if (obj->typePtr == &cursorType) {
    if (PathRep(obj)->IsCurrent()) return TCL_OK;
    // Stale: its string must name the path it had before it can be parsed again.
    if (obj->bytes == nullptr) Tcl_GetString(obj);
    FreeInternalRep(obj);
  }
  const char* s = Tcl_GetString(obj);
  FreeInternalRep(obj);
  TbPath* path = ws.AddPath(s, interp);
  obj->typePtr = &cursorType;
  PathRep(obj) = path;
  AsIndex(obj) = ParseRowIndex(s);
  return TCL_OK;
}

int SetCursorTypeFromAny(Tcl_Interp* interp, Tcl_Obj* obj) {
  return SetCursorFromAny(interp, obj);
}

const char* const kRangeMessages[] = {"view index is out of range", "view index is too large",
                                      "view index is negative"};

}  // namespace

void Tb_RegisterObjTypes() {
  Tcl_RegisterObjType(&propertyType);
  Tcl_RegisterObjType(&cursorType);
}

// --- tokens and evaluation -------------------------------------------------------------

c4_String f4_GetToken(const char*& p) {
  const char* start = p;
  while (*(const signed char*)p > 0x2F) ++p;
  c4_String token(start, (int)(p - start));
  if (*p != 0) ++p;
  return token;
}

int Tb_EvalObj(Tcl_Interp* interp, Tcl_Obj* obj) {
  return Tcl_EvalObjEx(interp, obj, 0);
}

// --- object conversions ----------------------------------------------------------------

const c4_Property& AsProperty(Tcl_Obj* obj, const c4_View& view) {
  if (obj->typePtr == &propertyType) return *PropertyRep(obj);

  int n;
  const char* s = Tcl_GetStringFromObj(obj, &n);
  char type = c4_Property::kString;
  c4_String name;
  if (n >= 3 && s[n - 2] == ':') {
    type = s[n - 1];
    name = c4_String(s, n - 2);
  } else {
    name = c4_String(s, n);
    int column = view.FindPropIndexByName(name);
    if (column >= 0) type = view.NthProperty(column).Type();
  }
  c4_Property* prop = new c4_Property(type, name);
  FreeInternalRep(obj);
  obj->typePtr = &propertyType;
  PropertyRep(obj) = prop;
  return *prop;
}

TbPath& AsPath(Tcl_Obj* obj) {
  return *PathRep(obj);
}

int& AsIndex(Tcl_Obj* obj) {
  return CursorOf(obj).index;
}

int SetCursorFromAny(Tcl_Interp* interp, Tcl_Obj* obj) {
  TbWorkspace* ws = TbWorkspace::Of(interp);
  if (ws == nullptr) {
    if (interp != nullptr)
      Tcl_SetObjResult(interp, Tcl_NewStringObj("Tb4tcl is not loaded in this interpreter", -1));
    return TCL_ERROR;
  }
  return SetCursor(*ws, interp, obj);
}

Tcl_Obj* NewTempCursor(TbWorkspace& ws) {
  const char* empty = "";
  Tcl_Obj* obj = Tcl_NewObj();
  Tcl_InvalidateStringRep(obj);
  obj->typePtr = &cursorType;
  PathRep(obj) = ws.AddPath(empty, nullptr);
  AsIndex(obj) = 0;
  return obj;
}

Tcl_Obj* GetAsObj(const c4_RowRef& row, const c4_Property& property, Tcl_Obj* obj) {
  // A copy: obj may be the very object that caches the property.
  c4_Property prop = property;
  c4_Cursor cursor = &row;
  c4_Sequence& seq = *cursor._seq;
  bool inside = cursor._index >= 0 && cursor._index < seq.NumRows();
  if (obj != nullptr && Tcl_IsShared(obj)) obj = nullptr;
  bool made = obj == nullptr;
  if (made) obj = Tcl_NewObj();

  switch (prop.Type()) {
    case c4_Property::kInt:
      Tcl_SetLongObj(obj, inside ? (long)(t4_i32)c4_IntRef(prop(row)) : 0);
      break;
    case c4_Property::kLong:
      Tcl_SetWideIntObj(obj, inside ? (Tcl_WideInt)(t4_i64)c4_LongRef(prop(row)) : 0);
      break;
    case c4_Property::kFloat:
      Tcl_SetDoubleObj(obj, inside ? (double)c4_FloatRef(prop(row)) : 0.0);
      break;
    case c4_Property::kDouble:
      Tcl_SetDoubleObj(obj, inside ? (double)c4_DoubleRef(prop(row)) : 0.0);
      break;
    case c4_Property::kString:
      Tcl_SetStringObj(obj, inside ? (const char*)c4_StringRef(prop(row)) : "", -1);
      break;
    case c4_Property::kBytes: {
      c4_Bytes data;
      if (inside) seq.Get(cursor._index, prop.GetId(), data);
      Tcl_SetByteArrayObj(obj, data.Contents(), data.Size());
      break;
    }
    case c4_Property::kView:
      Tcl_SetIntObj(obj, inside ? ((c4_View)c4_ViewRef(prop(row))).GetSize() : 0);
      break;
    default:
      if (made) Tcl_DecrRefCount(obj);
      return nullptr;
  }
  return obj;
}

int SetAsObj(Tcl_Interp* interp, const c4_RowRef& row, const c4_Property& property, Tcl_Obj* obj) {
  // A copy: converting obj may free the property it caches (the same literal can serve as
  // property and value).
  c4_Property prop = property;
  c4_Cursor cursor = &row;
  c4_Sequence& seq = *cursor._seq;
  if (cursor._index < 0 || cursor._index >= seq.NumRows()) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("view index is out of range", -1));
    return TCL_ERROR;
  }

  switch (prop.Type()) {
    case c4_Property::kInt: {
      // Tcl_GetIntFromObj: a value beyond 32 bits is refused rather than cut.
      int value;
      if (Tcl_GetIntFromObj(interp, obj, &value) != TCL_OK) return TCL_ERROR;
      c4_IntRef(prop(row)) = value;
      break;
    }
    case c4_Property::kLong: {
      Tcl_WideInt value;
      if (Tcl_GetWideIntFromObj(interp, obj, &value) != TCL_OK) return TCL_ERROR;
      c4_LongRef(prop(row)) = (t4_i64)value;
      break;
    }
    case c4_Property::kFloat:
    case c4_Property::kDouble: {
      double value;
      if (Tcl_GetDoubleFromObj(interp, obj, &value) != TCL_OK) return TCL_ERROR;
      if (prop.Type() == c4_Property::kFloat)
        c4_FloatRef(prop(row)) = (float)value;
      else
        c4_DoubleRef(prop(row)) = value;
      break;
    }
    case c4_Property::kString: {
      int n;
      const char* text = Tcl_GetStringFromObj(obj, &n);
      seq.Set(cursor._index, prop, c4_Bytes(text, n + 1));
      break;
    }
    case c4_Property::kBytes: {
      int n;
      const unsigned char* data = Tcl_GetByteArrayFromObj(obj, &n);
      seq.Set(cursor._index, prop, c4_Bytes(data, n));
      break;
    }
    default:
      Tcl_SetObjResult(interp, Tcl_NewStringObj("unsupported property type", -1));
      return TCL_ERROR;
  }
  return TCL_OK;
}

// --- the support class -----------------------------------------------------------------

Tcl::Tcl(Tcl_Interp* interp) : interp(interp), _error(TCL_OK) {}

int Tcl::Fail(const char* msg, int err) {
  if (_error == TCL_OK) {
    if (msg != nullptr) Tcl_SetObjResult(interp, Tcl_NewStringObj(msg, -1));
    _error = err;
  }
  return _error;
}

Tcl_Obj* Tcl::tcl_GetObjResult() {
  return Tcl_GetObjResult(interp);
}

int Tcl::tcl_SetObjResult(Tcl_Obj* obj) {
  Tcl_SetObjResult(interp, obj);
  return _error;
}

int Tcl::tcl_ListObjLength(Tcl_Obj* obj) {
  int n = -1;
  if (_error == TCL_OK) {
    _error = Tcl_ListObjLength(interp, obj, &n);
    if (_error != TCL_OK) n = -1;
  }
  return n;
}

void Tcl::tcl_ListObjAppendElement(Tcl_Obj* list, Tcl_Obj* element) {
  if (_error != TCL_OK) return;
  if (element == nullptr)
    Fail();
  else
    _error = Tcl_ListObjAppendElement(interp, list, element);
}

bool Tcl::tcl_GetBooleanFromObj(Tcl_Obj* obj) {
  int value = 0;
  if (_error == TCL_OK) _error = Tcl_GetBooleanFromObj(interp, obj, &value);
  return _error == TCL_OK && value != 0;
}

int Tcl::tcl_GetIntFromObj(Tcl_Obj* obj) {
  int value = 0;
  if (_error == TCL_OK) _error = Tcl_GetIntFromObj(interp, obj, &value);
  return _error == TCL_OK ? value : 0;
}

long Tcl::tcl_GetLongFromObj(Tcl_Obj* obj) {
  long value = 0;
  if (_error == TCL_OK) _error = Tcl_GetLongFromObj(interp, obj, &value);
  return _error == TCL_OK ? value : 0;
}

double Tcl::tcl_GetDoubleFromObj(Tcl_Obj* obj) {
  double value = 0;
  if (_error == TCL_OK) _error = Tcl_GetDoubleFromObj(interp, obj, &value);
  return _error == TCL_OK ? value : 0;
}

long Tcl::tcl_ExprLongObj(Tcl_Obj* obj) {
  long value = 0;
  if (_error == TCL_OK) _error = Tcl_ExprLongObj(interp, obj, &value);
  return _error == TCL_OK ? value : 0;
}

int Tcl::tcl_GetIndexFromObj(Tcl_Obj* obj, const char* const* table, const char* what) {
  int index = -1;
  if (_error == TCL_OK) {
    _error = Tcl_GetIndexFromObj(interp, obj, table, what, 0, &index);
    if (_error != TCL_OK) index = -1;
  }
  return index;
}

Tcl_Obj* Tcl::tcl_NewStringObj(const char* str, int len) {
  return Tcl_NewStringObj(str, len);
}

void Tcl::GetValue(const c4_RowRef& row, const c4_Property& prop, Tcl_Obj* obj) {
  if (GetAsObj(row, prop, obj) == nullptr) Fail("unsupported property type");
}

void Tcl::list2desc(Tcl_Obj* in, Tcl_Obj* out) {
  int objc;
  Tcl_Obj** objv;
  if (Tcl_ListObjGetElements(nullptr, in, &objc, &objv) != TCL_OK || objc == 0) return;
  for (int i = 0; i < objc; ++i) {
    Tcl_AppendToObj(out, i == 0 ? "[" : ",", 1);
    Tcl_Obj* first;
    Tcl_Obj* second = nullptr;
    // An element that is no list contributes nothing but its separator.
    if (Tcl_ListObjIndex(nullptr, objv[i], 0, &first) != TCL_OK) continue;
    Tcl_ListObjIndex(nullptr, objv[i], 1, &second);
    if (first != nullptr) Tcl_AppendObjToObj(out, first);
    if (second != nullptr) list2desc(second, out);
  }
  Tcl_AppendToObj(out, "]", 1);
}

// --- TbTcl: dispatch and row checks ----------------------------------------------------

namespace {

struct CommandRow {
  int (TbTcl::*handler)();
  int min;
  int max;  // 0: no limit
  const char* usage;
};

// Indexed by TbTcl::id; the counts include the command word.
const CommandRow kCommands[] = {
    {&TbTcl::GetCmd, 2, 0, "get cursor ?prop ...?"},
    {&TbTcl::SetCmd, 3, 0, "set cursor prop ?value prop value ...?"},
    {&TbTcl::CursorCmd, 3, 5, "cursor option cursorname ?...?"},
    {&TbTcl::RowCmd, 2, 0, "row option ?cursor ...?"},
    {&TbTcl::ViewCmd, 2, 0, "view option view ?arg?"},
    {&TbTcl::FileCmd, 2, 6, "file option ?tag ...?"},
    {&TbTcl::LoopCmd, 3, 7, "loop cursor ?path first limit incr? {cmds}"},
    {&TbTcl::SelectCmd, 2, 0, "select path ?...?"},
    {&TbTcl::ChannelCmd, 3, 4, "channel path prop ?mode?"},
};

void FreeCommand(char* cd) {
  delete (TbTcl*)cd;
}

}  // namespace

TbTcl::TbTcl(TbWorkspace* ws, Tcl_Interp* interp, int id, const char* cmd)
    : Tcl(interp), id(id), objc(0), objv(nullptr), work(ws) {
  token = Tcl_CreateObjCommand(interp, cmd, Dispatcher, this, DeleteProc);
}

TbTcl::~TbTcl() {}

int TbTcl::Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  TbTcl* self = (TbTcl*)cd;
  if (self == nullptr || self->interp != interp || self->work == nullptr) {
    Tcl_SetResult(interp, (char*)"Initialization error in dispatcher", TCL_STATIC);
    return TCL_ERROR;
  }
  // A script run by the command (a loop body) may delete the command: the object stays
  // until this call is over.
  Tcl_Preserve(self);
  int result = self->Execute(objc, objv);
  Tcl_Release(self);
  return result;
}

void TbTcl::DeleteProc(ClientData cd) {
  TbTcl* self = (TbTcl*)cd;
  if (self->work != nullptr) self->work->ForgetCmd(self);
  Tcl_EventuallyFree(self, FreeCommand);
}

int TbTcl::Execute(int oc, Tcl_Obj* const ov[]) {
  _error = TCL_OK;
  objc = oc;
  objv = ov;
  const CommandRow& row = kCommands[id];
  if (objc >= row.min && (row.max <= 0 || objc <= row.max)) return (this->*row.handler)();
  msg = c4_String("wrong # args: should be \"tb::") + row.usage + "\"";
  return Fail(msg);
}

c4_View TbTcl::asView(Tcl_Obj* obj) {
  SetCursor(*work, interp, obj);
  return AsPath(obj)._view;
}

int& TbTcl::changeIndex(Tcl_Obj* obj) {
  SetCursor(*work, interp, obj);
  Tcl_InvalidateStringRep(obj);
  return AsIndex(obj);
}

c4_RowRef TbTcl::asRowRef(Tcl_Obj* obj, int type) {
  c4_View view = asView(obj);
  int index = AsIndex(obj);
  int size = view.GetSize();
  switch (type) {
    case kExistingRow:
      if (index < 0 || index >= size) Fail(kRangeMessages[0]);
      break;
    case kLimitRow:
      if (index > size)
        Fail(kRangeMessages[1]);
      else if (index < 0)
        Fail(kRangeMessages[2]);
      break;
    case kExtendRow:
      if (index == INT_MAX) {
        Fail(kRangeMessages[1]);  // one row more could not be counted
        break;
      }
      if (index >= size) view.SetSize(index + 1);
      if (index < 0) Fail(kRangeMessages[2]);
      break;
    default:
      break;
  }
  return view[index];
}

int TbTcl::SetValues(const c4_RowRef& row, int count, Tcl_Obj* const* words) {
  c4_View view = row.Container();
  while (count >= 2 && _error == TCL_OK) {
    const c4_Property& prop = AsProperty(words[0], view);
    _error = SetAsObj(interp, row, prop, words[1]);
    count -= 2;
    words += 2;
  }
  return _error;
}
