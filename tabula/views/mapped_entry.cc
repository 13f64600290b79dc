// The c4_View entry points of the mapped views: each wraps the matching viewer of mapped.h,
// made over this view's sequence, in a new computed view.
#include "tabula/views/mapped.h"

c4_View c4_View::ReadOnly() const {
  return f4_CreateReadOnly(*_seq);
}

c4_View c4_View::Hash(const c4_View& map, int numKeys) const {
  return f4_CreateHash(*_seq, numKeys, map._seq);
}

c4_View c4_View::Blocked() const {
  return f4_CreateBlocked(*_seq);
}

c4_View c4_View::Ordered(int numKeys) const {
  return f4_CreateOrdered(*_seq, numKeys);
}

c4_View c4_View::Indexed(const c4_View& map, const c4_View& props, bool unique) const {
  return f4_CreateIndexed(*_seq, *map._seq, props, unique);
}
