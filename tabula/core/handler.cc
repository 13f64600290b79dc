// c4_Handler: what every column handler shares — the base behaviour of its optional
// operations, the cleared value of its type, and reading, comparing and moving values in
// terms of the per-type Get, Set, Insert and Remove.
#include "tabula/core/handler.h"

#include <cstring>

#include "tabula/core/property.h"

namespace {

// The widest cleared value: a 64-bit number, or a sequence pointer.
const int kMaxClearWidth = sizeof(t4_i64) > sizeof(void*) ? sizeof(t4_i64) : sizeof(void*);
const t4_byte kZeros[kMaxClearWidth] = {0};

}  // namespace

int f4_ClearFormat(char type) {
  switch (type) {
    case c4_Property::kLong:
    case c4_Property::kDouble:
      return sizeof(t4_i64);
    case c4_Property::kInt:
    case c4_Property::kFloat:
      return sizeof(t4_i32);
    case c4_Property::kView:
      return sizeof(void*);  // a sequence pointer
    case c4_Property::kString:
      return 1;  // the terminating NUL of the empty text
    default:
      return 0;
  }
}

c4_Handler::c4_Handler(const c4_Property& prop) : _property(prop) {}

c4_Handler::~c4_Handler() {}

void c4_Handler::Define(int, c4_ReadCursor*) {}

void c4_Handler::FlipBytes() {}

void c4_Handler::Commit(c4_SaveContext&) {}

void c4_Handler::OldDefine(char, c4_Persist&) {}

c4_Column* c4_Handler::GetNthMemoCol(int, bool) {
  return nullptr;
}

bool c4_Handler::IsPersistent() const {
  return false;
}

void c4_Handler::Unmapped() {}

bool c4_Handler::HasSubview(int) {
  return false;
}

bool c4_Handler::FetchMemo(int, t4_i32, int, c4_Bytes&) {
  return false;
}

bool c4_Handler::EditMemo(int, t4_i32, t4_i32, t4_i32, const c4_Bytes&) {
  return false;
}

void c4_Handler::ClearBytes(c4_Bytes& buffer) const {
  buffer = c4_Bytes(kZeros, f4_ClearFormat(_property.Type()));
}

int c4_Handler::Compare(int index, const c4_Bytes& buffer) {
  // The given value may live in a buffer that reading the row reuses or reallocates: this
  // handler's small-result buffer, or the temporary buffer of the sequence (computed views
  // hand out values of any size there). Only a private copy is safe.
  c4_Bytes given(buffer.Contents(), buffer.Size(), true);
  c4_Bytes stored;
  GetBytes(index, stored);
  return f4_CompareFormat(_property.Type(), stored, given);
}

// The row is re-created at its destination before the original goes: removing first would
// let go of what the value refers to (a subview is released with its row, and inserting
// does not take one over), so the value is set into a fresh row, which copies a subview.
// The final position is the same: to, or to - 1 when the row moved down the table.
void c4_Handler::Move(int from, int to) {
  if (from == to) return;
  c4_Bytes value;
  GetBytes(from, value);
  value = c4_Bytes(value.Contents(), value.Size(), true);  // the insertion may move storage

  c4_Bytes cleared;
  ClearBytes(cleared);
  Insert(to, cleared, 1);
  Set(to, value);
  Remove(to < from ? from + 1 : from, 1);
}
