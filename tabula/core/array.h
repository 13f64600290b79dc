// Growable arrays of the engine: c4_BaseArray (a byte block grown in 64-byte steps) and its
// typed views c4_DWordArray, c4_PtrArray and c4_StringArray.
#ifndef TABULA_CORE_ARRAY_H_
#define TABULA_CORE_ARRAY_H_

#include <cstdint>

#include "tabula/core/bytes.h"

class c4_BaseArray {
 public:
  // Capacity grows and shrinks in blocks of this many bytes.
  static const int kBlockSize = 64;

  c4_BaseArray();
  ~c4_BaseArray();
  c4_BaseArray(const c4_BaseArray&) = delete;
  c4_BaseArray& operator=(const c4_BaseArray&) = delete;

  int GetLength() const { return _size; }
  void SetLength(int n);
  void Grow(int n);

  void* GetData(int offset) { return _data + offset; }
  const void* GetData(int offset) const { return _data + offset; }

  void InsertAt(int offset, int count);
  void RemoveAt(int offset, int count);

 private:
  char* _data;
  int _size;
};

class c4_DWordArray {
 public:
  int GetSize() const { return _vector.GetLength() / (int)sizeof(t4_i32); }
  void SetSize(int n) { _vector.SetLength(n * (int)sizeof(t4_i32)); }
  t4_i32 GetAt(int i) const { return *(const t4_i32*)_vector.GetData(i * (int)sizeof(t4_i32)); }
  void SetAt(int i, t4_i32 v) { *(t4_i32*)_vector.GetData(i * (int)sizeof(t4_i32)) = v; }
  t4_i32& ElementAt(int i) { return *(t4_i32*)_vector.GetData(i * (int)sizeof(t4_i32)); }
  int Add(t4_i32 v);
  void InsertAt(int i, t4_i32 v, int count = 1);
  void RemoveAt(int i, int count = 1);

 private:
  c4_BaseArray _vector;
};

class c4_PtrArray {
 public:
  int GetSize() const { return _vector.GetLength() / (int)sizeof(void*); }
  void SetSize(int n) { _vector.SetLength(n * (int)sizeof(void*)); }
  void* GetAt(int i) const { return *(void* const*)_vector.GetData(i * (int)sizeof(void*)); }
  void SetAt(int i, const void* p) { *(const void**)_vector.GetData(i * (int)sizeof(void*)) = p; }
  void*& ElementAt(int i) { return *(void**)_vector.GetData(i * (int)sizeof(void*)); }
  int Add(void* p);
  void InsertAt(int i, void* p, int count = 1);
  void RemoveAt(int i, int count = 1);

 private:
  c4_BaseArray _vector;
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
