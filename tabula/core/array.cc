// c4_BaseArray keeps its bytes in a C-heap block whose capacity is the length rounded up
// to kBlockSize, so growing byte by byte reallocates once per block and shrinking inside
// a block never does. c4_StringArray owns strdup copies of its non-empty strings.
//
// Allocation failure: a failed malloc/realloc throws std::bad_alloc, as operator new does
// for the other value types, instead of continuing with a null (or lost) block.
#include "tabula/core/array.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

int BlockCount(int length) {
  return (length + c4_BaseArray::kBlockSize - 1) / c4_BaseArray::kBlockSize;
}

// What every empty element of a c4_StringArray points at; never freed.
const char kEmptyString[] = "";

bool OwnsText(const char* text) {
  return text != nullptr && text != kEmptyString;
}

}  // namespace

c4_BaseArray::c4_BaseArray() : _data(nullptr), _size(0) {}

c4_BaseArray::~c4_BaseArray() {
  SetLength(0);
}

void c4_BaseArray::SetLength(int n) {
  assert(n >= 0);
  if (n < 0) n = 0;

  if (BlockCount(n) != BlockCount(_size)) {
    size_t capacity = (size_t)BlockCount(n) * kBlockSize;
    if (capacity == 0) {
      free(_data);
      _data = nullptr;
    } else {
      void* block = _data ? realloc(_data, capacity) : malloc(capacity);
      if (block == nullptr) throw std::bad_alloc();
      _data = (char*)block;
    }
  }

  int old = _size;
  _size = n;
  if (n > old) memset(_data + old, 0, n - old);
}

void c4_BaseArray::Grow(int n) {
  if (n > _size) SetLength(n);
}

void c4_BaseArray::InsertAt(int offset, int count) {
  assert(0 <= offset && offset <= _size && count >= 0);
  int old = _size;
  SetLength(_size + count);
  if (offset + count < _size) memmove(_data + offset + count, _data + offset, old - offset);
}

void c4_BaseArray::RemoveAt(int offset, int count) {
  assert(0 <= offset && count >= 0 && offset + count <= _size);
  if (offset + count < _size) {
    memmove(_data + offset, _data + offset + count, _size - offset - count);
  }
  SetLength(_size - count);
}

c4_StringArray::~c4_StringArray() {
  SetSize(0);
}

void c4_StringArray::SetSize(int n) {
  int old = GetSize();
  for (int i = n; i < old; ++i) SetAt(i, nullptr);
  _ptrs.SetSize(n);
  for (int i = old; i < n; ++i) _ptrs.SetAt(i, kEmptyString);
}

// The copy is made before the old text is freed: text may be that very element.
void c4_StringArray::SetAt(int i, const char* text) {
  const char* copy = kEmptyString;
  if (text != nullptr && *text != 0) {
    copy = strdup(text);
    if (copy == nullptr) throw std::bad_alloc();
  }
  const char* old = GetAt(i);
  if (OwnsText(old)) free((void*)old);
  _ptrs.SetAt(i, copy);
}

int c4_StringArray::Add(const char* text) {
  int n = _ptrs.Add(nullptr);
  SetAt(n, text);
  return n;
}

void c4_StringArray::InsertAt(int i, const char* text, int count) {
  _ptrs.InsertAt(i, nullptr, count);
  for (int k = 0; k < count; ++k) SetAt(i + k, text);
}

void c4_StringArray::RemoveAt(int i, int count) {
  for (int k = 0; k < count; ++k) SetAt(i + k, nullptr);
  _ptrs.RemoveAt(i, count);
}
