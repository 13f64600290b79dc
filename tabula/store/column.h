// Columns: growable byte sequences kept in 4096-byte segments that point into the file
// image or are private copies, with one movable gap so insertions cost the distance the
// gap moves. c4_ColOfInts packs integers at an adaptive bit width; c4_ColIter walks a
// range in contiguous pieces; PushValue/PullValue are the variable-length numbers of the
// datafile structure.
#ifndef TABULA_STORE_COLUMN_H_
#define TABULA_STORE_COLUMN_H_

#include <cstdint>
#include <cstring>

#include "tabula/core/array.h"
#include "tabula/core/bytes.h"

class c4_Persist;
class c4_Strategy;

class c4_Column {
 public:
  static constexpr int kSegBits = 12;
  static constexpr int kSegMax = 1 << kSegBits;  // 4096-byte segments
  static constexpr int kSegMask = kSegMax - 1;
  static constexpr int kSlackThreshold = 500;  // see FinishSlack
  // How far ahead of reads in order the strategy is asked to read (see NoteNewSegment).
  static constexpr t4_i32 kReadAheadBytes = 1 << 20;
  // A variable-length number: an optional sign byte and at most five 7-bit groups.
  static constexpr int kMaxValueGroups = 5;
  static constexpr int kMaxValueBytes = kMaxValueGroups + 1;

  explicit c4_Column(c4_Persist* persist);
  virtual ~c4_Column();
  c4_Column(const c4_Column&) = delete;
  c4_Column& operator=(const c4_Column&) = delete;

  t4_i32 Position() const { return _position; }
  t4_i32 ColSize() const { return _size; }
  bool IsDirty() const { return _dirty; }
  void SetDirty() { _dirty = true; }
  // The bytes in memory are exactly what pos names (a diff reference whose diff was just
  // replayed onto them): the column is clean again and keeps its segments.
  void MarkStored(t4_i32 pos) {
    _position = pos;
    _dirty = false;
  }
  c4_Persist* Persist() const { return _persist; }
  // True when the stored bytes could not be used as described (a location outside the
  // data, a read that came up short, a diff reference without an aside store, an
  // integer column whose size fits no width): the column then reads as zero bytes.
  bool IsDamaged() const { return _damaged; }

  c4_Strategy& Strategy() const;
  // Whether a column stored at a position > 1 could be read in place: the strategy has a
  // memory image.
  bool IsMapped() const;
  // Whether ptr lies in the part of the file image this column's segments were set up
  // from. The column remembers that itself, so a segment is never taken for a private
  // block (and freed) because the strategy's image has moved since.
  bool UsesMap(const t4_byte* ptr) const {
    return _mappedSegs > 0 && ptr != nullptr && _imageLo <= ptr && ptr < _imageHi;
  }
  // The file image is about to be rebuilt: afterwards no segment points into it. A column
  // whose bytes are exactly what its stored location names lets all its segments go and
  // reloads them on demand; any other (changed, in memory only, or assembled from a diff)
  // keeps its bytes, its mapped segments copied into private blocks.
  void ReleaseImage();

  void SetLocation(t4_i32 pos, t4_i32 size);
  // Reads size and position from a serialised structure; false when the cursor ran out
  // or the location is impossible (the column is then empty and marked damaged).
  bool PullLocation(c4_ReadCursor& cursor);

  void SetupSegments();
  // SetupSegments, unless the segments are already set up.
  void EnsureSegments() {
    if (_segments.GetSize() == 0) SetupSegments();
  }
  int AvailAt(t4_i32 offset) const;
  // Read address of the byte at a logical offset (segments set up, offset < size).
  const t4_byte* LoadAddress(t4_i32 offset) const {
    const t4_i32 phys = Physical(offset);
    const t4_byte* seg = Segment(phys >> kSegBits);
    return seg != nullptr ? seg + (phys & kSegMask) : nullptr;
  }
  // Write address of the byte at a logical offset, its segment made private first.
  t4_byte* CopyNow(t4_i32 offset) {
    SetDirty();
    EnsureSegments();
    const t4_i32 phys = Physical(offset);
    // Without a file image every segment is private already.
    return _persist == nullptr ? PhysAddress(phys) : CopyData(phys, phys, 0);
  }
  t4_byte* CopyData(t4_i32 to, t4_i32 from, int count);

  void Grow(t4_i32 offset, t4_i32 count);
  void Shrink(t4_i32 offset, t4_i32 count);
  void InsertData(t4_i32 offset, t4_i32 count, bool clear);
  void RemoveData(t4_i32 offset, t4_i32 count);

  // Bytes outside the column read as zero; StoreBytes ignores bytes that would land
  // outside it (the caller grows the column first).
  const t4_byte* FetchBytes(t4_i32 offset, int length, c4_Bytes& buffer, bool forceCopy);
  void StoreBytes(t4_i32 offset, const c4_Bytes& buffer);
  // The image address of the column's first byte when it is read as stored, in place and
  // without a segment table (none set up, unchanged, wholly inside the image); else null.
  const t4_byte* StoredInImage() const;
  // For one pass over a column's bytes that keeps none of them: whether the column is
  // exactly what its stored location in the file image holds and has not been set up, so
  // that ReadStored can read it from the file, without mapping its pages in; when so, the
  // strategy is asked to read all of it ahead.
  bool PrepareStoredRead();
  // Reads n stored bytes from a logical offset through the strategy; false on a short
  // read. Only after PrepareStoredRead said yes.
  bool ReadStored(t4_i32 offset, t4_byte* out, int n);
  void SaveNow(c4_Strategy& strategy, t4_i32 pos);

  void ReleaseAllSegments();
  void MoveGapTo(t4_i32 offset);
  void RemoveGap();

  // Checks the physical layout (column.cc's head, check.h): a gap inside the bytes and
  // shorter than a segment, and,
  // once segments are set up, one entry per whole 4096 bytes of size + slack plus one, none
  // null but the last, which is null just when that extent ends on a segment boundary; the
  // count of segments in the file image right. Aborts naming what is broken.
  void AssertValid() const;

  // Gap state, for tests and invariants.
  t4_i32 GapStart() const { return _gap; }
  t4_i32 Slack() const { return _slack; }
  int NumSegments() const { return _segments.GetSize(); }
  const t4_byte* Segment(int index) const { return (const t4_byte*)_segments.GetAt(index); }

  // Writes one number (at most kMaxValueBytes) and advances ptr past it.
  static void PushValue(t4_byte*& ptr, t4_i32 value);
  // Reads one number; never reads at or past cursor.end. A number that runs into the end,
  // has more than kMaxValueGroups groups or exceeds 32 bits marks the cursor damaged,
  // moves it to its end and yields 0.
  static t4_i32 PullValue(c4_ReadCursor& cursor) {
    // Most numbers of a structure (row counts, sizes of small columns) are one byte: the
    // last (marked) group alone.
    const t4_byte* p = cursor.ptr;
    if (p < cursor.end && (*p & kValueMarker) != 0) {
      cursor.ptr = p + 1;
      return *p & ~kValueMarker;
    }
    return PullLongValue(cursor);
  }
  // Bit 7 marks the last byte of a number.
  static constexpr t4_byte kValueMarker = 0x80;
  // A number starting with this byte is negative (its groups are complemented).
  static constexpr t4_byte kNegativeLead = 0x00;

 protected:
  static t4_i32 PullLongValue(c4_ReadCursor& cursor);
  void ReleaseSegment(int index);
  void MoveGapUp(t4_i32 offset);
  void MoveGapDown(t4_i32 offset);
  void FinishSlack();
  bool IsPrivate(int index) const;

  t4_i32 Physical(t4_i32 offset) const { return offset < _gap ? offset : offset + _slack; }
  // Read address of n bytes from a logical offset when they lie side by side in one
  // segment, else null (they straddle the gap or a segment boundary).
  const t4_byte* ContiguousAt(t4_i32 offset, int n) const {
    t4_i32 phys = offset;
    if (offset >= _gap) {
      phys += _slack;
    } else if (offset + n > _gap) {
      return nullptr;
    }
    if ((phys & kSegMask) + n > kSegMax) return nullptr;
    const t4_byte* seg = Segment(phys >> kSegBits);
    return seg != nullptr ? seg + (phys & kSegMask) : nullptr;
  }
  // Copies n bytes from / to a logical offset, across segment and gap boundaries.
  void ReadRaw(t4_i32 offset, t4_byte* out, int n) const;
  void WriteRaw(t4_i32 offset, const t4_byte* in, int n);
  // Copies n bytes to a logical offset; the bytes usually lie in one piece.
  void Write(t4_i32 offset, const t4_byte* in, int n) {
    if (ContiguousAt(offset, n) != nullptr) {
      memcpy(CopyNow(offset), in, (size_t)n);
    } else {
      WriteRaw(offset, in, n);
    }
  }

  // The read window, for columns of fixed-size items of 1 << shift bytes (item i at
  // logical offset i << shift): items [_winLo, _winLo + _winCount) lie side by side in
  // memory from _winBase, inside one segment and on one side of the gap, so repeated
  // reads skip the segment and gap arithmetic. Whatever moves bytes, the gap or a segment
  // pointer closes it, so it never outlives the layout it describes.
  bool InWindow(int index) const { return WindowSlot(index) < (uint64_t)_winCount; }
  // Address of item index, which is in the window.
  const t4_byte* WindowAt(int index, int shift) const {
    return _winBase + (WindowSlot(index) << shift);
  }
  // Opens the window on the piece holding item index, clipped to items below limit, and
  // returns the item's address; null (window closed) when the item is not wholly inside
  // the column or its bytes do not lie side by side. Segments must be set up.
  const t4_byte* OpenWindow(int index, int shift, int limit);
  void CloseWindow() { _winCount = 0; }
  // Place of item index in the window; huge for items before it.
  uint64_t WindowSlot(int index) const { return (uint64_t)((int64_t)index - _winLo); }

  // Reads of stored bytes in the file image ask the strategy to read ahead of them (the
  // image faults in one page at a time, see c4_FileStrategy::ResetFileMapping): NoteRead
  // when a read reaches a new segment, which reads ahead once reads go through the column
  // in order; ReadAhead for a range a caller is about to read whole.
  void NoteRead(t4_i32 offset) {
    if ((offset >> kSegBits) != _lastReadSeg) NoteNewSegment(offset);
  }
  void NoteNewSegment(t4_i32 offset);
  void ReadAhead(t4_i32 offset, t4_i32 length);
  // A caller given the address of [offset, offset + length) reads it all: a range of more
  // than one segment is asked for at once, or its pages would fault in one by one, each a
  // read of its own from a cold disk (a blocked view's structure: ten in a row).
  void NoteWholeRead(t4_i32 offset, t4_i32 length) {
    if (length > kSegMax)
      ReadAhead(offset, length);
    else
      NoteRead(offset);
  }

  friend class c4_ColumnTestAccess;  // tests only: damages the layout
  friend class c4_ColIter;           // notes the reads of its pieces

  c4_PtrArray _segments;
  t4_i32 _position;
  t4_i32 _size;
  c4_Persist* _persist;
  t4_i32 _gap;
  int _slack;
  bool _dirty;
  bool _damaged;
  // The image range [_imageLo, _imageHi) that SetupSegments pointed segments into, and
  // how many segments still point there; the range is forgotten when none does.
  const t4_byte* _imageLo;
  const t4_byte* _imageHi;
  int _mappedSegs;
  const t4_byte* _winBase;
  int _winLo;
  int _winCount;
  // The segment of the last read that NoteRead saw, and the logical offset up to which
  // the strategy was asked to read ahead.
  int _lastReadSeg;
  static constexpr int kNoReadSeg = -2;  // a read at segment 0 is no step onward
  t4_i32 _aheadEnd;

 private:
  // Mapped segments are only ever written after CopyData made them private.
  t4_byte* PhysAddress(t4_i32 phys) const {
    return (t4_byte*)_segments.GetAt(phys >> kSegBits) + (phys & kSegMask);
  }
  bool LocationInImage() const;
  void ReleaseSegmentsFrom(int index);
  // One segment no longer points into the image (copied or released).
  void ForgetMappedSegment();
};

class c4_ColOfInts : public c4_Column {
 public:
  // Bits per value that the accessors can hold.
  static constexpr int kMaxWidth = 64;

  explicit c4_ColOfInts(c4_Persist* persist, int width = sizeof(t4_i32));

  int RowCount() const { return _numRows; }
  // False when the stored size gives no width for numRows (a damaged datafile): the
  // column is then emptied to numRows zeros and marked damaged.
  bool SetRowCount(int numRows);
  static int CalcAccessWidth(int numRows, t4_i32 colSize);
  void SetAccessWidth(int bits);
  int AccessWidth() const { return _currWidth; }
  // Whether the packed bytes hold the values in the plain layout a bulk reader can take
  // them in: sub-byte fields, or whole bytes in native order.
  bool PlainLayout() const { return _currWidth < 8 || _direct; }

  int ItemSize(int index);
  // The value at a row in native byte order at the data width. Rows outside the column
  // read as 0.
  const void* Get(int index, int& length) {
    length = _dataWidth;
    StoreItem(Value(index));
    return _item;
  }
  // Rows outside the column read as 0.
  t4_i32 GetInt(int index) { return (t4_i32)Value(index); }
  // GetInt for reads in no particular order (hash probes): a whole-byte value in native
  // order outside the read window comes straight from its segment, leaving the window
  // where it is instead of moving it for one value.
  t4_i32 GetIntAt(int index) {
    if (InWindow(index)) return (t4_i32)LoadDirect(WindowAt(index, _directShift), _directShift);
    const int64_t offset = (int64_t)index << _directShift;
    const int n = 1 << _directShift;
    if (_direct && (unsigned)index < (unsigned)_numRows && offset + n <= _size &&
        _segments.GetSize() > 0) {
      const t4_byte* p = ContiguousAt((t4_i32)offset, n);
      if (p != nullptr) return (t4_i32)LoadDirect(p, _directShift);
    }
    return (t4_i32)ValueAt(index);
  }
  void Set(int index, const c4_Bytes& buffer);
  void SetInt(int index, t4_i32 value);
  void Insert(int index, const c4_Bytes& buffer, int count);
  void Remove(int index, int count);
  void ResizeData(int index, int count, bool clear = false);
  void FixSize(bool fudge);
  void FlipBytes();

  static int DoCompare(const c4_Bytes& b1, const c4_Bytes& b2);

 private:
  // A getter returns the value at a row, sign-extended (widths of 8 bits and more) or
  // unsigned (below 8 bits); a setter stores one and says whether it fitted.
  typedef int64_t (*tGetter)(const c4_ColOfInts&, int);
  typedef bool (*tSetter)(c4_ColOfInts&, int, const t4_byte*);
  struct Accessors {
    tGetter get;
    tSetter set;
  };
  // Indexed by the bit length of the width, plus 3 for byte-reversed 16/32/64 bits.
  static const Accessors kAccessors[];

  // Widths 0, 1, 2 and 4: unsigned fields packed from the low bits of each byte.
  template <int kBits>
  static int64_t GetBits(const c4_ColOfInts& col, int index);
  template <int kBits>
  static bool SetBits(c4_ColOfInts& col, int index, const t4_byte* item);
  // Widths 8 to 64: signed whole bytes, least significant first unless kReversed.
  template <typename T, bool kReversed>
  static int64_t GetWide(const c4_ColOfInts& col, int index);
  template <typename T, bool kReversed>
  static bool SetWide(c4_ColOfInts& col, int index, const t4_byte* item);

  // The value at a row, sign-extended. Whole-byte values in native order are read
  // straight through the read window (which only ever holds rows of this column); all
  // else goes through ValueAt.
  int64_t Value(int index) {
    if (InWindow(index)) return LoadDirect(WindowAt(index, _directShift), _directShift);
    return ValueAt(index);
  }
  int64_t ValueAt(int index);
  // A value of 1 << shift bytes in native order; 32 bits are the usual case.
  static int64_t LoadDirect(const t4_byte* p, int shift) {
    if (shift == 2) return Load<int32_t>(p);
    if (shift == 0) return (int8_t)*p;
    if (shift == 1) return Load<int16_t>(p);
    return Load<int64_t>(p);
  }
  template <typename T>
  static T Load(const t4_byte* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
  }

  int64_t ItemValue(const t4_byte* item) const;
  void StoreItem(int64_t value) {
    if (_dataWidth == (int)sizeof(int64_t)) {
      memcpy(_item, &value, sizeof value);
    } else {
      const t4_i32 v = (t4_i32)value;
      memcpy(_item, &v, sizeof v);
    }
  }
  int NeededBits(const t4_byte* item) const;
  void SetItem(int index, const t4_byte* item);
  void CopyItem(const c4_Bytes& buffer, t4_byte* item) const;

  tGetter _getter;
  tSetter _setter;
  alignas(8) t4_byte _item[8];
  int _currWidth;
  int _dataWidth;
  int _numRows;
  // Whole-byte values in native order are read through the read window (log2 of their
  // bytes in _directShift); other widths never open it.
  bool _direct;
  int _directShift;
};

class c4_ColIter {
 public:
  // Walks [offset, limit) of the column, clipped to the column's bytes.
  c4_ColIter(c4_Column& col, t4_i32 offset, t4_i32 limit);

  bool Next();
  bool Next(int max);

  const t4_byte* BufLoad() const { return _ptr; }
  t4_byte* BufSave() { return _column.CopyNow(_pos); }
  int BufLen() const { return _len; }
  t4_i32 Offset() const { return _pos; }

 private:
  bool Advance();

  c4_Column& _column;
  t4_i32 _limit;
  t4_i32 _pos;
  int _len;
  const t4_byte* _ptr;
};

#endif  // TABULA_STORE_COLUMN_H_
