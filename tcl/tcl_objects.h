// What the tb:: commands and the view objects share (tcl_objects.cc): the Tcl object types
// "tbProperty" and "tbCursor", the conversion of single cells to and from Tcl values, and
// the checks on rows and views that do not need a call (the per-call state is
// TbCommandCall, command_call.h).
#ifndef TCL_TCL_OBJECTS_H_
#define TCL_TCL_OBJECTS_H_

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
// literal serves many views). A typed name keeps its type: TbCommandCall::ViewProperty checks it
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

// Whether obj converts to a cell of type as SetAsObj converts it: TCL_OK, or TCL_ERROR with
// the message SetAsObj would give. Nothing is stored.
int Tb_CheckCellValue(Tcl_Interp* interp, char type, Tcl_Obj* obj);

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

#endif  // TCL_TCL_OBJECTS_H_
