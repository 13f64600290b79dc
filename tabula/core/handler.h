// c4_Handler: the interface of one column of a sequence (one property), with the shared
// non-virtual helpers. Per-type handlers live with the column formats of the store.
#ifndef TABULA_CORE_HANDLER_H_
#define TABULA_CORE_HANDLER_H_

#include "tabula/core/bytes.h"
#include "tabula/core/property.h"

class c4_Column;
class c4_Persist;
class c4_SaveContext;

class c4_Handler {
 public:
  // Values up to this size are copied where a read of the same handler could overwrite
  // them: handlers return small results in one shared buffer.
  static constexpr int kSmallValue = 8;

  explicit c4_Handler(const c4_Property& prop);
  virtual ~c4_Handler();
  c4_Handler(const c4_Handler&) = delete;
  c4_Handler& operator=(const c4_Handler&) = delete;

  virtual void Define(int rows, c4_ReadCursor* ptr);
  virtual void FlipBytes();
  virtual void Commit(c4_SaveContext& context);
  virtual void OldDefine(char type, c4_Persist& persist);
  virtual int ItemSize(int index) = 0;
  virtual const void* Get(int index, int& length) = 0;
  virtual void Set(int index, const c4_Bytes& buffer) = 0;
  virtual void Insert(int index, const c4_Bytes& buffer, int count) = 0;
  virtual void Remove(int index, int count) = 0;
  virtual c4_Column* GetNthMemoCol(int index, bool alloc = false);
  virtual bool IsPersistent() const;
  virtual void Unmapped();
  virtual bool HasSubview(int index);

  // Partial access to a value kept in a memo column of its own (see GetNthMemoCol), used
  // by c4_BytesRef::Access and Modify. The core cannot call c4_Column (the store is a layer
  // above), so a handler with memo columns overrides these two with the column operations.
  // Both return false when the row's value has no memo column (the base never has one);
  // the caller then works on the whole value through the sequence instead.
  // FetchMemo: a forced copy of length bytes at offset of the value into buffer
  // (c4_Column::FetchBytes with forceCopy), after GetNthMemoCol(index, true).
  virtual bool FetchMemo(int index, t4_i32 offset, int length, c4_Bytes& buffer);
  // EditMemo: first removes -diff bytes at pos when diff < 0 (c4_Column::Shrink) or
  // inserts diff bytes at pos when diff > 0 (c4_Column::Grow), then writes bytes at offset
  // (c4_Column::StoreBytes). The caller keeps every range inside the value.
  virtual bool EditMemo(int index, t4_i32 pos, t4_i32 diff, t4_i32 offset, const c4_Bytes& bytes);

  const c4_Property& Property() const { return _property; }
  int PropId() const { return _property.GetId(); }

  void ClearBytes(c4_Bytes& buffer) const;
  int Compare(int index, const c4_Bytes& buffer);
  // The value refers to the handler's storage, or to its shared buffer for small
  // results; copySmall asks for a private copy of values up to kSmallValue bytes.
  void GetBytes(int index, c4_Bytes& buffer, bool copySmall = false) {
    int length = 0;
    const void* data = Get(index, length);
    buffer.Assign(data, length, copySmall && length <= kSmallValue);
  }
  // The value of row index as a number of size bytes (see f4_CopyScalar). Integer
  // columns override it to read the column without going through a byte buffer.
  virtual void GetScalar(int index, void* dest, int size) {
    int length = 0;
    const void* data = Get(index, length);
    f4_CopyScalar(data, length, dest, size);
  }
  void Move(int from, int to);

 private:
  c4_Property _property;
};

// f4_ClearFormat and f4_CompareFormat are declared with the properties (property.h), for
// the programs that compare cells as the engine does.
// The sequence a subview value names, or null when the value is too short to name one.
c4_Sequence* f4_SequenceIn(const c4_Bytes& buffer);

#endif  // TABULA_CORE_HANDLER_H_
