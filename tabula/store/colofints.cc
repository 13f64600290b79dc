// c4_ColOfInts: an array of integers on a column, packed at the narrowest width that holds
// every value (0, 1, 2, 4, 8, 16, 32 or 64 bits) and widened in place when a value no
// longer fits. It stores the integer, long, float, double and size columns of the column
// formats; the width of a loaded column follows from its row count and byte size alone.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <type_traits>

#include "tabula/store/column.h"
#include "tabula/store/persist.h"
#include "tabula/store/strategy.h"

namespace {

constexpr int kMaxFudgeRows = 4;
constexpr int kMaxTableRows = 7;
constexpr int kMaxTableBytes = 6;

// Byte sizes that FixSize(true) gives a column of 1 to 4 rows at 1, 2 and 4 bits, chosen
// so that CalcAccessWidth can tell these widths apart from the wider ones.
constexpr int kFudgeSizes[3][kMaxFudgeRows] = {
    {3, 3, 4, 5},  // 1 bit
    {5, 5, 1, 1},  // 2 bits
    {6, 1, 2, 2},  // 4 bits
};

// The width a small column was written with, by rows (down) and bytes (across); the
// inverse of kFudgeSizes and of the plain sizes of 8 bits and more.
constexpr int kWidthBySize[kMaxTableRows][kMaxTableBytes] = {
    {8, 16, 1, 32, 2, 4},  // 1 row
    {4, 8, 1, 16, 2, 0},   // 2 rows
    {2, 4, 8, 1, 0, 16},   // 3 rows
    {2, 4, 0, 8, 1, 0},    // 4 rows
    {1, 2, 4, 0, 8, 0},    // 5 rows
    {1, 2, 4, 0, 0, 8},    // 6 rows
    {1, 2, 0, 4, 0, 0},    // 7 rows
};

// Index of a sub-byte width (1, 2, 4) in kFudgeSizes, which is also log2 of the width.
int SubByteIndex(int width) {
  return width == 1 ? 0 : width == 2 ? 1 : 2;
}

int BitLength(int bits) {
  int l = 0;
  for (unsigned v = (unsigned)bits; v != 0; v >>= 1) ++l;
  return l;
}

constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

template <typename U>
U ByteSwap(U u) {
  if constexpr (sizeof(U) == 1) {
    return u;
  } else if constexpr (sizeof(U) == 2) {
    return __builtin_bswap16(u);
  } else if constexpr (sizeof(U) == 4) {
    return __builtin_bswap32(u);
  } else {
    return __builtin_bswap64(u);
  }
}

// Converts between stored order (least significant byte first, or most significant first
// when reversed) and host order; the same swap serves both directions.
template <typename U, bool kReversed>
U StoredToHost(U u) {
  return kReversed == kHostLittleEndian ? ByteSwap(u) : u;
}

// Bytes needed for rows values of width bits.
int64_t PackedSize(int64_t rows, int width) {
  return (rows * width + 7) >> 3;
}

}  // namespace

const c4_ColOfInts::Accessors c4_ColOfInts::kAccessors[] = {
    {&c4_ColOfInts::GetBits<0>, &c4_ColOfInts::SetBits<0>},
    {&c4_ColOfInts::GetBits<1>, &c4_ColOfInts::SetBits<1>},
    {&c4_ColOfInts::GetBits<2>, &c4_ColOfInts::SetBits<2>},
    {&c4_ColOfInts::GetBits<4>, &c4_ColOfInts::SetBits<4>},
    {&c4_ColOfInts::GetWide<int8_t, false>, &c4_ColOfInts::SetWide<int8_t, false>},
    {&c4_ColOfInts::GetWide<int16_t, false>, &c4_ColOfInts::SetWide<int16_t, false>},
    {&c4_ColOfInts::GetWide<int32_t, false>, &c4_ColOfInts::SetWide<int32_t, false>},
    {&c4_ColOfInts::GetWide<int64_t, false>, &c4_ColOfInts::SetWide<int64_t, false>},
    {&c4_ColOfInts::GetWide<int16_t, true>, &c4_ColOfInts::SetWide<int16_t, true>},
    {&c4_ColOfInts::GetWide<int32_t, true>, &c4_ColOfInts::SetWide<int32_t, true>},
    {&c4_ColOfInts::GetWide<int64_t, true>, &c4_ColOfInts::SetWide<int64_t, true>},
};

c4_ColOfInts::c4_ColOfInts(c4_Persist* persist, int width)
    : c4_Column(persist),
      _getter(&c4_ColOfInts::GetBits<0>),
      _setter(&c4_ColOfInts::SetBits<0>),
      _item(),
      _currWidth(0),
      _dataWidth(width > (int)sizeof(t4_i32) ? (int)sizeof(int64_t) : (int)sizeof(t4_i32)),
      _numRows(0),
      _direct(false),
      _directShift(0) {
  assert(width == 4 || width == 8);
}

// Values cross the interface in native byte order at the data width.
int64_t c4_ColOfInts::ItemValue(const t4_byte* item) const {
  if (_dataWidth == (int)sizeof(int64_t)) {
    int64_t v;
    memcpy(&v, item, sizeof v);
    return v;
  }
  t4_i32 v;
  memcpy(&v, item, sizeof v);
  return v;
}

void c4_ColOfInts::CopyItem(const c4_Bytes& buffer, t4_byte* item) const {
  // A shorter value (the empty cleared value) is zero-extended.
  memset(item, 0, sizeof _item);
  const int n = std::min(buffer.Size(), _dataWidth);
  if (n > 0) memcpy(item, buffer.Contents(), (size_t)n);
}

template <int kBits>
int64_t c4_ColOfInts::GetBits(const c4_ColOfInts& col, int index) {
  if (kBits == 0) return 0;
  constexpr int kPerByte = 8 / (kBits > 0 ? kBits : 1);
  const t4_i32 at = index / kPerByte;
  if (at >= col._size) return 0;  // rows beyond the bytes (a damaged column) read as 0
  const int shift = (index % kPerByte) * kBits;
  return (*col.LoadAddress(at) >> shift) & ((1 << kBits) - 1);
}

template <int kBits>
bool c4_ColOfInts::SetBits(c4_ColOfInts& col, int index, const t4_byte* item) {
  const int64_t value = col.ItemValue(item);
  if (kBits == 0) return value == 0;
  constexpr int kPerByte = 8 / (kBits > 0 ? kBits : 1);
  const t4_i32 at = index / kPerByte;
  if (at < col._size) {
    const int shift = (index % kPerByte) * kBits;
    const t4_byte mask = (t4_byte)(((1 << kBits) - 1) << shift);
    t4_byte* p = col.CopyNow(at);
    *p = (t4_byte)((*p & ~mask) | (((uint64_t)value << shift) & mask));
  }
  return (value >> kBits) == 0;
}

template <typename T, bool kReversed>
int64_t c4_ColOfInts::GetWide(const c4_ColOfInts& col, int index) {
  constexpr int n = sizeof(T);
  const int64_t at = (int64_t)index * n;
  if (at + n > col._size) return 0;  // rows beyond the bytes (a damaged column) read as 0
  t4_byte raw[n];
  const t4_byte* p = col.ContiguousAt((t4_i32)at, n);
  if (p == nullptr) {
    col.ReadRaw((t4_i32)at, raw, n);  // the value straddles a segment or the gap
    p = raw;
  }
  std::make_unsigned_t<T> u;
  memcpy(&u, p, n);
  return (T)StoredToHost<decltype(u), kReversed>(u);  // sign-extends from the stored width
}

template <typename T, bool kReversed>
bool c4_ColOfInts::SetWide(c4_ColOfInts& col, int index, const t4_byte* item) {
  constexpr int n = sizeof(T);
  const int64_t value = col.ItemValue(item);
  const int64_t at = (int64_t)index * n;
  if (at + n <= col._size) {
    const auto u = StoredToHost<std::make_unsigned_t<T>, kReversed>((std::make_unsigned_t<T>)value);
    t4_byte raw[n];
    memcpy(raw, &u, n);
    col.EnsureSegments();
    col.Write((t4_i32)at, raw, n);
  }
  return value == (int64_t)(T)value;
}

bool c4_ColOfInts::SetRowCount(int numRows) {
  CloseWindow();  // it may hold rows beyond the new count
  _numRows = std::max(numRows, 0);
  if (numRows < 0) {
    _damaged = true;
    return false;
  }
  if (numRows == 0) return true;
  const int width = CalcAccessWidth(numRows, _size);
  if (width < 0) {
    // Decision: a size that fits no width can only come from a damaged datafile. Its
    // bytes are not interpreted at all; the column becomes numRows zeros.
    SetLocation(0, 0);
    SetAccessWidth(0);
    _damaged = true;
    return false;
  }
  SetAccessWidth(width);
  return true;
}

int c4_ColOfInts::CalcAccessWidth(int numRows, t4_i32 colSize) {
  if (numRows <= 0) return colSize == 0 ? 0 : -1;
  if (colSize < 0) return -1;
  int64_t w = (int64_t)colSize * 8 / numRows;
  if (numRows <= kMaxTableRows && 1 <= colSize && colSize <= kMaxTableBytes)
    w = kWidthBySize[numRows - 1][colSize - 1];
  // Only widths with accessors count: a power of two up to 64 bits, or 0.
  const bool valid = w == 0 || (w <= kMaxWidth && (w & (w - 1)) == 0);
  return valid ? (int)w : -1;
}

void c4_ColOfInts::SetAccessWidth(int bits) {
  assert(bits >= 0 && bits <= kMaxWidth && (bits & (bits - 1)) == 0);
  int l = std::min(BitLength(std::max(bits, 0)), BitLength(kMaxWidth));
  _currWidth = (1 << l) >> 1;
  const bool reversed = l > BitLength(8) && _persist != nullptr && Strategy().BytesFlipped();
  if (reversed) l += 3;
  _getter = kAccessors[l].get;
  _setter = kAccessors[l].set;
  // Stored order is least significant byte first unless reversed: only then (and on a
  // little-endian host) are the bytes the value as the host reads it.
  _direct = _currWidth == 8 || (_currWidth > 8 && reversed != kHostLittleEndian);
  _directShift = _direct ? BitLength(_currWidth >> 3) - 1 : 0;
  CloseWindow();  // it holds rows of the old width
}

int c4_ColOfInts::ItemSize(int) {
  return _currWidth >= 8 ? _currWidth >> 3 : -_currWidth;
}

int64_t c4_ColOfInts::ValueAt(int index) {
  if ((unsigned)index >= (unsigned)_numRows) return 0;
  EnsureSegments();
  if (_direct) {
    // Outside the window: move it to this row's piece. A value that straddles a segment
    // or the gap, or lies beyond the bytes of a damaged column, goes through the getter.
    const t4_byte* p = OpenWindow(index, _directShift, _numRows);
    if (p != nullptr) return LoadDirect(p, _directShift);
  }
  return _getter(*this, index);
}

int c4_ColOfInts::NeededBits(const t4_byte* item) const {
  const int64_t wide = ItemValue(item);
  if (wide != (int64_t)(t4_i32)wide) return kMaxWidth;
  t4_i32 v = (t4_i32)wide;
  if (v >= 0 && v <= 1) return v;  // 0 -> 0 bits, 1 -> 1 bit
  if (v >= 2 && v <= 3) return 2;
  if (v >= 4 && v <= 15) return 4;
  if (v < 0) v = ~v;
  return (v >> 15) != 0 ? 32 : (v >> 7) != 0 ? 16 : 8;
}

void c4_ColOfInts::SetItem(int index, const t4_byte* item) {
  if (index < 0 || index >= _numRows) return;
  EnsureSegments();
  // Rows must have their bytes before a setter can store them; a column that holds fewer
  // bytes than its rows (damaged, or 8-byte values whose zeros take none yet) gets zero
  // rows added at its end, unless the value is a zero where zeros are already.
  const int64_t have = PackedSize(_numRows, _currWidth);
  if (have > _size) {
    if (_currWidth >= 8 && ((int64_t)index + 1) * (_currWidth / 8) > _size && ItemValue(item) == 0)
      return;
    InsertData(_size, (t4_i32)(have - _size), true);
  }
  if (_setter(*this, index, item)) return;

  int n = NeededBits(item);
  // A column of 8-byte values goes straight to 64 bits. Decided before growing, so the
  // bytes for the final width are there before anything is stored at it.
  if (_currWidth == 0 && _dataWidth > (int)sizeof(t4_i32)) n = 8 * _dataWidth;
  assert(n > _currWidth);

  const int64_t need = PackedSize(_numRows, n);
  if (need > _size) InsertData(_size, (t4_i32)(need - _size), _currWidth == 0);
  // No multi-byte value may straddle the gap.
  if (n > 8) RemoveGap();

  if (_currWidth > 0) {
    // Rewrite from the top down: at the wider width no value lands on one not yet read.
    const tGetter oldGetter = _getter;
    SetAccessWidth(n);
    for (int r = _numRows - 1; r >= 0; --r) {
      StoreItem(oldGetter(*this, r));
      _setter(*this, r, _item);
    }
  } else {
    SetAccessWidth(n);
  }
  _setter(*this, index, item);
}

void c4_ColOfInts::Set(int index, const c4_Bytes& buffer) {
  alignas(8) t4_byte item[sizeof _item];
  CopyItem(buffer, item);
  SetItem(index, item);
}

void c4_ColOfInts::SetInt(int index, t4_i32 value) {
  alignas(8) t4_byte item[sizeof _item] = {};
  if (_dataWidth == (int)sizeof(int64_t)) {
    const int64_t wide = value;
    memcpy(item, &wide, sizeof wide);
  } else {
    memcpy(item, &value, sizeof value);
  }
  SetItem(index, item);
}

void c4_ColOfInts::Insert(int index, const c4_Bytes& buffer, int count) {
  if (count <= 0) return;
  index = std::clamp(index, 0, _numRows);
  alignas(8) t4_byte item[sizeof _item];
  CopyItem(buffer, item);
  bool clear = true;
  for (int i = 0; i < _dataWidth; ++i) clear = clear && item[i] == 0;
  ResizeData(index, count, clear);
  if (!clear) {
    for (int r = index; r < index + count; ++r) SetItem(r, item);
  }
}

void c4_ColOfInts::Remove(int index, int count) {
  if (index < 0 || index >= _numRows || count <= 0) return;
  ResizeData(index, -std::min(count, _numRows - index), false);
}

void c4_ColOfInts::ResizeData(int index, int count, bool clear) {
  EnsureSegments();
  CloseWindow();  // it may hold rows beyond the new count
  // Rows beyond the bytes of a column read as 0. A column of 8-byte values, which takes
  // bytes even for zeros, may hold fewer bytes than its rows (one stored empty, or zeros
  // added at its end): its zeros cost memory only once a value after them is set.
  const bool shortOfRows =
      _size < PackedSize(_numRows, _currWidth) || _dataWidth == (int)sizeof(int64_t);
  _numRows += count;

  if (_currWidth % 8 == 0) {
    const int b = _currWidth / 8;
    const t4_i32 at = index * b;
    // Zeros added or rows removed beyond the bytes need no bytes (though the column has
    // changed: written, it takes bytes for its rows); other values get the bytes of the
    // zeros before them first.
    if (shortOfRows && at >= _size) {
      if (clear || count < 0) {
        SetDirty();
        return;
      }
      InsertData(_size, at - _size, true);
    }
    if (count > 0) {
      InsertData(at, count * b, clear);
    } else {
      RemoveData(at, std::min(-count * b, _size - at));
    }
    return;
  }

  const int s = 3 - SubByteIndex(_currWidth);  // log2 of the values per byte
  const int m = (1 << s) - 1;
  if (count > 0) {
    // Insert whole bytes. The values before index that shared a byte with it moved up
    // with that byte; bring them back into the first inserted byte.
    const int k = (count + m) >> s;
    const t4_i32 at = index >> s;
    InsertData(at, k, clear);
    const int q = (index & m) * _currWidth;
    if (q != 0) {
      const t4_byte low = (t4_byte)((1 << q) - 1);
      t4_byte* moved = CopyNow(at + k);
      const t4_byte keep = *moved & low;
      *moved &= (t4_byte)~low;
      t4_byte* first = CopyNow(at);
      *first = (t4_byte)((*first & ~low) | keep);
    }
    // The whole bytes hold more slots than were asked for; the loop below closes up the
    // surplus.
    index += count;
    count -= k << s;
  }
  if (count < 0) {
    for (int r = index; r < _numRows; ++r) {
      StoreItem(_getter(*this, r - count));
      _setter(*this, r, _item);
    }
  }
  FixSize(false);
}

void c4_ColOfInts::FixSize(bool fudge) {
  int64_t need = PackedSize(_numRows, _currWidth);
  const bool subByte = _currWidth > 0 && _currWidth < 8;
  if (fudge && subByte && _numRows >= 1 && _numRows <= kMaxFudgeRows)
    need = kFudgeSizes[SubByteIndex(_currWidth)][_numRows - 1];
  if (need < _size) {
    RemoveData((t4_i32)need, _size - (t4_i32)need);
  } else if (need > _size) {
    InsertData(_size, (t4_i32)(need - _size), true);
  }
}

void c4_ColOfInts::FlipBytes() {
  if (_currWidth < 16) return;
  EnsureSegments();
  const int n = _currWidth / 8;
  t4_byte raw[sizeof(int64_t)];
  for (int r = 0; r < _numRows; ++r) {
    const int64_t at = (int64_t)r * n;
    if (at + n > _size) break;
    ReadRaw((t4_i32)at, raw, n);
    std::reverse(raw, raw + n);
    WriteRaw((t4_i32)at, raw, n);
  }
}

int c4_ColOfInts::DoCompare(const c4_Bytes& b1, const c4_Bytes& b2) {
  // A shorter value (the empty cleared value) counts as zero-extended.
  const auto value = [](const c4_Bytes& b) {
    t4_i32 v = 0;
    const int n = std::min(b.Size(), (int)sizeof v);
    if (n > 0) memcpy(&v, b.Contents(), (size_t)n);
    return v;
  };
  const t4_i32 v1 = value(b1);
  const t4_i32 v2 = value(b2);
  return v1 == v2 ? 0 : v1 < v2 ? -1 : +1;
}
