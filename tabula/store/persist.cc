// c4_Persist: loading, committing, rolling back and serialising one storage (see
// persist.h). Everything a datafile says about itself is checked before it is used: the
// root walk and every column must lie inside the datafile, the walk must parse, and diff
// references need an aside store. A rejected datafile leaves an empty storage that
// refuses to commit, so nothing is written over data that might still be recovered.
#include "tabula/store/persist.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "tabula/store/allocator.h"
#include "tabula/store/column.h"
#include "tabula/store/differ.h"
#include "tabula/store/field.h"
#include "tabula/store/filemark.h"
#include "tabula/store/format.h"
#include "tabula/store/handler_seq.h"
#include "tabula/store/read_versions.h"
#include "tabula/store/save_context.h"
#include "tabula/store/storage.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"

namespace {

const int kMark = c4_FileMark::kSize;
// The older-format reader reads the file in chunks of kOldChunk bytes into a buffer that
// has room for one more byte: kValueEnd, which ends any number, so that a number cut at
// the end of the chunk cannot run on into stale bytes.
const int kOldChunk = 500;
const int kOldBufferSize = 512;
const t4_byte kValueEnd = 0x80;
// How much of a stream Load reads at a time.
const int kStreamChunk = 4096;

// The columns a handler keeps its stored data in.
template <typename Fn>
void ForEachColumn(c4_Handler& handler, Fn fn) {
  if (c4_FormatX* x = dynamic_cast<c4_FormatX*>(&handler)) {
    fn(x->ValueColumn());
  } else if (c4_FormatB* b = dynamic_cast<c4_FormatB*>(&handler)) {
    fn(b->DataColumn());
    fn(b->SizesColumn());
    fn(b->MemoColumn());
    for (int r = 0; r < std::min(b->Owner().NumRows(), b->MemoLimit()); ++r)
      if (c4_Column* memo = b->MemoAt(r)) fn(*memo);
  } else if (c4_FormatV* v = dynamic_cast<c4_FormatV*>(&handler)) {
    fn(v->StructureColumn());
  }
}

// Appends up to count bytes of the stream to data; false when it ended before.
bool ReadStream(c4_Stream* stream, t4_i32 count, std::string& data) {
  char chunk[kStreamChunk];
  while (count > 0) {
    const int n = stream->Read(chunk, (int)std::min<t4_i32>(kStreamChunk, count));
    if (n <= 0 || n > count) return false;
    data.append(chunk, (size_t)n);
    count -= n;
  }
  return true;
}

}  // namespace

c4_Persist::c4_Persist(c4_Strategy& strategy, bool owned, int mode)
    : _space(mode == c4_Storage::kReadWrite ? new c4_Allocator : nullptr),
      _readVersions(_space != nullptr ? new c4_ReadVersions : nullptr),
      _strategy(strategy),
      _root(nullptr),
      _differ(nullptr),
      _autoCommit(false),
      _mode(mode),
      _owned(owned),
      _state(kNotLoaded),
      _damage(nullptr),
      _dataLimit(0),
      _fileLimit(0),
      _hasTails(false),
      _structureBytes(0),
      _rowsRead(0),
      _oldBuf(nullptr),
      _oldCurr(nullptr),
      _oldLimit(nullptr),
      _oldSeek(-1),
      _recovered(false),
      _recovering(false),
      _commitFailure(nullptr) {}

c4_Persist::~c4_Persist() {
  delete _differ;
  if (_owned) {
    // No segment may outlive the image it points into.
    if (_root != nullptr) _root->UnmappedAll();
    delete &_strategy;
  }
  delete _space;
  delete _readVersions;
  delete[] _oldBuf;
}

bool c4_Persist::AutoCommit(bool flag) {
  bool previous = _autoCommit;
  _autoCommit = flag;
  return previous;
}

void c4_Persist::DoAutoCommit() {
  if (_autoCommit) Commit(false);
}

void c4_Persist::MarkDamaged(const char* reason) {
  if (_damage == nullptr) _damage = reason;
}

void c4_Persist::MarkUnopened(const char* reason) {
  _damage = reason;
  _state = kLocked;
}

t4_i32 c4_Persist::DatafileEnd() const {
  // An older-format datafile has no tails: it is found from its header, wherever the
  // file ends.
  return _hasTails ? _dataLimit + 2 * kMark : _fileLimit;
}

bool c4_Persist::TailsEndFile() const {
  // Checked against the file as it is now: a growing commit that failed after its first
  // write has left a mark after the tails.
  return _hasTails &&
         (int64_t)_strategy.FileSize() - _strategy.BaseOffset() == _dataLimit + 2 * kMark;
}

// --- committing -------------------------------------------------------------------------

bool c4_Persist::Commit(bool full) {
  _strategy.ClearFailure();
  _commitFailure = nullptr;
  if (!_strategy.IsValid() || _root == nullptr) {
    _commitFailure = _state == kLocked && _damage != nullptr ? _damage : kNoFileReason;
    return false;
  }
  if (_mode == c4_Storage::kReadOnly && (_differ == nullptr || full)) {
    _commitFailure = kReadOnlyReason;
    return false;
  }
  c4_Differ* differ = full ? nullptr : _differ;

  // Every column must be known before anything is allocated (and every part of the
  // datafile checked) before anything is written.
  LoadEverything();
  if (IsDamaged() || _state == kDamaged || _state == kUnreadable) {
    _commitFailure = _damage != nullptr ? _damage : kUnreadableReason;
    return false;
  }
  // Columns the structure no longer names go with the commit, in extend mode too.
  if (_mode != c4_Storage::kReadOnly) _root->DetachFromStorage(false);

  // A full commit over an aside store appends only: the main datafile's own version may
  // still use space that the columns loaded through the diffs do not show.
  const bool foldAside = full && _differ != nullptr;
  if (_readVersions != nullptr && differ == nullptr) {
    // What the version on file uses. With an aside store the columns loaded through its
    // diffs do not show what the file's own version uses: all of it counts.
    if (_differ == nullptr) {
      _readVersions->BeginCommit(*_space);
    } else {
      c4_Allocator onFile;
      onFile.Initialize(std::max<t4_i32>(_strategy.FileSize() - _strategy.BaseOffset(), 1));
      _readVersions->BeginCommit(onFile);
    }
  }
  const int mode = foldAside ? c4_Storage::kExtend : _mode;
  c4_SaveContext ar(_strategy, false, mode, differ,
                    mode == c4_Storage::kReadWrite ? _space : nullptr);
  ar.SaveIt(*_root, &_space, _rootWalk);

  if (_strategy.Failure() != 0) {
    _commitFailure = IsDamaged()               ? _damage
                     : ar.Refusal() != nullptr ? ar.Refusal()
                                               : kWriteFailedReason;
    return false;
  }
  if (differ == nullptr) {
    // A file that grew ends in the new version's tails; one that did not was rewritten
    // in place (its tails ended the file already) or not written at all.
    const t4_i32 fileLimit = _strategy.FileSize() - _strategy.BaseOffset();
    if (fileLimit != _fileLimit) {
      _fileLimit = fileLimit;
      _dataLimit = _fileLimit - 2 * kMark;
      _hasTails = true;
    }
    if (_state != kLoaded) _state = kLoaded;
  }
  if (foldAside) {
    _differ->Clear();  // the main datafile now holds everything the diffs held
    if (_space != nullptr) _space->Initialize(_fileLimit);
  }
  return true;
}

// --- loading ----------------------------------------------------------------------------

void c4_Persist::NewRoot() {
  if (c4_HandlerSeq* old = _root) {
    old->DetachFromParent();
    old->DetachFromStorage(true);
    if (old->NumRefs() == 0) {  // nobody holds it: it goes now
      old->IncRef();
      old->DecRef();
    }
  }
  _root = new c4_HandlerSeq(this);
  _root->DefineRoot();
}

bool c4_Persist::Rollback(bool full) {
  NewRoot();
  if (_space != nullptr) _space->Initialize();
  if (full) {
    delete _differ;
    _differ = nullptr;
  }
  _strategy.ClearFailure();
  LoadAll();
  return _strategy.Failure() == 0;
}

bool c4_Persist::SetAside(c4_Storage& aside) {
  delete _differ;
  _differ = new c4_Differ(aside);
  Rollback(false);
  return true;
}

bool c4_Persist::LoadIt(c4_Column& walk, int looks) {
  const t4_i32 limit = _strategy.FileSize();
  if (_strategy.Failure() != 0) {
    _state = kUnreadable;
    return false;
  }
  // A datafile followed by stray bytes is found too (EndOfData looks a little before the
  // end). A file in which none is found but which evidently holds one is damaged: it must
  // not pass for an empty file, which a commit would write a new datafile into, hiding
  // the old one for good. So is a file cut short of the datafile its header describes,
  // unless a crash during a first commit left it (no version was ever committed there).
  t4_i32 end = _strategy.EndOfData(limit);
  // A reader looks while writers commit. A file that grew after its size was taken may
  // have had its header rewritten for the new length since, which the tails at the size
  // taken do not reach: that is no cut and no torn tail, and the file is looked at again
  // at its new size. (A writer holds the file: its size cannot change under it.)
  const int kMaxLooks = 16;
  if (end < 0 && looks < kMaxLooks && _strategy.FileSize() != limit)
    return LoadIt(walk, looks + 1);
  bool recovered = false;
  if (end < 0 || _recovering) {
    end = _strategy.RecoverBeforeTornTail(limit, _recovering);
    recovered = end >= 0;
  }
  // Decision: a first commit whose commit tail never reached the disk leaves a file that
  // grew but holds no version: it opens as holding no datafile and takes commits (the
  // next one is appended after those bytes), rather than refusing every commit for good.
  const bool unwritten = end < 0 && _strategy.HasUnwrittenFirstTail(limit);
  const char* evidence = nullptr;
  if (end < 0 && !unwritten && _strategy.EvidentlyHoldsDatafile(limit, &evidence)) {
    MarkDamaged(evidence);
    _state = kDamaged;
    return false;
  }
  if (end < 0) {
    // No datafile: a later commit appends one after whatever the file holds.
    _strategy.SetBase(limit);
    _state = kNoDatafile;
    return false;
  }
  const t4_i32 base = _strategy.BaseOffset();
  const t4_i32 rootPos = _strategy.RootPos();
  const t4_i32 rootLen = _strategy.RootLen();
  _hasTails = rootLen >= 0;
  _fileLimit = limit - base;
  // The datafile's own bytes end before its two tails; an older-format one has none.
  _dataLimit = rootLen < 0 ? _fileLimit : end - base - 2 * kMark;
  if (rootPos < kMark || rootPos >= _dataLimit ||
      (rootLen > 0 && (int64_t)rootPos + rootLen > _dataLimit)) {
    MarkDamaged("the root walk lies outside the datafile");
    _state = kDamaged;
    return false;
  }
  if (rootLen > 0) walk.SetLocation(rootPos, rootLen);
  if (recovered) _recovered = true;
  if (_strategy.MapStart() != nullptr && limit > base + _strategy.DataSize())
    _strategy.ResetFileMapping();
  return true;
}

void c4_Persist::LoadAll() {
  if (_state == kLocked) return;  // the file is not open: nothing to read, ever
  const bool reader = _mode == c4_Storage::kReadOnly;
  if (reader && !_strategy.BeginRead()) {
    // A writer that does not protect readers holds the file: read nothing.
    MarkUnopened(c4_Strategy::kUnprotectedReason);
    _strategy.NoteFailure();
    return;
  }
  LoadVersion();
  if (_state == kDamaged && _hasTails && _differ == nullptr &&
      _strategy.RecoverBeforeTornTail(_strategy.FileSize(), true) >= 0) {
    // A commit tail torn so that it still reads as one names bytes that are no root walk,
    // and the version the torn commit grew is still there: that one is loaded instead.
    _recovering = true;
    NewRoot();
    LoadVersion();
    _recovering = false;
  }
  // A reader now names the version it read; the writer notes the version on file.
  const c4_Strategy::Version loaded = LoadedVersion();
  if (reader)
    _strategy.HoldVersion(loaded);
  else if (_readVersions != nullptr)
    _readVersions->Loaded(_strategy, loaded.walk);
}

c4_Strategy::Version c4_Persist::LoadedVersion() const {
  if ((_state != kLoaded && _state != kRecovered) || _fileLimit <= 0) return {-1, -1};
  return {(int64_t)_strategy.BaseOffset() + _strategy.RootPos(), _strategy.RootLen()};
}

void c4_Persist::ReserveForReaders(c4_Allocator& space, t4_i32 end) {
  if (_readVersions != nullptr) {
    _readVersions->Reserve(_strategy, space, end);
  } else {
    space.Initialize();
    space.Occupy(1, end - 1);
  }
}

void c4_Persist::VersionSwitching(int64_t walk) {
  if (_readVersions != nullptr) _readVersions->Switching(walk);
}

void c4_Persist::LoadVersion() {
  _damage = nullptr;
  _hasTails = false;
  _fileLimit = 0;
  _dataLimit = 0;
  _structureBytes = 0;
  _rowsRead = 0;
  _state = kNotLoaded;
  _recovered = false;
  _rootWalk = c4_Bytes();
  c4_Column walk(this);
  const bool onFile = LoadIt(walk);
  // A file with no datafile may still have versions committed aside over it: the aside
  // store then holds the latest root walk, and every column names its diff.
  bool asideOnly = false;
  if (!onFile) {
    if (_state != kNoDatafile || _differ == nullptr) return;
    _differ->GetRoot(_rootWalk);
    if (_rootWalk.Size() == 0) return;
    asideOnly = true;
  }

  bool ok;
  if (asideOnly) {
    const t4_byte* p = _rootWalk.Contents();
    c4_ReadCursor cursor(p, p + _rootWalk.Size());
    ok = _root->Prepare(&cursor, true) && cursor.ptr == cursor.end;
    if (!ok) MarkDamaged("the root walk is damaged");
  } else if (_strategy.RootLen() < 0) {
    ok = LoadOldFormat();
    if (!ok) MarkDamaged("the older-format structure is damaged");
  } else {
    walk.FetchBytes(0, walk.ColSize(), _rootWalk, true);
    if (walk.IsDamaged()) MarkDamaged("the root walk cannot be read");
    if (_differ != nullptr) _differ->GetRoot(_rootWalk);
    if (_space != nullptr) {
      // The walk and the tails of the version on file stay untouched until a commit has
      // replaced them, and so does whatever follows the datafile in its file.
      _space->Occupy(_strategy.RootPos(), _strategy.RootLen());
      _space->Occupy(_dataLimit, _fileLimit - _dataLimit);
    }
    const t4_byte* p = _rootWalk.Contents();
    c4_ReadCursor cursor(p, p + _rootWalk.Size());
    // The commit tail names the walk's size: a walk that ends before it is not the one
    // the tail was written for (a torn tail can name any bytes, and a few bytes parse as
    // an empty storage).
    ok = !IsDamaged() && _root->Prepare(&cursor, true) && cursor.ptr == cursor.end;
    if (!ok) MarkDamaged("the root walk is damaged");
  }
  // The top-level views are read at once (their structures are small), so that damage
  // in them is found here rather than on first use.
  ok = ok && CheckTree(*_root, 1) && !IsDamaged();
  if (!ok) {
    NewRoot();
    _rootWalk = c4_Bytes();
    if (_space != nullptr) _space->Initialize();
    _state = kDamaged;
    return;
  }
  _state = _recovered ? kRecovered : kLoaded;
}

bool c4_Persist::CheckTree(c4_HandlerSeq& seq, int levels) {
  for (int i = 0; i < seq.NumFields() && i < seq.NumHandlers(); ++i) {
    c4_Handler& handler = seq.NthHandler(i);
    ForEachColumn(handler, [this](c4_Column& column) {
      if (column.IsDamaged()) MarkDamaged("a column is damaged");
      if (column.Position() < 0 && LookupAside(~column.Position()) < 0)
        MarkDamaged("a column names a diff that is not in the aside store");
    });
    c4_FormatV* v = dynamic_cast<c4_FormatV*>(&handler);
    if (v == nullptr || levels <= 0) continue;
    if (!v->IsSetUp()) v->SetupAllSubviews();
    if (v->IsDamaged()) MarkDamaged("a subview structure is damaged");
    for (int r = 0; r < std::min(seq.NumRows(), v->SubviewLimit()) && !IsDamaged(); ++r)
      if (v->HasSubview(r)) CheckTree(v->At(r), levels - 1);
  }
  return !IsDamaged();
}

void c4_Persist::LoadEverything() {
  if (_root != nullptr) CheckTree(*_root, INT_MAX);
}

// --- space and aside --------------------------------------------------------------------

bool c4_Persist::CheckSpan(t4_i32 pos, t4_i32 len) {
  if (len < 0 || (len > 0 && (pos < kMark || (int64_t)pos + len > DataBound()))) {
    MarkDamaged("a column lies outside the datafile");
    return false;
  }
  return true;
}

bool c4_Persist::CheckLocation(t4_i32 pos, t4_i32 size) {
  if (size <= 0 || pos >= 0) return CheckSpan(pos, size);
  const int id = ~pos;
  const t4_i32 source = LookupAside(id);  // damaged when there is no such diff
  if (source < 0) return false;
  // A diff that replaces the whole column holds all its bytes; any other is replayed onto
  // the original bytes, read from the datafile.
  if (source > 0) return CheckSpan(source, size);
  if (size <= _differ->BytesOfDiff(id)) return true;
  MarkDamaged("a diff does not fit its column");
  return false;
}

int64_t c4_Persist::SizeBound() {
  // Before anything was loaded (a sequence prepared by hand) the file's size, or its image's,
  // is the bound.
  if (_fileLimit > 0) return _fileLimit;
  return std::max<int64_t>((int64_t)_strategy.FileSize() - _strategy.BaseOffset(),
                           _strategy.DataSize());
}

int64_t c4_Persist::DataBound() {
  return _fileLimit > 0 ? _dataLimit : SizeBound();
}

bool c4_Persist::ChargeStructure(t4_i32 pos, t4_i32 size) {
  if (pos <= 0 || size <= 0) return true;
  _structureBytes += size;
  if (_structureBytes <= SizeBound()) return true;
  MarkDamaged("subview structures share their bytes");
  return false;
}

bool c4_Persist::ChargeRows(t4_i32 rows) {
  if (rows <= 0) return true;
  _rowsRead += rows;
  if (_rowsRead <= kFreeRows + kRowsPerByte * std::max<int64_t>(SizeBound(), 0)) return true;
  MarkDamaged("more rows than the datafile can hold");
  return false;
}

void c4_Persist::OccupySpace(t4_i32 pos, t4_i32 len) {
  if (len > 0 && CheckSpan(pos, len) && _space != nullptr) _space->Occupy(pos, len);
}

t4_i32 c4_Persist::LookupAside(int id) {
  if (_differ == nullptr) {
    MarkDamaged("a column names a diff but no aside store is set");
    return -1;
  }
  t4_i32 source = _differ->SourceOfDiff(id);
  if (source < 0) MarkDamaged("a column names a diff that is not in the aside store");
  return source;
}

void c4_Persist::ApplyAside(int id, c4_Column& column) {
  if (_differ == nullptr || !_differ->ApplyDiff(id, column)) {
    MarkDamaged("a diff does not fit its column");
    return;
  }
  // Rebuilt from the diff, the column still stands for it: reading it changes nothing, so
  // the next commit aside does not diff it again.
  column.MarkStored(~id);
}

// --- the older format -------------------------------------------------------------------

int c4_Persist::OldRead(t4_byte* buffer, int length) {
  const t4_i32 pos = _oldSeek - (t4_i32)(_oldLimit - _oldCurr);
  int n = length > 0 ? _strategy.DataRead(pos, buffer, length) : 0;
  if (n < 0) n = 0;
  _oldCurr = _oldLimit = _oldBuf;
  _oldSeek = pos + n;
  return n;
}

bool c4_Persist::FillOldBuffer() {
  int n = OldRead(_oldBuf, kOldChunk);
  _oldLimit = _oldBuf + n;
  *_oldLimit = kValueEnd;
  return n > 0;
}

t4_i32 c4_Persist::FetchOldValue() {
  if (_oldCurr == _oldLimit) FillOldBuffer();
  for (int attempt = 0; attempt < 2; ++attempt) {
    c4_ReadCursor cursor(_oldCurr, _oldLimit + 1);  // up to and including the end marker
    t4_i32 value = c4_Column::PullValue(cursor);
    if (cursor.damaged) break;
    if (cursor.ptr <= _oldLimit) {
      _oldCurr = (t4_byte*)cursor.ptr;
      return value;
    }
    // The number ran into the end marker: read again from its first byte.
    if (!FillOldBuffer()) break;
  }
  MarkDamaged("a number of the older structure is damaged");
  _oldCurr = _oldLimit;
  return 0;
}

void c4_Persist::FetchOldLocation(c4_Column& column) {
  const t4_i32 size = FetchOldValue();
  const t4_i32 pos = size > 0 ? FetchOldValue() : 0;
  if (!CheckSpan(pos, size) || IsDamaged()) {
    column.SetLocation(0, 0);
    return;
  }
  column.SetLocation(pos, size);
}

bool c4_Persist::LoadOldFormat() {
  delete[] _oldBuf;
  _oldBuf = new t4_byte[kOldBufferSize];
  _oldCurr = _oldLimit = _oldBuf;
  _oldSeek = _strategy.RootPos();

  FetchOldValue();  // unused
  const t4_i32 n = FetchOldValue();
  if (IsDamaged() || n < 0 || n > _fileLimit) return false;
  std::string text((size_t)n, '\0');
  if (OldRead((t4_byte*)&text[0], n) != n || text.find('\0') != std::string::npos) return false;
  c4_Field* field = c4_Field::ParseStructure(text.c_str());
  if (field == nullptr) return false;
  if (!_root->Restructure(*field, false)) {
    delete field;
    return false;
  }
  _root->OldPrepare();
  // A later commit never overwrites anything of an older datafile: it appends.
  if (_space != nullptr) _space->Occupy(1, _fileLimit - 1);
  return !IsDamaged();
}

// --- streams ----------------------------------------------------------------------------

c4_HandlerSeq* c4_Persist::Load(c4_Stream* stream) {
  c4_FileMark head;
  if (stream == nullptr || stream->Read(head.Data(), kMark) != kMark || !head.IsHeader())
    return nullptr;
  const t4_i32 length = head.Offset();
  if (length < kMark) return nullptr;

  // Read what the stream holds before trusting the header's length with an allocation:
  // a stream that ends early fails here.
  std::string data((const char*)head.Data(), kMark);
  if (!ReadStream(stream, length - kMark, data)) return nullptr;

  // Extend-mode commits append versions after a datafile and leave its header, whose
  // length then names an older version. Each appended part begins with an extending
  // header whose length reaches the part's end: reading those parts too, the load finds
  // the newest version as an open of the file does. What follows the datafile is only
  // looked at, never consumed, and only where the stream can look ahead (a file); from a
  // pipe or socket the load gives the version the header names.
  c4_FileMark next;
  while (stream->Peek(next.Data(), kMark) == kMark && next.IsExtendingHeader() &&
         next.IsFlipped() == head.IsFlipped()) {
    const t4_i32 part = next.Offset();
    if (part < kMark || part > INT32_MAX - (t4_i32)data.size()) return nullptr;
    // A part cut short is kept as far as it goes: the search for the datafile then decides
    // as for a file that ends the same way.
    if (!ReadStream(stream, part, data)) break;
  }

  const t4_i32 size = (t4_i32)data.size();
  c4_StreamStrategy* strategy = new c4_StreamStrategy(size);
  strategy->SetBytesFlipped(head.IsFlipped());
  strategy->DataWrite(0, data.data(), size);
  c4_Persist* persist = new c4_Persist(*strategy, true, c4_Storage::kReadOnly);
  persist->NewRoot();
  persist->LoadAll();
  c4_HandlerSeq* root = persist->Root();
  if (persist->State() != kLoaded && persist->State() != kRecovered) {
    root->IncRef();
    root->DecRef();  // deletes the root, and with it the persist and the strategy
    return nullptr;
  }
  return root;
}

bool c4_Persist::Save(c4_Stream* stream, c4_HandlerSeq& root) {
  c4_StreamStrategy strategy(stream);
  if (c4_Persist* persist = root.Persist())
    strategy.SetBytesFlipped(persist->Strategy().BytesFlipped());
  c4_SaveContext ar(strategy, true, 0, nullptr, nullptr);
  c4_Bytes walk;
  ar.SaveIt(root, nullptr, walk);
  return strategy.Failure() == 0;
}
