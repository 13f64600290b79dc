// c4_Handler: what every column handler shares — the base behaviour of its optional
// operations, the cleared value and the ordering of the values of each type, and reading,
// comparing and moving values in terms of the per-type Get, Set, Insert and Remove.
#include "tabula/core/handler.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tabula/core/property.h"
#include "tabula/core/sequence.h"
#include "tabula/core/view.h"

namespace {

// The widest cleared value: a 64-bit number, or a sequence pointer.
const int kMaxClearWidth = sizeof(t4_i64) > sizeof(void*) ? sizeof(t4_i64) : sizeof(void*);
const t4_byte kZeros[kMaxClearWidth] = {0};

// A value read as a T; missing bytes read as zeros, extra bytes are ignored.
template <typename T>
T ValueOf(const c4_Bytes& buffer) {
  T value;
  std::memset(&value, 0, sizeof value);
  std::memcpy(&value, buffer.Contents(), std::min<size_t>(sizeof value, buffer.Size()));
  return value;
}

// Ordering of two numeric values; a NaN on either side compares as "after".
template <typename T>
int CompareAs(const c4_Bytes& b1, const c4_Bytes& b2) {
  T a = ValueOf<T>(b1);
  T b = ValueOf<T>(b2);
  return a == b ? 0 : a < b ? -1 : +1;
}

// Byte-wise comparison; a prefix sorts first by the difference in length.
int CompareBytes(const c4_Bytes& b1, const c4_Bytes& b2) {
  int n = std::min(b1.Size(), b2.Size());
  for (int i = 0; i < n; ++i)
    if (b1.Contents()[i] != b2.Contents()[i]) return b1.Contents()[i] < b2.Contents()[i] ? -1 : +1;
  return b1.Size() - b2.Size();
}

// Case-insensitive text comparison up to the first NUL, bounded by the buffer sizes (a
// text without its NUL ends with its buffer).
int CompareText(const c4_Bytes& b1, const c4_Bytes& b2) {
  const t4_byte* p = b1.Contents();
  const t4_byte* q = b2.Contents();
  int n1 = b1.Size(), n2 = b2.Size();
  for (int i = 0;; ++i) {
    int c1 = i < n1 ? std::tolower(p[i]) : 0;
    int c2 = i < n2 ? std::tolower(q[i]) : 0;
    if (c1 != c2) return c1 - c2;
    if (c1 == 0) return 0;
  }
}

// Subview values are sequence addresses; a missing subview is an empty view.
int CompareViews(const c4_Bytes& b1, const c4_Bytes& b2) {
  c4_Sequence* s1 = f4_SequenceIn(b1);
  c4_Sequence* s2 = f4_SequenceIn(b2);
  if (s1 == s2) return 0;
  if (s1 == nullptr) return s2->NumRows() > 0 ? -1 : 0;
  if (s2 == nullptr) return s1->NumRows() > 0 ? +1 : 0;
  return c4_View(s1).Compare(c4_View(s2));
}

}  // namespace

c4_Sequence* f4_SequenceIn(const c4_Bytes& buffer) {
  return buffer.Size() >= (int)sizeof(c4_Sequence*) ? ValueOf<c4_Sequence*>(buffer) : nullptr;
}

int f4_CompareFormat(char type, const c4_Bytes& b1, const c4_Bytes& b2) {
  switch (type) {
    case c4_Property::kInt:
      return CompareAs<t4_i32>(b1, b2);
    case c4_Property::kLong:
      return CompareAs<t4_i64>(b1, b2);
    case c4_Property::kFloat:
      return CompareAs<float>(b1, b2);
    case c4_Property::kDouble:
      return CompareAs<double>(b1, b2);
    case c4_Property::kBytes:
      return CompareBytes(b1, b2);
    case c4_Property::kString:
      return CompareText(b1, b2);
    case c4_Property::kView:
      return CompareViews(b1, b2);
    default:
      return 0;  // an unknown type has no order: all its values are equal
  }
}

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
