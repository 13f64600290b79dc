// c4_Storage: what a client opens. A view on the root sequence of one datafile (or of no
// file at all) whose properties are the top-level views, with the operations that apply
// to a whole storage: structure by description, commit, rollback, auto-commit on close,
// serialisation through streams, and commit-aside.
//
// Modes (c4_Storage::Mode): kReadOnly (commits go only to an aside store), kReadWrite
// (commits reuse free space inside the datafile), kExtend (commits only append).
#ifndef TABULA_STORE_STORAGE_H_
#define TABULA_STORE_STORAGE_H_

#include <vector>

#include "tabula/core/property.h"
#include "tabula/core/view.h"
#include "tabula/store/persist.h"

class c4_HandlerSeq;
class c4_Stream;
class c4_Strategy;

class c4_Storage : public c4_View {
 public:
  enum Mode { kReadOnly = 0, kReadWrite = 1, kExtend = 2 };

  // An in-memory storage: usable, but it cannot be committed or rolled back.
  c4_Storage();
  // A storage over the named file; a missing file is created in modes 1 and 2. In modes 1
  // and 2 the file is locked against other writers for the storage's life: when another
  // one (in any process) holds it, nothing is read, LoadState() is kLocked, Damage() is
  // "datafile is locked by another process" and commits fail. Mode 0 holds shared
  // reader locks that writers of this build respect: the storage reads the version it
  // opened until it is rolled back (which moves it to the newest version), reopened or
  // closed. It is refused (kLocked) only where a writer of an older build holds the file.
  c4_Storage(const char* name, int mode);
  // A storage over a strategy made by the caller (owned: deleted with the storage).
  c4_Storage(c4_Strategy& strategy, bool owned = false, int mode = kReadWrite);
  // The storage a view's root sequence belongs to, or a new in-memory one.
  explicit c4_Storage(const c4_View& root);
  ~c4_Storage();

  // The strategy the storage reads and writes through.
  c4_Strategy& Strategy() const;
  // The storage's persist (internal; its LoadState enum is what callers use).
  c4_Persist* Persist() const;

  // What opening found (no datafile, loaded, damaged, unreadable, locked by another
  // writer, or recovered: the version before a torn commit tail), and why a datafile was
  // rejected or the file not opened ("datafile is locked by another process"); for
  // callers that report failures.
  c4_Persist::LoadState LoadState() const;
  const char* Damage() const;

  // The description of one top-level view's columns (null when it is not part of the
  // structure), or of the whole storage. Valid until the next call on this storage.
  const char* Description(const char* name = nullptr);
  // Restructures the storage; false (changing nothing) for a description that cannot
  // define stored columns.
  bool SetStructure(const char* description);
  // The top-level view of that name (added, in memory only, when missing).
  c4_ViewRef View(const char* name);
  // Adds or reshapes one top-level view ("v[a:I]"), or removes it ("v").
  c4_View GetAs(const char* description);
  // The top-level view "v[a:I,s:S]" in the blocked layout: stored as v[_B[a:I,s:S]], a
  // table of blocks of about a thousand rows, so that a commit after a change rewrites the
  // columns of one block instead of whole columns; returns the blocked view over it (see
  // c4_View::Blocked), made or reshaped as GetAs does. An empty view, changing nothing, for
  // a description of anything but one view, or when v exists in the plain layout (its data
  // would be lost). Defined with the blocked view (views/algebra.h, which tabula/tabula.h
  // includes).
  //   c4_View v = storage.GetAsBlocked("v[a:I,s:S]");
  //   v.Add(row);  ...  storage.Commit();
  inline c4_View GetAsBlocked(const char* description);

  // Whether the storage commits (not full) when it is destroyed; returns the old setting.
  bool AutoCommit(bool flag = true);
  // Commit makes the new version durable: when it returns true the version survives a
  // power loss or an OS crash, and a commit cut short by one leaves the previous version.
  // That costs a few disk syncs per commit. SetSync(false) leaves them out, for bulk work
  // whose file can be made again if the machine goes down; a commit then survives the
  // death of the process, not of the machine. Syncing is on by default.
  void SetSync(bool on);
  // Writes the changes as a new version (full: rewrites every column); false, leaving the
  // file's version as it was, for an in-memory, damaged or unopened storage or when a
  // write failed. A read-only storage commits only into its aside store.
  bool Commit(bool full = false);
  // Why the last Commit returned false, for callers that report it: "storage is
  // read-only", "storage has no file", the reason the datafile was rejected or not opened
  // (see Damage), "the datafile would grow beyond its 2 GiB size limit" (nothing was
  // written), or "I/O error during commit"; null after a commit that succeeded.
  const char* CommitFailure() const;
  // Drops uncommitted changes by loading the version on file again; false when the
  // storage has no file or reloading failed. Views taken from the storage before may no
  // longer follow it: take them again.
  bool Rollback(bool full = false);

  // The free areas of the datafile, as the boundaries of each in order (start, end, start,
  // end, ...) into areas; false, leaving areas empty, for a storage that keeps no free-space
  // list (in memory, or not opened for reading and writing). Changes nothing.
  bool FreeSpace(std::vector<t4_i32>& areas) const;

  // Commits go from now on into aside (which must outlive this storage) as differences
  // over this storage's file, and the changes recorded there are loaded; returns true.
  bool SetAside(c4_Storage& aside);
  // The aside storage set with SetAside, or null.
  c4_Storage* GetAside() const;

  // Replaces the contents by a datafile read from the stream; false (unchanged) when the
  // stream holds none. A stream that can look ahead (c4_Stream::Peek, a file) gives the
  // newest version of a file committed in extend mode, as an open does; one that cannot
  // (a pipe) gives the version its header names. Bytes after the datafile stay unread.
  bool LoadFrom(c4_Stream& stream);
  // Writes the whole storage to the stream as a datafile; false when that failed or the
  // storage cannot be written whole (damaged data, a structure too large for one walk).
  bool SaveTo(c4_Stream& stream);

 private:
  void Initialize(c4_Strategy& strategy, bool owned, int mode);
  c4_HandlerSeq& Root() const;
  // The view moves to the persist's root, which a load or rollback may have replaced (the
  // old root no longer knows its persist, so the caller hands it in).
  void FollowRoot(c4_Persist* persist);
};

#endif  // TABULA_STORE_STORAGE_H_
