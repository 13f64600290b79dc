// The view algebra's entry points on c4_View: each makes a derived sequence (filter, sort,
// projection) or wraps a computed viewer, and the set operations build on grouping with a
// temporary count column.
#include "tabula/core/view.h"

#include "tabula/views/filter.h"
#include "tabula/views/group.h"
#include "tabula/views/positional.h"
#include "tabula/views/project.h"
#include "tabula/views/sort.h"

namespace {

// The count column of the set operations; the name cannot clash with a user's property
// in practice, and is dropped again before the result is handed out.
const char kCountName[] = "#N#";

// The rows of view that occur `times` times in view + other, without the count.
c4_View RowsCounted(const c4_View& view, const c4_View& other, int times) {
  c4_IntProp count(kCountName);
  c4_Row wanted;
  count(wanted) = times;
  return view.Concat(other).Counts(view.Clone(), count).Select(wanted).ProjectWithout(count);
}

}  // namespace

c4_View c4_View::Sort() const {
  return f4_CreateSort(*_seq, nullptr);
}

c4_View c4_View::SortOn(const c4_View& props) const {
  return SortOnReverse(props, c4_View());
}

c4_View c4_View::SortOnReverse(const c4_View& props, const c4_View& down) const {
  // The projection puts the sort properties first and keeps the others as later keys.
  c4_View ordered = f4_CreateProject(*_seq, *props._seq, true, nullptr);
  return f4_CreateSort(*ordered._seq, down._seq);
}

c4_View c4_View::Select(const c4_RowRef& criterion) const {
  return f4_CreateFilter(*_seq, &criterion, &criterion);
}

c4_View c4_View::SelectRange(const c4_RowRef& low, const c4_RowRef& high) const {
  return f4_CreateFilter(*_seq, &low, &high);
}

c4_View c4_View::Project(const c4_View& props) const {
  return f4_CreateProject(*_seq, *props._seq, false, nullptr);
}

c4_View c4_View::ProjectWithout(const c4_View& props) const {
  return f4_CreateProject(*_seq, *_seq, false, props._seq);
}

c4_View c4_View::Slice(int first, int limit, int step) const {
  return f4_CustSlice(*_seq, first, limit, step);
}

c4_View c4_View::Product(const c4_View& view) const {
  return f4_CustProduct(*_seq, view);
}

c4_View c4_View::RemapWith(const c4_View& view) const {
  return f4_CustRemapWith(*_seq, view);
}

c4_View c4_View::Pair(const c4_View& view) const {
  return f4_CustPair(*_seq, view);
}

c4_View c4_View::Concat(const c4_View& view) const {
  return f4_CustConcat(*_seq, view);
}

c4_View c4_View::Rename(const c4_Property& oldProp, const c4_Property& newProp) const {
  return f4_CustRename(*_seq, oldProp, newProp);
}

c4_View c4_View::GroupBy(const c4_View& keys, const c4_ViewProp& subview) const {
  return f4_CustGroupBy(*_seq, keys, subview);
}

c4_View c4_View::Counts(const c4_View& keys, const c4_IntProp& count) const {
  return f4_CustGroupBy(*_seq, keys, count);
}

c4_View c4_View::JoinProp(const c4_ViewProp& subview, bool outer) const {
  return f4_CustJoinProp(*_seq, subview, outer);
}

c4_View c4_View::Join(const c4_View& keys, const c4_View& view, bool outer) const {
  return f4_CustJoin(*_seq, keys, view, outer);
}

c4_View c4_View::Unique() const {
  c4_IntProp count(kCountName);
  return Counts(Clone(), count).ProjectWithout(count);
}

c4_View c4_View::Union(const c4_View& view) const {
  return Concat(view).Unique();
}

c4_View c4_View::Intersect(const c4_View& view) const {
  return RowsCounted(*this, view, 2);
}

c4_View c4_View::Different(const c4_View& view) const {
  return RowsCounted(*this, view, 1);
}

c4_View c4_View::Minus(const c4_View& view) const {
  return Intersect(Different(view));
}
