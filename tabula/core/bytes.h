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

  c4_Bytes();
  c4_Bytes(const void* buffer, int length, bool makeCopy = false);
  c4_Bytes(const c4_Bytes& other);
  ~c4_Bytes();

  c4_Bytes& operator=(const c4_Bytes& other);
  void Swap(c4_Bytes& other);

  int Size() const { return _size; }
  const t4_byte* Contents() const { return _contents; }

  // Resizes to n bytes (inline when n <= 16) and returns the writable, undefined area.
  t4_byte* SetBuffer(int n);
  t4_byte* SetBufferClear(int n);

  friend bool operator==(const c4_Bytes& a, const c4_Bytes& b);
  friend bool operator!=(const c4_Bytes& a, const c4_Bytes& b) { return !(a == b); }

 private:
  void _MakeCopy();
  void _LoseCopy();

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
