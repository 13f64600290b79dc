// c4_Bytes: the value buffer of the engine. A value refers to outside memory, holds up to
// kInlineSize bytes in its own inline area, or owns a heap block; copies of inline or owned
// values take their own copy so that no value ever points into another value's storage.
//
// Allocation failure: heap blocks come from operator new[], which throws std::bad_alloc.
// Nothing in the engine catches it, so an exhausted heap ends the process with the C++
// runtime's diagnostic instead of letting a value continue with a null buffer.
#include "tabula/core/bytes.h"

#include <cstring>

c4_Bytes::c4_Bytes(const c4_Bytes& other)
    : _contents(other._contents), _size(other._size), _copy(other._copy) {
  if (other._copy || other._contents == other._buffer) MakeCopy();
}

c4_Bytes& c4_Bytes::operator=(const c4_Bytes& other) {
  if (this == &other) return *this;

  // The other value may refer into our own heap block (a slice of this value); freeing
  // the block first would leave it dangling, so take a private copy before letting go.
  if (_copy && other._contents >= _contents && other._contents < _contents + _size) {
    c4_Bytes keep(other._contents, other._size, true);
    Swap(keep);
    return *this;
  }

  LoseCopy();
  _contents = other._contents;
  _size = other._size;
  _copy = other._copy;
  if (other._copy || other._contents == other._buffer) MakeCopy();
  return *this;
}

void c4_Bytes::Swap(c4_Bytes& other) {
  t4_byte* contents = _contents;
  int size = _size;
  bool copy = _copy;
  _contents = other._contents;
  _size = other._size;
  _copy = other._copy;
  other._contents = contents;
  other._size = size;
  other._copy = copy;

  // Inline contents must travel with their value: exchange the inline areas and aim each
  // pointer that now points into the other's area at the same place in its own.
  auto inside = [](const t4_byte* p, const t4_byte* area) {
    return p >= area && p < area + kInlineSize;
  };
  bool mineInOther = inside(_contents, other._buffer);
  bool otherInMine = inside(other._contents, _buffer);
  if (mineInOther || otherInMine) {
    t4_byte temp[kInlineSize];
    memcpy(temp, _buffer, kInlineSize);
    memcpy(_buffer, other._buffer, kInlineSize);
    memcpy(other._buffer, temp, kInlineSize);
    if (mineInOther) _contents = _buffer + (_contents - other._buffer);
    if (otherInMine) other._contents = other._buffer + (other._contents - _buffer);
  }
}

t4_byte* c4_Bytes::SetBuffer(int n) {
  LoseCopy();
  if (n < 0) n = 0;
  _size = n;
  _copy = n > kInlineSize;
  _contents = _copy ? new t4_byte[n] : _buffer;
  return _contents;
}

t4_byte* c4_Bytes::SetBufferClear(int n) {
  t4_byte* p = SetBuffer(n);
  memset(p, 0, _size);
  return p;
}

// Equal sizes are checked before identical pointers: two values over the same memory but
// of different lengths hold different bytes and must not compare equal.
bool operator==(const c4_Bytes& a, const c4_Bytes& b) {
  if (a._size != b._size) return false;
  if (a._contents == b._contents || a._size == 0) return true;
  return memcmp(a._contents, b._contents, a._size) == 0;
}

void c4_Bytes::MakeCopy() {
  _copy = _size > kInlineSize;
  if (_size <= 0) return;
  const t4_byte* source = _contents;
  _contents = _copy ? new t4_byte[_size] : _buffer;
  memmove(_contents, source, _size);
}

// The copy is made before this value lets go of its storage, where the bytes may lie.
void c4_Bytes::AssignCopy(const t4_byte* buffer, int length) {
  // A small value into a value without a heap block (the usual case) goes straight to the
  // inline area; memmove, as the bytes may already lie there.
  if (!_copy && length > 0 && length <= kInlineSize) {
    memmove(_buffer, buffer, length);
    _contents = _buffer;
    _size = length;
    return;
  }
  c4_Bytes copy(buffer, length, true);
  Swap(copy);
}
