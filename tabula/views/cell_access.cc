// Property-addressed cell access with the range and type checks of cell_access.h.
#include "tabula/views/cell_access.h"

#include "tabula/core/handler.h"

// Gives -1 for an invalid property, for one absent from seq, or for one whose column holds another
// type.
int f4_TypedColumn(c4_Sequence& seq, const c4_Property& prop) {
  if (!prop.IsValid()) return -1;
  int col = seq.PropIndex(prop.GetId());
  if (col < 0 || seq.NthHandler(col).Property().Type() != prop.Type()) return -1;
  return col;
}

// The row range is checked before the column, so a row-map entry past the base's end reads
// nothing.
bool f4_ReadCell(c4_Sequence& seq, int row, const c4_Property& prop, c4_Bytes& buffer) {
  if (row < 0 || row >= seq.NumRows() || f4_TypedColumn(seq, prop) < 0) return false;
  return seq.Get(row, prop.GetId(), buffer);
}

// Set reports nothing itself, so a refusal shows as a rise in the failure count across the call.
bool f4_WriteCell(c4_Sequence& seq, int row, const c4_Property& prop, const c4_Bytes& buffer) {
  if (row < 0 || row >= seq.NumRows() || f4_TypedColumn(seq, prop) < 0) return false;
  unsigned failures = seq.NumFailures();
  seq.Set(row, prop, buffer);
  return seq.NumFailures() == failures;  // a sequence that refused leaves a failure
}

// The copy is built from the current contents and then swapped in.
void f4_OwnCopy(c4_Bytes& buffer) {
  c4_Bytes copy(buffer.Contents(), buffer.Size(), true);
  buffer.Swap(copy);
}
