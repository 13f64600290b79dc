// The base strategy (no file: in-memory storages), the search for a datafile at the end of
// a file (EndOfData), and c4_FileStrategy, which reaches a disk file through stdio and
// offers a read-only shared memory image of it so that columns can use stored bytes in
// place. Buffer and stream strategies are in stream.cc.
#include "tabula/store/strategy.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdint>

#include "tabula/store/filemark.h"

c4_Strategy::c4_Strategy()
    : _bytesFlipped(false),
      _failure(0),
      _mapStart(nullptr),
      _dataSize(0),
      _baseOffset(0),
      _rootPos(-1),
      _rootLen(-1) {}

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

void c4_Strategy::ResetFileMapping() {}

t4_i32 c4_Strategy::FileSize() {
  return _dataSize;
}

bool c4_Strategy::FreshGeneration() {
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
  enum State { kAtEnd, kCommit, kHead, kScan, kDone };

  // 64-bit arithmetic: offsets read from the file are arbitrary and must not wrap.
  const int64_t e = end < 0 ? (int64_t)FileSize() : (int64_t)end;
  if (e < 0) return -1;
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

  last += _baseOffset;
  if (end >= 0) {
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

c4_FileStrategy::c4_FileStrategy(FILE* file)
    : _file(file), _cleanup(nullptr), _mapping(nullptr), _mappingLength(0) {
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
}

bool c4_FileStrategy::IsValid() const {
  return _file != nullptr;
}

bool c4_FileStrategy::SeekTo(t4_i32 pos) {
  const int64_t where = (int64_t)_baseOffset + pos;
  return _file != nullptr && where >= 0 && fseek(_file, (long)where, SEEK_SET) == 0;
}

// stdio does not always set the error indicator (a refused seek, say), but a failure must
// never read as success, so the code is at least 1.
void c4_FileStrategy::RecordStdioFailure() {
  _failure = _file != nullptr ? ferror(_file) : 0;
  if (_failure == 0) _failure = 1;
}

int c4_FileStrategy::DataRead(t4_i32 pos, void* buffer, int length) {
  if (length < 0 || !SeekTo(pos)) return -1;
  return (int)fread(buffer, 1, (size_t)length, _file);
}

void c4_FileStrategy::DataWrite(t4_i32 pos, const void* buffer, int length) {
  // Positions are 32-bit: bytes beyond 2 GB could never be addressed again.
  const bool addressable = length >= 0 && (int64_t)_baseOffset + pos + length <= INT32_MAX;
  if (!addressable || !SeekTo(pos) || fwrite(buffer, 1, (size_t)length, _file) != (size_t)length) {
    RecordStdioFailure();
  }
}

void c4_FileStrategy::DataCommit(t4_i32 limit) {
  if (_file == nullptr || fflush(_file) != 0) {
    RecordStdioFailure();
  } else if (limit > 0) {
    ResetFileMapping();
  }
}

void c4_FileStrategy::ResetFileMapping() {
  if (_mapping != nullptr) {
    munmap(_mapping, _mappingLength);
    _mapping = nullptr;
    _mappingLength = 0;
    _mapStart = nullptr;
    _dataSize = 0;
  }
  if (_file == nullptr) return;

  const t4_i32 n = FileSize();
  if (n <= 0) return;
  void* image = mmap(nullptr, (size_t)n, PROT_READ, MAP_SHARED, fileno(_file), 0);
  if (image == MAP_FAILED) return;  // not an error: everything goes through stdio
  _mapping = image;
  _mappingLength = (size_t)n;
  if (_baseOffset >= 0 && _baseOffset <= n) {
    _mapStart = (const t4_byte*)image + _baseOffset;
    _dataSize = n - _baseOffset;
  }
}

t4_i32 c4_FileStrategy::FileSize() {
  if (_file == nullptr) return -1;
  const long here = ftell(_file);
  if (here < 0 || fseek(_file, 0, SEEK_END) != 0) {
    RecordStdioFailure();
    return -1;
  }
  const long size = ftell(_file);
  if (fseek(_file, here, SEEK_SET) != 0 || size < 0 || size > INT32_MAX) {
    RecordStdioFailure();
    return -1;
  }
  return (t4_i32)size;
}

bool c4_FileStrategy::FreshGeneration() {
  return false;
}

bool c4_FileStrategy::DataOpen(const char* name, int mode) {
  // Reopening replaces whatever this strategy held before.
  _file = nullptr;
  ResetFileMapping();
  CloseOwnedFile();

  FILE* f = fopen(name, mode > 0 ? "r+b" : "rb");
  const bool existed = f != nullptr;
  if (!existed && mode > 0) f = fopen(name, "w+b");
  if (f == nullptr) return false;

  // Child processes of the installer must not inherit the datafile's descriptor.
  fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
  _file = _cleanup = f;
  if (existed) ResetFileMapping();
  return existed;
}
