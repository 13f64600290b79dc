// The view algebra's entry points: the c4_View members that make derived and computed
// views (declared in core/view.h, defined here) and the f4_View... functions of the views
// library they call. Each returns a new view over this view's sequence, which it keeps
// alive; the argument views serve only as property lists unless said otherwise. Derived
// views (sorts, selections, projections) follow later changes of their base; computed
// views (the others) read their cells live but fix their row maps when made, unless said
// otherwise. None of them reports an error: unsuitable arguments give an empty or
// unnarrowed view as stated.
#ifndef TABULA_VIEWS_ALGEBRA_H_
#define TABULA_VIEWS_ALGEBRA_H_

#include "tabula/core/view.h"
#include "tabula/store/storage.h"
#include "tabula/views/custom.h"

c4_View f4_ViewSort(const c4_View& view);
c4_View f4_ViewSortOnReverse(const c4_View& view, const c4_View& props, const c4_View& down);
c4_View f4_ViewSelectRange(const c4_View& view, const c4_RowRef& low, const c4_RowRef& high);
c4_View f4_ViewProject(const c4_View& view, const c4_View& props);
c4_View f4_ViewProjectWithout(const c4_View& view, const c4_View& props);
c4_View f4_ViewSlice(const c4_View& view, int first, int limit, int step);
c4_View f4_ViewProduct(const c4_View& view, const c4_View& other);
c4_View f4_ViewRemapWith(const c4_View& view, const c4_View& map);
c4_View f4_ViewPair(const c4_View& view, const c4_View& other);
c4_View f4_ViewConcat(const c4_View& view, const c4_View& other);
c4_View f4_ViewRename(const c4_View& view, const c4_Property& oldProp, const c4_Property& newProp);
c4_View f4_ViewGroupBy(const c4_View& view, const c4_View& keys, const c4_Property& result);
c4_View f4_ViewRowsCounted(const c4_View& view, const c4_View& other, int times);
c4_View f4_ViewUnique(const c4_View& view);
c4_View f4_ViewJoinProp(const c4_View& view, const c4_ViewProp& subview, bool outer);
c4_View f4_ViewJoin(const c4_View& view, const c4_View& keys, const c4_View& other, bool outer);
c4_View f4_ViewReadOnly(const c4_View& view);
c4_View f4_ViewHash(const c4_View& view, const c4_View& map, int numKeys);
c4_View f4_ViewBlocked(const c4_View& view);
c4_View f4_StorageBlocked(c4_Storage& storage, const char* description);
c4_View f4_ViewOrdered(const c4_View& view, int numKeys);
c4_View f4_ViewIndexed(const c4_View& view, const c4_View& map, const c4_View& props, bool unique);

// --- filter, sort, project ---------------------------------------------------------------

// The rows sorted ascending on all properties in order (text ignoring case); stable.
inline c4_View c4_View::Sort() const {
  return f4_ViewSort(*this);
}
// The rows sorted on props first, then on the remaining properties; props' properties
// come first in the result.
inline c4_View c4_View::SortOn(const c4_View& props) const {
  return f4_ViewSortOnReverse(*this, props, c4_View());
}
// As SortOn, descending on the properties that down holds.
inline c4_View c4_View::SortOnReverse(const c4_View& props, const c4_View& down) const {
  return f4_ViewSortOnReverse(*this, props, down);
}
// The rows whose values equal criterion's in every property of criterion (text ignoring
// case); a criterion without properties selects every row.
inline c4_View c4_View::Select(const c4_RowRef& criterion) const {
  return f4_ViewSelectRange(*this, criterion, criterion);
}
// The rows whose values lie between low's and high's (both included), property by
// property of each bound; a bound without properties does not limit.
inline c4_View c4_View::SelectRange(const c4_RowRef& low, const c4_RowRef& high) const {
  return f4_ViewSelectRange(*this, low, high);
}
// The rows with only props' properties that this view has, in props' order.
inline c4_View c4_View::Project(const c4_View& props) const {
  return f4_ViewProject(*this, props);
}
// The rows without props' properties.
inline c4_View c4_View::ProjectWithout(const c4_View& props) const {
  return f4_ViewProjectWithout(*this, props);
}

// --- positional views ---------------------------------------------------------------------

// Rows first, first + step, ... before limit (negative: this view's current end); a
// negative step gives the same rows in reverse order; empty when first >= limit.
inline c4_View c4_View::Slice(int first, int limit, int step) const {
  return f4_ViewSlice(*this, first, limit, step);
}
// Every row of this view paired with every row of view, this view's rows outermost;
// read-only.
inline c4_View c4_View::Product(const c4_View& view) const {
  return f4_ViewProduct(*this, view);
}
// The rows of this view whose indices view's first (integer) property lists, in order.
inline c4_View c4_View::RemapWith(const c4_View& view) const {
  return f4_ViewRemapWith(*this, view);
}
// Row r of this view side by side with row r of view (which must have at least as many
// rows); view's properties follow unless this view has them.
inline c4_View c4_View::Pair(const c4_View& view) const {
  return f4_ViewPair(*this, view);
}
// This view's rows followed by view's, with this view's properties (one view lacks reads
// as cleared values).
inline c4_View c4_View::Concat(const c4_View& view) const {
  return f4_ViewConcat(*this, view);
}
// The same rows with oldProp's column presented as newProp (values passed through).
inline c4_View c4_View::Rename(const c4_Property& oldProp, const c4_Property& newProp) const {
  return f4_ViewRename(*this, oldProp, newProp);
}

// --- grouping, joins and set operations ----------------------------------------------------

// One row per distinct key (keys' properties), in key order: the key values and, in the
// subview property, the group's rows without the keys.
inline c4_View c4_View::GroupBy(const c4_View& keys, const c4_ViewProp& subview) const {
  return f4_ViewGroupBy(*this, keys, subview);
}
// One row per distinct key, in key order: the key values and the group's row count.
inline c4_View c4_View::Counts(const c4_View& keys, const c4_IntProp& count) const {
  return f4_ViewGroupBy(*this, keys, count);
}
// One row per group of equal rows (all properties), in sorted order.
inline c4_View c4_View::Unique() const {
  return f4_ViewUnique(*this);
}
// The distinct rows of both views (Concat, then Unique).
inline c4_View c4_View::Union(const c4_View& view) const {
  return Concat(view).Unique();
}
// The rows in both views; each input is assumed to hold no row twice.
inline c4_View c4_View::Intersect(const c4_View& view) const {
  return f4_ViewRowsCounted(*this, view, 2);
}
// The rows in exactly one of the two views (no row twice in either input).
inline c4_View c4_View::Different(const c4_View& view) const {
  return f4_ViewRowsCounted(*this, view, 1);
}
// The rows of this view that are not in view (no row twice in either input).
inline c4_View c4_View::Minus(const c4_View& view) const {
  return Intersect(Different(view));
}
// The subview column flattened: one row per subview row, this view's other values
// repeated; with outer, a row with an empty subview still gives one row (cleared values).
inline c4_View c4_View::JoinProp(const c4_ViewProp& subview, bool outer) const {
  return f4_ViewJoinProp(*this, subview, outer);
}
// Rows of this view joined with the rows of view that have equal keys (keys'
// properties; both sorted on them here); with outer, unmatched rows of this view are kept.
inline c4_View c4_View::Join(const c4_View& keys, const c4_View& view, bool outer) const {
  return f4_ViewJoin(*this, keys, view, outer);
}

// --- mapped views --------------------------------------------------------------------------

// The same rows; every change through it is refused (ignored).
inline c4_View c4_View::ReadOnly() const {
  return f4_ViewReadOnly(*this);
}
// The rows, kept unique on the first numKeys properties through a hash table kept in map
// (a stored view persists it; an empty view gets a new in-memory one); Find on the key is
// a lookup. Adding a row whose key exists replaces that row.
inline c4_View c4_View::Hash(const c4_View& map, int numKeys) const {
  return f4_ViewHash(*this, map, numKeys);
}
// This view (one subview property "_B" holding blocks) presented as one large view whose
// inserts and removals move little data.
inline c4_View c4_View::Blocked() const {
  return f4_ViewBlocked(*this);
}
// See c4_Storage::GetAsBlocked (store/storage.h).
inline c4_View c4_Storage::GetAsBlocked(const char* description) {
  return f4_StorageBlocked(*this, description);
}
// The rows, kept sorted and unique on the first numKeys properties; inserts go to their
// sorted place, and Find on the key is a binary search.
inline c4_View c4_View::Ordered(int numKeys) const {
  return f4_ViewOrdered(*this, numKeys);
}
// The rows, with map (first property: integer row numbers) kept in props' order; unique
// refuses rows whose key exists. Find on the key is a binary search through map.
inline c4_View c4_View::Indexed(const c4_View& map, const c4_View& props, bool unique) const {
  return f4_ViewIndexed(*this, map, props, unique);
}

#endif  // TABULA_VIEWS_ALGEBRA_H_
