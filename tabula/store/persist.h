// c4_Persist ties a storage's root handler sequence to its strategy. It loads the
// structure of a datafile (also of the older format), commits changes back into the file
// or into a commit-aside store, rolls back by loading again, serialises whole storages
// through streams, and guards all of this against damaged datafiles: what a datafile says
// is checked before it is followed, and a storage whose datafile was rejected is never
// written over.
#ifndef TABULA_STORE_PERSIST_H_
#define TABULA_STORE_PERSIST_H_

#include <cstdint>

#include "tabula/core/bytes.h"
#include "tabula/store/strategy.h"

class c4_Allocator;
class c4_Column;
class c4_Differ;
class c4_HandlerSeq;
class c4_ReadVersions;
class c4_Storage;
class c4_Stream;

class c4_Persist {
 public:
  // What the last load found.
  enum LoadState {
    kNotLoaded,   // nothing was read (no valid strategy, or not loaded yet)
    kNoDatafile,  // the file holds no datafile: the storage is empty
    kLoaded,      // a datafile was read
    kDamaged,     // the datafile was rejected as damaged: the storage is empty
    kUnreadable,  // the file could not be read
    kLocked,      // another writer holds the file: nothing was read (Damage() says so)
    kRecovered,   // the newest commit tail was torn (a commit that never completed, or a
                  // disk that tore it): the version that commit grew was read instead,
                  // and commits go on from it
  };

  c4_Persist(c4_Strategy& strategy, bool owned, int mode);
  ~c4_Persist();
  c4_Persist(const c4_Persist&) = delete;
  c4_Persist& operator=(const c4_Persist&) = delete;

  c4_Strategy& Strategy() const { return _strategy; }
  int Mode() const { return _mode; }
  c4_HandlerSeq* Root() const { return _root; }
  void SetRoot(c4_HandlerSeq* root) { _root = root; }

  // Whether the root commits (not full) when it is destroyed; returns the old setting.
  bool AutoCommit(bool flag);
  void DoAutoCommit();

  bool Commit(bool full);
  bool Rollback(bool full);
  // Why the last Commit returned false (one of the reasons below, or the reason the
  // datafile was rejected or not opened); null after a commit that succeeded.
  const char* CommitFailure() const { return _commitFailure; }
  static constexpr const char* kNoFileReason = "storage has no file";
  static constexpr const char* kReadOnlyReason = "storage is read-only";
  static constexpr const char* kUnreadableReason = "datafile cannot be read";
  static constexpr const char* kWriteFailedReason = "I/O error during commit";
  static constexpr const char* kTooLargeReason =
      "the datafile would grow beyond its 2 GiB size limit";

  // Replaces the aside store by one over aside, and loads again.
  bool SetAside(c4_Storage& aside);
  c4_Differ* GetAside() const { return _differ; }

  bool LoadIt(c4_Column& walk, int looks = 0);
  void LoadAll();

  LoadState State() const { return _state; }
  // Why the datafile was rejected, or null. Damage found after loading (in a part of the
  // datafile read on demand) shows here too and makes commits fail.
  const char* Damage() const { return _damage; }
  bool IsDamaged() const { return _damage != nullptr; }
  void MarkDamaged(const char* reason);
  // The strategy could not be opened (another writer holds the file): the storage stays
  // empty and refuses to commit, and Damage() gives the reason.
  void MarkUnopened(const char* reason);

  // For the commit: the relative end of the version on file (0 when there is none), and
  // whether its tails are the last bytes of the file, so that a commit may rewrite them
  // in place. Not so when a block or stray bytes follow the datafile: the new version
  // then goes after them, and its first mark leads readers back to this end.
  t4_i32 DatafileEnd() const;
  bool TailsEndFile() const;

  // The older-format reader: numbers, column locations and raw bytes from the position
  // of the older root structure on.
  t4_i32 FetchOldValue();
  void FetchOldLocation(c4_Column& column);
  int OldRead(t4_byte* buffer, int length);

  // Commit-aside: the original position of diff number id, or -1 when there is no such
  // diff; and replaying that diff onto a column set up from it.
  t4_i32 LookupAside(int id);
  void ApplyAside(int id, c4_Column& column);

  // Marks [pos, pos + len) as in use by the version on file. An area that does not lie
  // inside the datafile marks the datafile damaged.
  void OccupySpace(t4_i32 pos, t4_i32 len);
  // Whether [pos, pos + len) lies inside the datafile; marks it damaged when not.
  bool CheckSpan(t4_i32 pos, t4_i32 len);
  // Whether a column location read from a structure names bytes this storage holds: a span
  // of the datafile, or a diff of the aside store with as many bytes as the column (or
  // whose original bytes lie in the datafile). Marks the datafile damaged when not. A few
  // bytes of structure can name gigabytes, so nothing is sized from a location before.
  bool CheckLocation(t4_i32 pos, t4_i32 size);
  // Counts the size of a subview structure column at pos about to be parsed. Each
  // structure has bytes of its own, so more than the datafile holds can only come from
  // structures that share their bytes (a cycle, or many rows naming one structure), which
  // would set up nested views without end: false then, and the datafile is damaged.
  // Structures that do not lie in the datafile (diffs of an aside store) are not counted.
  bool ChargeStructure(t4_i32 pos, t4_i32 size);
  // Counts the rows of a stored sequence about to be read. A row count is a number of a
  // few bytes, but every row read costs memory (and a copy of the view far more), so the
  // rows of all sequences read from one datafile are bounded by its size: false (and the
  // datafile is damaged) beyond kRowsPerByte rows per byte plus kFreeRows.
  bool ChargeRows(t4_i32 rows);
  // Decision: rows whose columns all hold cleared values take no bytes at all, so some
  // rows come free; beyond those, a datafile is taken to need at least one bit per row
  // (the narrowest column that holds anything but zeros). A commit that would write more
  // rows than this allows for its datafile is refused (it fails, nothing is written), so
  // the engine never writes a datafile it would not read back.
  static const t4_i32 kFreeRows = 1 << 18;
  static const t4_i32 kRowsPerByte = 8;
  // The free space of the version on file (read-write storages only, else null).
  const c4_Allocator* Allocator() const { return _space; }
  // The versions readers may still read (read-write storages only, else null).
  const c4_ReadVersions* ReadVersions() const { return _readVersions; }
  // For a commit over a datafile that ends at end (relative): keeps in use in space, the
  // free space of the version on file, what the versions readers hold use (all of it
  // when those cannot be told).
  void ReserveForReaders(c4_Allocator& space, t4_i32 end);
  // The commit tail of a new version, whose root walk lies at the absolute position walk,
  // is written next.
  void VersionSwitching(int64_t walk);
  // Sets up every nested sequence, so that every column of the datafile is known (and
  // registered as in use) before anything is allocated.
  void LoadEverything();

  // A whole datafile read from a stream, as a new root (null when the stream holds none
  // or it is damaged); and a whole storage written to a stream (false on failure).
  static c4_HandlerSeq* Load(c4_Stream* stream);
  static bool Save(c4_Stream* stream, c4_HandlerSeq& root);

 private:
  // Detaches the current root from the file and installs a fresh, empty one.
  void NewRoot();
  // Checks the columns of seq and, levels deep, of its nested sequences (setting them up);
  // false when damage was found.
  bool CheckTree(c4_HandlerSeq& seq, int levels);
  bool LoadOldFormat();
  // One attempt of LoadAll: the version the tails lead to (or, while recovering, the one
  // before a torn commit tail).
  void LoadVersion();
  // The size of the datafile, which bounds what reading it may cost.
  int64_t SizeBound();
  // Where the datafile's own data ends (relative): columns must end there.
  int64_t DataBound();
  // The version loaded from the file as the reader table names it (walk -1: none).
  c4_Strategy::Version LoadedVersion() const;
  bool FillOldBuffer();

  c4_Allocator* _space;
  c4_ReadVersions* _readVersions;  // with _space
  c4_Strategy& _strategy;
  c4_HandlerSeq* _root;
  c4_Differ* _differ;
  c4_Bytes _rootWalk;
  bool _autoCommit;
  int _mode;
  bool _owned;
  LoadState _state;
  const char* _damage;
  // Where the datafile's own data ends (relative, before its tails), and where the file
  // ends: columns must lie in [c4_FileMark::kSize, _dataLimit).
  t4_i32 _dataLimit;
  t4_i32 _fileLimit;
  // Whether the version on file ends in tails (not an older-format datafile, nor none).
  bool _hasTails;
  // Bytes of subview structures parsed, and rows read, since the datafile was loaded.
  int64_t _structureBytes;
  int64_t _rowsRead;
  // The older-format reader's buffer and the file position just after what it holds.
  t4_byte* _oldBuf;
  t4_byte* _oldCurr;
  t4_byte* _oldLimit;
  t4_i32 _oldSeek;
  // Whether the last load took the version before a torn commit tail (kRecovered).
  bool _recovered;
  // Whether the load under way looks for the version before a torn commit tail.
  bool _recovering;
  const char* _commitFailure;
};

#endif  // TABULA_STORE_PERSIST_H_
