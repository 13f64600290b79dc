// The base strategy (no file: in-memory storages), the search for a datafile at the end of
// a file (EndOfData), and the parts of c4_FileStrategy that are the same on every system:
// its life cycle over a stdio file, the reader table as a writer reads it (HeldVersions)
// and the view of an older version (VersionView). What reaches the disk (reads, writes,
// barriers, the memory image, locks, opening and renaming) is in strategy_posix.cc or
// strategy_win32.cc, one of which the build compiles. Buffer and stream strategies are in
// stream.cc.
#include "tabula/store/strategy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "tabula/store/filemark.h"
#include "tabula/store/lock_layout.h"
#include "tabula/store/storage.h"

namespace {

// The length a header names (bytes 4 to 7, unsigned: a header of a datafile cut short may
// name anything).
int64_t NamedLength(const c4_FileMark& header) {
  return (int64_t)(uint32_t)header.Offset();
}

// A header as this engine writes it at the start of a datafile (not an older-format one).
bool IsCurrentHeader(const c4_FileMark& mark) {
  return mark.IsHeader() && mark.Data()[3] == 0;
}

// How many of a header's bytes identify it: the byte order, the signature and byte 3.
const int kHeaderSignatureSize = 4;

// How many headers near the end of a file the search for a datafile cut short looks at
// (the nearest ones), so that a file full of bytes that look like headers is read only a
// few times over.
const int kCutHeadersLooked = 16;

// How much of a file the search for marks of other versions reads at a time.
const int kMarkScanChunk = 64 * 1024;

}  // namespace

// Decision: a new datafile is written in this machine's own byte order, so a big-endian
// machine writes "LJ" files (most significant byte first) and uses the reversed accessors
// for its own data; an existing datafile keeps the order its header names (EndOfData).
// Either machine reads both orders, so one payload serves every runtime.
c4_Strategy::c4_Strategy()
    : _openFailure(nullptr),
      _bytesFlipped(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__),
      _failure(0),
      _mapStart(nullptr),
      _dataSize(0),
      _baseOffset(0),
      _rootPos(-1),
      _rootLen(-1),
      _sync(true) {}

c4_Strategy::~c4_Strategy() {}

bool c4_Strategy::IsValid() const {
  return false;
}

int c4_Strategy::DataRead(t4_i32, void*, int) {
  ++_failure;
  return -1;
}

void c4_Strategy::DataWrite(t4_i32, const void*, int) {
  ++_failure;
}

void c4_Strategy::DataCommit(t4_i32) {}

void c4_Strategy::DataSync() {}

void c4_Strategy::ResetFileMapping() {}

void c4_Strategy::DataTruncate(int64_t) {}

t4_i32 c4_Strategy::FileSize() {
  return _dataSize;
}

bool c4_Strategy::FreshGeneration() {
  return true;
}

bool c4_Strategy::HeldVersions(std::vector<Version>& held, bool& opening) {
  held.clear();
  opening = false;
  return true;
}

void c4_Strategy::SetBase(t4_i32 base) {
  const t4_i32 d = base - _baseOffset;
  _baseOffset = base;
  _dataSize -= d;
  if (_mapStart != nullptr) _mapStart += d;
  // A base beyond the image leaves nothing of it to use; never hand out an address past it.
  if (_dataSize < 0) {
    _mapStart = nullptr;
    _dataSize = 0;
  }
}

t4_i32 c4_Strategy::EndOfData(t4_i32 end) {
  // 64-bit arithmetic: offsets read from the file are arbitrary and must not wrap.
  const int64_t e = end < 0 ? (int64_t)FileSize() : (int64_t)end;
  if (e < 0) return -1;
  if (end >= 0) {
    // An open reads the tails at the end, then the header they lead to, then the root walk
    // and the structures it names: from a cold disk each is a read of its own, one after
    // the other. The header of a datafile that is a file of its own is at the start, and
    // a commit that appends writes its walk and changed columns last, just before its
    // tails: the start and the last kOpenTailBytes are asked for at once. (Where the
    // datafile follows other bytes, this asks for a page of those, which costs nothing but
    // a read; where the walk lies elsewhere, EndOfDataAt asks for it once it is known.)
    WillRead(-_baseOffset, c4_FileMark::kSize);
    const int64_t tail = std::min<int64_t>(e, kOpenTailBytes);
    WillRead((t4_i32)(e - _baseOffset - tail), (t4_i32)tail);
  }
  const t4_i32 found = EndOfDataAt(e, end >= 0);
  return found >= 0 ? found : FindNearEnd(e, end >= 0, false);
}

t4_i32 c4_Strategy::EndOfDataAt(int64_t e, bool adjust, bool olderToo) {
  enum State { kAtEnd, kCommit, kHead, kScan, kDone };

  int64_t pos = e - _baseOffset;
  int64_t last = pos;
  t4_i32 rootPos = 0;
  t4_i32 rootLen = -1;
  c4_FileMark mark;
  State state = kAtEnd;

  while (state != kDone) {
    pos -= c4_FileMark::kSize;
    if (_baseOffset + pos < 0 && state != kScan) {
      pos = -(int64_t)_baseOffset;
      state = kScan;
    }
    if (DataRead((t4_i32)pos, mark.Data(), c4_FileMark::kSize) < c4_FileMark::kSize) return -1;

    switch (state) {
      case kAtEnd:
        if (mark.IsSkipTail()) {  // a block was appended after the datafile
          pos -= mark.Offset();
          last = pos;
        } else if (mark.IsCommitTail()) {
          rootPos = mark.Offset();
          rootLen = mark.Count();
          state = kCommit;
        } else {
          pos = c4_FileMark::kSize;  // no tails: look for an older-format header from the start
          state = kScan;
        }
        break;
      case kCommit:
        if (!mark.IsSkipTail()) return -1;
        pos += c4_FileMark::kSize - mark.Offset();  // the next read is where the header must be
        // The root walk is read right after the header: while the one is read the other is
        // on its way (only a hint, taken for the datafile that is being opened).
        if (const int64_t walk = pos - c4_FileMark::kSize + rootPos;
            adjust && rootLen > 0 && walk + _baseOffset >= 0 && walk < e - _baseOffset)
          WillRead((t4_i32)walk, rootLen);
        state = kHead;
        break;
      case kHead:
        if (mark.IsHeader()) {
          state = kDone;
        } else {
          pos = c4_FileMark::kSize;
          state = kScan;
        }
        break;
      case kScan:
        if (mark.IsOldHeader()) {
          // An older datafile has no tails: a commit tail met on the way here belongs to
          // no datafile, and its root length must not pass for this one's.
          rootPos = mark.OldOffset();
          rootLen = -1;
          state = kDone;
        } else {
          pos += 2 * c4_FileMark::kSize;
          if (pos > kOldHeaderScanLimit) return -1;
        }
        break;
      case kDone:
        break;
    }
  }

  // Skip tails that reach back past the header describe no datafile; refuse them rather
  // than report an end before the header's own bytes.
  if (last < pos + c4_FileMark::kSize) return -1;
  // No commit lets the header name more than the file holds (a read-write commit rewrites
  // it only once its new version is on file, with the length of that version). A file that
  // ends before the length it names was cut short, and the tails found in it are those of
  // an older version, which must not pass for the datafile (olderToo: it is looked for as
  // such).
  if (!olderToo && !mark.IsOldHeader() && (int64_t)_baseOffset + pos + NamedLength(mark) > e)
    return -1;

  last += _baseOffset;
  if (adjust) {
    _baseOffset += (t4_i32)pos;
    if (_mapStart != nullptr) {
      _mapStart += pos;
      _dataSize -= (t4_i32)pos;
    }
    _rootPos = rootPos;
    _rootLen = rootLen;
  }
  _bytesFlipped = mark.Data()[0] != c4_FileMark::kOrderLow;
  return (t4_i32)last;
}

bool c4_Strategy::ReadAbsolute(int64_t pos, void* buffer, int length) {
  return pos >= 0 && DataRead((t4_i32)(pos - _baseOffset), buffer, length) == length;
}

// Bytes after the end of a datafile hide it from a search that starts at the file's last
// 8 bytes. Two kinds of such bytes are worth looking past:
// - a few stray bytes appended to the file (a tool that appended to the wrong file, a
//   signature, a torn write): the end of a datafile written by this engine, a skip tail
//   directly followed by a commit tail, is looked for in the last kStrayBytesLimit bytes;
// - what a growing commit leaves when the power fails while its first write, the mark at
//   the new end of the file, is on its way to the disk: zeros up to the old end (nothing
//   else is written before that mark is durable) and at most 8 bytes of the torn mark.
//   The datafile ends where the zeros begin, give or take the zero bytes that a commit
//   tail may end with.
// The newest candidate (nearest the end) at which a complete datafile is found wins.
// Never looked past: a file that ends in a commit tail or in a torn one (see
// HasBrokenCommitTail), whose newest version is damaged, and a candidate followed by an
// extending header, where a newer version begins. An older version must not pass for the
// newest one: a commit over it would hide the newer data.
t4_i32 c4_Strategy::FindNearEnd(int64_t e, bool adjust, bool olderToo) {
  const int kMark = c4_FileMark::kSize;
  c4_FileMark last;
  if (e < kMark || !ReadAbsolute(e - kMark, last.Data(), kMark)) return -1;
  // A file that ends in this engine's tails, a skip tail and then a commit tail, holds a
  // newest version that EndOfDataAt refused as damaged: no older one may pass for it. Eight
  // bytes that only look like a commit tail, with no skip tail before them, are stray bytes
  // like any others: an installer's signature ends in random bytes, which took that look
  // in about one signature in 500 and hid the payload.
  c4_FileMark beforeLast;
  const bool endsInTails = last.IsCommitTail() && e >= 2 * kMark &&
                           ReadAbsolute(e - 2 * kMark, beforeLast.Data(), kMark) &&
                           beforeLast.IsSkipTail();
  if (!olderToo && (endsInTails || HasBrokenCommitTail(e))) return -1;
  // Those eight bytes may still be this engine's commit tail, the skip tail before it
  // damaged. A datafile found before them then may be one stored as a value inside the
  // damaged one (an installer carries datafiles as files): a header or extending header
  // before the candidate that reaches past its end, to no further than the file's end,
  // shows a datafile around it, and the file is damaged. Signature bytes show none.
  const bool mayBeTails = !olderToo && last.IsCommitTail();
  auto enclosed = [&](int64_t base, int64_t end) {
    std::vector<t4_byte> chunk((size_t)kMarkScanChunk + kMark - 1);
    c4_FileMark mark;
    // Chunks overlap by 7 bytes, so that a mark across their boundary is seen.
    for (int64_t lo = 0; lo + kMark <= base; lo += kMarkScanChunk) {
      const int n = (int)std::min<int64_t>((int64_t)chunk.size(), base - lo);
      if (!ReadAbsolute(lo, chunk.data(), n)) return true;  // unreadable: assume the worst
      for (int k = 0; k + kMark <= n && k < kMarkScanChunk; ++k) {
        memcpy(mark.Data(), chunk.data() + k, kMark);
        if (!(mark.IsHeader() || mark.IsExtendingHeader()) || mark.Data()[3] != 0) continue;
        const int64_t reach = lo + k + NamedLength(mark);
        if (reach > end && reach <= e) return true;
      }
    }
    return false;
  };
  // p points just past a candidate end, with `after` more bytes of the file beyond it.
  c4_FileMark skip, commit, next;
  auto endsDatafile = [&](const t4_byte* p, int64_t after) {
    memcpy(skip.Data(), p - 2 * kMark, kMark);
    memcpy(commit.Data(), p - kMark, kMark);
    if (!skip.IsSkipTail() || !commit.IsCommitTail()) return false;
    if (after >= kMark) memcpy(next.Data(), p, kMark);
    return olderToo || after < kMark || !next.IsExtendingHeader();
  };

  // The datafile ending at p, which skip holds the skip tail of (-1: one found inside a
  // damaged datafile, the search stops), or kNotFound.
  const t4_i32 kNotFound = -2;
  auto take = [&](int64_t p) -> t4_i32 {
    const t4_i32 found = EndOfDataAt(p, false, olderToo);
    if (found < 0) return kNotFound;
    if (mayBeTails && enclosed(p - 2 * kMark - skip.Offset(), p)) return -1;
    return adjust ? EndOfDataAt(p, true, olderToo) : found;
  };

  const int64_t from = std::max<int64_t>(0, e - kStrayBytesLimit - 2 * kMark);
  std::vector<t4_byte> window((size_t)(e - from));
  if (window.size() < (size_t)2 * kMark || !ReadAbsolute(from, window.data(), (int)window.size()))
    return -1;
  for (int64_t p = e - 1; p >= from + 2 * kMark; --p) {
    if (!endsDatafile(window.data() + (p - from), e - p)) continue;
    const t4_i32 found = take(p);
    if (found != kNotFound) return found;
  }

  // Past the window: skip back over the torn mark and the zeros before it.
  int64_t z = e - kMark;
  t4_byte chunk[4096];
  while (z > 0) {
    const int n = (int)std::min<int64_t>(sizeof chunk, z);
    if (!ReadAbsolute(z - n, chunk, n)) return -1;
    int k = n;
    while (k > 0 && chunk[k - 1] == 0) --k;
    z -= n - k;
    if (k > 0) break;
  }
  if (z < 2 * kMark || z >= from + 2 * kMark) return -1;  // no room, or the window saw it
  const int kZeroEnding = 3;  // a commit tail's offset has at most 3 low zero bytes
  t4_byte tails[2 * c4_FileMark::kSize + kZeroEnding];
  const int64_t first = z - 2 * kMark;
  if (!ReadAbsolute(first, tails, 2 * kMark)) return -1;
  memset(tails + 2 * kMark, 0, kZeroEnding);
  for (int k = kZeroEnding; k >= 0; --k) {
    if (z + k > e || !endsDatafile(tails + 2 * kMark + k, 0)) continue;
    const t4_i32 found = take(z + k);
    if (found != kNotFound) return found;
  }
  return -1;
}

// When no datafile can be found, the file is taken to hold a damaged one, rather than
// none, when it shows any of these:
// - it was cut short of a datafile (IsCutShort);
// - its last 16 bytes are a skip tail that leads back to a header, followed by 8 bytes
//   that are no commit tail: the tails of a datafile whose commit tail was torn on its
//   way to the disk (see HasBrokenCommitTail);
// - an older version of a datafile ends within the last kStrayBytesLimit bytes (one that
//   FindNearEnd would not take for the newest, whose tails are then damaged);
// - it starts with an older-format header, or with a header whose length names the end
//   of a complete datafile (tails and all) within the file: a version committed there,
//   which bytes after it now hide.
// A header alone is no evidence: a first commit writes it before anything else, and a file
// it left behind unfinished never held a version (it still counts as empty, and the next
// first commit is appended to it). Host files (an executable, say) show none of these, and
// still open as holding no datafile.
bool c4_Strategy::EvidentlyHoldsDatafile(t4_i32 end, const char** why) {
  const char* reason = nullptr;
  c4_FileMark mark;
  if (IsCutShort(end)) {
    reason = kCutShortReason;
  } else if (HasBrokenCommitTail(end) || HasTailsOfDamagedHeader(end) ||
             FindNearEnd(end, false, true) >= 0) {
    reason = kDamagedEndReason;
  } else if (end >= c4_FileMark::kSize && ReadAbsolute(0, mark.Data(), c4_FileMark::kSize) &&
             mark.IsHeader() &&
             (mark.IsOldHeader() ||
              (mark.Offset() <= end && EndOfDataAt(mark.Offset(), false) == mark.Offset()))) {
    reason = kDamagedEndReason;
  }
  if (why != nullptr) *why = reason;
  return reason != nullptr;
}

// A datafile cut short: a header names a length that the file does not reach from it, and
// the bytes after the header are not what a first commit leaves when a crash stops it (see
// IsUnfinishedFirstCommit). The headers looked at are the one at the start of the file,
// every one that a skip tail near the end leads back to, and those within the last
// kStrayBytesLimit bytes (a datafile appended to other bytes, an installer's payload say,
// has no header at the start of its file). A skip tail of a cut datafile that is not in
// the place of its newest one belongs to another version: that alone shows the cut. And
// a file of 4 to 7 bytes that begins like a header was cut inside it: a commit writes
// those 8 bytes in one piece, within the first sector. Behind other bytes a piece of a
// header is no evidence: host bytes may end like that.
bool c4_Strategy::IsCutShort(int64_t end) {
  const int kMark = c4_FileMark::kSize;
  c4_FileMark mark;
  if (end < kMark) {
    return end >= kHeaderSignatureSize && ReadAbsolute(0, mark.Data(), (int)end) &&
           IsCurrentHeader(mark);
  }
  if (ReadAbsolute(0, mark.Data(), kMark) && IsCurrentHeader(mark) && NamedLength(mark) > end &&
      !IsUnfinishedFirstCommit(0, mark, end))
    return true;

  const int64_t from = std::max<int64_t>(0, end - kStrayBytesLimit - kMark);
  std::vector<t4_byte> window((size_t)(end - from));
  if (!ReadAbsolute(from, window.data(), (int)window.size())) return false;
  c4_FileMark near, header;
  int headers = kCutHeadersLooked;
  for (int64_t p = end - kMark; p >= from; --p) {
    memcpy(near.Data(), window.data() + (p - from), kMark);
    if (near.IsSkipTail()) {
      const int64_t base = p - near.Offset();
      if (base < 0 || base + kMark > p || !ReadAbsolute(base, header.Data(), kMark) ||
          !IsCurrentHeader(header) || base + NamedLength(header) <= end)
        continue;
      if (p != base + NamedLength(header) - 2 * kMark ||
          !IsUnfinishedFirstCommit(base, header, end))
        return true;
    } else if (p > 0 && IsCurrentHeader(near) && p + NamedLength(near) > end && headers-- > 0 &&
               !IsUnfinishedFirstCommit(p, near, end)) {
      return true;  // a header near the end, of a datafile cut after its older tails
    }
  }
  return false;
}

// What a first commit writes before its commit tail: the header (its length names the end
// of the new datafile), its skip tail at that end less 16, and column data in between; a
// crash leaves any of these, and the file ends no later than the skip tail (the commit
// tail is written whole or not at all). The file then holds nothing of another version:
// no skip tail leading back to the header in another place, no extending header (which
// only a commit after the first one writes).
bool c4_Strategy::IsUnfinishedFirstCommit(int64_t base, const c4_FileMark& header, int64_t end) {
  const int kMark = c4_FileMark::kSize;
  const int64_t length = NamedLength(header);
  return length >= 3 * kMark && end - base <= length - kMark &&
         !ShowsOtherVersions(base, header, end);
}

bool c4_Strategy::ShowsOtherVersions(int64_t base, const c4_FileMark& header, int64_t end) {
  const int kMark = c4_FileMark::kSize;
  const int64_t length = NamedLength(header);
  const int64_t ownSkipTail = base + length - 2 * kMark;
  std::vector<t4_byte> chunk((size_t)kMarkScanChunk + kMark - 1);
  c4_FileMark mark;
  // Chunks overlap by 7 bytes, so that a mark across their boundary is seen.
  for (int64_t lo = base + kMark; lo + kMark <= end; lo += kMarkScanChunk) {
    const int n = (int)std::min<int64_t>((int64_t)chunk.size(), end - lo);
    if (!ReadAbsolute(lo, chunk.data(), n)) return true;  // unreadable: assume the worst
    for (int k = 0; k + kMark <= n && k < kMarkScanChunk; ++k) {
      memcpy(mark.Data(), chunk.data() + k, kMark);
      const int64_t p = lo + k;
      if (mark.IsSkipTail() && p - mark.Offset() == base && p != ownSkipTail) return true;
      if (mark.IsExtendingHeader() && mark.IsFlipped() == header.IsFlipped() &&
          NamedLength(mark) >= 3 * kMark && p - base + NamedLength(mark) <= length)
        return true;
    }
  }
  return false;
}

t4_i32 c4_Strategy::RecoverBeforeTornTail(t4_i32 end, bool tailRejected) {
  const int kMark = c4_FileMark::kSize;
  if (!tailRejected && !HasBrokenCommitTail(end)) return -1;
  // The torn commit grew the datafile that ends at found: its extending header follows,
  // reaching exactly to the end of the file. The nearest such header before the torn
  // commit's own tails is looked for, however much that commit appended ...
  const int64_t found = FindExtendingHeader(end);
  c4_FileMark skip, header;
  if (found < 2 * kMark || EndOfDataAt(found, false) != found) return -1;
  // ... and the header names no end beyond found. A commit in place, the only kind that
  // could have come after the torn one's growth and reused the space of that version,
  // keeps the end of the file and makes the header name it before it writes its commit
  // tail, so that a tail of its own, torn, never passes for a growing commit's (an older
  // writer rewrote the header only after the tail, which a power loss could lose). Every
  // read-write commit rewrites the header after its commit tail too. Extend commits, which
  // never reuse space, leave the header alone.
  const int64_t tails = (int64_t)found - 2 * kMark;
  if (!ReadAbsolute(tails, skip.Data(), kMark) || !skip.IsSkipTail()) return -1;
  const int64_t base = tails - skip.Offset();
  if (!ReadAbsolute(base, header.Data(), kMark) || !header.IsHeader() || header.IsOldHeader() ||
      header.Offset() > found - base)
    return -1;
  return EndOfDataAt(found, true);
}

int64_t c4_Strategy::FindExtendingHeader(int64_t end) {
  const int kMark = c4_FileMark::kSize;
  std::vector<t4_byte> chunk(kStrayBytesLimit + kMark);
  c4_FileMark mark;
  // Chunks overlap by a mark's length, so that no position is missed between them.
  for (int64_t hi = end - 2 * kMark; hi > 0;) {
    const int64_t lo = std::max<int64_t>(0, hi - kStrayBytesLimit);
    const int n = (int)(std::min<int64_t>(hi + kMark, end) - lo);
    if (!ReadAbsolute(lo, chunk.data(), n)) return -1;
    for (int64_t p = hi - 1; p >= lo; --p) {
      if (p + kMark > lo + n) continue;
      memcpy(mark.Data(), chunk.data() + (p - lo), kMark);
      if (mark.IsExtendingHeader() && p + mark.Offset() == end) return p;
    }
    hi = lo;
  }
  return -1;
}

bool c4_Strategy::HasUnwrittenFirstTail(t4_i32 end) {
  const int kMark = c4_FileMark::kSize;
  static const t4_byte kZeros[c4_FileMark::kSize] = {};
  c4_FileMark tails[2], header;
  if (!HasBrokenCommitTail(end) || !ReadAbsolute((int64_t)end - 2 * kMark, tails, 2 * kMark) ||
      memcmp(tails[1].Data(), kZeros, kMark) != 0)
    return false;
  // The first commit's header names exactly this length, and nothing before its tails
  // belongs to another version.
  const int64_t base = (int64_t)end - 2 * kMark - tails[0].Offset();
  return ReadAbsolute(base, header.Data(), kMark) && IsCurrentHeader(header) &&
         NamedLength(header) == end - base && !ShowsOtherVersions(base, header, end) &&
         FindNearEnd(end, false, true) < 0;
}

bool c4_Strategy::HasTailsOfDamagedHeader(int64_t end) {
  // Whole tails at the end, whose skip tail leads back to where a datafile starts and whose
  // commit tail names a walk within it: a datafile whose header was damaged, not host bytes.
  const int kMark = c4_FileMark::kSize;
  c4_FileMark tails[2], header;
  if (end < 3 * kMark || !ReadAbsolute(end - 2 * kMark, tails, 2 * kMark)) return false;
  if (!tails[0].IsSkipTail() || !tails[1].IsCommitTail()) return false;
  const int64_t at = end - 2 * kMark - tails[0].Offset();
  const int64_t walkEnd = (int64_t)tails[1].Offset() + tails[1].Count();
  return at >= 0 && tails[1].Offset() >= kMark && walkEnd <= end - 2 * kMark - at &&
         ReadAbsolute(at, header.Data(), kMark) && !header.IsHeader();
}

bool c4_Strategy::HasBrokenCommitTail(int64_t end) {
  const int kMark = c4_FileMark::kSize;
  c4_FileMark tails[2], header;
  if (end < 3 * kMark || !ReadAbsolute(end - 2 * kMark, tails, 2 * kMark)) return false;
  if (!tails[0].IsSkipTail() || tails[1].IsCommitTail()) return false;
  const int64_t at = end - 2 * kMark - tails[0].Offset();
  return ReadAbsolute(at, header.Data(), kMark) && header.IsHeader() && !header.IsOldHeader();
}
c4_FileStrategy::c4_FileStrategy(FILE* file)
    : _file(file),
      _cleanup(nullptr),
      _writing(false),
      _reopens(0),
      _readerLocks(false),
      _present(false),
      _opening(false),
      _held{-1, -1},
      _forks(0),
      _mapping(nullptr),
      _mappingLength(0) {
  // What the caller wrote through the file's own buffer must be in the file before the
  // descriptor is read or written directly.
  if (_file != nullptr) fflush(_file);
  ResetFileMapping();
}

c4_FileStrategy::~c4_FileStrategy() {
  _file = nullptr;
  ResetFileMapping();
  CloseOwnedFile();
}

void c4_FileStrategy::CloseOwnedFile() {
  if (_cleanup != nullptr) fclose(_cleanup);
  _cleanup = nullptr;
  // A reader's locks went with the file.
  _readerLocks = _present = _opening = false;
  _held = {-1, -1};
}

bool c4_FileStrategy::IsValid() const {
  return _file != nullptr;
}

void c4_FileStrategy::DataCommit(t4_i32 limit) {
  // Nothing is buffered: only a limit asks for work (durability and a new image).
  if (_file == nullptr) {
    SetFailure(0);
  } else if (limit > 0) {
    DataSync();
    ResetFileMapping();
  }
}

bool c4_FileStrategy::FreshGeneration() {
  return false;
}

bool c4_FileStrategy::HeldVersions(std::vector<Version>& held, bool& opening) {
  using namespace c4_LockLayout;
  held.clear();
  opening = false;
  if (_file == nullptr || !_writing) return true;
  Range lock;
  const int reading = FindOtherLock({kReaderLockByte, 1}, &lock);
  // No locks at all: no reader can be seen (nor can a reader protect itself).
  if (reading < 0) return true;
  opening = reading > 0;
  // A look reports one lock of another open, not necessarily the first: the parts of the
  // table on either side of it are looked at in turn. Readers of one version hold the same
  // lock; any other shape is no reader's, and the versions cannot be told.
  std::vector<std::pair<int64_t, int64_t>> parts = {{kVersionTable, kVersionTableEnd}};
  while (!parts.empty()) {
    const int64_t from = parts.back().first, to = parts.back().second;
    parts.pop_back();
    const int found = FindOtherLock({from, to - from}, &lock);
    if (found < 0) return false;
    if (found == 0) continue;
    Version version;
    if (!VersionOfLock(lock, from, to, &version)) return false;
    held.push_back(version);
    if (from < lock.start) parts.push_back({from, lock.start});
    if (lock.start + lock.length < to) parts.push_back({lock.start + lock.length, to});
  }
  std::sort(held.begin(), held.end(),
            [](const Version& a, const Version& b) { return a.walk < b.walk; });
  return true;
}

namespace {

// The datafile as a writer sees it, with an older version that a reader holds shown as the
// newest one: the file as it is, read through the writer's descriptor and image, followed
// by two tails that name that version's walk. Loading it finds that version, intact, since
// no writer reuses what a version a reader holds uses. Nothing can be written through it.
class VersionViewStrategy : public c4_FileStrategy {
 public:
  VersionViewStrategy(FILE* file, const c4_Strategy::Version& version, int64_t size, int64_t base)
      : c4_FileStrategy(file), _size(size) {
    const c4_FileMark skip((t4_i32)(size - base), 0);
    const c4_FileMark commit((t4_i32)(version.walk - base), version.walkLen);
    memcpy(_tails, skip.Data(), c4_FileMark::kSize);
    memcpy(_tails + c4_FileMark::kSize, commit.Data(), c4_FileMark::kSize);
  }

  t4_i32 FileSize() override { return (t4_i32)_size + (t4_i32)sizeof _tails; }

  int DataRead(t4_i32 pos, void* buffer, int length) override {
    const int64_t at = (int64_t)BaseOffset() + pos;
    if (length < 0 || at < 0) return -1;
    int n = 0;
    if (at < _size) {
      n = c4_FileStrategy::DataRead(pos, buffer, (int)std::min<int64_t>(length, _size - at));
      if (n < 0 || at + n < _size) return n;
    }
    const int64_t into = at + n - _size;  // where in the tails the rest begins
    if (into < (int64_t)sizeof _tails) {
      const int k = (int)std::min<int64_t>(length - n, (int64_t)sizeof _tails - into);
      memcpy((char*)buffer + n, _tails + into, (size_t)k);
      n += k;
    }
    return n;
  }

  void DataWrite(t4_i32, const void*, int) override { NoteFailure(); }
  // The image of the file made at construction serves: the tails are read, not mapped.
  void ResetFileMapping() override {}

 private:
  int64_t _size;
  t4_byte _tails[2 * c4_FileMark::kSize];
};

}  // namespace

c4_Strategy* c4_FileStrategy::VersionView(const Version& version) {
  const t4_i32 size = c4_FileStrategy::FileSize();
  if (_file == nullptr || !_writing || version.walk < BaseOffset() || version.walk >= size ||
      version.walkLen <= 0 || size > INT32_MAX - 2 * c4_FileMark::kSize)
    return nullptr;
  return new VersionViewStrategy(_file, version, size, BaseOffset());
}
