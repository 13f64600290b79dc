// Tabula, an embedded column-oriented database engine: all a program needs.
//
//   #include "tabula/tabula.h"      link: pkg-config --libs tabula, or Tabula::tabula
//
// Data lives in views: tables of rows whose columns are properties (c4_IntProp,
// c4_StringProp, c4_ViewProp for nested views, ...). A c4_Storage is a view on one
// datafile whose properties are its top-level views; changes become durable with
// Commit. Derived views (Sort, Select, Project, Join, Hash, ...) are views too.
//
//   c4_Storage storage("data.tb", c4_Storage::kReadWrite);
//   c4_View people = storage.GetAs("people[name:S,age:I]");
//   c4_StringProp name("name");
//   c4_IntProp age("age");
//   c4_Row row;
//   name(row) = "Ada";
//   age(row) = 36;
//   people.Add(row);
//   c4_Row low, high;
//   age(low) = 18;
//   age(high) = 200;
//   c4_View adults = people.SelectRange(low, high);  // a live view: follows people
//   storage.Commit();
//
// The classes, by header:
//   tabula/core/bytes.h       c4_Bytes: the buffer through which every value travels
//   tabula/core/str.h         c4_String
//   tabula/core/text.h        the form of text in S cells (UTF-8; C0 80 for a NUL) and
//                             its conversions to and from plain UTF-8
//   tabula/core/property.h    c4_Property and typed properties; c4_Cursor, c4_RowRef, cell
//                             references (c4_IntRef, c4_StringRef, c4_ViewRef, ...)
//   tabula/core/view.h        c4_View, c4_Row
//   tabula/views/algebra.h    the view algebra (c4_View::Sort ... c4_View::Indexed)
//   tabula/views/custom.h     c4_CustomViewer: computed views of your own
//   tabula/store/storage.h    c4_Storage: datafiles, commit, rollback, commit-aside
//   tabula/store/strategy.h   c4_Strategy, c4_FileStrategy, c4_StreamStrategy; c4_Stream
//   tabula/store/view_store.h c4_View::IsCompatibleWith, c4_View::RelocateRows
//   tabula/store/persist.h    installed for c4_Persist::LoadState only; the rest of
//                             c4_Persist is internal to the engine
//
// Failures: the engine throws no exceptions. Missing rows, columns and matches come back
// as false, -1 or an empty view; file failures make Commit and Rollback return false, and
// c4_Storage::LoadState and Damage tell what opening a datafile found. A change a view
// refuses (any change through a selection or sort, a read-only view, a computed view that
// takes no changes, a hash view whose map is unusable) changes nothing and keeps the
// method's usual result; it leaves a reason on the view instead, which stays until it is
// cleared (the first reason wins; a storage is a view and reports the same way):
//
//   adults.ClearFailure();
//   age(adults[0]) = 17;                     // a selection is changed through its base
//   if (adults.Failure() != nullptr) ...     // "a selection or sort cannot be changed ..."

#ifndef TABULA_TABULA_H_
#define TABULA_TABULA_H_

#include "tabula/core/bytes.h"
#include "tabula/core/property.h"
#include "tabula/core/str.h"
#include "tabula/core/text.h"
#include "tabula/core/view.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tabula/store/view_store.h"
#include "tabula/views/algebra.h"
#include "tabula/views/custom.h"

namespace tabula {
// The engine's version ("2.4.9.2"), as the datafiles and the Tcl package know it.
extern const char* const kVersion;
}  // namespace tabula

#endif  // TABULA_TABULA_H_
