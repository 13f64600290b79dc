// Growable arrays of the engine: c4_BaseArray (a byte block grown in 64-byte steps) and its
// typed views c4_DWordArray, c4_PtrArray and c4_StringArray.
#ifndef TABULA_CORE_ARRAY_H_
#define TABULA_CORE_ARRAY_H_

#include <cstdint>

#include "tabula/core/bytes.h"

class c4_BaseArray {
 public:
  // Capacity grows and shrinks in blocks of this many bytes.
  static constexpr int kBlockSize = 64;

  c4_BaseArray();
  ~c4_BaseArray();
  c4_BaseArray(const c4_BaseArray&) = delete;
  c4_BaseArray& operator=(const c4_BaseArray&) = delete;

  int GetLength() const { return _size; }
  void SetLength(int n);
  void Grow(int n);

  // A null block (length 0) yields null for offset 0.
  void* GetData(int offset) { return _data + offset; }
  const void* GetData(int offset) const { return _data + offset; }

  void InsertAt(int offset, int count);
  void RemoveAt(int offset, int count);

 private:
  char* _data;
  int _size;
};

// The typed arrays are one template over the element type: c4_DWordArray holds 32-bit
// integers, c4_PtrArray pointers. New elements (SetSize, the gap of InsertAt before it
// is filled) read as zero.
template <typename T>
class c4_TypedArray {
 public:
  int GetSize() const { return _vector.GetLength() / kWidth; }
  void SetSize(int n) { _vector.SetLength(n * kWidth); }
  T GetAt(int i) const { return *(const T*)_vector.GetData(i * kWidth); }
  void SetAt(int i, T v) { *(T*)_vector.GetData(i * kWidth) = v; }
  T& ElementAt(int i) { return *(T*)_vector.GetData(i * kWidth); }

  // Appends v and returns its index.
  int Add(T v) {
    int n = GetSize();
    InsertAt(n, v);
    return n;
  }
  // Opens count elements at i, each holding v.
  void InsertAt(int i, T v, int count = 1) {
    _vector.InsertAt(i * kWidth, count * kWidth);
    for (int k = 0; k < count; ++k) SetAt(i + k, v);
  }
  void RemoveAt(int i, int count = 1) { _vector.RemoveAt(i * kWidth, count * kWidth); }

 private:
  static constexpr int kWidth = (int)sizeof(T);
  c4_BaseArray _vector;
};

class c4_DWordArray : public c4_TypedArray<t4_i32> {};

// The first index in [lo, hi) for which below(index) is false, given that below holds for
// a leading run of the range and for nothing after it (a binary search); hi when it holds
// throughout. Row maps, block offsets and sorted views all search this way.
template <typename Below>
int f4_LowerBound(int lo, int hi, Below below) {
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (below(mid))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

class c4_PtrArray : public c4_TypedArray<void*> {
 public:
  // Callers store pointers to const data too (shared empty strings, read-only segments).
  void SetAt(int i, const void* p) { c4_TypedArray<void*>::SetAt(i, const_cast<void*>(p)); }
};

class c4_StringArray {
 public:
  c4_StringArray() = default;
  ~c4_StringArray();
  c4_StringArray(const c4_StringArray&) = delete;
  c4_StringArray& operator=(const c4_StringArray&) = delete;

  int GetSize() const { return _ptrs.GetSize(); }
  void SetSize(int n);
  const char* GetAt(int i) const { return (const char*)_ptrs.GetAt(i); }
  void SetAt(int i, const char* text);
  int Add(const char* text);
  void InsertAt(int i, const char* text, int count = 1);
  void RemoveAt(int i, int count = 1);

 private:
  c4_PtrArray _ptrs;
};

#endif  // TABULA_CORE_ARRAY_H_
