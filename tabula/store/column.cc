// c4_Column: the byte sequence under every stored column and under the serialised
// structure. Bytes live in 4096-byte segments that point straight into the strategy's
// read-only file image until a byte in them changes (copy on write), plus one movable gap
// so that repeated insertions or removals at one place cost the distance the gap moves.
// Also c4_ColIter, which walks a range in contiguous pieces, and the variable-length
// numbers of the datafile structure.
//
// Physical layout: logical offset x is at physical x below the gap, else at x + slack;
// physical offset p is byte p & kSegMask of segment p >> kSegBits. The segment array has
// one entry per started 4096-byte block of the physical extent (size + slack) plus one;
// only the last entry may be null. Only the last segment may be shorter than 4096 bytes,
// and no segment is ever read or written beyond the physical extent.
#include "tabula/store/column.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "tabula/core/check.h"
#include "tabula/store/persist.h"
#include "tabula/store/strategy.h"

namespace {

constexpr t4_byte kValueGroupMask = 0x7F;
constexpr int kValueGroupBits = 7;

// Fresh private blocks start zeroed: nothing uninitialised can reach a datafile.
t4_byte* NewBlock(int length) {
  return new t4_byte[length]();
}

}  // namespace

c4_Column::c4_Column(c4_Persist* persist)
    : _position(0),
      _size(0),
      _persist(persist),
      _gap(0),
      _slack(0),
      _dirty(false),
      _damaged(false),
      _imageLo(nullptr),
      _imageHi(nullptr),
      _mappedSegs(0),
      _winBase(nullptr),
      _winLo(0),
      _winCount(0),
      _lastReadSeg(kNoReadSeg),
      _aheadEnd(0) {}

c4_Column::~c4_Column() {
  ReleaseAllSegments();
}

c4_Strategy& c4_Column::Strategy() const {
  assert(_persist != nullptr);
  return _persist->Strategy();
}

bool c4_Column::IsMapped() const {
  return _position > 1 && _persist != nullptr && Strategy().MapStart() != nullptr;
}

bool c4_Column::IsPrivate(int index) const {
  const t4_byte* seg = Segment(index);
  return seg != nullptr && !UsesMap(seg);
}

void c4_Column::ForgetMappedSegment() {
  assert(_mappedSegs > 0);
  if (--_mappedSegs == 0) _imageLo = _imageHi = nullptr;
}

void c4_Column::ReleaseSegment(int index) {
  const t4_byte* seg = Segment(index);
  if (seg == nullptr) return;
  if (UsesMap(seg)) {
    ForgetMappedSegment();  // the image is not ours to free
  } else {
    delete[] seg;
  }
}

void c4_Column::AssertValid() const {
  const char* const kClass = "c4_Column";
  f4_Invariant(_size >= 0 && _slack >= 0, kClass, "a negative size or slack", _size);
  f4_Invariant(_slack < kSegMax, kClass, "the gap is a segment or more", _slack);
  f4_Invariant(_gap >= 0 && _gap <= _size, kClass, "the gap lies outside the bytes", _gap);
  const int n = _segments.GetSize();
  if (n == 0) {
    f4_Invariant(_gap == 0 && _slack == 0, kClass, "a gap without segments", _slack);
  } else {
    const t4_i32 extent = _size + _slack;
    f4_Invariant(n == (extent >> kSegBits) + 1, kClass,
                 "the segments do not cover size and slack with one entry more", n);
    for (int k = 0; k + 1 < n; ++k)
      f4_Invariant(Segment(k) != nullptr, kClass, "a null segment before the last", k);
    f4_Invariant((Segment(n - 1) == nullptr) == ((extent & kSegMask) == 0), kClass,
                 "the last segment is null although bytes end there, or the other way", n - 1);
  }
  int mapped = 0;
  for (int k = 0; k < n; ++k) mapped += UsesMap(Segment(k)) ? 1 : 0;
  f4_Invariant(mapped == _mappedSegs, kClass, "the count of segments in the file image is off",
               _mappedSegs);
  f4_Invariant(_mappedSegs > 0 || (_imageLo == nullptr && _imageHi == nullptr), kClass,
               "an image range kept without segments in it");
}

// The layout changes in SetupSegments, ReleaseAllSegments, ReleaseImage, Grow, Shrink,
// MoveGapTo and RemoveGap, each checked at its end (check.h); the check reads every segment
// entry, so beyond kCheckSpan of them (a megabyte) it goes at the pace check.h sets.

void c4_Column::ReleaseImage() {
  TB_CHECK_ON_RETURN_SIZED(*this, _segments.GetSize());
  if (!_dirty && _position > 0) {
    ReleaseAllSegments();
    return;
  }
  for (int k = 0; _mappedSegs > 0 && k < _segments.GetSize(); ++k)
    if (UsesMap(Segment(k))) CopyData((t4_i32)k << kSegBits, (t4_i32)k << kSegBits, 0);
}

void c4_Column::ReleaseSegmentsFrom(int index) {
  CloseWindow();
  const int n = _segments.GetSize();
  // A column read in place and never changed has nothing to free: every segment that
  // holds bytes is in the image (only the last entry may be null). Letting go of it then
  // costs nothing per segment, however large the column.
  const int holding = n - (n > 0 && Segment(n - 1) == nullptr ? 1 : 0);
  if (index == 0 && holding == _mappedSegs) {
    _mappedSegs = 0;
    _imageLo = _imageHi = nullptr;
  } else {
    for (int k = n - 1; k >= index; --k) ReleaseSegment(k);
  }
  _segments.SetSize(index);
}

void c4_Column::ReleaseAllSegments() {
  ReleaseSegmentsFrom(0);
  _lastReadSeg = kNoReadSeg;  // the bytes may be at another place of the file next time
  _aheadEnd = 0;
  _gap = 0;
  _slack = 0;
  if (_size == 0) _position = 0;
  _dirty = false;
  _damaged = false;
  TB_CHECK_VALID(*this);
}

void c4_Column::SetLocation(t4_i32 pos, t4_i32 size) {
  CloseWindow();
  ReleaseAllSegments();
  _position = pos;
  _size = std::max(size, 0);
  _dirty = pos == 0;
}

bool c4_Column::PullLocation(c4_ReadCursor& cursor) {
  CloseWindow();
  if (_segments.GetSize() > 0) ReleaseAllSegments();
  t4_i32 size = PullValue(cursor);
  t4_i32 pos = 0;
  if (size > 0) pos = PullValue(cursor);
  // Sizes are never negative, a stored column ends within 32-bit positions, and a column
  // of a datafile names bytes the datafile (or its aside store) holds: a location read
  // from a few bytes may name gigabytes, and nothing may be sized from it before.
  if (cursor.damaged || size < 0 || (pos > 0 && (int64_t)pos + size > INT32_MAX) ||
      (_persist != nullptr && !_persist->CheckLocation(pos, size))) {
    cursor.damaged = true;
    size = 0;
    pos = 0;
  }
  _size = size;
  _position = pos;
  _dirty = false;
  _damaged = cursor.damaged;
  // The bytes are in use by the version on file (diffs are kept in the aside store).
  if (pos > 0 && _persist != nullptr) _persist->OccupySpace(pos, size);
  return !cursor.damaged;
}

bool c4_Column::LocationInImage() const {
  const c4_Strategy& s = Strategy();
  return (int64_t)_position + _size <= (int64_t)s.DataSize();
}

void c4_Column::SetupSegments() {
  assert(_segments.GetSize() == 0 && _gap == 0 && _slack == 0 && _mappedSegs == 0);
  CloseWindow();
  const int full = _size >> kSegBits;
  const int rest = _size & kSegMask;
  const int blocks = full + (rest != 0 ? 1 : 0);
  _segments.SetSize(full + 1);  // every entry null

  // A diff reference names bytes kept aside. When they cannot be found (no aside store
  // for this datafile) the reference is not followed: the column reads as zeros.
  int diff = -1;
  if (_position < 0) {
    diff = ~_position;
    const t4_i32 original = _persist != nullptr ? _persist->LookupAside(diff) : -1;
    if (original < 0) {
      _damaged = true;
      diff = -1;
    } else {
      _position = original;
    }
  }

  // A column is used in place only when all of it lies inside the image; one that claims
  // bytes beyond it (a damaged location) is read through the strategy instead, which
  // never reads outside the file, and whatever is missing stays zero.
  if (!_damaged && IsMapped() && LocationInImage()) {
    const t4_byte* base = Strategy().MapStart() + _position;
    for (int k = 0; k < blocks; ++k) _segments.SetAt(k, base + ((t4_i32)k << kSegBits));
    if (blocks > 0) {
      _imageLo = base;
      _imageHi = base + _size;
      _mappedSegs = blocks;
    }
  } else {
    for (int k = 0; k < blocks; ++k) {
      const int length = k < full ? kSegMax : rest;
      t4_byte* block = NewBlock(length);
      _segments.SetAt(k, block);
      if (_damaged || _position <= 0) continue;
      const int64_t at = (int64_t)_position + ((int64_t)k << kSegBits);
      const bool readable = _persist != nullptr && at + length <= INT32_MAX;
      // A short read leaves the rest of the (zeroed) block as it was.
      if (!readable || Strategy().DataRead((t4_i32)at, block, length) != length) _damaged = true;
    }
  }

  if (diff >= 0) _persist->ApplyAside(diff, *this);
  TB_CHECK_VALID_SIZED(*this, _segments.GetSize());
}

void c4_Column::ReadAhead(t4_i32 offset, t4_i32 length) {
  // Only bytes read in place from the image are faulted in; the file positions of a
  // column's bytes are its position plus their offset until it changes, and once it has
  // changed the hint may miss, which costs nothing but the hint.
  if (_position <= 0 || length <= 0 || (_mappedSegs == 0 && StoredInImage() == nullptr)) return;
  offset = std::max(offset, 0);
  length = std::min(length, _size - offset);
  if (length > 0) Strategy().WillRead(_position + offset, length);
}

void c4_Column::NoteNewSegment(t4_i32 offset) {
  const int seg = offset >> kSegBits;
  const bool onward = seg == _lastReadSeg + 1;
  _lastReadSeg = seg;
  // The first step to the next segment starts the read ahead; from then on it is kept
  // half a window ahead of the reads, one request per half window. A jump elsewhere ends
  // it: reads here and there fault in only what they read.
  if (!onward) {
    _aheadEnd = 0;
    return;
  }
  if (offset + kReadAheadBytes / 2 <= _aheadEnd) return;
  const t4_i32 from = std::max(offset, _aheadEnd);
  ReadAhead(from, offset + kReadAheadBytes - from);
  _aheadEnd = offset + kReadAheadBytes;
}

int c4_Column::AvailAt(t4_i32 offset) const {
  t4_i32 limit = _gap;
  if (offset >= _gap) {
    offset += _slack;
    limit = _size + _slack;
  }
  return std::min(limit - offset, kSegMax - (offset & kSegMask));
}

t4_byte* c4_Column::CopyData(t4_i32 to, t4_i32 from, int count) {
  const int index = to >> kSegBits;
  const t4_byte* seg = Segment(index);
  assert(seg != nullptr);
  if (UsesMap(seg)) {
    CloseWindow();  // the window may show the mapped bytes being replaced
    const int length = std::min(kSegMax, _size + _slack - (to & ~kSegMask));
    t4_byte* copy = NewBlock(length);
    memcpy(copy, seg, (size_t)length);
    _segments.SetAt(index, copy);
    ForgetMappedSegment();
  }
  t4_byte* dest = PhysAddress(to);
  if (count > 0) memmove(dest, PhysAddress(from), (size_t)count);
  return dest;
}

const t4_byte* c4_Column::OpenWindow(int index, int shift, int limit) {
  CloseWindow();
  const int64_t offset = (int64_t)index << shift;
  const int n = 1 << shift;
  if (index < 0 || index >= limit || offset + n > _size) return nullptr;
  // The piece is bounded by the gap on its side and by the segment holding the item.
  const t4_i32 at = (t4_i32)offset;
  const bool below = at < _gap;
  const t4_i32 phys = Physical(at);
  const t4_i32 segStart = at - (phys & kSegMask);  // logical offset of the segment start
  const t4_i32 lo = std::max(below ? 0 : _gap, segStart);
  const t4_i32 end = std::min(below ? _gap : _size, segStart + kSegMax);
  const t4_byte* seg = Segment(phys >> kSegBits);
  if (seg == nullptr || at + n > end) return nullptr;
  // Whole items only: the first that starts in the piece up to the last that ends in it.
  const int first = (int)((lo + n - 1) >> shift);
  const int last = std::min((int)(end >> shift), limit);
  NoteRead(at);
  const t4_byte* item = seg + (phys & kSegMask);
  _winBase = item - ((t4_i32)(index - first) << shift);
  _winLo = first;
  _winCount = last - first;
  return item;
}

void c4_Column::ReadRaw(t4_i32 offset, t4_byte* out, int n) const {
  while (n > 0) {
    const int piece = std::min(AvailAt(offset), n);
    assert(piece > 0);
    memcpy(out, LoadAddress(offset), (size_t)piece);
    out += piece;
    offset += piece;
    n -= piece;
  }
}

void c4_Column::WriteRaw(t4_i32 offset, const t4_byte* in, int n) {
  while (n > 0) {
    const int piece = std::min(AvailAt(offset), n);
    assert(piece > 0);
    memcpy(CopyNow(offset), in, (size_t)piece);
    in += piece;
    offset += piece;
    n -= piece;
  }
}

void c4_Column::MoveGapUp(t4_i32 offset) {
  CloseWindow();
  while (_gap < offset) {
    const t4_i32 from = _gap + _slack;
    int n = std::min(offset - _gap, kSegMax - (_gap & kSegMask));
    n = std::min(n, kSegMax - (from & kSegMask));
    CopyData(_gap, from, n);
    _gap += n;
  }
}

void c4_Column::MoveGapDown(t4_i32 offset) {
  CloseWindow();
  while (_gap > offset) {
    // Bytes available below the gap end and the destination end in their segments.
    const int fromRoom = ((_gap - 1) & kSegMask) + 1;
    const int toRoom = ((_gap + _slack - 1) & kSegMask) + 1;
    const int n = std::min({_gap - offset, fromRoom, toRoom});
    _gap -= n;
    CopyData(_gap + _slack, _gap, n);
  }
}

void c4_Column::MoveGapTo(t4_i32 offset) {
  TB_CHECK_ON_RETURN_SIZED(*this, _segments.GetSize());
  CloseWindow();
  if (_slack <= 0) {
    _gap = offset;
  } else if (_gap < offset) {
    MoveGapUp(offset);
  } else if (_gap > offset) {
    // Moving many bytes down costs more than closing the gap and starting a new one.
    if (_gap - offset > (_size - _gap) + (offset & kSegMask)) {
      RemoveGap();
      _gap = offset;
    } else {
      MoveGapDown(offset);
    }
  }
}

void c4_Column::RemoveGap() {
  CloseWindow();
  if (_slack <= 0) return;
  MoveGapUp(_size);
  const int k = _size >> kSegBits;
  const int r = _size & kSegMask;
  // Everything past segment k is gap.
  ReleaseSegmentsFrom(k + 1);
  if (r == 0) {
    ReleaseSegment(k);
    _segments.SetAt(k, nullptr);
  } else {
    t4_byte* block = NewBlock(r);
    memcpy(block, Segment(k), (size_t)r);
    ReleaseSegment(k);
    _segments.SetAt(k, block);
  }
  _slack = 0;
  TB_CHECK_VALID_SIZED(*this, _segments.GetSize());
}

void c4_Column::Grow(t4_i32 offset, t4_i32 count) {
  assert(count > 0);
  EnsureSegments();
  SetDirty();
  CloseWindow();
  MoveGapTo(offset);

  if (_slack < count) {
    const int k = (count - _slack + kSegMask) >> kSegBits;
    int at = _gap >> kSegBits;
    const bool endsLater = ((_gap + _slack) >> kSegBits) > at;
    if (endsLater) ++at;
    _segments.InsertAt(at, nullptr, k);
    for (int j = 0; j < k; ++j) _segments.SetAt(at + j, NewBlock(kSegMax));
    // The new segments go before the gap's segment: the bytes in front of the gap move
    // into the first of them and the old segment's leading part becomes gap.
    const int lead = _gap & kSegMask;
    if (!endsLater && lead != 0) memcpy((t4_byte*)_segments.GetAt(at), Segment(at + k), lead);
    _slack += k << kSegBits;
  }

  _gap += count;
  _size += count;
  _slack -= count;
  FinishSlack();
  TB_CHECK_VALID_SIZED(*this, _segments.GetSize());
}

void c4_Column::Shrink(t4_i32 offset, t4_i32 count) {
  assert(count > 0);
  EnsureSegments();
  SetDirty();
  CloseWindow();
  if (_slack > 0) {
    if (_gap < offset) {
      MoveGapTo(offset);
    } else if (offset + count < _gap) {
      MoveGapTo(offset + count);
    }
  }

  // The removed bytes join the gap.
  const t4_i32 gapEnd = offset + count + _slack;
  _gap = offset;
  _slack += count;
  _size -= count;

  // Segments wholly inside the gap go.
  const int first = (offset + kSegMask) >> kSegBits;
  const int limit = gapEnd >> kSegBits;
  if (first < limit) {
    for (int k = first; k < limit; ++k) ReleaseSegment(k);
    _segments.RemoveAt(first, limit - first);
    _slack -= (limit - first) << kSegBits;
  }

  // A gap that runs to the end needs no segment of its own beyond the data.
  if (_gap == _size) {
    const int endSeg = (_gap + _slack) >> kSegBits;
    if (endSeg != (_gap >> kSegBits)) {
      ReleaseSegment(endSeg);
      _segments.SetAt(endSeg, nullptr);
      _slack -= (_slack + _size) & kSegMask;
    }
  }

  // Keep the slack below one segment: pull the data after the gap down into its start.
  if (_slack >= kSegMax) {
    const int e = (_gap + _slack) & kSegMask;
    const int x = std::min(kSegMax - e, _size - _gap);
    const int seg = (_gap + kSegMask) >> kSegBits;
    if (x > 0) CopyData(_gap, _gap + _slack, x);
    ReleaseSegment(seg);
    if (e + x >= kSegMax) {
      _segments.RemoveAt(seg);
    } else {
      _segments.SetAt(seg, nullptr);
    }
    _slack -= e + x;
    _gap += x;
  }

  if (_size == 0 && _slack > 0) CopyNow(0);
  FinishSlack();
  TB_CHECK_VALID_SIZED(*this, _segments.GetSize());
}

// A short tail after a large gap moves to the end of the gap so that it does not hold a
// segment of its own.
void c4_Column::FinishSlack() {
  CloseWindow();
  const t4_i32 end = _gap + _slack;
  if ((end & kSegMask) != 0 || end < _size + kSlackThreshold) return;
  const int tail = _size - _gap;
  const int seg = end >> kSegBits;
  if (tail == 0 && Segment(seg) == nullptr) return;  // the gap ends the column already
  if (tail > 0) CopyData(end - tail, end, tail);
  ReleaseSegment(seg);
  _segments.SetAt(seg, nullptr);
  _slack -= tail;
}

void c4_Column::InsertData(t4_i32 offset, t4_i32 count, bool clear) {
  if (count <= 0) return;
  Grow(offset, count);
  if (!clear) return;
  c4_ColIter iter(*this, offset, offset + count);
  while (iter.Next(count)) memset(CopyNow(iter.Offset()), 0, (size_t)iter.BufLen());
}

void c4_Column::RemoveData(t4_i32 offset, t4_i32 count) {
  if (count > 0) Shrink(offset, count);
}

const t4_byte* c4_Column::StoredInImage() const {
  if (_segments.GetSize() > 0 || _dirty || _damaged || _position <= 0 || !IsMapped() ||
      !LocationInImage())
    return nullptr;
  return Strategy().MapStart() + _position;
}

const t4_byte* c4_Column::FetchBytes(t4_i32 offset, int length, c4_Bytes& buffer, bool forceCopy) {
  if (length <= 0) return buffer.SetBuffer(0);
  const int64_t end = (int64_t)offset + length;
  const bool inside = offset >= 0 && end <= _size;
  // Items of a column read as stored need no segment table: a large column's would cost a
  // pointer per 4096 bytes of it for every row read.
  if (inside && !forceCopy) {
    if (const t4_byte* stored = StoredInImage()) {
      NoteWholeRead(offset, length);
      return stored + offset;
    }
  }
  EnsureSegments();

  if (inside && !forceCopy) {
    // Short items usually lie within one segment.
    if (const t4_byte* p = ContiguousAt(offset, length)) {
      NoteWholeRead(offset, length);
      return p;
    }
    c4_ColIter iter(*this, offset, (t4_i32)end);
    if (iter.Next() && iter.BufLen() == length) return iter.BufLoad();
  }

  t4_byte* out = buffer.SetBuffer(length);
  if (!inside) memset(out, 0, (size_t)length);
  const t4_i32 lo = (t4_i32)std::clamp<int64_t>(offset, 0, _size);
  const t4_i32 hi = (t4_i32)std::clamp<int64_t>(end, lo, _size);
  c4_ColIter iter(*this, lo, hi);
  while (iter.Next()) memcpy(out + (iter.Offset() - offset), iter.BufLoad(), (size_t)iter.BufLen());
  return out;
}

bool c4_Column::PrepareStoredRead() {
  if (_size <= 0 || StoredInImage() == nullptr) return false;
  Strategy().WillRead(_position, _size);
  return true;
}

bool c4_Column::ReadStored(t4_i32 offset, t4_byte* out, int n) {
  assert(_position > 0 && offset >= 0 && n >= 0 && offset + n <= _size);
  return Strategy().DataRead(_position + offset, out, n) == n;
}

void c4_Column::StoreBytes(t4_i32 offset, const c4_Bytes& buffer) {
  const int length = buffer.Size();
  if (length <= 0) return;
  const int64_t end = (int64_t)offset + length;
  if (offset >= 0 && end <= _size) {
    EnsureSegments();
    Write(offset, buffer.Contents(), length);
    return;
  }
  const t4_i32 lo = (t4_i32)std::clamp<int64_t>(offset, 0, _size);
  const t4_i32 hi = (t4_i32)std::clamp<int64_t>(end, lo, _size);
  c4_ColIter iter(*this, lo, hi);
  while (iter.Next(length)) {
    memcpy(CopyNow(iter.Offset()), buffer.Contents() + (iter.Offset() - offset),
           (size_t)iter.BufLen());
  }
}

void c4_Column::SaveNow(c4_Strategy& strategy, t4_i32 pos) {
  EnsureSegments();
  c4_ColIter iter(*this, 0, _size);
  while (strategy.Failure() == 0 && iter.Next(kSegMax)) {
    strategy.DataWrite(pos, iter.BufLoad(), iter.BufLen());
    pos += iter.BufLen();
  }
}

void c4_Column::PushValue(t4_byte*& ptr, t4_i32 value) {
  uint32_t v = (uint32_t)value;
  if (value < 0) {
    *ptr++ = kNegativeLead;
    v = ~v;
  }
  int groups = 1;
  while (groups < kMaxValueGroups && (v >> (kValueGroupBits * groups)) != 0) ++groups;
  for (int g = groups - 1; g > 0; --g)
    *ptr++ = (t4_byte)((v >> (kValueGroupBits * g)) & kValueGroupMask);
  *ptr++ = (t4_byte)((v & kValueGroupMask) | kValueMarker);
}

t4_i32 c4_Column::PullLongValue(c4_ReadCursor& cursor) {
  const t4_byte* p = cursor.ptr;
  bool negative = false;
  if (p < cursor.end && *p == kNegativeLead) {
    negative = true;
    ++p;
  }
  uint64_t value = 0;
  for (int groups = 1; p < cursor.end && groups <= kMaxValueGroups; ++groups) {
    const t4_byte b = *p++;
    value = (value << kValueGroupBits) | (b & kValueGroupMask);
    if ((b & kValueMarker) == 0) continue;
    if (value > (uint64_t)INT32_MAX) break;  // more than 32 bits: damaged
    cursor.ptr = p;
    return negative ? ~(t4_i32)value : (t4_i32)value;
  }
  // Ran into the end, too many groups, or too large: the data is damaged.
  cursor.damaged = true;
  cursor.ptr = cursor.end;
  return 0;
}

c4_ColIter::c4_ColIter(c4_Column& col, t4_i32 offset, t4_i32 limit)
    : _column(col), _limit(0), _pos(0), _len(0), _ptr(nullptr) {
  col.EnsureSegments();
  _limit = std::clamp(limit, 0, col.ColSize());
  _pos = std::clamp(offset, 0, _limit);
}

// Moves past the current piece to the next one's address; false at the limit.
bool c4_ColIter::Advance() {
  _pos += _len;
  _len = 0;
  _ptr = _pos < _limit ? _column.LoadAddress(_pos) : nullptr;
  return _ptr != nullptr;
}

bool c4_ColIter::Next() {
  if (!Advance()) return false;
  _len = _column.AvailAt(_pos);
  // Consecutive segments of one mapped area are one piece.
  while (_pos + _len < _limit) {
    const int more = _column.AvailAt(_pos + _len);
    if (more <= 0 || (uintptr_t)_column.LoadAddress(_pos + _len) != (uintptr_t)_ptr + _len) break;
    _len += more;
  }
  _len = std::min(_len, _limit - _pos);
  // A piece of many segments is read whole: all of it is asked for at once.
  if (_len > c4_Column::kSegMax) {
    _column.ReadAhead(_pos, _len);
  } else if (_len > 0) {
    _column.NoteRead(_pos);
  }
  return _len > 0;
}

bool c4_ColIter::Next(int max) {
  if (!Advance()) return false;
  _len = std::min({_column.AvailAt(_pos), _limit - _pos, max});
  if (_len > 0) _column.NoteRead(_pos);
  return _len > 0;
}
