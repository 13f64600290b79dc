// Columns: growable byte sequences kept in 4096-byte segments that point into the file
// image or are private copies, with one movable gap so insertions cost the distance the
// gap moves. c4_ColOfInts packs integers at an adaptive bit width; c4_ColIter walks a
// range in contiguous pieces; PushValue/PullValue are the variable-length numbers of the
// datafile structure.
#ifndef TABULA_STORE_COLUMN_H_
#define TABULA_STORE_COLUMN_H_

#include "tabula/core/array.h"
#include "tabula/core/bytes.h"

class c4_Persist;
class c4_Strategy;

class c4_Column {
 public:
  static const int kSegBits = 12;
  static const int kSegMax = 1 << kSegBits;  // 4096-byte segments
  static const int kSegMask = kSegMax - 1;
  static const int kSlackThreshold = 500;  // see FinishSlack

  explicit c4_Column(c4_Persist* persist);
  virtual ~c4_Column();
  c4_Column(const c4_Column&) = delete;
  c4_Column& operator=(const c4_Column&) = delete;

  t4_i32 Position() const { return _position; }
  t4_i32 ColSize() const { return _size; }
  bool IsDirty() const { return _dirty; }
  void SetDirty() { _dirty = true; }
  c4_Persist* Persist() const { return _persist; }

  c4_Strategy& Strategy() const;
  bool IsMapped() const;
  bool UsesMap(const t4_byte* ptr) const;

  void SetLocation(t4_i32 pos, t4_i32 size);
  // Reads size and position from a serialised structure; false when the cursor ran out.
  bool PullLocation(c4_ReadCursor& cursor);

  void SetupSegments();
  int AvailAt(t4_i32 offset) const;
  t4_byte* CopyNow(t4_i32 offset);
  t4_byte* CopyData(t4_i32 to, t4_i32 from, int count);

  void Grow(t4_i32 offset, t4_i32 count);
  void Shrink(t4_i32 offset, t4_i32 count);
  void InsertData(t4_i32 offset, t4_i32 count, bool clear);
  void RemoveData(t4_i32 offset, t4_i32 count);

  const t4_byte* FetchBytes(t4_i32 offset, int length, c4_Bytes& buffer, bool forceCopy);
  void StoreBytes(t4_i32 offset, const c4_Bytes& buffer);
  void SaveNow(c4_Strategy& strategy, t4_i32 pos);

  void ReleaseAllSegments();
  void MoveGapTo(t4_i32 offset);
  void RemoveGap();

  // Gap state, for tests and invariants.
  t4_i32 GapStart() const { return _gap; }
  t4_i32 Slack() const { return _slack; }
  int NumSegments() const { return _segments.GetSize(); }
  const t4_byte* Segment(int index) const { return (const t4_byte*)_segments.GetAt(index); }

  static void PushValue(t4_byte*& ptr, t4_i32 value);
  // Reads one number; never reads at or past cursor.end (the cursor is marked damaged).
  static t4_i32 PullValue(c4_ReadCursor& cursor);

 protected:
  void ReleaseSegment(int index);
  void MoveGapUp(t4_i32 offset);
  void MoveGapDown(t4_i32 offset);
  void FinishSlack();
  bool IsPrivate(int index) const;

  c4_PtrArray _segments;
  t4_i32 _position;
  t4_i32 _size;
  c4_Persist* _persist;
  t4_i32 _gap;
  int _slack;
  bool _dirty;
};

class c4_ColOfInts : public c4_Column {
 public:
  explicit c4_ColOfInts(c4_Persist* persist, int width = sizeof(t4_i32));

  int RowCount() const { return _numRows; }
  void SetRowCount(int numRows);
  static int CalcAccessWidth(int numRows, t4_i32 colSize);
  void SetAccessWidth(int bits);
  int AccessWidth() const { return _currWidth; }

  int ItemSize(int index);
  const void* Get(int index, int& length);
  t4_i32 GetInt(int index);
  void Set(int index, const c4_Bytes& buffer);
  void SetInt(int index, t4_i32 value);
  void Insert(int index, const c4_Bytes& buffer, int count);
  void Remove(int index, int count);
  void ResizeData(int index, int count, bool clear = false);
  void FixSize(bool fudge);
  void FlipBytes();

  static int DoCompare(const c4_Bytes& b1, const c4_Bytes& b2);

 private:
  typedef void (c4_ColOfInts::*tGetter)(int);
  typedef bool (c4_ColOfInts::*tSetter)(int, const t4_byte*);

  // The accessors, one pair per width; see the table in column.cc.
  void Get_0b(int index);
  void Get_1b(int index);
  void Get_2b(int index);
  void Get_4b(int index);
  void Get_8i(int index);
  void Get_16i(int index);
  void Get_32i(int index);
  void Get_64i(int index);
  void Get_16r(int index);
  void Get_32r(int index);
  void Get_64r(int index);

  bool Set_0b(int index, const t4_byte* item);
  bool Set_1b(int index, const t4_byte* item);
  bool Set_2b(int index, const t4_byte* item);
  bool Set_4b(int index, const t4_byte* item);
  bool Set_8i(int index, const t4_byte* item);
  bool Set_16i(int index, const t4_byte* item);
  bool Set_32i(int index, const t4_byte* item);
  bool Set_64i(int index, const t4_byte* item);
  bool Set_16r(int index, const t4_byte* item);
  bool Set_32r(int index, const t4_byte* item);
  bool Set_64r(int index, const t4_byte* item);

  tGetter _getter;
  tSetter _setter;
  union {
    t4_byte _item[8];
    double _aligner;
  };
  int _currWidth;
  int _dataWidth;
  int _numRows;
};

class c4_ColIter {
 public:
  c4_ColIter(c4_Column& col, t4_i32 offset, t4_i32 limit);

  bool Next();
  bool Next(int max);

  const t4_byte* BufLoad() const { return _ptr; }
  t4_byte* BufSave() { return _column.CopyNow(_pos); }
  int BufLen() const { return _len; }
  t4_i32 Offset() const { return _pos; }

 private:
  c4_Column& _column;
  t4_i32 _limit;
  t4_i32 _pos;
  int _len;
  const t4_byte* _ptr;
};

#endif  // TABULA_STORE_COLUMN_H_
