// The view operations that work on handler sequences directly: whether two views share a
// storage and structure, moving rows between such views without copying their values
// (used by the blocked view), and whether a view's storage has let go of its rows.
#include "tabula/store/view_store.h"

#include "tabula/core/handler.h"
#include "tabula/store/handler_seq.h"

namespace {

// The handler sequence behind a view, when the view is one (not a derived sequence).
c4_HandlerSeq* HandlerSeqOf(const c4_View& view) {
  c4_HandlerSeq* seq = dynamic_cast<c4_HandlerSeq*>(view.Sequence());
  return seq != nullptr && seq->NumHandlers() > 0 && seq->HandlerContext(0) == seq ? seq : nullptr;
}

// Rows can be exchanged between two sequences whose columns have the same properties and
// types in the same order.
bool SameColumns(const c4_HandlerSeq& a, const c4_HandlerSeq& b) {
  if (a.NumHandlers() != b.NumHandlers()) return false;
  for (int i = 0; i < a.NumHandlers(); ++i) {
    const c4_Property& pa = a.NthHandler(i).Property();
    const c4_Property& pb = b.NthHandler(i).Property();
    if (pa.GetId() != pb.GetId() || pa.Type() != pb.Type()) return false;
  }
  return true;
}

}  // namespace

bool f4_IsCompatibleWith(const c4_View& view, const c4_View& dest) {
  c4_HandlerSeq* a = HandlerSeqOf(view);
  c4_HandlerSeq* b = HandlerSeqOf(dest);
  if (a == nullptr || b == nullptr) return false;
  if (a->NumHandlers() != a->NumFields() || b->NumHandlers() != b->NumFields()) return false;
  if (a->Persist() == nullptr || a->Persist() != b->Persist()) return false;
  return a->Definition()->Description(true) == b->Definition()->Description(true);
}

bool f4_IsDetached(const c4_View& view) {
  const c4_HandlerSeq* seq = dynamic_cast<const c4_HandlerSeq*>(view.Sequence());
  return seq != nullptr && seq->LeftStorage();
}

void f4_RelocateRows(c4_View& view, int from, int count, c4_View& dest, int pos) {
  c4_HandlerSeq* src = HandlerSeqOf(view);
  c4_HandlerSeq* dst = HandlerSeqOf(dest);
  // Moving entries needs the same columns on both sides; anything else is refused rather
  // than mixing values of different types.
  if (src == nullptr || dst == nullptr || !SameColumns(*src, *dst)) return;
  if (count < 0) count = src->NumRows() - from;
  if (pos < 0) pos = dst->NumRows();
  if (from < 0 || count <= 0 || from + count > src->NumRows() || pos > dst->NumRows()) return;

  dest.InsertAt(pos, c4_Row(), count);
  // The same sequence may be reached through another view object: compare sequences.
  if (dst == src && pos <= from) from += count;
  for (int i = 0; i < count; ++i) src->ExchangeEntries(from + i, *dst, pos + i);
  view.RemoveAt(from, count);
}
