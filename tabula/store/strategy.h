// Strategies hide where the bytes of a datafile live: nowhere (the base class, for
// in-memory storages), a disk file mapped read-only (c4_FileStrategy), or a memory buffer
// or sequential stream (c4_StreamStrategy). All positions are relative to a base offset,
// so a datafile can sit at the end of another file; EndOfData finds it from the file's end.
//
// Durability: a commit orders its writes with DataSync barriers (see save_context.cc), so
// that after a power loss or an OS crash the file holds the previous version or the new
// one. Syncing is on by default; SetSync(false) turns the barriers into plain flushes for
// bulk work whose file can be rebuilt if the machine goes down (a commit is then only as
// safe as a process crash allows).
//
// Writers and readers: a file strategy opened for writing (DataOpen with mode > 0) holds
// an advisory write lock on the file for as long as it is open; a second writer, in this
// or another process, is refused (IsValid false, OpenFailure names the reason), and so is
// a rename over the file (f4_RenameOverDatafile). A reader holds shared locks on bytes
// that no writer locks: it is never blocked by a writer, and through the reader table (a
// lock that names the version it reads) it tells writers which version that is, so that
// they reuse only space that no reader's version uses, and the reader's version stays
// intact until it rolls back, reopens or closes (the protocol is in strategy_posix.cc and
// strategy_win32.cc).
#ifndef TABULA_STORE_STRATEGY_H_
#define TABULA_STORE_STRATEGY_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tabula/core/bytes.h"

class c4_FileMark;
namespace c4_LockLayout {
struct Range;
}

// A sequential byte stream through which whole storages are serialised.
class c4_Stream {
 public:
  virtual ~c4_Stream();
  // Reads up to length bytes into buffer; the number read, 0 at the end or on failure.
  virtual int Read(void* buffer, int length) = 0;
  // Writes length bytes; false when they could not all be written.
  virtual bool Write(const void* buffer, int length) = 0;
  // Copies up to length of the bytes that Read returns next into buffer without consuming
  // them; the number copied, or -1 when the stream cannot look ahead (the default). Only a
  // stream that can go back looks: on a pipe or socket a look could wait for bytes that
  // never come, or take bytes meant for another reader.
  virtual int Peek(void* buffer, int length);
};

class c4_FileStream : public c4_Stream {
 public:
  // A stream over an open stdio file (closed with the stream when owned).
  explicit c4_FileStream(FILE* stream, bool owned = false);
  ~c4_FileStream() override;
  int Read(void* buffer, int length) override;
  bool Write(const void* buffer, int length) override;
  // Looks ahead in a file that can seek (not in a pipe).
  int Peek(void* buffer, int length) override;

  FILE* _stream;
  bool _owned;
};

class c4_Strategy {
 public:
  // An older-format header (no tails) starts at a multiple of 8 below this position.
  static constexpr int kOldHeaderScanLimit = 4096;

  c4_Strategy();
  virtual ~c4_Strategy();
  c4_Strategy(const c4_Strategy&) = delete;
  c4_Strategy& operator=(const c4_Strategy&) = delete;

  // Whether there is a file or buffer to read (the base: never).
  virtual bool IsValid() const;
  // Reads up to length bytes at pos (relative to the base offset); the number read, -1
  // for a negative length or a failed read.
  virtual int DataRead(t4_i32 pos, void* buffer, int length);
  // Writes length bytes at pos; a failure shows in the failure code (Failure).
  virtual void DataWrite(t4_i32 pos, const void* buffer, int length);
  // With limit > 0 (the new end of the datafile) makes what was written durable
  // (DataSync) and rebuilds the image to cover it; with 0 only flushes what a strategy
  // may buffer (a file strategy buffers nothing).
  virtual void DataCommit(t4_i32 limit);
  // Rebuilds (or drops) the memory image of the file after it changed.
  virtual void ResetFileMapping();
  // The engine is about to read [pos, pos + length) of the image in order: a strategy
  // whose image is read from disk on demand starts reading that range in now. Only a hint:
  // the base, with no such image, does nothing.
  virtual void WillRead(t4_i32 pos, t4_i32 length) {
    (void)pos;
    (void)length;
  }
  // The size of the data from the base offset on.
  virtual t4_i32 FileSize();
  // Unused by the engine; kept for strategies written against it (base true, file false).
  virtual bool FreshGeneration();
  // A write barrier: everything written so far is on stable storage before this returns,
  // so nothing written afterwards can reach the disk before it. The base has no file and
  // nothing to lose. Failures show in the failure code.
  virtual void DataSync();
  // Cuts the file back to size bytes (counted from the start of the file), for a first
  // commit that failed before its commit tail: what it wrote could otherwise look like a
  // datafile cut short. The base has no file. Failures are not reported: the commit has
  // failed already, and what is left then opens as damaged, never as another version.
  virtual void DataTruncate(int64_t size);

  // Whether DataSync makes data durable (the default) or only flushes it.
  void SetSync(bool on) { _sync = on; }
  bool SyncEnabled() const { return _sync; }
  // Why the strategy could not be opened, or null (see kLockedReason).
  const char* OpenFailure() const { return _openFailure; }
  static constexpr const char* kLockedReason = "datafile is locked by another process";
  // A writer refused because the kernel lacks the open-file-description locks that keep a
  // second writer, also one in this process, away and readers' versions intact.
  static constexpr const char* kLocksUnsupportedReason =
      "datafile cannot be written: the system lacks the file locks that protect it";
  // A reader that could not be protected: a writer of an older build holds the file.
  static constexpr const char* kUnprotectedReason =
      "datafile is being written by an older program that does not protect readers";
  // The reader table. A version of a datafile is named by the absolute file position of
  // its root walk: no two versions that readers may hold at the same time share it, since
  // a commit places its new walk only in space that no such version uses. A reader holds
  // the name of the version it reads, with the length of its walk, and a writer reuses
  // only space that the versions readers hold do not use (see c4_ReadVersions; the locks
  // are in strategy_posix.cc and strategy_win32.cc).
  struct Version {
    int64_t walk;    // -1: no version
    t4_i32 walkLen;  // -1: an older-format datafile, which does not record it
  };
  // A reader is about to read the datafile (at its open, and again at a rollback): from
  // now on until HoldVersion, writers leave everything on file in place. False when the
  // reader cannot be protected (a writer of an older build holds the file). The base,
  // with no file that others could write, is always safe.
  virtual bool BeginRead() { return true; }
  // A reader has read that version (walk -1: the file holds no datafile): it holds that
  // version, instead of the one it held before, and writers may reuse space again.
  virtual void HoldVersion(const Version& version) { (void)version; }
  // For a writer, at the start of a commit: the versions readers hold, by ascending walk,
  // and whether a reader is opening (it holds the opening byte: a reader of an older build
  // always does), looked at in that order. False when they cannot be told: the table holds
  // a lock of another shape than a reader's. The base has no readers.
  virtual bool HeldVersions(std::vector<Version>& held, bool& opening);
  // For a writer: a new strategy (the caller's to delete) that shows the datafile with
  // that version, which a reader holds and which is therefore intact, as its newest one,
  // so that loading it tells what the version uses; null where there is none to show.
  virtual c4_Strategy* VersionView(const Version& version) {
    (void)version;
    return nullptr;
  }

  // Moves the base offset to base (an absolute file position).
  void SetBase(t4_i32 base);
  // The absolute end of the datafile that ends at or before end (the file size when end
  // is negative), or -1. With end >= 0 the strategy is adjusted to that datafile. Besides
  // a datafile that ends exactly there, this finds one followed by a few stray bytes
  // (within kStrayBytesLimit) or by the zeros and fragment a torn extending write leaves
  // (see FindNearEnd).
  t4_i32 EndOfData(t4_i32 end = -1);
  // Whether a file of end bytes in which EndOfData found no datafile evidently holds one
  // all the same, which is then damaged rather than absent (see strategy.cc for what
  // counts as evidence); *why, when given, is set to the reason (kCutShortReason or
  // kDamagedEndReason), or null. A file without such evidence, an executable say, holds
  // none. Only the shapes a crash during a first commit leaves (a header and perhaps data,
  // but no commit tail) are no evidence although they start with a header.
  bool EvidentlyHoldsDatafile(t4_i32 end, const char** why = nullptr);
  static constexpr const char* kCutShortReason =
      "the file ends before the end of the datafile its header describes";
  static constexpr const char* kDamagedEndReason = "the end of the datafile is damaged";

  // For a file of end bytes whose last commit tail is torn (EndOfData found no datafile),
  // or, with tailRejected, whose datafile was found but rejected as damaged: the absolute
  // end of the version that the torn commit was appending to, with the strategy adjusted
  // to it, or -1. Only a version the torn commit provably grew is taken: its tails must be
  // followed by the extending header of that commit, reaching exactly to the end of the
  // file, and the header must name no end beyond it (a commit in place makes it name the
  // file's end before its commit tail, every read-write commit after it; extend commits
  // leave it). Any other older version may be stale (its space reused since), so it is
  // never offered in place of the newest one.
  t4_i32 RecoverBeforeTornTail(t4_i32 end, bool tailRejected);
  // Whether the file ends in a skip tail that leads back to a header naming exactly this
  // length, followed by 8 zero bytes, with nothing of another version before it: the
  // commit tail of a first commit that never reached the disk (the file grew, the tail was
  // lost). No version was committed there.
  bool HasUnwrittenFirstTail(t4_i32 end);

  // How far before the end of a file the end of a datafile is still looked for.
  static constexpr int kStrayBytesLimit = 64 * 1024;
  // How much of the end of a file an open asks for together with its tails (see EndOfData).
  static constexpr int kOpenTailBytes = 64 * 1024;

  // The failure code: 0 while every write and sync since the last ClearFailure worked;
  // otherwise an errno value or a count of failed operations. Commits check it.
  int Failure() const { return _failure; }
  // Counts one more failure (for writers that fail on the strategy's behalf).
  void NoteFailure() { ++_failure; }
  void ClearFailure() { _failure = 0; }

  // Whether the datafile's numbers are stored most significant byte first (its header is
  // "LJ"): the other order than this machine's on a little-endian machine. Set by EndOfData
  // and by a stream load from the header; a new datafile starts in this machine's order.
  bool BytesFlipped() const { return _bytesFlipped; }
  void SetBytesFlipped(bool flipped) { _bytesFlipped = flipped; }

  // The read-only memory image of the data from the base offset on, and its size; null
  // and 0 when there is none.
  const t4_byte* MapStart() const { return _mapStart; }
  t4_i32 DataSize() const { return _dataSize; }
  // The absolute file position the datafile starts at.
  t4_i32 BaseOffset() const { return _baseOffset; }
  // Where EndOfData found the root walk (relative to the base offset; -1 when no datafile
  // was found) and its length (-1 for an older-format datafile, which does not record it).
  t4_i32 RootPos() const { return _rootPos; }
  t4_i32 RootLen() const { return _rootLen; }

 protected:
  // Strategies that fail record their error code (errno, or 1 when there is none).
  void SetFailure(int code) { _failure = code != 0 ? code : 1; }
  // The memory image strategies install and drop (start null: none).
  void SetMapping(const t4_byte* start, t4_i32 size) {
    _mapStart = start;
    _dataSize = start != nullptr ? size : 0;
  }

  const char* _openFailure;

 private:
  // EndOfData for a datafile that ends exactly at end (>= 0; absolute); adjusts the
  // strategy to it when adjust is set. Unless olderToo, a datafile whose header names an
  // end beyond end is refused (the file was cut short of a newer version).
  t4_i32 EndOfDataAt(int64_t end, bool adjust, bool olderToo = false);
  // The search for a datafile that ends a little before end; -1 when there is none.
  // olderToo also accepts one that is evidently not the newest version in the file.
  t4_i32 FindNearEnd(int64_t end, bool adjust, bool olderToo);
  // Whether the file ends in a skip tail that leads back to a header, followed by 8 bytes
  // that are no commit tail (a commit tail torn on its way to the disk).
  // Whole tails that lead back to a datafile start whose header is damaged.
  bool HasTailsOfDamagedHeader(int64_t end);
  bool HasBrokenCommitTail(int64_t end);
  // Whether a file of end bytes was cut short of a datafile whose header it still holds
  // (at its start, or where a skip tail near its end leads), and is not what a crash
  // during a first commit leaves.
  bool IsCutShort(int64_t end);
  // Whether the bytes from the header at base (which names more than the file holds from
  // there) up to end are what a first commit leaves when a crash stops it before its
  // commit tail.
  bool IsUnfinishedFirstCommit(int64_t base, const c4_FileMark& header, int64_t end);
  // Whether the bytes from base + 8 up to end hold a mark that no first commit writes under
  // that header: a skip tail leading back to base outside its own place (the header's
  // length less 16), or an extending header within the length the header names.
  bool ShowsOtherVersions(int64_t base, const c4_FileMark& header, int64_t end);
  // The absolute position of the extending header nearest before the last two marks of
  // a file of end bytes whose length reaches exactly to end, or -1.
  int64_t FindExtendingHeader(int64_t end);
  // Reads length bytes at the absolute position pos; false when fewer could be read.
  bool ReadAbsolute(int64_t pos, void* buffer, int length);

  bool _bytesFlipped;
  int _failure;
  const t4_byte* _mapStart;
  t4_i32 _dataSize;
  t4_i32 _baseOffset;
  t4_i32 _rootPos;
  t4_i32 _rootLen;
  bool _sync;
};

class c4_FileStrategy : public c4_Strategy {
 public:
  // A strategy over an open stdio file (not owned), or over none until DataOpen.
  explicit c4_FileStrategy(FILE* file = nullptr);
  ~c4_FileStrategy() override;

  bool IsValid() const override;
  int DataRead(t4_i32 pos, void* buffer, int length) override;
  void DataWrite(t4_i32 pos, const void* buffer, int length) override;
  void DataCommit(t4_i32 limit) override;
  void ResetFileMapping() override;
  t4_i32 FileSize() override;
  bool FreshGeneration() override;
  // fdatasync (when syncing is on); a file this strategy created also has its directory
  // synced once, so that the new name survives with the data.
  void DataSync() override;
  void DataTruncate(int64_t size) override;
  // Opens name read-only (mode <= 0) or for writing (created when it is missing, never
  // truncated); true when an existing file was opened. For writing, the file is locked
  // with an open-file-description lock (F_OFD_SETLK) before anything of it is read: it
  // conflicts with every other writer, also a second storage over the same file in this
  // process, and is released when the file is closed. Once locked, the name must still
  // lead to the file (else the file it leads to now is opened). A locked file is closed
  // again at once and the strategy stays invalid, with OpenFailure() = kLockedReason; so
  // is every file for writing where the kernel lacks such locks (kLocksUnsupportedReason).
  // Where the file system offers no locks at all the file is opened without one.
  virtual bool DataOpen(const char* name, int mode);
  void WillRead(t4_i32 pos, t4_i32 length) override;
  // The reader table (see the lock protocol in strategy_posix.cc).
  bool BeginRead() override;
  void HoldVersion(const Version& version) override;
  bool HeldVersions(std::vector<Version>& held, bool& opening) override;
  c4_Strategy* VersionView(const Version& version) override;

 protected:
  FILE* _file;
  FILE* _cleanup;

 private:
  void CloseOwnedFile();
  // Takes the write lock on the open file: null once it holds it (or where the file system
  // has no locks), else why the file cannot be written (kLockedReason: another writer holds
  // it; kLocksUnsupportedReason).
  const char* LockForWriting();
  // A reader whose open file a fork shares opens the file again, on its own; false when
  // it cannot (see the lock protocol in strategy_posix.cc; POSIX only).
  bool ReadOnItsOwn();
  // For a writer: looks for a lock that another open of the file holds within range. 1
  // with *found describing one (not necessarily the first), 0 when there is none, -1 when
  // the file system cannot tell.
  int FindOtherLock(const c4_LockLayout::Range& range, c4_LockLayout::Range* found);
  // How often DataOpen opens a file again that was replaced while it opened it.
  static constexpr int kMaxReopens = 8;

  // Whether the file is open for writing; how often it was reopened (see kMaxReopens).
  bool _writing;
  int _reopens;

  // A reader's locks: whether it took the opening byte (DataOpen), whether it holds the
  // presence byte (without it, it keeps the opening byte), and the version it holds (-1:
  // none). All go with the file.
  bool _readerLocks;
  bool _present;
  // Whether this open holds the opening byte now (Windows only, where a range locked twice
  // by one open stays locked until it is unlocked twice).
  bool _opening;
  Version _held;
  // The process's fork count when the file was opened (see HoldVersion; POSIX only).
  unsigned _forks;

  // The directory of a file this strategy created, synced with the first DataSync.
  std::string _newFileDir;

  // The whole-file mapping as the system returned it, kept apart from _mapStart/_dataSize
  // because SetBase and EndOfData move those.
  void* _mapping;
  size_t _mappingLength;
};

class c4_StreamStrategy : public c4_Strategy {
 public:
  // A strategy over a memory buffer of that size (owned), or over a sequential stream
  // (not owned; reads and writes go to it in order, positions are not honoured).
  explicit c4_StreamStrategy(t4_i32 bufferSize);
  explicit c4_StreamStrategy(c4_Stream* stream = nullptr);
  ~c4_StreamStrategy() override;

  bool IsValid() const override;
  int DataRead(t4_i32 pos, void* buffer, int length) override;
  void DataWrite(t4_i32 pos, const void* buffer, int length) override;
  t4_i32 FileSize() override;

 private:
  c4_Stream* _stream;
  t4_byte* _buffer;
  t4_i32 _buflen;
  t4_i32 _position;
};

// Renames the file `from` over the datafile `to`, holding the writer lock of the file it
// replaces while it does, so that a writer of that file can never go on committing to a
// file that is no longer there. True when renamed; false with *reason set, changing
// nothing, when another process (or storage) holds the file for writing (*reason is
// c4_Strategy::kLockedReason) or when the rename fails (*reason is its error, and errno
// says it too). Where the name leads to no file, an empty one is created and locked in its
// place for the rename, so that no writer can create the file and lock it in between (it
// is removed again when the rename fails). A file this process cannot open for writing
// (which no writer can hold then either) is renamed over without a lock.
bool f4_RenameOverDatafile(const char* from, const char* to, const char** reason);

// Opens the existing file at path for reading and writing (never creating it) and takes the
// writer lock of a storage on it, for a change made beside the engine (an installer's mark,
// its signature, a truncation): held until the descriptor is closed, it keeps storages and
// other such changes out, and is refused while one holds the file. Returns the descriptor,
// which path names once it is locked, or -1 with *reason set: c4_Strategy::kLockedReason
// when another process (or storage, or descriptor) holds the file for writing, else the
// error of the open. Where the file system offers no locks the file is opened unlocked, as
// a storage would be.
int f4_OpenDatafileForWriting(const char* path, const char** reason);

#endif  // TABULA_STORE_STRATEGY_H_
