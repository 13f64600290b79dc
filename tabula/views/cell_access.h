// Reading and writing one cell of a sequence by property for the view algebra. Derived and
// computed views address the cells of the views below them by property, not by column
// position, and refuse what would misread: rows outside the sequence (row maps computed
// earlier may outlive rows of the base) and columns whose type differs from the property's
// (a value of another type would be read with the wrong layout). A refused cell reads as
// the cleared value of its type.
#ifndef TABULA_VIEWS_CELL_ACCESS_H_
#define TABULA_VIEWS_CELL_ACCESS_H_

#include "tabula/core/sequence.h"
#include "tabula/core/view.h"

// The column of prop in seq when its type is prop's, else -1.
int f4_TypedColumn(c4_Sequence& seq, const c4_Property& prop);

// The value of prop in row of seq; false when there is none (buffer is then unchanged).
bool f4_ReadCell(c4_Sequence& seq, int row, const c4_Property& prop, c4_Bytes& buffer);

// Stores the value of prop in row of seq; false, storing nothing, when seq has no such
// row or no column of prop with prop's type (a computed view adds no columns below it), or
// when seq refused the value (c4_Sequence::Failure).
bool f4_WriteCell(c4_Sequence& seq, int row, const c4_Property& prop, const c4_Bytes& buffer);

// Makes buffer an independent copy of its current value. Values read through a computed
// view live in that view's shared buffer until its next read, so a value that must survive
// another read of the same view is copied first.
void f4_OwnCopy(c4_Bytes& buffer);

// Tells whether a view that a viewer passes a change on to refused it: a refusing sequence
// changes nothing and counts a failure (c4_Sequence::NumFailures). A viewer starts a watch
// before it passes the change on and asks it afterwards, so that it can refuse in turn and
// the refusal reaches the view the caller used.
class c4_RefusalWatch {
 public:
  explicit c4_RefusalWatch(const c4_View& view)
      : _seq(*view.Sequence()), _before(_seq.NumFailures()) {}
  bool Refused() const { return _seq.NumFailures() != _before; }

 private:
  const c4_Sequence& _seq;
  unsigned _before;
};

#endif  // TABULA_VIEWS_CELL_ACCESS_H_
