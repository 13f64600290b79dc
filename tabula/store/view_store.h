// The c4_View members that need the store: they work on handler sequences, the sequences
// of stored and in-memory views. c4_View declares them (core/view.h); they are defined
// here, so a program that calls them includes this header (tabula/tabula.h does) and
// links the store.
#ifndef TABULA_STORE_VIEW_STORE_H_
#define TABULA_STORE_VIEW_STORE_H_

#include "tabula/core/view.h"

// See c4_View::IsCompatibleWith, c4_View::RelocateRows and c4_View::IsDetached below.
bool f4_IsCompatibleWith(const c4_View& view, const c4_View& dest);
void f4_RelocateRows(c4_View& view, int from, int count, c4_View& dest, int pos);
bool f4_IsDetached(const c4_View& view);

// True only when both views are handler sequences (no derived or computed view) with at
// least one column and no temporary ones, of the same non-null storage and structure.
inline bool c4_View::IsCompatibleWith(const c4_View& dest) const {
  return f4_IsCompatibleWith(*this, dest);
}

// Moves count rows (negative: all from from on) at from to dest at pos (negative: its end)
// by exchanging their entries, without copying values. Does nothing unless both views are
// handler sequences with the same columns and every index is in range.
inline void c4_View::RelocateRows(int from, int count, c4_View& dest, int pos) {
  f4_RelocateRows(*this, from, count, dest, pos);
}

// True only for a handler sequence that a storage held and has let go of (see
// c4_View::IsDetached in core/view.h); derived and computed views answer false.
inline bool c4_View::IsDetached() const {
  return f4_IsDetached(*this);
}

#endif  // TABULA_STORE_VIEW_STORE_H_
