// The view algebra's entry points (see algebra.h): each makes a derived sequence (filter,
// sort, projection) or a computed viewer over the view's sequence, and the set operations
// build on grouping with a temporary count column.
#include "tabula/views/algebra.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "tabula/store/field.h"
#include "tabula/views/filter.h"
#include "tabula/views/group.h"
#include "tabula/views/mapped.h"
#include "tabula/views/positional.h"
#include "tabula/views/project.h"
#include "tabula/views/sort.h"

namespace {

// The count column of the set operations; the name cannot clash with a user's property
// in practice, and is dropped again before the result is handed out.
const char kCountName[] = "#N#";

}  // namespace

c4_View f4_ViewSort(const c4_View& view) {
  return f4_CreateSort(*view.Sequence(), nullptr);
}

c4_View f4_ViewSortOnReverse(const c4_View& view, const c4_View& props, const c4_View& down) {
  // The projection puts the sort properties first and keeps the others as later keys.
  c4_View ordered = f4_CreateProject(*view.Sequence(), *props.Sequence(), true, nullptr);
  return f4_CreateSort(*ordered.Sequence(), down.Sequence());
}

c4_View f4_ViewSelectRange(const c4_View& view, const c4_RowRef& low, const c4_RowRef& high) {
  return f4_CreateFilter(*view.Sequence(), &low, &high);
}

c4_View f4_ViewProject(const c4_View& view, const c4_View& props) {
  return f4_CreateProject(*view.Sequence(), *props.Sequence(), false, nullptr);
}

c4_View f4_ViewProjectWithout(const c4_View& view, const c4_View& props) {
  return f4_CreateProject(*view.Sequence(), *view.Sequence(), false, props.Sequence());
}

c4_View f4_ViewSlice(const c4_View& view, int first, int limit, int step) {
  return f4_CustSlice(*view.Sequence(), first, limit, step);
}

c4_View f4_ViewProduct(const c4_View& view, const c4_View& other) {
  return f4_CustProduct(*view.Sequence(), other);
}

c4_View f4_ViewRemapWith(const c4_View& view, const c4_View& map) {
  return f4_CustRemapWith(*view.Sequence(), map);
}

c4_View f4_ViewPair(const c4_View& view, const c4_View& other) {
  return f4_CustPair(*view.Sequence(), other);
}

c4_View f4_ViewConcat(const c4_View& view, const c4_View& other) {
  return f4_CustConcat(*view.Sequence(), other);
}

c4_View f4_ViewRename(const c4_View& view, const c4_Property& oldProp, const c4_Property& newProp) {
  return f4_CustRename(*view.Sequence(), oldProp, newProp);
}

c4_View f4_ViewGroupBy(const c4_View& view, const c4_View& keys, const c4_Property& result) {
  return f4_CustGroupBy(*view.Sequence(), keys, result);
}

// The rows of view that occur `times` times in view + other, without the count.
c4_View f4_ViewRowsCounted(const c4_View& view, const c4_View& other, int times) {
  c4_IntProp count(kCountName);
  c4_Row wanted;
  count(wanted) = times;
  return view.Concat(other).Counts(view.Clone(), count).Select(wanted).ProjectWithout(count);
}

c4_View f4_ViewUnique(const c4_View& view) {
  c4_IntProp count(kCountName);
  return view.Counts(view.Clone(), count).ProjectWithout(count);
}

c4_View f4_ViewJoinProp(const c4_View& view, const c4_ViewProp& subview, bool outer) {
  return f4_CustJoinProp(*view.Sequence(), subview, outer);
}

c4_View f4_ViewJoin(const c4_View& view, const c4_View& keys, const c4_View& other, bool outer) {
  return f4_CustJoin(*view.Sequence(), keys, other, outer);
}

c4_View f4_ViewReadOnly(const c4_View& view) {
  return f4_CreateReadOnly(*view.Sequence());
}

c4_View f4_ViewHash(const c4_View& view, const c4_View& map, int numKeys) {
  return f4_CreateHash(*view.Sequence(), numKeys, map.Sequence());
}

c4_View f4_ViewBlocked(const c4_View& view) {
  return f4_CreateBlocked(*view.Sequence());
}

c4_View f4_StorageBlocked(c4_Storage& storage, const char* description) {
  c4_Field* parsed = description != nullptr ? c4_Field::ParseStructure(description) : nullptr;
  if (parsed == nullptr || parsed->NumSubFields() != 1 ||
      parsed->SubField(0).Type() != c4_Property::kView) {
    delete parsed;
    return c4_View();
  }
  const c4_Field& wanted = parsed->SubField(0);
  const std::string name = (const char*)wanted.Name();
  const std::string blocks = "_B[" + std::string(wanted.DescribeSubFields()) + "]";
  delete parsed;
  // A view of that name stored otherwise than as one block column would lose its columns
  // to the reshape.
  if (const char* current = storage.Description(name.c_str())) {
    c4_Field* stored = c4_Field::ParseStructure(("v[" + std::string(current) + "]").c_str());
    const c4_Field* columns = stored != nullptr ? &stored->SubField(0) : nullptr;
    const bool blocked =
        columns != nullptr &&
        (columns->NumSubFields() == 0 ||
         (columns->NumSubFields() == 1 && strcasecmp(columns->SubField(0).Name(), "_B") == 0 &&
          columns->SubField(0).Type() == c4_Property::kView));
    delete stored;
    if (!blocked) return c4_View();
  }
  c4_View table = storage.GetAs((name + "[" + blocks + "]").c_str());
  return table.NumProperties() == 1 ? table.Blocked() : c4_View();
}

c4_View f4_ViewOrdered(const c4_View& view, int numKeys) {
  return f4_CreateOrdered(*view.Sequence(), numKeys);
}

c4_View f4_ViewIndexed(const c4_View& view, const c4_View& map, const c4_View& props, bool unique) {
  return f4_CreateIndexed(*view.Sequence(), *map.Sequence(), props, unique);
}
