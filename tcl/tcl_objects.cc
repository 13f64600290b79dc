// What the tb:: commands and the view objects share: the object types "tbProperty" (a
// cached c4_Property) and "tbCursor" (a cached path and row index), and the conversion of
// single cells to and from Tcl values.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tcl/tcl_objects.h"

namespace {

// --- "tbProperty" ----------------------------------------------------------------------

// The first word holds the property; the second whether the word names its type itself
// ("name:T"), which every use asks and which the string, fixed while the object keeps
// this type, answers once.
c4_Property*& PropertyRep(Tcl_Obj* obj) {
  void* rep = &obj->internalRep.twoPtrValue.ptr1;
  return *static_cast<c4_Property**>(rep);
}

bool PropertyTyped(Tcl_Obj* obj) {
  return obj->internalRep.twoPtrValue.ptr2 != nullptr;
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
  c4_String name = prop.Name();
  if (prop.Type() != c4_Property::kString) name = name + ":" + c4_String(prop.Type(), 1);
  const char* text = name;
  int length = name.GetLength();
  std::string copy;
  Tb_ToTclText(text, length, copy);
  obj->length = length;
  obj->bytes = Tcl_Alloc(length + 1);
  memcpy(obj->bytes, text, length + 1);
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

}  // namespace

int Tb_SetCursor(TbWorkspace& ws, Tcl_Interp* interp, Tcl_Obj* obj) {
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

namespace {

int SetCursorTypeFromAny(Tcl_Interp* interp, Tcl_Obj* obj) {
  return SetCursorFromAny(interp, obj);
}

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

bool Tb_HasExplicitType(Tcl_Obj* obj) {
  if (obj->typePtr == &propertyType) return PropertyTyped(obj);
  int n;
  const char* s = Tcl_GetStringFromObj(obj, &n);
  return n >= 3 && s[n - 2] == ':';
}

namespace {

// The type a bare property name takes in view: that of the view's column of that name, else
// S. The registry gives one id to all spellings of a name that differ only in letter case,
// so the column of the id is the column a search by name (ignoring case) finds, without
// comparing names.
char BareNameType(const c4_View& view, int propId) {
  const int column = Tb_ColumnOf(view, propId);
  return column >= 0 ? view.NthProperty(column).Type() : c4_Property::kString;
}

// The properties last made from a few property words, by their exact text, for the word
// objects that cannot keep one. A literal such as "n" is one Tcl object for all the code
// of an interpreter, and a script that also names a variable with it, as in
// `lassign [tb::get $c n] n`, turns it into a variable reference on each use: without the
// memo every tb::get of such a loop would make its properties anew. An entry is used under
// the same rule as a cached "tbProperty" (a bare name only while its type is the view's),
// so it yields exactly the property AsProperty would make. Each thread has its own, as
// Tcl objects do; it holds one reference to each property it keeps, so no id it names can
// go to another name, and it is freed when its thread ends.
class PropertyMemo {
 public:
  // The property made last from exactly this text, or null.
  const c4_Property* Find(const char* text, int length) const {
    const Slot& slot = _slots[SlotOf(text, length)];
    if (slot.prop == nullptr || slot.text.size() != (size_t)length ||
        memcmp(slot.text.data(), text, length) != 0)
      return nullptr;
    return slot.prop.get();
  }

  void Keep(const char* text, int length, const c4_Property& prop) {
    Slot& slot = _slots[SlotOf(text, length)];
    slot.text.assign(text, length);
    slot.prop.reset(new c4_Property(prop));
  }

  static PropertyMemo& OfThread() {
    static thread_local PropertyMemo* memo = nullptr;
    if (memo == nullptr) {
      memo = new PropertyMemo;
      Tcl_CreateThreadExitHandler(Free, &memo);
    }
    return *memo;
  }

 private:
  static constexpr int kSlots = 64;  // a power of two
  struct Slot {
    std::string text;
    std::unique_ptr<c4_Property> prop;
  };

  static unsigned SlotOf(const char* text, int length) {
    unsigned hash = 2166136261u;  // FNV-1a
    for (int i = 0; i < length; ++i) hash = (hash ^ (unsigned char)text[i]) * 16777619u;
    return (hash ^ (hash >> 16)) & (kSlots - 1);
  }

  static void Free(ClientData cd) {
    PropertyMemo*& memo = *static_cast<PropertyMemo**>(cd);
    delete memo;
    memo = nullptr;
  }

  Slot _slots[kSlots];
};

}  // namespace

const c4_Property& AsProperty(Tcl_Obj* obj, const c4_View& view) {
  if (obj->typePtr == &propertyType) {
    const c4_Property& cached = *PropertyRep(obj);
    if (PropertyTyped(obj)) return cached;
    // A bare name takes its type from the view at hand, but a literal is one object for
    // every view a script uses it on: the type it cached may be another view's.
    if (cached.Type() == BareNameType(view, cached.GetId())) return cached;
  }

  // Tcl strings hold no NUL bytes before their end, so s is the whole name.
  int n;
  const char* s = Tcl_GetStringFromObj(obj, &n);
  const bool typed = n >= 3 && s[n - 2] == ':';
  PropertyMemo& memo = PropertyMemo::OfThread();
  const c4_Property* known = memo.Find(s, n);
  c4_Property* prop;
  if (known != nullptr && (typed || known->Type() == BareNameType(view, known->GetId()))) {
    // A word that holds another type's value keeps it: taking it over would only make the
    // two types take turns in it (a variable name, a number that is also a property name).
    if (obj->typePtr != nullptr) return *known;
    prop = new c4_Property(*known);
  } else {
    // The name as stored (the memo still knows it by the word's own text).
    const TbStoredText name(s, typed ? n - 2 : n);
    const c4_String stored(name.Text(), name.Length());
    if (typed) {
      prop = new c4_Property(s[n - 1], stored);
    } else {
      c4_Property named(c4_Property::kString, stored);
      const char type = BareNameType(view, named.GetId());
      prop = type == c4_Property::kString ? new c4_Property(named) : new c4_Property(type, stored);
    }
    memo.Keep(s, n, *prop);
  }
  FreeInternalRep(obj);
  obj->typePtr = &propertyType;
  PropertyRep(obj) = prop;
  obj->internalRep.twoPtrValue.ptr2 = typed ? obj : nullptr;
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
  return Tb_SetCursor(*ws, interp, obj);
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

int Tb_ColumnOf(const c4_View& view, int propId) {
  return c4_View(view).FindProperty(propId);
}

Tcl_Obj* GetAsObj(const c4_RowRef& row, const c4_Property& property, Tcl_Obj* obj) {
  // Read before obj changes: obj may be the very object that caches the property.
  const c4_Property prop = property;
  const char type = prop.Type();
  const int index = row.Index();
  const bool inside = index >= 0 && index < row.Container().GetSize();
  const c4_Reference cell(row, prop);
  if (obj != nullptr && Tcl_IsShared(obj)) obj = nullptr;

  // The typed references read a missing cell as cleared.
  switch (type) {
    case c4_Property::kInt: {
      const t4_i32 value = inside ? (t4_i32)c4_IntRef(cell) : 0;
      if (obj == nullptr) return Tcl_NewLongObj(value);
      Tcl_SetLongObj(obj, value);
      return obj;
    }
    case c4_Property::kLong: {
      const t4_i64 value = inside ? (t4_i64)c4_LongRef(cell) : 0;
      if (obj == nullptr) return Tcl_NewWideIntObj((Tcl_WideInt)value);
      Tcl_SetWideIntObj(obj, (Tcl_WideInt)value);
      return obj;
    }
    case c4_Property::kFloat:
    case c4_Property::kDouble: {
      double value = 0.0;
      if (inside)
        value =
            type == c4_Property::kFloat ? (double)c4_FloatRef(cell) : (double)c4_DoubleRef(cell);
      if (obj == nullptr) return Tcl_NewDoubleObj(value);
      Tcl_SetDoubleObj(obj, value);
      return obj;
    }
    case c4_Property::kString: {
      // The text runs up to its terminating NUL; a value without one (bytes under a text
      // property, damaged data) is taken whole.
      c4_Bytes data;
      const char* text = "";
      int length = 0;
      if (inside && cell.GetData(data) && data.Size() > 0) {
        text = (const char*)data.Contents();
        const void* nul = memchr(text, 0, data.Size());
        length = nul != nullptr ? (int)((const char*)nul - text) : data.Size();
      }
      if (obj == nullptr) return Tb_NewTextObj(text, length);
      Tb_SetTextObj(obj, text, length);
      return obj;
    }
    case c4_Property::kBytes: {
      c4_Bytes data;
      if (inside) cell.GetData(data);
      if (obj == nullptr) return Tcl_NewByteArrayObj(data.Contents(), data.Size());
      Tcl_SetByteArrayObj(obj, data.Contents(), data.Size());
      return obj;
    }
    case c4_Property::kView: {
      const int rows = inside ? ((c4_View)c4_ViewRef(prop(row))).GetSize() : 0;
      if (obj == nullptr) return Tcl_NewIntObj(rows);
      Tcl_SetIntObj(obj, rows);
      return obj;
    }
    default:
      return nullptr;
  }
}

namespace {

// Tcl's message for an integer outside the range of a C int.
const char kIntTooLarge[] = "integer value too large to represent";

// A Tcl value converted to the bytes one cell of a type stores: numbers in native order (as
// the typed references write them), text in its stored form with its terminating NUL, bytes
// as they are. Text and bytes are referred to where they lie in the Tcl value, unless the
// text holds a character that Tcl and the stored form spell differently.
class CellValue {
 public:
  // TCL_OK, or TCL_ERROR with Tcl's conversion message, or "unsupported property type" for
  // a type no Tcl value converts to (V included).
  int Convert(Tcl_Interp* interp, char type, Tcl_Obj* obj) {
    switch (type) {
      case c4_Property::kInt: {
        // Signed 32-bit values, and unsigned ones up to 2^32 - 1 (stored as their bit
        // pattern), which callers use for unsigned 32-bit values. Anything else is refused
        // with Tcl's own message rather than stored wrapped.
        Tcl_WideInt value;
        if (Tcl_GetWideIntFromObj(interp, obj, &value) != TCL_OK) return TCL_ERROR;
        if (value < INT32_MIN || value > (Tcl_WideInt)UINT32_MAX) {
          if (interp != nullptr) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(kIntTooLarge, -1));
            Tcl_SetErrorCode(interp, "ARITH", "IOVERFLOW", kIntTooLarge, nullptr);
          }
          return TCL_ERROR;
        }
        return Number((t4_i32)(uint32_t)value);
      }
      case c4_Property::kLong: {
        Tcl_WideInt value;
        if (Tcl_GetWideIntFromObj(interp, obj, &value) != TCL_OK) return TCL_ERROR;
        return Number((t4_i64)value);
      }
      case c4_Property::kFloat:
      case c4_Property::kDouble: {
        double value;
        if (Tcl_GetDoubleFromObj(interp, obj, &value) != TCL_OK) return TCL_ERROR;
        return type == c4_Property::kFloat ? Number((float)value) : Number(value);
      }
      case c4_Property::kString: {
        // A NUL inside the string stays C0 80, as Tcl spells it: a NUL byte would end the
        // stored text there, and refusing it would break scripts that store such strings
        // and read them back (see tabula/core/text.h).
        int n;
        const char* text = Tcl_GetStringFromObj(obj, &n);
        Tb_ToStoredText(text, n, _text);
        _bytes.Assign(text, n + 1);
        return TCL_OK;
      }
      case c4_Property::kBytes: {
        int n;
        const unsigned char* data = Tcl_GetByteArrayFromObj(obj, &n);
        _bytes.Assign(data, n);
        return TCL_OK;
      }
      default:
        Tcl_SetObjResult(interp, Tcl_NewStringObj("unsupported property type", -1));
        return TCL_ERROR;
    }
  }

  const c4_Bytes& Bytes() const { return _bytes; }

 private:
  template <typename T>
  int Number(T value) {
    static_assert(sizeof value <= sizeof _number, "numbers fit");
    memcpy(_number, &value, sizeof value);
    _bytes.Assign(_number, sizeof value);
    return TCL_OK;
  }

  alignas(8) unsigned char _number[8];
  std::string _text;  // converted text, when it had to be
  c4_Bytes _bytes;
};

}  // namespace

int Tb_CheckCellValue(Tcl_Interp* interp, char type, Tcl_Obj* obj) {
  CellValue value;
  return value.Convert(interp, type, obj);
}

int SetAsObj(Tcl_Interp* interp, const c4_RowRef& row, const c4_Property& property, Tcl_Obj* obj) {
  // A copy: converting obj may free the property it caches (the same literal can serve as
  // property and value).
  const c4_Property prop = property;
  if (row.Index() < 0 || row.Index() >= row.Container().GetSize()) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("view index is out of range", -1));
    return TCL_ERROR;
  }
  CellValue value;
  if (value.Convert(interp, prop.Type(), obj) != TCL_OK) return TCL_ERROR;
  c4_Reference(row, prop).SetData(value.Bytes());
  return TCL_OK;
}

bool Tb_FitsRows(int rows, int64_t more) {
  return (int64_t)rows + more <= kTbMaxRows;
}

Tcl_Obj* Tb_PropertyList(const c4_View& view) {
  Tcl_Obj* list = Tcl_NewObj();
  for (int i = 0; i < view.NumProperties(); ++i) {
    const c4_Property& prop = view.NthProperty(i);
    Tcl_Obj* word = Tb_NewTextObj(prop.Name());
    if (prop.Type() != c4_Property::kString) {
      const char suffix[] = {':', prop.Type()};
      Tcl_AppendToObj(word, suffix, 2);
    }
    Tcl_ListObjAppendElement(nullptr, list, word);
  }
  return list;
}

bool Tb_IsHashMap(const c4_View& map, const c4_View& view) {
  if (map.Sequence() == view.Sequence()) return false;
  if (map.NumProperties() == 0) return map.GetSize() == 0;
  return map.NumProperties() == 2 && map.FindPropIndexByName("_H") >= 0 &&
         map.FindPropIndexByName("_R") >= 0 && map.NthProperty(0).Type() == c4_Property::kInt &&
         map.NthProperty(1).Type() == c4_Property::kInt;
}
