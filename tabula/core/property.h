// Properties (named, typed column identifiers with process-wide ids) and value references
// (one cell: a row of a sequence and a property) with their typed forms, and the cursor and
// row reference that name the row of a cell.
#ifndef TABULA_CORE_PROPERTY_H_
#define TABULA_CORE_PROPERTY_H_

#include <cstdint>
#include <cstring>

#include "tabula/core/bytes.h"

typedef int64_t t4_i64;

class c4_Sequence;
class c4_View;
class c4_RowRef;
class c4_Reference;
class c4_IntRef;
class c4_LongRef;
class c4_FloatRef;
class c4_DoubleRef;
class c4_BytesRef;
class c4_StringRef;
class c4_ViewRef;

// A row position: the sequence (not counted) and the row index.
class c4_Cursor {
 public:
  c4_Sequence* _seq;
  int _index;

  // The position of row index of seq (neither is checked).
  c4_Cursor(c4_Sequence& seq, int index) : _seq(&seq), _index(index) {}

  // The row at this position, and the row offset rows further on.
  c4_RowRef operator*() const;
  c4_RowRef operator[](int offset) const;

  // Index arithmetic: the sequence stays, the index moves (unchecked).

  c4_Cursor& operator++() {
    ++_index;
    return *this;
  }
  c4_Cursor& operator--() {
    --_index;
    return *this;
  }
  c4_Cursor& operator+=(int n) {
    _index += n;
    return *this;
  }
  c4_Cursor& operator-=(int n) {
    _index -= n;
    return *this;
  }
  c4_Cursor operator+(int n) const { return c4_Cursor(*_seq, _index + n); }
  c4_Cursor operator-(int n) const { return c4_Cursor(*_seq, _index - n); }
  int operator-(c4_Cursor other) const { return _index - other._index; }

  // Same sequence and same index.
  friend bool operator==(c4_Cursor a, c4_Cursor b) {
    return a._seq == b._seq && a._index == b._index;
  }
  friend bool operator!=(c4_Cursor a, c4_Cursor b) { return !(a == b); }
};

// One row of a sequence, named by its cursor. Defined here, beside the cursor, so that the
// cell references below can be made inline from a row.
class c4_RowRef {
 public:
  // The row the cursor names.
  explicit c4_RowRef(c4_Cursor cursor) : _cursor(cursor) {}

  // Copies other's values into this row (as c4_View::SetAt; a row assigned to itself
  // stays as it is).
  c4_RowRef& operator=(const c4_RowRef& other);

  // The cursor of this row.
  c4_Cursor operator&() const {
    return _cursor;
  }  // NOLINT: a row reference's address is its cursor
  // A view on the row's sequence.
  c4_View Container() const;
  // The row's index in its sequence.
  int Index() const { return _cursor._index; }

  // Rows compare over the properties of the left-hand row, value by value (text ignoring
  // case); a property the right-hand row lacks compares as its cleared value.

  friend bool operator==(const c4_RowRef& a, const c4_RowRef& b);
  friend bool operator!=(const c4_RowRef& a, const c4_RowRef& b) { return !(a == b); }
  friend bool operator<(const c4_RowRef& a, const c4_RowRef& b);
  friend bool operator>(const c4_RowRef& a, const c4_RowRef& b) { return b < a; }
  friend bool operator<=(const c4_RowRef& a, const c4_RowRef& b) { return !(b < a); }
  friend bool operator>=(const c4_RowRef& a, const c4_RowRef& b) { return !(a < b); }

 protected:
  c4_Cursor _cursor;
};

class c4_Property {
 public:
  // The property of that name and type letter (kInt ... kView). Names are matched
  // without regard to case: equal names share one process-wide id. When the registry is
  // full the property is invalid (IsValid false; it names no column anywhere).
  c4_Property(char type, const char* name);
  // Copies share the id (and keep it registered while they live).
  c4_Property(const c4_Property& other);
  ~c4_Property();
  c4_Property& operator=(const c4_Property& other);

  // The type letters.
  static constexpr char kInt = 'I';
  static constexpr char kLong = 'L';
  static constexpr char kFloat = 'F';
  static constexpr char kDouble = 'D';
  static constexpr char kString = 'S';
  static constexpr char kBytes = 'B';
  static constexpr char kView = 'V';

  // The id of a property whose name found no room in the registry (all 32768 ids held
  // by live properties of other names). It names no column in any sequence.
  static constexpr int kNoId = -1;

  // The name as first registered for the id ("" for an invalid property).
  const char* Name() const;
  // The type letter.
  char Type() const { return _type; }
  // The process-wide id, kNoId for an invalid property.
  int GetId() const { return _id; }
  // Whether the property has an id (and so can name a column).
  bool IsValid() const { return _id >= 0; }
  // Adds diff to the use count of the id and returns the new count.
  int Refs(int diff) const;

  // The cell of this property in row (untyped).
  c4_Reference operator()(const c4_RowRef& row) const;

  // A new empty view holding this property and then prop (chains build property lists).
  c4_View operator,(const c4_Property& prop) const;

  // Frees the registry; only valid while no property object is alive.
  static void CleanupInternalData();

 private:
  short _id;
  char _type;
};

// A property of one fixed type; calling it on a row yields the matching typed reference.
template <char kType, class Ref>
class c4_TypedProp : public c4_Property {
 public:
  explicit c4_TypedProp(const char* name) : c4_Property(kType, name) {}
  // The typed cell of this property in row: read it by conversion, write it by assignment.
  Ref operator()(const c4_RowRef& row) const { return Ref(c4_Reference(row, *this)); }
};

class c4_IntProp : public c4_TypedProp<c4_Property::kInt, c4_IntRef> {
 public:
  using c4_TypedProp::c4_TypedProp;
};

class c4_LongProp : public c4_TypedProp<c4_Property::kLong, c4_LongRef> {
 public:
  using c4_TypedProp::c4_TypedProp;
};

class c4_FloatProp : public c4_TypedProp<c4_Property::kFloat, c4_FloatRef> {
 public:
  using c4_TypedProp::c4_TypedProp;
};

class c4_DoubleProp : public c4_TypedProp<c4_Property::kDouble, c4_DoubleRef> {
 public:
  using c4_TypedProp::c4_TypedProp;
};

class c4_StringProp : public c4_TypedProp<c4_Property::kString, c4_StringRef> {
 public:
  using c4_TypedProp::c4_TypedProp;
};

class c4_BytesProp : public c4_TypedProp<c4_Property::kBytes, c4_BytesRef> {
 public:
  using c4_TypedProp::c4_TypedProp;
};

class c4_ViewProp : public c4_TypedProp<c4_Property::kView, c4_ViewRef> {
 public:
  using c4_TypedProp::c4_TypedProp;
};

// One cell. Reads go through the sequence's Get, writes through its Set.
class c4_Reference {
 public:
  // The cell of prop in row; prop must outlive the reference.
  c4_Reference(const c4_RowRef& row, const c4_Property& prop) : _cursor(&row), _property(prop) {}
  c4_Reference(const c4_Reference& other) = default;

  // Copies the other cell's value into this one (an absent cell stores the cleared value).
  c4_Reference& operator=(const c4_Reference& other);

  // The cell's bytes (valid until its column changes); false when the row's sequence has
  // no such column.
  bool GetData(c4_Bytes& buffer) const;
  // Stores the bytes, adding the column when missing; empty bytes store the cleared value.
  void SetData(const c4_Bytes& buffer) const;
  // The size of the value in bytes (text: without its NUL; subview: its rows); -1 when the
  // column is missing.
  int GetSize() const;
  // The property of the cell.
  const c4_Property& Property() const { return _property; }

  // Equal when both cells hold the same bytes (a missing cell as zeros).
  friend bool operator==(const c4_Reference& a, const c4_Reference& b);
  friend bool operator!=(const c4_Reference& a, const c4_Reference& b) { return !(a == b); }

 protected:
  c4_Cursor _cursor;
  const c4_Property& _property;
};

// Width in bytes of the cleared (default) value of a type: 8 for L and D; 4 for I, F and
// V; 1 for S; 0 otherwise.
int f4_ClearFormat(char type);

// Per-type comparison of two values: negative, zero or positive as b1 sorts before, equal
// to or after b2. Numbers compare by value (missing bytes read as zeros; NaN sorts after),
// text without regard to letter case up to its NUL, bytes byte-wise with a prefix first,
// subviews row by row (c4_View::Compare; a missing subview is empty); any other type
// letter finds all values equal.
int f4_CompareFormat(char type, const c4_Bytes& b1, const c4_Bytes& b2);

// Copies a stored value of length bytes into a number of size bytes: its first bytes when
// longer, zero-padded when shorter (a column of another type under the same name, or
// damaged data), never reading past its end.
inline void f4_CopyScalar(const void* data, int length, void* dest, int size) {
  if (length >= size) {
    // The usual case; the fixed sizes of numbers become single loads.
    if (size == (int)sizeof(t4_i32)) {
      memcpy(dest, data, sizeof(t4_i32));
    } else if (size == (int)sizeof(t4_i64)) {
      memcpy(dest, data, sizeof(t4_i64));
    } else {
      memcpy(dest, data, size);
    }
    return;
  }
  memset(dest, 0, size);
  if (length > 0) memcpy(dest, data, length);
}

// A numeric cell: Value is what callers see, Stored the native-order bytes in the cell
// (a float cell is read and written as a double).
template <typename Value, typename Stored>
class c4_NumRef : public c4_Reference {
 public:
  explicit c4_NumRef(const c4_Reference& r) : c4_Reference(r) {}
  // The read of every numeric cell: through the sequence's typed read (GetScalar), which
  // gives what f4_CopyScalar makes of the cell's bytes, and 0 for an absent cell.
  operator Value() const;  // NOLINT
  // Stores value (as Stored), adding the column when missing.
  c4_NumRef& operator=(Value value);
};

class c4_IntRef : public c4_NumRef<t4_i32, t4_i32> {
 public:
  using c4_NumRef::c4_NumRef;
  using c4_NumRef::operator=;
};

class c4_LongRef : public c4_NumRef<t4_i64, t4_i64> {
 public:
  using c4_NumRef::c4_NumRef;
  using c4_NumRef::operator=;
};

class c4_FloatRef : public c4_NumRef<double, float> {
 public:
  using c4_NumRef::c4_NumRef;
  using c4_NumRef::operator=;
};

class c4_DoubleRef : public c4_NumRef<double, double> {
 public:
  using c4_NumRef::c4_NumRef;
  using c4_NumRef::operator=;
};

class c4_BytesRef : public c4_Reference {
 public:
  explicit c4_BytesRef(const c4_Reference& r) : c4_Reference(r) {}
  // The value (referring to the column's storage; empty for a missing cell).
  operator c4_Bytes() const;  // NOLINT
  // Stores a copy of value.
  c4_BytesRef& operator=(const c4_Bytes& value);

  // An independent copy of part of the value (length 0: to the end).
  c4_Bytes Access(t4_i32 offset, int length = 0) const;
  // Replaces part of the value in place; see the byte-value semantics in reference.cc.
  bool Modify(const c4_Bytes& bytes, t4_i32 offset, int diff = 0) const;
};

// Text is UTF-8 in the form tabula/core/text.h describes (a NUL character as C0 80), so that
// the Tcl layer and other programs read the same characters.
class c4_StringRef : public c4_Reference {
 public:
  explicit c4_StringRef(const c4_Reference& r) : c4_Reference(r) {}
  // The text, never null ("" for a missing cell); valid until the column changes.
  operator const char*() const;  // NOLINT
  // Stores a copy of the text (null stores "").
  c4_StringRef& operator=(const char* value);
};

class c4_ViewRef : public c4_Reference {
 public:
  explicit c4_ViewRef(const c4_Reference& r) : c4_Reference(r) {}
  // The row's subview, changes to which change the row; an empty view when the cell is
  // missing or holds no subview column.
  operator c4_View() const;  // NOLINT
  // Makes the row's subview a copy of value's rows (subviews are values, never shared).
  c4_ViewRef& operator=(const c4_View& value);
};

#endif  // TABULA_CORE_PROPERTY_H_
