// The bytes and string formats (B, S): values of any length kept inline in one data
// column with a column of per-row sizes, and items too large to share that column in
// memo columns of their own. Opening a large column sums its sizes lazily, in blocks
// (see InitOffsets). The subview format is in format_subview.cc, the numbers and the
// factory in format.cc, the datafile writing of every format in format_commit.cc.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <optional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tabula/store/format.h"
#include "tabula/store/handler_seq.h"

namespace {

// Start of the static area handed out for empty items.
const t4_byte kNoBytes[1] = {0};

}  // namespace

// --- bytes ------------------------------------------------------------------------------

c4_FormatB::c4_FormatB(const c4_Property& prop, c4_HandlerSeq& owner)
    : c4_FormatHandler(prop, owner),
      _data(owner.Persist()),
      _sizeCol(owner.Persist()),
      _memoCol(owner.Persist()),
      _offsets(1, 0),
      _lazy(false),
      _lazyRows(0),
      _lastRow(0),
      _lastOffset(0),
      _lazySteps(0),
      _recalc(false) {}

c4_FormatB::~c4_FormatB() {
  for (int i = 0; i < _memos.GetSize(); ++i) delete (c4_Column*)_memos.GetAt(i);
}

c4_Column* c4_FormatB::MemoAt(int index) const {
  return index >= 0 && index < _memos.GetSize() ? (c4_Column*)_memos.GetAt(index) : nullptr;
}

void c4_FormatB::SetMemo(int index, c4_Column* memo) {
  assert(index >= 0 && MemoAt(index) == nullptr);
  if (index >= _memos.GetSize()) _memos.SetSize(index + 1);
  _memos.SetAt(index, memo);
}

void c4_FormatB::DropMemo(int index) {
  if (c4_Column* memo = MemoAt(index)) {
    delete memo;
    _memos.SetAt(index, nullptr);
  }
}

int c4_FormatB::ItemLenOffCol(int index, t4_i32& start, c4_Column*& column) {
  if (c4_Column* memo = MemoAt(index)) {
    column = memo;
    start = 0;
    return memo->ColSize();
  }
  column = &_data;
  if (_lazy) {
    // The sizes were checked when loaded: the item lies inside the data column.
    start = LazyOffset(index);
    return index >= 0 && index < _lazyRows ? _sizeCol.GetInt(index) : 0;
  }
  start = Offset(index);
  return Offset(index + 1) - start;
}

bool c4_FormatB::ShouldBeMemo(int length) const {
  if (length > kMemoCeiling) return true;
  if (length <= kMemoFloor) return false;
  return length > kMemoBudget / (_owner.NumRows() + 1);
}

void c4_FormatB::Reset(int rows) {
  for (int i = 0; i < _memos.GetSize(); ++i) DropMemo(i);
  _data.SetLocation(0, 0);
  _sizeCol.SetLocation(0, 0);
  _memoCol.SetLocation(0, 0);
  InitOffsets(rows);
}

namespace {

// Sum of count packed fields of kBits bits (1, 2 or 4) from the low bits of p[0] on.
template <int kBits>
int64_t SumFields(const t4_byte* p, int count) {
  const int perByte = 8 / kBits;
  const int whole = count / perByte;
  int64_t sum = 0;
  for (int i = 0; i < whole; ++i) {
    unsigned b = p[i];
    if (kBits == 1) {
      sum += __builtin_popcount(b);
    } else if (kBits == 2) {
      b = (b & 0x33) + ((b >> 2) & 0x33);  // two 4-bit sums of pairs
      sum += (b & 0x0f) + (b >> 4);
    } else {
      sum += (b & 0x0f) + (b >> 4);
    }
  }
  // The last byte may hold fewer fields; bits past them are not the column's.
  for (int k = 0; k < count - whole * perByte; ++k)
    sum += (p[whole] >> (k * kBits)) & ((1 << kBits) - 1);
  return sum;
}

// Sum of count signed values of type T, in native order, from p on, in an accumulator of
// type A wide enough for count values.
template <typename T, typename A>
int64_t SumWhole(const t4_byte* p, int count, bool& negative) {
  A sum = 0;
  T all = 0;  // the OR of all values: its sign bit tells whether one is negative
  for (int i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof v);
    sum += v;
    all |= v;
  }
  if (all < 0) negative = true;
  return sum;
}

// Sum of count signed values of kBytes (1 or 2) bytes each, in native order, from p on:
// eight bytes at a time into 16-bit (or 32-bit) lanes, which cannot overflow for
// kMarkStep values. Values with their sign bit set make negative true; the sum is only
// used when there are none, and then the unsigned sum is the sum.
template <int kBytes>
int64_t SumNarrow(const t4_byte* p, int count, bool& negative) {
  const uint64_t low = kBytes == 1 ? 0x00ff00ff00ff00ffULL : 0x0000ffff0000ffffULL;
  const uint64_t sign = kBytes == 1 ? 0x8080808080808080ULL : 0x8000800080008000ULL;
  const int perWord = 8 / kBytes;
  uint64_t lanes = 0, bits = 0;
  int i = 0;
  for (; i + perWord <= count; i += perWord) {
    uint64_t x;
    std::memcpy(&x, p + i * kBytes, sizeof x);
    bits |= x;
    lanes += (x & low) + ((x >> (8 * kBytes)) & low);
  }
  int64_t sum = kBytes == 1 ? (int64_t)((lanes * 0x0001000100010001ULL) >> 48)
                            : (int64_t)((lanes & 0xffffffffULL) + (lanes >> 32));
  if (bits & sign) negative = true;
  for (; i < count; ++i) {
    int v;
    if (kBytes == 1) {
      v = (int8_t)p[i];
    } else {
      int16_t w;
      std::memcpy(&w, p + 2 * i, sizeof w);
      v = w;
    }
    if (v < 0) negative = true;
    sum += v;
  }
  return sum;
}
static_assert(c4_FormatB::kMarkStep <= 64, "SumNarrow's 16-bit lanes hold 64 bytes' sums");

// The marks of blocks whole blocks of byte-wide sizes lying side by side at p: marks[b] gets
// the running sum before block b; returns the sum after them. Values with their sign bit
// set make negative true. This is most of the cost of opening a large text column, so the
// bytes are summed 16 at a time where the processor allows.
int64_t MarkByteBlocks(const t4_byte* p, int blocks, int64_t sum, t4_i32* marks, bool& negative) {
  static_assert(c4_FormatB::kMarkStep % 16 == 0, "whole 16-byte groups per block");
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i bits = zero;
  for (int b = 0; b < blocks; ++b, p += c4_FormatB::kMarkStep) {
    marks[b] = (t4_i32)sum;
    __m128i acc = zero;
    for (int i = 0; i < c4_FormatB::kMarkStep; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      bits = _mm_or_si128(bits, x);
      acc = _mm_add_epi64(acc, _mm_sad_epu8(x, zero));
    }
    sum += _mm_cvtsi128_si64(acc) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
  }
  if (_mm_movemask_epi8(bits) != 0) negative = true;
#else
  for (int b = 0; b < blocks; ++b, p += c4_FormatB::kMarkStep) {
    marks[b] = (t4_i32)sum;
    sum += SumNarrow<1>(p, c4_FormatB::kMarkStep, negative);
  }
#endif
  return sum;
}

}  // namespace

int64_t c4_FormatB::SumSizes(const t4_byte* p, int first, int count, bool& negative) {
  if (p != nullptr) {
    switch (_sizeCol.AccessWidth()) {
      case 0:
        return 0;
      case 1:
        return SumFields<1>(p, count);
      case 2:
        return SumFields<2>(p, count);
      case 4:
        return SumFields<4>(p, count);
      // At most kMarkStep values: 8 and 16 bits add up in 32 bits.
      case 8:
        return SumNarrow<1>(p, count, negative);
      case 16:
        return SumNarrow<2>(p, count, negative);
      case 32:
        return SumWhole<int32_t, int64_t>(p, count, negative);
      default:
        break;  // 64-bit sizes are read as their low 32 bits, one by one
    }
  }
  int64_t sum = 0;
  for (int i = first; i < first + count; ++i) {
    const t4_i32 size = _sizeCol.GetInt(i);
    if (size < 0) negative = true;
    sum += size;
  }
  return sum;
}

bool c4_FormatB::InitOffsets(int rows) {
  if (_sizeCol.RowCount() != rows) _sizeCol.SetRowCount(rows);
  for (int i = rows; i < _memos.GetSize(); ++i) DropMemo(i);
  if (_memos.GetSize() > rows) _memos.SetSize(rows);
  _offsets.assign(1, 0);
  _lazy = false;
  _marks.clear();
  const t4_i32 total = _data.ColSize();
  if (total <= 0) return true;  // every item is empty

  // One pass over the packed sizes, block by block: each block of kMarkStep rows takes
  // 8 * width bytes, so the pieces of the column (whole 4096-byte segments, merged where
  // they lie side by side) never cut one, except where the bytes are not in plain
  // layout or straddle a gap, and those blocks are read value by value.
  const int width = _sizeCol.AccessWidth();
  const bool plain = _sizeCol.PlainLayout();
  std::vector<t4_i32> marks;
  marks.reserve((size_t)rows / kMarkStep + 2);
  // Sizes as loaded are read from the file a chunk at a time (a chunk holds whole blocks
  // at every width): this pass keeps none of them, and mapping them in would keep them
  // all resident. Others are read where they are, piece by piece.
  const t4_i32 sizeBytes = _sizeCol.ColSize();
  const bool streamed = plain && _sizeCol.PrepareStoredRead();
  const int chunkSize = streamed ? std::min(kSizesChunk, sizeBytes) : 0;
  std::unique_ptr<t4_byte[]> chunk(streamed ? new t4_byte[chunkSize] : nullptr);  // read into
  std::optional<c4_ColIter> iter;
  if (!streamed) {
    iter.emplace(_sizeCol, 0, sizeBytes);
  }
  const t4_byte* piece = nullptr;
  int64_t pieceLo = 0, pieceHi = 0;
  const auto nextPiece = [&]() {
    if (!streamed) {
      if (!iter->Next()) return false;
      pieceLo = iter->Offset();
      pieceHi = pieceLo + iter->BufLen();
      piece = iter->BufLoad();
      return true;
    }
    if (pieceHi >= sizeBytes) return false;
    pieceLo = pieceHi;
    const int n = (int)std::min<int64_t>(chunkSize, sizeBytes - pieceLo);
    pieceHi = pieceLo + n;
    // A chunk that cannot be read is summed value by value, as the column reads.
    piece = _sizeCol.ReadStored((t4_i32)pieceLo, chunk.get(), n) ? chunk.get() : nullptr;
    return true;
  };
  static_assert(kSizesChunk % (kMarkStep * c4_ColOfInts::kMaxWidth / 8) == 0,
                "whole blocks per chunk");
  int64_t sum = 0;
  for (int first = 0; first < rows;) {
    const int count = std::min(kMarkStep, rows - first);
    const t4_byte* p = nullptr;
    if (plain) {
      const int64_t at = (int64_t)first * width / 8;
      const int64_t length = ((int64_t)count * width + 7) / 8;
      while (at >= pieceHi && nextPiece()) {
      }
      if (piece != nullptr && at >= pieceLo && at + length <= pieceHi) p = piece + (at - pieceLo);
    }
    bool negative = false;
    // Byte-wide sizes, the usual width for short texts: every whole block left in this
    // piece in one go.
    const int64_t run = std::min<int64_t>((pieceHi - ((int64_t)first * width / 8)) / kMarkStep,
                                          (rows - first) / kMarkStep);
    if (p != nullptr && width == 8 && run > 0) {
      const size_t done = marks.size();
      marks.resize(done + (size_t)run);
      sum = MarkByteBlocks(p, (int)run, sum, &marks[done], negative);
      first += (int)run * kMarkStep;
    } else {
      marks.push_back((t4_i32)sum);
      sum += SumSizes(p, first, count, negative);
      first += kMarkStep;
    }
    if (negative || sum > total) return false;
  }
  if (sum != total) return false;
  marks.push_back(total);
  _marks.swap(marks);
  _lazy = true;
  _lazyRows = rows;
  _lastRow = 0;
  _lastOffset = 0;
  _lazySteps = 0;
  return true;
}

t4_i32 c4_FormatB::CompactOffset(int index, int& steps) {
  steps = 0;
  // Rows outside the column are empty items at its start or end.
  if (index <= 0) return 0;
  if (index >= _lazyRows) return _marks.back();
  int from = index - index % kMarkStep;
  t4_i32 offset = _marks[from / kMarkStep];
  // Lookups that go on from the last row found (rows read in order, a row just added read
  // back) sum each size once per pass: only the others count towards building the table.
  const bool onward = _lastRow > from && _lastRow <= index;
  if (onward) {
    from = _lastRow;
    offset = _lastOffset;
  }
  for (int i = from; i < index; ++i) offset += _sizeCol.GetInt(i);
  _lastRow = index;
  _lastOffset = offset;
  if (!onward) steps = index - from + 1;
  return offset;
}

t4_i32 c4_FormatB::LazyOffset(int index) {
  int steps;
  const t4_i32 offset = CompactOffset(index, steps);
  _lazySteps += steps;
  if (_lazySteps > _lazyRows) BuildOffsets();
  return offset;
}

bool c4_FormatB::EnterCompact() {
  if (_lazy) return true;
  if (_offsets.size() != 1) return false;
  assert(_offsets[0] == 0 && _data.ColSize() == 0);
  // The sizes column is not kept up to date alongside a table: it starts over, empty.
  _sizeCol.SetLocation(0, 0);
  _sizeCol.SetAccessWidth(0);
  _sizeCol.SetRowCount(0);
  _marks.assign(1, 0);
  _lazy = true;
  _lazyRows = 0;
  _lastRow = 0;
  _lastOffset = 0;
  _lazySteps = 0;
  return true;
}

void c4_FormatB::GrowCompact(int rows) {
  if (rows <= _lazyRows) return;
  _sizeCol.ResizeData(_lazyRows, rows - _lazyRows, true);
  // The blocks that start among the new rows start where the data ends.
  _marks.resize(((size_t)rows + kMarkStep - 1) / kMarkStep + 1, _marks.back());
  _lazyRows = rows;
}

void c4_FormatB::ResizeCompact(int index, int diff) {
  // The marks of the blocks after the one holding index, and the data's end, move.
  for (size_t b = (size_t)index / kMarkStep + 1; b < _marks.size(); ++b) _marks[b] += diff;
  if (_lastRow > index) {
    _lastRow = 0;
    _lastOffset = 0;
  }
}

namespace {

// The width a sizes column rebuilt from zero takes for sizes of at most largest (>= 0):
// the width of its widest value.
int RebuiltWidth(t4_i32 largest) {
  if (largest <= 1) return largest;  // 0 -> no bits, 1 -> 1 bit
  if (largest <= 3) return 2;
  if (largest <= 15) return 4;
  return largest <= 127 ? 8 : largest <= 32767 ? 16 : 32;
}

}  // namespace

bool c4_FormatB::SizesAreFinal(int rows) {
  if (!_lazy || _lazyRows > rows || _memoCol.ColSize() != 0) return false;
  for (int r = 0; r < std::min(rows, MemoLimit()); ++r)
    if (MemoAt(r) != nullptr) return false;
  t4_i32 largest = 0;
  for (int r = 0; r < _lazyRows; ++r) largest = std::max(largest, _sizeCol.GetInt(r));
  // Memo-ness only grows with the length: when the largest item stays inline, all do.
  if (ShouldBeMemo(largest) || _sizeCol.AccessWidth() != RebuiltWidth(largest)) return false;
  GrowCompact(rows);
  return true;
}

void c4_FormatB::BuildOffsets() {
  if (!_lazy) return;
  _lazy = false;
  // The table ends with the last item that has bytes: a datafile's row count then costs
  // memory only as far as its data column holds bytes for the rows.
  int last = -1;
  for (int i = 0; i < _lazyRows; ++i)
    if (_sizeCol.GetInt(i) > 0) last = i;
  _offsets.assign((size_t)last + 2, 0);
  for (int i = 0; i <= last; ++i) _offsets[i + 1] = _offsets[i] + _sizeCol.GetInt(i);
  std::vector<t4_i32>().swap(_marks);
}

bool c4_FormatB::LoadMemos(int rows) {
  t4_i32 size = _memoCol.ColSize();
  if (size <= 0) return true;
  c4_Bytes buffer;
  const t4_byte* p = _memoCol.FetchBytes(0, size, buffer, true);
  c4_ReadCursor cursor(p, p + size);
  int row = 0;
  while (cursor.Remaining() > 0) {
    t4_i32 skip = c4_Column::PullValue(cursor);
    if (cursor.damaged || skip < 0 || skip >= rows - row) return false;
    row += skip;
    c4_Column* memo = new c4_Column(_owner.Persist());
    SetMemo(row++, memo);
    if (!memo->PullLocation(cursor) || memo->ColSize() < 0) return false;
  }
  return true;
}

void c4_FormatB::Define(int rows, c4_ReadCursor* ptr) {
  for (int i = 0; i < _memos.GetSize(); ++i) DropMemo(i);
  if (ptr == nullptr) {
    Reset(rows);
    return;
  }
  bool ok = _data.PullLocation(*ptr) && _data.ColSize() >= 0;
  // The sizes column takes its width from its new location and row count: the handler
  // may have held rows before (a root's columns are defined once before loading).
  if (ok && _data.ColSize() > 0) ok = _sizeCol.PullLocation(*ptr) && _sizeCol.SetRowCount(rows);
  ok = ok && _memoCol.PullLocation(*ptr) && _memoCol.ColSize() >= 0;
  ok = ok && InitOffsets(rows) && LoadMemos(rows);
  if (!ok) {
    ptr->damaged = true;
    Reset(rows);
  }
}

int c4_FormatB::ItemSize(int index) {
  t4_i32 start;
  c4_Column* column;
  return ItemLenOffCol(index, start, column);
}

const void* c4_FormatB::Get(int index, int& length) {
  t4_i32 start;
  c4_Column* column;
  length = ItemLenOffCol(index, start, column);
  if (length <= 0) {
    length = 0;
    return kNoBytes;
  }
  return column->FetchBytes(start, length, _owner.Buffer(), false);
}

void c4_FormatB::Set(int index, const c4_Bytes& buffer) {
  SetOne(index, buffer, false);
}

void c4_FormatB::SetOne(int index, const c4_Bytes& buffer, bool ignoreMemos) {
  if (index < 0) return;  // no such row
  // A private copy: the value may have been read from this very column, whose bytes move.
  c4_Bytes data(buffer.Contents(), buffer.Size(), true);

  c4_Column* column = &_data;
  const bool compact = EnterCompact();
  int steps;  // a change costs no more in this form than with the table: not counted
  t4_i32 start = compact ? CompactOffset(index, steps) : Offset(index);
  int oldLength = compact ? (index >= 0 && index < _lazyRows ? _sizeCol.GetInt(index) : 0)
                          : Offset(index + 1) - start;
  if (!ignoreMemos) {
    if (c4_Column* memo = MemoAt(index)) {
      column = memo;
      start = 0;
      oldLength = memo->ColSize();
    }
  }

  int m = data.Size();
  int diff = m - oldLength;
  // Bytes come and go at the end of the item, which leaves the gap after it: the item
  // stays in one piece, and the next row's bytes go where the gap already is.
  if (diff > 0)
    column->InsertData(start + oldLength, diff, false);
  else if (diff < 0)
    column->RemoveData(start + m, -diff);
  else if (m == 0)
    return;

  _recalc = true;
  column->StoreBytes(start, data);

  if (diff != 0 && column == &_data && compact) {
    GrowCompact(index + 1);
    _sizeCol.SetInt(index, m);
    ResizeCompact(index, diff);
  } else if (diff != 0 && column == &_data) {
    int k = (int)_offsets.size() - 1;
    if (m > 0 && index >= k) {
      _offsets.insert(_offsets.begin() + k, index - k + 1, _offsets[k]);
      k = index + 1;
    }
    for (int i = index + 1; i <= k; ++i) _offsets[i] += diff;
  }
}

void c4_FormatB::Insert(int index, const c4_Bytes& buffer, int count) {
  if (count <= 0) return;
  _recalc = true;
  c4_Bytes data(buffer.Contents(), buffer.Size(), true);
  index = std::max(index, 0);
  if (index < _memos.GetSize()) _memos.InsertAt(index, nullptr, count);

  int m = data.Size();
  // Rows added at the end keep the compact form; rows before the end shift the sizes
  // and marks of all later rows, which the table does in one pass.
  const bool compact = EnterCompact() && index >= _lazyRows;
  if (!compact) BuildOffsets();
  const int end = compact ? _lazyRows : (int)_offsets.size() - 1;
  if (index >= end && m == 0) return;  // more empty items past the end: nothing to record
  if (!compact && index > end) _offsets.insert(_offsets.end(), index - end, _offsets[end]);
  t4_i32 off = compact ? _marks.back() : Offset(index);
  t4_i32 total = count * m;
  if (total > 0 && count == 1) {
    _data.InsertData(off, total, false);
    _data.StoreBytes(off, data);
  } else if (total > 0) {
    _data.InsertData(off, total, false);
    // Fill segment by segment with count back-to-back copies of the value.
    c4_ColIter iter(_data, off, off + total);
    int j = 0;
    while (iter.Next(c4_Column::kSegMax)) {
      t4_byte* p = iter.BufSave();
      int n = iter.BufLen();
      while (n > 0) {
        int k = std::min(n, m - j);
        std::memcpy(p, data.Contents() + j, k);
        p += k;
        n -= k;
        j = (j + k) % m;
      }
    }
  }

  if (compact) {
    GrowCompact(index + count);
    for (int i = index; i < index + count; ++i) _sizeCol.SetInt(i, m);
    // Blocks that start among the new rows start inside them; the data's end moves.
    for (size_t b = (size_t)index / kMarkStep + 1; b + 1 < _marks.size(); ++b)
      _marks[b] += (t4_i32)(b * kMarkStep - index) * m;
    _marks.back() += total;
    return;
  }
  _offsets.insert(_offsets.begin() + index, count, 0);
  for (int i = 0; i < count; ++i) _offsets[index + i] = off + i * m;
  for (int i = index + count; i < (int)_offsets.size(); ++i) _offsets[i] += total;
}

void c4_FormatB::Remove(int index, int count) {
  if (count <= 0 || index < 0) return;
  if (_lazy && index >= _lazyRows) {
    // Only empty items past the sizes go: nothing but their memo slots to drop.
    for (int i = index; i < std::min(index + count, _memos.GetSize()); ++i) DropMemo(i);
    int slots = std::min(count, _memos.GetSize() - index);
    if (slots > 0) _memos.RemoveAt(index, slots);
    _recalc = true;
    return;
  }
  BuildOffsets();
  _recalc = true;
  t4_i32 off = Offset(index);
  t4_i32 n = Offset(index + count) - off;
  for (int i = index; i < std::min(index + count, _memos.GetSize()); ++i) DropMemo(i);
  int slots = std::min(count, _memos.GetSize() - index);
  if (slots > 0) _memos.RemoveAt(index, slots);
  if (n > 0) _data.RemoveData(off, n);
  int entries = std::min(count, (int)_offsets.size() - 1 - index);
  if (entries > 0) _offsets.erase(_offsets.begin() + index, _offsets.begin() + index + entries);
  for (int i = index; i < (int)_offsets.size(); ++i) _offsets[i] -= n;
}

c4_Column* c4_FormatB::GetNthMemoCol(int index, bool alloc) {
  t4_i32 start;
  c4_Column* column;
  int length = ItemLenOffCol(index, start, column);
  if (column != &_data) return column;
  // An inline item has no column of its own unless asked to become a memo; only rows
  // this column holds can get one (the owner's, and those the offset table covers).
  const int rows = std::max(_lazy ? _lazyRows : (int)_offsets.size() - 1, _owner.NumRows());
  if (!alloc || index < 0 || index >= rows) return nullptr;

  c4_Column* memo = new c4_Column(_owner.Persist());
  SetMemo(index, memo);
  if (length > 0) {
    // Bytes that are not (or no longer) in the file as they are now must be copied; only
    // an unchanged stored data column can share its bytes with the memo.
    if (_data.IsDirty() || _data.Position() <= 0) {
      c4_Bytes copy;
      const t4_byte* p = _data.FetchBytes(start, length, copy, true);
      memo->SetLocation(0, length);
      memo->StoreBytes(0, c4_Bytes(p, length));
    } else {
      memo->SetLocation(_data.Position() + start, length);
    }
  }
  return memo;
}

bool c4_FormatB::FetchMemo(int index, t4_i32 offset, int length, c4_Bytes& buffer) {
  c4_Column* memo = GetNthMemoCol(index, true);
  if (memo == nullptr || offset < 0 || length < 0 || length > memo->ColSize() - offset)
    return false;
  const t4_byte* p = memo->FetchBytes(offset, length, buffer, true);
  if (p != buffer.Contents()) buffer = c4_Bytes(p, length, true);
  return true;
}

bool c4_FormatB::EditMemo(int index, t4_i32 pos, t4_i32 diff, t4_i32 offset,
                          const c4_Bytes& bytes) {
  c4_Column* memo = GetNthMemoCol(index, true);
  if (memo == nullptr) return false;
  t4_i32 size = memo->ColSize();
  t4_i32 newSize = size + diff;
  bool fits = pos >= 0 && offset >= 0 && newSize >= 0 && pos <= size &&
              (diff >= 0 || pos - diff <= size) && offset <= newSize - bytes.Size();
  if (!fits) return false;
  // A private copy: the bytes may have been read from this very column.
  c4_Bytes data(bytes.Contents(), bytes.Size(), true);
  if (diff < 0) memo->RemoveData(pos, -diff);
  if (diff > 0) memo->InsertData(pos, diff, false);
  memo->StoreBytes(offset, data);
  _recalc = true;
  return true;
}

void c4_FormatB::Unmapped() {
  if (!IsPersistent()) return;  // in-memory columns never point into a file image
  _data.ReleaseImage();
  _sizeCol.ReleaseImage();
  _memoCol.ReleaseImage();
  for (int i = 0; i < _memos.GetSize(); ++i)
    if (c4_Column* memo = MemoAt(i)) memo->ReleaseImage();
}

// --- strings ----------------------------------------------------------------------------

const c4_Bytes& c4_FormatS::AsItem(const c4_Bytes& buffer, c4_Bytes& scratch) {
  int n = buffer.Size();
  if (n == 0 || (n == 1 && buffer.Contents()[0] == 0)) return scratch;  // "" is no bytes
  if (buffer.Contents()[n - 1] == 0) return buffer;
  // A text handed over without its NUL gets one, so that every stored item reads back as
  // a terminated string.
  t4_byte* p = scratch.SetBuffer(n + 1);
  std::memcpy(p, buffer.Contents(), n);
  p[n] = 0;
  return scratch;
}

int c4_FormatS::ItemSize(int index) {
  t4_i32 start;
  c4_Column* column;
  const int n = ItemLenOffCol(index, start, column);
  if (n <= 0) return 0;
  // The text is the item without its NUL; an item from a damaged datafile that lacks the
  // NUL is read with one added (see Get), so all of it is text.
  c4_Bytes last;
  return *column->FetchBytes(start + n - 1, 1, last, false) == 0 ? n - 1 : n;
}

const void* c4_FormatS::Get(int index, int& length) {
  const void* p = c4_FormatB::Get(index, length);
  if (length == 0) {
    length = 1;
    return kNoBytes;
  }
  // An item from a damaged datafile may lack its NUL: hand out a terminated copy.
  if (((const t4_byte*)p)[length - 1] != 0) {
    c4_Bytes& buffer = _owner.Buffer();
    c4_Bytes copy(p, length, true);
    t4_byte* q = buffer.SetBuffer(length + 1);
    std::memcpy(q, copy.Contents(), length);
    q[length++] = 0;
    return q;
  }
  return p;
}

void c4_FormatS::Set(int index, const c4_Bytes& buffer) {
  c4_Bytes scratch;
  c4_FormatB::Set(index, AsItem(buffer, scratch));
}

void c4_FormatS::Insert(int index, const c4_Bytes& buffer, int count) {
  c4_Bytes scratch;
  c4_FormatB::Insert(index, AsItem(buffer, scratch), count);
}
