// c4_Bytes: the buffer through which every cell value travels between views, handlers
// and columns. It refers to outside memory, holds up to 16 bytes inline, or owns a heap
// block; copies of inline or owned values take their own copy, copies of references
// share the outside memory.
#ifndef TABULA_CORE_BYTES_H_
#define TABULA_CORE_BYTES_H_

#include <cstdint>

typedef int32_t t4_i32;
typedef uint8_t t4_byte;

class c4_Bytes {
 public:
  // Values up to this many bytes live in the inline area; one more takes a heap block.
  static constexpr int kInlineSize = 16;

  // Every cell read makes, fills and drops a value, so the plain cases are inline.
  // An empty value (no bytes, null contents).
  c4_Bytes() : _contents(nullptr), _size(0), _copy(false) {}
  // The length bytes at buffer: referred to (the memory must outlive the value), or copied
  // when makeCopy is set. A negative length describes no bytes at all; it is kept as 0 so
  // that no reader is ever told to look at a negative (or, once converted, huge) number
  // of bytes.
  c4_Bytes(const void* buffer, int length, bool makeCopy = false)
      : _contents((t4_byte*)buffer), _size(length < 0 ? 0 : length), _copy(false) {
    if (makeCopy) MakeCopy();
  }
  // A copy of other: its own bytes when other holds its own, else the same outside memory.
  c4_Bytes(const c4_Bytes& other);
  ~c4_Bytes() { LoseCopy(); }

  // As the copy constructor; safe when other lies in this value's own storage.
  c4_Bytes& operator=(const c4_Bytes& other);
  // The same as *this = c4_Bytes(buffer, length, makeCopy), without the temporary: a
  // reference to outside memory is taken over directly.
  void Assign(const void* buffer, int length, bool makeCopy = false) {
    const t4_byte* p = (const t4_byte*)buffer;
    if (makeCopy || (_copy && p >= _contents && p < _contents + _size)) {
      AssignCopy(p, length);
      return;
    }
    LoseCopy();
    _contents = (t4_byte*)p;
    _size = length < 0 ? 0 : length;
  }
  // Exchanges the two values.
  void Swap(c4_Bytes& other);

  // The number of bytes (never negative).
  int Size() const { return _size; }
  // The first byte (null for a value that never held any); Size() bytes are readable.
  const t4_byte* Contents() const { return _contents; }

  // Resizes to n bytes (inline when n <= 16) and returns the writable, undefined area.
  t4_byte* SetBuffer(int n);
  // SetBuffer, with the area zeroed.
  t4_byte* SetBufferClear(int n);

  // Equal sizes and equal bytes.
  friend bool operator==(const c4_Bytes& a, const c4_Bytes& b);
  friend bool operator!=(const c4_Bytes& a, const c4_Bytes& b) { return !(a == b); }

 private:
  void MakeCopy();
  void LoseCopy() {
    if (_copy) delete[] _contents;
    _copy = false;
  }
  // Assign's copying case, also safe when the bytes lie in this value's own storage.
  void AssignCopy(const t4_byte* buffer, int length);

  t4_byte _buffer[kInlineSize];
  t4_byte* _contents;
  int _size;
  bool _copy;  // true only when _contents is a heap block owned by this value
};

// A bounded read position in serialised bytes (structure walks, memo lists, nested
// structures). Reads never pass `end`: a reader that would run past it marks the cursor
// damaged and gets 0, so a damaged datafile is refused instead of followed.
struct c4_ReadCursor {
  const t4_byte* ptr;
  const t4_byte* end;
  bool damaged;

  c4_ReadCursor(const t4_byte* begin, const t4_byte* limit)
      : ptr(begin), end(limit), damaged(false) {}
  int Remaining() const { return (int)(end - ptr); }
};

#endif  // TABULA_CORE_BYTES_H_
