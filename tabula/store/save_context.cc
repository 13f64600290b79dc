// One save of a storage (see save_context.h). The order of the writes is what makes a
// commit safe against a crash at any point: new data goes only into space that the
// version on file does not use, and the version on file stays the one readers find until
// the single 8-byte write of the new commit tail.
#include "tabula/store/save_context.h"

#include <cassert>
#include <cstring>

#include "tabula/core/handler.h"
#include "tabula/store/allocator.h"
#include "tabula/store/column.h"
#include "tabula/store/differ.h"
#include "tabula/store/filemark.h"
#include "tabula/store/handler_seq.h"
#include "tabula/store/persist.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"

namespace {

// Columns whose bytes stand for a commit-aside diff (a negative position) read back
// through the aside store.
bool IsDiffReference(t4_i32 pos) {
  return pos < 0;
}

// Positions are 32-bit and counted from the start of the file: a datafile, with the tails
// of a growing commit and the padding that keeps its commit tail inside one sector, must
// end before the allocator's open end. This is the highest allocation limit (absolute) that
// still leaves room for that.
const int64_t kMaxLimit =
    (int64_t)c4_Allocator::kOpenEnd - 4 * c4_FileMark::kSize - c4_FileMark::kSectorSize;

// Every mark (header, extending header, tails) takes this many bytes.
const int kMark = c4_FileMark::kSize;

}  // namespace

c4_SaveContext::c4_SaveContext(c4_Strategy& strategy, bool serializing, int mode, c4_Differ* differ,
                               c4_Allocator* space)
    : _strategy(strategy),
      _walk(nullptr),
      _differ(differ),
      _space(space),
      _cleanup(nullptr),
      _nextSpace(nullptr),
      _preflight(true),
      _serializing(serializing),
      _mode(mode),
      _nextPosIndex(0),
      _refused(false),
      _refusal(nullptr),
      _rowsWritten(0),
      _bufPtr(_buffer),
      _curr(_buffer),
      _limit(_buffer) {
  if (_space == nullptr) _space = _cleanup = new c4_Allocator;
  _nextSpace = _mode == c4_Storage::kReadWrite ? new c4_Allocator : _space;
}

c4_SaveContext::~c4_SaveContext() {
  delete _cleanup;
  if (_nextSpace != _space) delete _nextSpace;
}

c4_Column* c4_SaveContext::SetWalkBuffer(c4_Column* column) {
  FlushBuffer();
  c4_Column* previous = _walk;
  _walk = column;
  return previous;
}

void c4_SaveContext::FlushBuffer() {
  int n = (int)(_curr - _bufPtr);
  if (_walk != nullptr && n > 0) {
    t4_i32 end = _walk->ColSize();
    _walk->Grow(end, n);
    _walk->StoreBytes(end, c4_Bytes(_bufPtr, n));
  }
  _curr = _bufPtr;
  _limit = _bufPtr + kBufferSize;
}

void c4_SaveContext::StoreValue(t4_i32 value) {
  if (_walk == nullptr) return;
  if (_curr + c4_Column::kMaxValueBytes > _limit) FlushBuffer();
  c4_Column::PushValue(_curr, value);
}

void c4_SaveContext::Write(const void* bytes, int length) {
  if (_walk == nullptr || length <= 0) return;
  if (_curr + length <= _limit) {
    memcpy(_curr, bytes, (size_t)length);
    _curr += length;
    return;
  }
  FlushBuffer();
  t4_i32 end = _walk->ColSize();
  _walk->Grow(end, length);
  _walk->StoreBytes(end, c4_Bytes(bytes, length));
}

bool c4_SaveContext::ColumnIsUnusable(const c4_Column& column) const {
  if (column.IsDamaged()) return true;
  // A diff reference can only be followed through an aside store.
  c4_Persist* persist = column.Persist();
  return IsDiffReference(column.Position()) &&
         (persist == nullptr || persist->GetAside() == nullptr);
}

bool c4_SaveContext::CommitColumn(c4_Column& column) {
  if (_preflight && _differ == nullptr && IsDiffReference(column.Position()) &&
      column.ColSize() > 0) {
    // Written into a datafile, a column must carry its own bytes: rebuild it from the
    // aside store now, so both passes see it as changed.
    column.EnsureSegments();
    column.SetDirty();
  }
  if (_preflight && ColumnIsUnusable(column)) Refuse();

  bool changed = column.IsDirty() || _serializing;
  t4_i32 size = column.ColSize();
  StoreValue(size);
  if (size <= 0) return changed;

  t4_i32 pos = column.Position();
  if (_differ != nullptr) {
    if (changed) {
      int id = IsDiffReference(pos) ? ~pos : _differ->NewDiffID();
      _differ->CreateDiff(id, column);
      pos = ~id;
      _relocations.emplace_back(&column, pos);
    }
  } else if (_preflight) {
    if (changed) {
      pos = _space->Allocate(size);
      if (pos == c4_Allocator::kNoPlace) {
        // No free area holds the column and the file cannot grow by it: nothing may be
        // written (at kNoPlace it would go over the header and the version on file).
        Refuse(c4_Persist::kTooLargeReason);
      } else {
        _allocated.emplace_back(pos, size);
      }
    }
    if (pos != c4_Allocator::kNoPlace) _nextSpace->Occupy(pos, size);
    _newPositions.Add(pos);
  } else {
    // Both passes visit the same columns in the same order; a mismatch is a bug, and
    // writing at a guessed position would corrupt the file.
    assert(_nextPosIndex < _newPositions.GetSize());
    if (_nextPosIndex >= _newPositions.GetSize()) {
      Refuse();
      return changed;
    }
    pos = _newPositions.GetAt(_nextPosIndex++);
    if (changed) column.SaveNow(_strategy, pos);
    if (!_serializing) _relocations.emplace_back(&column, pos);
  }
  StoreValue(pos);
  return changed;
}

void c4_SaveContext::CommitSequence(c4_HandlerSeq& seq, bool describes) {
  StoreValue(0);
  if (describes) {
    const char* desc = seq.Description();
    int n = (int)strlen(desc);
    StoreValue(n);
    Write(desc, n);
  }
  StoreValue(seq.NumRows());
  if (_preflight) _rowsWritten += seq.NumRows();
  if (seq.NumRows() > 0)
    for (int i = 0; i < seq.NumFields(); ++i) seq.NthHandler(i).Commit(*this);
}

void c4_SaveContext::Relocate() {
  for (auto& relocation : _relocations)
    relocation.first->SetLocation(relocation.second, relocation.first->ColSize());
  _relocations.clear();
}

void c4_SaveContext::Refuse(const char* reason) {
  if (!_refused) _refusal = reason;
  _refused = true;
  _strategy.NoteFailure();
}

void c4_SaveContext::OccupyBoth(t4_i32 pos, t4_i32 length) {
  _space->Occupy(pos, length);
  if (_nextSpace != _space) _nextSpace->Occupy(pos, length);
}

void c4_SaveContext::ReleaseBoth(t4_i32 pos, t4_i32 length) {
  _space->Release(pos, length);
  if (_nextSpace != _space) _nextSpace->Release(pos, length);
}

void c4_SaveContext::WriteMark(t4_i32 pos, const c4_FileMark& mark) {
  _strategy.DataWrite(pos, mark.Data(), c4_FileMark::kSize);
}

void c4_SaveContext::AbandonFirstCommit(t4_i32 end, t4_i32 size) {
  // A later commit leaves its bytes in space the version on file does not use, and the
  // file ends in a mark that leads back to that version. A first commit has no version to
  // lead back to: its header, data and perhaps part of its tails, left by a write that
  // failed part way (a full disk, a file size limit), would be a datafile cut short. The
  // file goes back to what it was, as if the commit had never started.
  if (end == 0 && !_serializing) _strategy.DataTruncate(size);
}

// The steps are numbered as in docs/commit-protocol.md; each method below runs one group.
void c4_SaveContext::SaveIt(c4_HandlerSeq& root, c4_Allocator** space, c4_Bytes& rootWalk) {
  Plan plan;
  plan.size = _strategy.FileSize();
  if (_strategy.Failure() != 0) return;
  plan.end = _serializing ? 0 : plan.size - _strategy.BaseOffset();
  plan.base = _serializing ? 0 : _strategy.BaseOffset();
  // A file that reaches the limit already has no room for what a commit reserves after it.
  if (_differ == nullptr && plan.base + plan.end > kMaxLimit) {
    Refuse(c4_Persist::kTooLargeReason);
    return;
  }

  if (_differ == nullptr) Reserve(root, plan);  // 1.
  c4_Column walk(root.Persist());
  if (!LayOut(root, walk, plan)) return;  // 2.
  c4_Bytes newWalk;
  if (EndsUnwritten(walk, newWalk, rootWalk, plan)) return;                  // 3.-6.
  if (!WriteLeadingMarks(plan)) return;                                      // 7.-9.
  if (!WriteData(root, walk, plan)) return;                                  // 10.-11.
  if (!SwitchVersion(plan)) return AbandonFirstCommit(plan.end, plan.size);  // 12.-14.
  SettleNewVersion(root, space, rootWalk, newWalk, plan);                    // 15.-18.
}

void c4_SaveContext::Reserve(c4_HandlerSeq& root, const Plan& plan) {
  const t4_i32 end = plan.end;
  // 1. Reserve what the version on file needs: the header, its tails, and the place of
  // an extending header. Extending commits never reuse anything before the old end.
  if (_mode != c4_Storage::kReadWrite) _space->Initialize();
  if (_mode == c4_Storage::kExtend && end > 0) OccupyBoth(1, end - 1);
  // A reader keeps reading the version it opened, in place: what the versions readers
  // hold use stays in use (everything before the end when they cannot be told). The new
  // version's own allocator still records only what it uses, so space comes free again
  // as readers move on.
  if (_mode == c4_Storage::kReadWrite && end > 0 && !_serializing && root.Persist() != nullptr)
    root.Persist()->ReserveForReaders(*_space, end);
  OccupyBoth(1, kMark - 1);
  if (end > 0) {
    OccupyBoth(end - 2 * kMark, 2 * kMark);
    OccupyBoth(end, kMark);
  }
}

bool c4_SaveContext::LayOut(c4_HandlerSeq& root, c4_Column& walk, Plan& plan) {
  // 2. First pass: lay out the new version and build its root walk.
  SetWalkBuffer(&walk);
  CommitSequence(root, true);
  SetWalkBuffer(nullptr);
  if (_differ == nullptr) {
    CommitColumn(walk);
    plan.walkPos = _newPositions.GetAt(_newPositions.GetSize() - 1);
  }
  plan.walkSize = walk.ColSize();

  // Nothing is written for a storage that cannot be written whole: a damaged column, a
  // root walk larger than a commit tail can name, a datafile beyond 32-bit positions, or
  // more rows than a datafile of this size may hold when it is read back (the loader
  // bounds rows by the datafile's size): a datafile that would not reopen is never written.
  plan.persist = root.Persist();
  plan.limit = _nextSpace->AllocationLimit();
  const bool tooManyRows =
      _differ == nullptr &&
      _rowsWritten > c4_Persist::kFreeRows + c4_Persist::kRowsPerByte * (int64_t)plan.limit;
  if (_differ == nullptr && plan.base + plan.limit > kMaxLimit) Refuse(c4_Persist::kTooLargeReason);
  if (_refused || (plan.persist != nullptr && plan.persist->IsDamaged()) || tooManyRows ||
      plan.walkSize > c4_FileMark::kMaxCount) {
    Refuse();  // also when a column refused it: the caller must see a failure
    // The free space of the version on file is as it was: what the first pass took from
    // it was never written.
    for (const auto& area : _allocated) _space->Release(area.first, area.second);
    return false;
  }
  return true;
}

bool c4_SaveContext::EndsUnwritten(c4_Column& walk, c4_Bytes& newWalk, c4_Bytes& rootWalk,
                                   const Plan& plan) {
  // 3. Compare with the version on file.
  walk.FetchBytes(0, plan.walkSize, newWalk, true);
  bool changed = _serializing || newWalk != rootWalk;
  _preflight = false;

  // 4. A storage with nothing in it is not written at all.
  if (!_serializing && _differ == nullptr && plan.limit <= kMark + kEmptyWalkSize) {
    _space->Initialize();
    if (_nextSpace != _space) _nextSpace->Initialize();
    rootWalk = newWalk;
    return true;
  }

  // 5. Unchanged: nothing is written; the walk's tentative place is free again.
  if (!changed) {
    if (_differ == nullptr && _nextSpace != _space) _space->Release(plan.walkPos, plan.walkSize);
    if (_differ != nullptr) Relocate();  // changed diffs kept their numbers
    return true;
  }

  // 6. Committing aside: the new walk becomes the newest diff, the file is not touched.
  if (_differ != nullptr) {
    _differ->CreateDiff(_differ->NewDiffID(), walk);
    rootWalk = newWalk;
    Relocate();
    return true;
  }
  return false;
}

bool c4_SaveContext::WriteLeadingMarks(Plan& plan) {
  const t4_i32 end = plan.end;
  const t4_i32 limit = plan.limit;
  c4_Persist* persist = plan.persist;
  // 7. Marks that precede the data. Tails are rewritten in place only where they end the
  // file: after stray bytes or a block the new version goes after them.
  // The commit tail is the one write that switches versions: it must lie within one disk
  // sector, or a power loss could leave half of it. Tails of an older writer that lie
  // across a boundary are not rewritten in place; every growing commit (read-write,
  // extend, first) moves its tails on to the next sector where they would cross one,
  // leaving a few free bytes before them, which the extending header's length covers.
  // Only a stream is written as it always was: it has no disk sectors of its own.
  plan.flipped = _strategy.BytesFlipped();
  plan.inPlace = end == limit - kMark && (persist == nullptr || persist->TailsEndFile()) &&
                 !c4_FileMark::CrossesSector(plan.base + end - kMark);
  t4_i32& t = plan.t;
  if (plan.inPlace) {
    ReleaseBoth(end, kMark);
    t = end - 2 * kMark;
  } else {
    t = limit > end ? limit : end;
    if (!_serializing) t += c4_FileMark::SectorPadding(plan.base + t + kMark);
    if (end > 0 && !_serializing) {
      // Until the new commit tail is written the file must end in a mark that leads
      // readers back to the version on file. The first write therefore extends the file
      // to its new length with a skip tail over everything after the old datafile's end;
      // the commit tail later overwrites it. It is made durable before anything is
      // written into the area it opens, so that a power loss leaves either the old file
      // or one that ends in this mark (or, the mark torn, in zeros and a fragment of it,
      // which EndOfData looks past).
      const t4_i32 oldEnd = persist != nullptr ? persist->DatafileEnd() : end;
      WriteMark(t + kMark, c4_FileMark(t + kMark - oldEnd, 0));
      _strategy.DataSync();
      // The file could not grow (a full disk, a file size limit): nothing else may be
      // written, since an extending header after the old end with no mark after it to
      // lead back would leave a file that opens as damaged.
      if (_strategy.Failure() != 0) return false;
    }
    WriteMark(end, c4_FileMark(t + 2 * kMark - end, plan.flipped, end > 0));
  }

  // 8. The skip tail of the new version.
  if (!_serializing && !plan.inPlace) WriteMark(t, c4_FileMark(t, 0));

  // 9.
  OccupyBoth(t, 2 * kMark);
  return true;
}

bool c4_SaveContext::WriteData(c4_HandlerSeq& root, c4_Column& walk, const Plan& plan) {
  // 10. Second pass: write the changed columns where the first pass placed them.
  CommitSequence(root, true);
  CommitColumn(walk);

  // 11. A stream ends with the tails right after the root walk.
  if (_serializing) {
    t4_i32 tail = _strategy.FileSize() - _strategy.BaseOffset();
    WriteMark(tail, c4_FileMark(plan.limit, 0));
    WriteMark(tail + kMark, c4_FileMark(plan.limit - plan.walkSize, plan.walkSize));
    return false;
  }
  return true;
}

bool c4_SaveContext::SwitchVersion(const Plan& plan) {
  const t4_i32 t = plan.t;
  // 12.-14. Flush the data and make it durable (a barrier: the disk must not store the
  // commit tail before the data it names), then the one write that makes the new version
  // current.
  if (_strategy.Failure() != 0) return false;
  // A commit in place keeps the file's length, and its header must name it before the
  // commit tail changes. A header an extend commit left as it was (or whose rewrite a
  // power loss lost) names the end of an older version; a tail torn here would then look
  // like a torn tail of the commit that grew that version, and recovery would bring back
  // a version whose space this commit may have reused.
  if (plan.inPlace) {
    const c4_FileMark header(t + 2 * kMark, plan.flipped, false);
    c4_FileMark onFile;
    if (_strategy.DataRead(0, onFile.Data(), kMark) != kMark ||
        memcmp(onFile.Data(), header.Data(), kMark) != 0)
      WriteMark(0, header);
  }
  _strategy.DataCommit(0);
  _strategy.DataSync();
  if (_strategy.Failure() != 0) return false;
  // From the next write on, readers that open may read the new version.
  if (plan.persist != nullptr) plan.persist->VersionSwitching(plan.base + plan.walkPos);
  WriteMark(t + kMark, c4_FileMark(plan.walkPos, plan.walkSize));
  if (_strategy.Failure() != 0) return false;

  // The columns now name their new places, whose bytes the barrier made durable. The new
  // version counts as on file only once its commit tail is durable too (step 17): until
  // then the old walk stays the one compared against, so that a commit after a failure
  // writes the walk and the tails again instead of finding nothing to do.
  Relocate();
  return true;
}

void c4_SaveContext::SettleNewVersion(c4_HandlerSeq& root, c4_Allocator** space, c4_Bytes& rootWalk,
                                      const c4_Bytes& newWalk, const Plan& plan) {
  const t4_i32 t = plan.t;
  // 15. The header names the new length (informative: readers go by the tails).
  if (_mode == c4_Storage::kReadWrite || plan.end == 0) {
    _strategy.DataCommit(0);
    WriteMark(0, c4_FileMark(t + 2 * kMark, plan.flipped, false));
  }

  // 16.-17. No segment may point into the image that is about to be rebuilt. The final
  // flush also makes the commit tail (and header) durable.
  if (_strategy.MapStart() != nullptr) root.UnmappedAll();
  _strategy.DataCommit(t + 2 * kMark);
  // A failed flush or sync may have lost the commit tail: the file may still hold the old
  // version, so the old allocator, which keeps both versions' bytes in use, stays.
  if (_strategy.Failure() != 0) return;
  rootWalk = newWalk;

  // 18. The allocator of the new version replaces the old one.
  if (space != nullptr && _nextSpace != _space) {
    delete *space;
    *space = _nextSpace;
    _nextSpace = _space;
  }
}
