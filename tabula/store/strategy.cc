// The base strategy (no file: in-memory storages), the search for a datafile at the end of
// a file (EndOfData), and c4_FileStrategy, which reaches a disk file through stdio and
// offers a read-only shared memory image of it so that columns can use stored bytes in
// place. Buffer and stream strategies are in stream.cc.
#include "tabula/store/strategy.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tabula/store/filemark.h"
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
  if (!olderToo && (last.IsCommitTail() || HasBrokenCommitTail(e))) return -1;
  // p points just past a candidate end, with `after` more bytes of the file beyond it.
  c4_FileMark skip, commit, next;
  auto endsDatafile = [&](const t4_byte* p, int64_t after) {
    memcpy(skip.Data(), p - 2 * kMark, kMark);
    memcpy(commit.Data(), p - kMark, kMark);
    if (!skip.IsSkipTail() || !commit.IsCommitTail()) return false;
    if (after >= kMark) memcpy(next.Data(), p, kMark);
    return olderToo || after < kMark || !next.IsExtendingHeader();
  };

  const int64_t from = std::max<int64_t>(0, e - kStrayBytesLimit - 2 * kMark);
  std::vector<t4_byte> window((size_t)(e - from));
  if (window.size() < (size_t)2 * kMark || !ReadAbsolute(from, window.data(), (int)window.size()))
    return -1;
  for (int64_t p = e - 1; p >= from + 2 * kMark; --p) {
    if (!endsDatafile(window.data() + (p - from), e - p)) continue;
    const t4_i32 found = EndOfDataAt(p, adjust, olderToo);
    if (found >= 0) return found;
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
    const t4_i32 found = EndOfDataAt(z + k, adjust, olderToo);
    if (found >= 0) return found;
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
  _readerLocks = _present = false;
  _held = {-1, -1};
}

bool c4_FileStrategy::IsValid() const {
  return _file != nullptr;
}

// Reads and writes go straight to the descriptor with pread and pwrite, never through a
// stdio buffer: a buffer hands a piece on to the kernel in as many writes as it crosses
// buffer boundaries, and a process that dies between two of them leaves half a mark on
// file. Here each DataWrite is one system call (more only when the kernel takes a piece
// in parts, which a regular file does only when it is full or interrupted), so a mark,
// written by one DataWrite, reaches the file whole or not at all.
int c4_FileStrategy::DataRead(t4_i32 pos, void* buffer, int length) {
  const int64_t where = (int64_t)BaseOffset() + pos;
  if (length < 0 || _file == nullptr || where < 0) return -1;
  const int fd = fileno(_file);
  int done = 0;
  while (done < length) {
    const ssize_t n =
        pread(fd, (char*)buffer + done, (size_t)(length - done), (off_t)(where + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;  // the end of the file
    done += (int)n;
  }
  return done;
}

void c4_FileStrategy::DataWrite(t4_i32 pos, const void* buffer, int length) {
  // Positions are 32-bit: bytes beyond 2 GB could never be addressed again.
  const int64_t where = (int64_t)BaseOffset() + pos;
  if (_file == nullptr || length < 0 || where < 0 || where + length > INT32_MAX) {
    SetFailure(0);
    return;
  }
  const int fd = fileno(_file);
  int done = 0;
  while (done < length) {
    const ssize_t n =
        pwrite(fd, (const char*)buffer + done, (size_t)(length - done), (off_t)(where + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetFailure(n < 0 ? errno : ENOSPC);
      return;
    }
    done += (int)n;
  }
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

void c4_FileStrategy::DataTruncate(int64_t size) {
  if (_file != nullptr && _writing && ftruncate(fileno(_file), (off_t)size) == 0) DataSync();
}

void c4_FileStrategy::DataSync() {
  if (_file == nullptr) {
    SetFailure(0);
    return;
  }
  if (!SyncEnabled()) return;
  // fdatasync also writes the file's size, which a reader needs to find the tails.
  if (fdatasync(fileno(_file)) != 0) {
    SetFailure(errno);
    return;
  }
  if (!_newFileDir.empty()) {
    // The new file's name lives in its directory: without this, the file itself could be
    // gone after a power loss although its data had been synced.
    const int dir = open(_newFileDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      if (fsync(dir) != 0) SetFailure(errno);
      close(dir);
    }
    if (Failure() == 0) _newFileDir.clear();
  }
}

void c4_FileStrategy::ResetFileMapping() {
  if (_mapping != nullptr) {
    munmap(_mapping, _mappingLength);
    _mapping = nullptr;
    _mappingLength = 0;
    SetMapping(nullptr, 0);
  }
  if (_file == nullptr) return;

  const t4_i32 n = FileSize();
  if (n <= 0) return;
  void* image = mmap(nullptr, (size_t)n, PROT_READ, MAP_SHARED, fileno(_file), 0);
  if (image == MAP_FAILED) return;  // not an error: everything goes through stdio
  // Columns are read in place at scattered positions (one row of a large file), so a
  // fault reads only its own page: by default it would read the whole readahead window
  // around it, megabytes per fault. Whole ranges the engine is about to read in order are
  // asked for ahead instead (WillRead).
  madvise(image, (size_t)n, MADV_RANDOM);
  _mapping = image;
  _mappingLength = (size_t)n;
  if (BaseOffset() >= 0 && BaseOffset() <= n)
    SetMapping((const t4_byte*)image + BaseOffset(), n - BaseOffset());
}

void c4_FileStrategy::WillRead(t4_i32 pos, t4_i32 length) {
  if (_mapping == nullptr || length <= 0) return;
  // Whole pages of the mapping, clipped to it.
  const int64_t page = sysconf(_SC_PAGESIZE);
  const int64_t from = std::max<int64_t>(0, (int64_t)BaseOffset() + pos) / page * page;
  const int64_t to =
      std::min<int64_t>((int64_t)BaseOffset() + pos + length, (int64_t)_mappingLength);
  if (to <= from) return;
  madvise((char*)_mapping + from, (size_t)(to - from), MADV_WILLNEED);
}

t4_i32 c4_FileStrategy::FileSize() {
  if (_file == nullptr) return -1;
  struct stat st;
  if (fstat(fileno(_file), &st) != 0 || st.st_size < 0 || st.st_size > INT32_MAX) {
    SetFailure(errno);
    return -1;
  }
  return (t4_i32)st.st_size;
}

bool c4_FileStrategy::FreshGeneration() {
  return false;
}

namespace {

// The lock protocol, all with open-file-description locks (F_OFD_SETLK), which belong to
// one open of a file: they conflict with a second storage over the same file in this
// process too, and closing some other descriptor of the file does not drop them, as it
// would a process-wide POSIX lock. Positions are 32-bit, so the locks from the top of
// that range on lie past the end of any datafile (locks are advisory: data may lie there).
// - A writer (and whatever replaces the file by a rename) holds a write lock on the bytes
//   [0, kWriterLockEnd): one writer at a time.
// - A reader holds shared locks from kWriterLockEnd on, so readers and writers never
//   conflict. While it opens (or rolls back) it holds the opening byte kReaderLockByte:
//   it takes that byte before it reads anything, reads the version on file, takes that
//   version's lock in the reader table (see VersionLock), and only then lets the opening
//   byte go. All the while it also holds the presence byte, which no writer of this
//   build looks at.
// - A writer, at the start of each commit, first looks for a lock on the opening byte (a
//   reader is opening), then for locks in the reader table: the versions readers hold
//   (c4_ReadVersions decides what that leaves free). In this order no reader slips
//   between the two looks unseen: one that holds its version by the second look either
//   held the opening byte at the first, or read the version on file after it, which the
//   writer knows.
// Older builds: writers that locked [0, kReaderLockByte) and looked at the opening byte
// alone conflict with the presence byte, so while a reader of this build holds the file
// they are refused; a reader that finds such a writer holding the file (it cannot take the
// presence byte) keeps the opening byte instead, which that writer respects by appending.
// Readers of such builds hold only the opening byte, and seem to be opening all along:
// writers of this build keep every version they may read. Writers of builds before
// readers locked at all locked the whole file: they conflict with both, see DataOpen.
static_assert(sizeof(off_t) >= 8, "the reader table lies beyond 32-bit file positions");
// A kernel without these locks gets no process-wide write locks in their place: those
// would let two storages of one process write at once, and closing any descriptor of the
// file would drop them. Writers are refused there (kLocksUnsupportedReason); a reader
// takes a process-wide lock, which protects nothing then but still meets an older writer.
const off_t kReaderLockByte = INT32_MAX;
const off_t kReaderPresenceByte = kReaderLockByte - 1;
const off_t kWriterLockEnd = kReaderPresenceByte;
// A version's lock in the reader table starts at kVersionTable + its walk position times
// kWalkSpacing and is as long as its walk (one byte for an older-format datafile, whose
// walk is at least a few bytes long otherwise), so that a writer learns both from it.
// A walk is shorter than kWalkSpacing: the locks of two versions never touch.
const off_t kVersionTable = (off_t)1 << 32;
const off_t kWalkSpacing = (off_t)1 << 24;
const off_t kVersionTableEnd = kVersionTable + ((off_t)1 << 31) * kWalkSpacing;

struct VersionLock {
  off_t start;
  off_t length;
};

VersionLock LockOfVersion(const c4_Strategy::Version& version) {
  return {kVersionTable + (off_t)version.walk * kWalkSpacing,
          version.walkLen > 0 ? (off_t)version.walkLen : 1};
}

enum LockResult { kLockTaken, kLockHeld, kNoLocks, kNoOfdLocks };

// Takes (type F_WRLCK or F_RDLCK) the lock of the given range on fd without waiting.
LockResult TakeLock(int fd, short type, off_t start, off_t length) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  int rc = fcntl(fd, F_OFD_SETLK, &lock);
  if (rc != 0 && errno == EINVAL) {  // a kernel that does not know the request
    if (type != F_RDLCK) return kNoOfdLocks;
    // A reader's process-wide lock still shows it a whole-file lock of an older writer.
    rc = fcntl(fd, F_SETLK, &lock);
  }
  if (rc == 0) return kLockTaken;
  // Held by someone else; any other failure is a file system without locks.
  return errno == EAGAIN || errno == EACCES ? kLockHeld : kNoLocks;
}

LockResult TakeWriterLock(int fd) {
  return TakeLock(fd, F_WRLCK, 0, kWriterLockEnd);
}

// Takes (F_RDLCK) or drops (F_UNLCK) a reader's lock, as an open-file-description lock
// only: a process-wide lock would be shared by every storage of the process, and one
// storage dropping its version would drop another's.
bool SetReaderLock(int fd, short type, off_t start, off_t length = 1) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// A process that forks shares every open file description, and with it every lock, with
// its child: a reader's version lock then stands for two storages that may move on
// independently, and one dropping its old version would leave the other's unprotected.
// Forks are counted (both sides count). A reader opened before the last fork opens its
// file again at its next read (ReadOnItsOwn) and leaves the shared open, locks and all,
// to the other side; where it cannot, it keeps every lock it holds and takes the opening
// byte, and writers keep every version it may read while it is open.
std::atomic<unsigned> forks{0};

void CountFork() {
  forks.fetch_add(1, std::memory_order_relaxed);
}

unsigned ForksSoFar() {
  static const int registered = pthread_atfork(nullptr, CountFork, CountFork);
  (void)registered;
  return forks.load(std::memory_order_relaxed);
}

// Looks for a lock of another open of the file that overlaps [start, start + length): true
// with lock describing one (l_type F_UNLCK when there is none); false when the file system
// cannot tell.
bool FindReaderLock(int fd, off_t start, off_t length, struct flock& lock) {
  lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return fcntl(fd, F_OFD_GETLK, &lock) == 0;
}

// Whether path still names the file open as fd: a file replaced by a rename, or removed,
// between the open and the lock is the wrong one to lock.
bool StillNamed(int fd, const char* path) {
  struct stat open, named;
  return fstat(fd, &open) == 0 && stat(path, &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// Opens name for reading and writing, creating it when it is missing but never cutting it
// short: another process may have created it, and committed to it, since this one found
// it missing. *existed tells whether the file was there at the first try.
FILE* OpenForWriting(const char* name, bool* existed) {
  const int kFlags = O_RDWR | O_CLOEXEC | O_NOCTTY;
  int fd = open(name, kFlags);
  *existed = fd >= 0;
  if (fd < 0 && errno == ENOENT) fd = open(name, kFlags | O_CREAT, 0666);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "r+b");
  if (f == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}

// How often a rename over a datafile, or an open for a change beside the engine, looks
// again for the file to lock when the name was given to another file while it looked (as
// often as DataOpen opens again, kMaxReopens): beyond that some other writer is busy.
const int kRenameRetries = 8;

}  // namespace

bool f4_RenameOverDatafile(const char* from, const char* to, const char** reason) {
  *reason = nullptr;
  const int kFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0;; ++attempt) {
    // A file that cannot be opened for writing has no writer to respect (a writer opens it
    // for writing too).
    int fd = open(to, kFlags);
    bool placeholder = false;
    if (fd < 0 && errno == ENOENT) {
      // No file yet, but a writer may create one, and lock it, before the rename. An empty
      // file of this call's own, locked, holds the name until the rename replaces it: a
      // writer that opens it meanwhile is refused, or finds the new file once it locks.
      fd = open(to, kFlags | O_CREAT | O_EXCL, 0666);
      placeholder = fd >= 0;
      if (fd < 0 && errno == EEXIST && attempt < kRenameRetries) continue;  // created meanwhile
    }
    if (fd >= 0) {
      const LockResult lock = TakeWriterLock(fd);
      const bool replaced = lock == kLockTaken && !StillNamed(fd, to);
      if (lock == kLockHeld || (replaced && attempt >= kRenameRetries)) {
        close(fd);
        *reason = c4_Strategy::kLockedReason;
        return false;
      }
      if (replaced) {  // the name went to another file before the lock: lock that one
        close(fd);
        continue;
      }
    }
    const bool ok = rename(from, to) == 0;
    const int saved = errno;
    if (!ok && placeholder && StillNamed(fd, to)) unlink(to);
    if (fd >= 0) close(fd);  // the replaced file, and its lock, go only after the rename
    if (!ok) {
      errno = saved;
      *reason = strerror(saved);
    }
    return ok;
  }
}

const char* c4_FileStrategy::LockForWriting() {
  switch (TakeWriterLock(fileno(_file))) {
    case kLockHeld:
      return kLockedReason;
    case kNoOfdLocks:
      return kLocksUnsupportedReason;
    default:
      // A file system without locks opens the file unlocked, as before locks existed,
      // rather than not at all.
      return nullptr;
  }
}

bool c4_FileStrategy::ReadOnItsOwn() {
  // A new open of the same file (not of the name, which may lead to another file by now),
  // with the opening and presence bytes taken before it replaces the shared one.
  const int fd = fileno(_file);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int again = open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (again < 0) return false;
  const bool ready = TakeLock(again, F_RDLCK, kReaderLockByte, 1) == kLockTaken &&
                     SetReaderLock(again, F_RDLCK, kReaderPresenceByte) && dup2(again, fd) == fd;
  close(again);
  if (!ready) return false;
  _present = true;
  _held = {-1, -1};  // its version lock stays with the shared open
  _forks = ForksSoFar();
  return true;
}

bool c4_FileStrategy::BeginRead() {
  if (_file == nullptr || !_readerLocks) return true;
  if (ForksSoFar() != _forks) ReadOnItsOwn();
  const int fd = fileno(_file);
  // Held already when this is the first read after DataOpen; at a rollback taken again.
  if (TakeLock(fd, F_RDLCK, kReaderLockByte, 1) == kLockHeld) return false;
  // Without the presence byte (a writer of an older build holds the file, or the kernel
  // has no open-file-description locks) the opening byte is kept instead.
  if (!_present) _present = SetReaderLock(fd, F_RDLCK, kReaderPresenceByte);
  return true;
}

void c4_FileStrategy::HoldVersion(const Version& version) {
  if (_file == nullptr || !_readerLocks || !_present || ForksSoFar() != _forks) return;
  const int fd = fileno(_file);
  Version named = version;
  if (named.walk < 0 || named.walk > INT32_MAX || named.walkLen >= kWalkSpacing) named = {-1, -1};
  if (named.walk != _held.walk) {
    // The new version is held before the old one goes; when it cannot be, the opening
    // byte stays, and writers keep every version this reader may read.
    const VersionLock lock = LockOfVersion(named), old = LockOfVersion(_held);
    if (named.walk >= 0 && !SetReaderLock(fd, F_RDLCK, lock.start, lock.length)) return;
    if (_held.walk >= 0) SetReaderLock(fd, F_UNLCK, old.start, old.length);
    _held = named;
  }
  SetReaderLock(fd, F_UNLCK, kReaderLockByte);
}

bool c4_FileStrategy::HeldVersions(std::vector<Version>& held, bool& opening) {
  held.clear();
  opening = false;
  if (_file == nullptr || !_writing) return true;
  const int fd = fileno(_file);
  struct flock lock;
  // No locks at all: no reader can be seen (nor can a reader protect itself).
  if (!FindReaderLock(fd, kReaderLockByte, 1, lock)) return true;
  opening = lock.l_type != F_UNLCK;
  // The kernel reports one conflicting lock per look, not necessarily the first: the parts
  // of the table on either side of it are looked at in turn. Readers of one version hold
  // the same lock; any other shape is no reader's, and the versions cannot be told.
  std::vector<std::pair<off_t, off_t>> parts = {{kVersionTable, kVersionTableEnd}};
  while (!parts.empty()) {
    const off_t from = parts.back().first, to = parts.back().second;
    parts.pop_back();
    if (!FindReaderLock(fd, from, to - from, lock)) return false;
    if (lock.l_type == F_UNLCK) continue;
    const off_t start = lock.l_start, end = lock.l_start + lock.l_len;
    if (start < from || lock.l_len <= 0 || end > to || lock.l_len >= kWalkSpacing ||
        (start - kVersionTable) % kWalkSpacing != 0)
      return false;
    held.push_back(
        {(start - kVersionTable) / kWalkSpacing, lock.l_len > 1 ? (t4_i32)lock.l_len : -1});
    if (from < start) parts.push_back({from, start});
    if (end < to) parts.push_back({end, to});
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

bool c4_FileStrategy::DataOpen(const char* name, int mode) {
  // Reopening replaces whatever this strategy held before.
  _file = nullptr;
  ResetFileMapping();
  CloseOwnedFile();
  _openFailure = nullptr;
  _newFileDir.clear();
  _writing = false;

  const bool writing = mode > c4_Storage::kReadOnly;
  bool existed = true;
  FILE* f = writing ? OpenForWriting(name, &existed) : fopen(name, "rb");
  if (f == nullptr) return false;

  // Child processes of the installer must not inherit the datafile's descriptor.
  fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
  _file = _cleanup = f;
  _writing = writing;
  if (writing) {
    // Nothing of the file is read before the lock: its other writer may be in the middle
    // of a commit.
    if (const char* refused = LockForWriting()) {
      _file = nullptr;
      CloseOwnedFile();
      _openFailure = refused;
      return false;
    }
    if (!StillNamed(fileno(f), name)) {
      // Replaced by a rename (which held the lock while it renamed) or removed after the
      // open, even one that created the file: this file is no longer the datafile, and a
      // commit to it would be lost. Open the one the name leads to now.
      _file = nullptr;
      CloseOwnedFile();
      if (++_reopens > kMaxReopens) {  // replaced again and again: some other writer is busy
        _reopens = 0;
        _openFailure = kLockedReason;
        return false;
      }
      return DataOpen(name, mode);
    }
  }
  _reopens = 0;
  const LockResult reading = writing ? kNoLocks : TakeLock(fileno(f), F_RDLCK, kReaderLockByte, 1);
  if (reading == kLockHeld) {
    // A writer of an older build locks the whole file, reader bytes and all, and reuses
    // space this reader's version uses: what this reader read could change under it.
    _file = nullptr;
    CloseOwnedFile();
    _openFailure = kUnprotectedReason;
    return false;
  }
  // The opening byte is held until the storage has read its version (HoldVersion).
  _readerLocks = reading == kLockTaken;
  _forks = ForksSoFar();
  if (writing && (!existed || EndOfData() < 0)) {
    // The first commit to this file may come from this writer, and the file's name may not
    // be durable yet: this open created it, or another process did a moment ago and has
    // not committed (a creator that died in its first commit left bytes but no version).
    const std::string path = name;
    const size_t slash = path.rfind('/');
    _newFileDir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  ResetFileMapping();
  return existed;
}

int f4_OpenDatafileForWriting(const char* path, const char** reason) {
  *reason = nullptr;
  // Opened without O_CREAT: whoever changes a file in place needs one that is there. A file
  // replaced by a rename between the open and the lock is the wrong one: open the new one,
  // as often as DataOpen would.
  for (int opens = 0; opens <= kRenameRetries; ++opens) {
    const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      *reason = strerror(errno);
      return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // As for a storage: a file system without locks is written unlocked, and a kernel
    // without open-file-description locks is refused (a process-wide lock would go with
    // the first other descriptor of the file this process closes).
    const LockResult lock = TakeWriterLock(fd);
    if (lock == kLockHeld || lock == kNoOfdLocks) {
      close(fd);
      *reason = lock == kLockHeld ? c4_Strategy::kLockedReason
                                  : c4_Strategy::kLocksUnsupportedReason;
      return -1;
    }
    if (StillNamed(fd, path)) return fd;
    close(fd);
  }
  // Replaced again and again: some other writer is busy with it.
  *reason = c4_Strategy::kLockedReason;
  return -1;
}
