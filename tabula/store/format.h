// Column formats: the handler classes that keep the values of one property of a handler
// sequence in columns, one class per type letter (I, L, F, D: integer columns; B, S:
// inline data with per-row offsets plus separate memo columns for large items; V: one
// nested handler sequence per row). f4_CreateFormat picks the class for a property.
#ifndef TABULA_STORE_FORMAT_H_
#define TABULA_STORE_FORMAT_H_

#include <algorithm>
#include <vector>

#include "tabula/core/handler.h"
#include "tabula/core/sequence.h"
#include "tabula/store/column.h"

class c4_Field;
class c4_HandlerSeq;
class c4_NumberWalk;

class c4_FormatHandler : public c4_Handler {
 public:
  c4_FormatHandler(const c4_Property& prop, c4_HandlerSeq& owner);
  ~c4_FormatHandler() override;

  // True when the owner belongs to a storage (has a persist).
  bool IsPersistent() const override;
  c4_HandlerSeq& Owner() const { return _owner; }

 protected:
  c4_HandlerSeq& _owner;
};

// Integers (I) and, through the subclasses, longs, floats and doubles: every operation
// works on the bit patterns in one adaptive-width integer column.
class c4_FormatX : public c4_FormatHandler {
 public:
  c4_FormatX(const c4_Property& prop, c4_HandlerSeq& owner, int width = sizeof(t4_i32));
  ~c4_FormatX() override;

  void Define(int rows, c4_ReadCursor* ptr) override;
  void FlipBytes() override;
  void Commit(c4_SaveContext& ar) override;
  void OldDefine(char type, c4_Persist& persist) override;
  int ItemSize(int index) override;
  const void* Get(int index, int& length) override;
  // Inline: the read of every numeric cell of a handler sequence. An integer read from a
  // 32-bit column is the column's own integer; all else goes the general way.
  void GetScalar(int index, void* dest, int size) final {
    if (size == (int)sizeof(t4_i32) && _width == size) {
      const t4_i32 value = _data.GetInt(index);
      memcpy(dest, &value, sizeof value);
      return;
    }
    GetScalarBytes(index, dest, size);
  }
  void Set(int index, const c4_Bytes& buffer) override;
  void Insert(int index, const c4_Bytes& buffer, int count) override;
  void Remove(int index, int count) override;
  void Unmapped() override;

  // The value column, which the datafile commit writes.
  c4_ColOfInts& ValueColumn() { return _data; }

 protected:
  // A value as exactly the column's data width, zero-padded when the caller gave less.
  const c4_Bytes& Widen(const c4_Bytes& buffer, c4_Bytes& scratch) const;
  // GetScalar through the value's bytes at the data width.
  void GetScalarBytes(int index, void* dest, int size);

  c4_ColOfInts _data;
  int _width;
};

// Fixed 64-bit columns (L and D): eight bytes for every row, zeros too, except in a column
// stored empty, whose rows are all zeros: it holds no bytes until a value is set.
class c4_Format64 : public c4_FormatX {
 public:
  c4_Format64(const c4_Property& prop, c4_HandlerSeq& owner);
  void Define(int rows, c4_ReadCursor* ptr) override;
  void OldDefine(char type, c4_Persist& persist) override;
  void Commit(c4_SaveContext& ar) override;

 private:
  // Sets the value column up for rows rows from the location it was given: eight bytes a
  // row, or zeros when it was stored empty (which get bytes only when the column was not
  // read from a datafile). False (zeros) for any other stored size.
  bool FitRows(int rows, bool stored);
};

class c4_FormatL : public c4_Format64 {
 public:
  using c4_Format64::c4_Format64;
};

class c4_FormatF : public c4_FormatX {
 public:
  using c4_FormatX::c4_FormatX;
};

class c4_FormatD : public c4_Format64 {
 public:
  using c4_Format64::c4_Format64;
};

// Byte strings (B): small items back to back in the data column, found through an
// in-memory offset table; large items (memos) each in a column of their own.
class c4_FormatB : public c4_FormatHandler {
 public:
  // Items above this size are always memos; items of at most kMemoFloor bytes never are.
  static const int kMemoCeiling = 10000;
  static const int kMemoFloor = 100;
  // Between the two, an item is a memo when larger than this budget per row.
  static const int kMemoBudget = 1000000;
  // Buffers up to this size are copied before storing (they may point into this column).
  static const int kCopyLimit = 4096;
  // A loaded column's rows are found through marks, the offset of every kMarkStep-th row,
  // which one pass over the packed sizes yields; a row's offset is its mark plus the
  // sizes between. Rows read in order continue from the last one found.
  static constexpr int kMarkStep = 64;
  // The sizes of a loaded column are summed from the file in chunks of this many bytes.
  static constexpr t4_i32 kSizesChunk = 64 * 1024;

  c4_FormatB(const c4_Property& prop, c4_HandlerSeq& owner);
  ~c4_FormatB() override;

  void Define(int rows, c4_ReadCursor* ptr) override;
  void Commit(c4_SaveContext& ar) override;
  void OldDefine(char type, c4_Persist& persist) override;
  int ItemSize(int index) override;
  const void* Get(int index, int& length) override;
  void Set(int index, const c4_Bytes& buffer) override;
  void Insert(int index, const c4_Bytes& buffer, int count) override;
  void Remove(int index, int count) override;
  c4_Column* GetNthMemoCol(int index, bool alloc = false) override;
  void Unmapped() override;
  // Partial reads and edits of an item, which thereby becomes a memo. Both refuse (false)
  // ranges outside the item.
  bool FetchMemo(int index, t4_i32 offset, int length, c4_Bytes& buffer) override;
  bool EditMemo(int index, t4_i32 pos, t4_i32 diff, t4_i32 offset, const c4_Bytes& bytes) override;

  bool ShouldBeMemo(int length) const;
  // The length of row index's item; start and column receive where its bytes are.
  int ItemLenOffCol(int index, t4_i32& start, c4_Column*& column);
  // Where row index's inline bytes start in the data column.
  t4_i32 Offset(int index) {
    if (_lazy) return LazyOffset(index);
    return _offsets[std::clamp(index, 0, (int)_offsets.size() - 1)];
  }
  // Whether the per-row offset table is still to be built (the column is as loaded, or
  // has only had rows added at its end and items set).
  bool OffsetsPending() const { return _lazy; }
  // Whether the sizes column already holds what a commit's rebuild would make of it for
  // rows rows: the compact form without memos, none due, at the rebuilt width. Rows past
  // the sizes get their zeros.
  bool SizesAreFinal(int rows);

  // State the datafile commit works from.
  c4_Column& DataColumn() { return _data; }
  c4_ColOfInts& SizesColumn() { return _sizeCol; }
  c4_Column& MemoColumn() { return _memoCol; }
  c4_Column* MemoAt(int index) const;
  // Rows at and past this have no memo column.
  int MemoLimit() const { return _memos.GetSize(); }
  bool NeedsRecalc() const { return _recalc; }
  void SetRecalc(bool flag) { _recalc = flag; }
  // Stores buffer as row index's item; with ignoreMemos the inline bytes are replaced even
  // when the row has a memo column.
  void SetOne(int index, const c4_Bytes& buffer, bool ignoreMemos = false);
  // Replaces the inline bytes of row index (whether or not it has a memo column) during a
  // commit's rebuild and returns the change in length; unlike SetOne it adjusts only the
  // offset of the next row, and the caller shifts the later ones.
  t4_i32 ReplaceInline(int index, const c4_Bytes& buffer);
  // Releases the memo column of row index (if any) and clears its slot.
  void DropMemo(int index);
  // Makes memo (owned from now on) the memo column of row index, whose slot must be free.
  void SetMemo(int index, c4_Column* memo);

 protected:
  // Back to an empty column set of rows empty items (also after a damaged load).
  void Reset(int rows);
  // Checks that the sizes column describes the data column for rows items (no negative
  // size, and they add up to its size; false when not) and drops memo slots past rows.
  // The offsets themselves are not built: reads find a row's start from the marks, and
  // the first change builds the table (BuildOffsets).
  bool InitOffsets(int rows);
  t4_i32 LazyOffset(int index);
  // LazyOffset without counting towards building the table (steps receives the cost a
  // lookup counts): changes in the compact form cost no more than with the table, and
  // must not switch forms halfway.
  t4_i32 CompactOffset(int index, int& steps);
  // Switches an offset table that holds no bytes to the compact form (false when the
  // table holds bytes): new columns take rows in that form from the start.
  bool EnterCompact();
  // Adds empty items to the compact form up to rows rows.
  void GrowCompact(int rows);
  // The item of row index in the compact form changed length by diff.
  void ResizeCompact(int index, int diff);
  // Sum of the sizes of rows [first, first + count), which lie in one piece at p when p is
  // not null; negative is set when one of them is below zero.
  int64_t SumSizes(const t4_byte* p, int first, int count, bool& negative);
  // Builds the full offset table from the sizes column, before anything changes.
  void BuildOffsets();
  bool LoadMemos(int rows);
  // The older datafile layouts (see format_commit.cc).
  bool StoredInOtherOrder(int rows);
  bool OldDefineStrings(c4_Persist& persist, int rows);

  c4_Column _data;
  c4_ColOfInts _sizeCol;
  c4_Column _memoCol;
  // Start of each row's bytes in the data column, plus its end: a row's item is the bytes
  // up to the next offset. Rows past the table's end hold empty items (Offset gives them
  // the last entry), so a column of empty items costs no memory per row. A vector, so
  // that appending rows costs amortised constant time.
  std::vector<t4_i32> _offsets;
  // While _lazy (the compact form): the marks (one per kMarkStep rows, then the data
  // column's size), the row count of the sizes column (which holds every row's inline
  // length; rows past it are empty), the last row found and its offset, and the rows
  // summed so far by lookups. Once lookups have cost about what building the table costs,
  // it is built: a column read all over in random order pays at most twice. Rows added at
  // the end and items set keep this form, so that a bulk add holds no table; inserts and
  // removals before the end build it.
  bool _lazy;
  std::vector<t4_i32> _marks;
  int _lazyRows;
  int _lastRow;
  t4_i32 _lastOffset;
  int64_t _lazySteps;
  // One slot per row up to the last row that has had a memo; rows past its end have none.
  // Rows of small items, the usual case, then cost nothing here.
  c4_PtrArray _memos;
  bool _recalc;
};

// Text (S): bytes items that hold their terminating NUL; the empty string is stored as an
// empty item.
class c4_FormatS : public c4_FormatB {
 public:
  using c4_FormatB::c4_FormatB;

  int ItemSize(int index) override;
  const void* Get(int index, int& length) override;
  void Set(int index, const c4_Bytes& buffer) override;
  void Insert(int index, const c4_Bytes& buffer, int count) override;

 private:
  // The item form of a string value: empty for "", else the text with exactly one NUL.
  static const c4_Bytes& AsItem(const c4_Bytes& buffer, c4_Bytes& scratch);
};

// Subviews (V): the serialised nested structures of all rows in one column. On first use
// the column is scanned once for where each row's structure lies; a row's nested handler
// sequence is read from there when that row is first used, so a view of many subviews
// (the blocks of a blocked view) costs little until its rows are read. In a read-only
// storage, nested sequences read so are let go of again (hollowed, see
// c4_HandlerSeq::Hollow) once many others were used since and nothing else holds them, so
// that a reader visiting every row needs memory for the rows it holds, not for all.
class c4_FormatV : public c4_FormatHandler {
 public:
  // Nested sequences deeper than this below their root are not materialised from a
  // datafile (a hostile file could otherwise exhaust the stack).
  static const int kMaxNesting = 1000;
  // Of the nested sequences a read-only storage read, the most recently used this many
  // stay whole: what a reader has just taken (a value's address, a cursor) stays whole.
  static const int kKeptSubviews = 256;

  c4_FormatV(const c4_Property& prop, c4_HandlerSeq& owner);
  ~c4_FormatV() override;

  void Define(int rows, c4_ReadCursor* ptr) override;
  void FlipBytes() override;
  void Commit(c4_SaveContext& ar) override;
  void OldDefine(char type, c4_Persist& persist) override;
  int ItemSize(int index) override;
  const void* Get(int index, int& length) override;
  void Set(int index, const c4_Bytes& buffer) override;
  void Insert(int index, const c4_Bytes& buffer, int count) override;
  void Remove(int index, int count) override;
  void Unmapped() override;
  bool HasSubview(int index) override;

  // The row's nested sequence (read now when pending), created (empty) when missing.
  c4_HandlerSeq& At(int index);
  // Reads every pending row: before the field that describes their stored structures
  // changes.
  void PrepareAll();
  // Forgets the pending rows unread: the storage is letting this column go.
  void DropPending();
  // Makes row index hold a copy of seq's rows (null: no subview).
  void Replace(int index, c4_Sequence* seq);
  void ForgetSubview(int index);
  void SetupAllSubviews();
  // Swaps the nested sequences of row index here and row otherRow of other.
  void ExchangeSlot(int index, c4_FormatV& other, int otherRow);

  // The serialised nested structures, which the datafile commit rewrites.
  c4_Column& StructureColumn() { return _data; }
  bool IsSetUp() const { return _inited; }
  // Once set up, rows at and past this have no subview: walks over the subviews stop here
  // rather than at the row count.
  int SubviewLimit() const { return std::max(_subSeqs.GetSize(), (int)_pending.size()); }
  // Whether row index has a subview that is still to be read from the structure column.
  bool IsPending(int index) const {
    return index >= 0 && index < (int)_pending.size() && _pending[index] >= 0;
  }
  // The row's nested sequence as far as it is read: null for pending rows too.
  c4_HandlerSeq* ReadSlot(int index) const { return Slot(index); }
  // True when a nested structure could not be read (its rows were left without subview).
  bool IsDamaged() const { return _damaged; }
  // Whether nested sequences read from here are let go of when unused (read-only
  // storages, until anything here changes).
  bool LetsGo() const { return _lettingGo; }

 private:
  friend class c4_HandlerSeq;
  // Reads the nested sequence seq (new, or hollow and given its handlers back) from its
  // stored structure at at; charge: first read of those rows (see c4_Persist::ChargeRows).
  bool ReadStored(c4_HandlerSeq& seq, t4_i32 at, bool charge);
  // Reads a hollow sequence's columns again.
  void ReadAgain(c4_HandlerSeq& seq);
  // Notes that row's sequence seq was just read whole, and hollows the least recently
  // used ones beyond kKeptSubviews that nothing else holds.
  void NoteRead(int row, c4_HandlerSeq& seq);
  void HollowUnused();
  // From now on nothing here is let go of: rows are about to move or change, or be written.
  void StopLettingGo();
  c4_HandlerSeq* Slot(int index) const;
  // Slot, after reading the row when it is pending.
  c4_HandlerSeq* Ready(int index) {
    if (IsPending(index)) PrepareRow(index);
    return Slot(index);
  }
  void PrepareRow(int index);
  // Puts seq (may be null) into row index's slot, growing the table when needed.
  void SetSlot(int index, c4_HandlerSeq* seq);
  void FillFrom(c4_HandlerSeq& target, c4_Sequence& source);
  // Per column of nested structure field (null: no columns), whether it is a text or bytes
  // column, which is stored with three locations rather than one.
  static std::vector<bool> TextColumns(const c4_Field* field);
  // Moves the walk past the column locations of one stored row, whose columns are as
  // TextColumns gave them, as the handlers' Define read them; false when the numbers are
  // malformed there.
  static bool SkipColumns(c4_NumberWalk& walk, const std::vector<bool>& text);

  c4_Column _data;
  // One slot per row up to the last row that has had a subview; rows past its end have
  // none, so rows without subviews cost nothing here.
  c4_PtrArray _subSeqs;
  // While rows are pending: a copy of the structure column, and per row where its stored
  // structure starts in it (-1: none pending). Rows past the table's end have none.
  std::vector<t4_byte> _structure;
  std::vector<t4_i32> _pending;
  int _numPending;
  // The row count the structure column describes, until it is parsed.
  int _storedRows;
  bool _inited;
  bool _damaged;
  // Whether sequences read from here are let go of; the rows read whole since the last
  // look (they may be hollowed), the size at which to look next, and the use count that
  // orders them. The copy of the structures stays while any row may need it again.
  bool _lettingGo;
  bool _keepStructure;
  std::vector<int> _readWhole;
  size_t _nextLook;
  t4_i64 _uses;
};

// A new handler for prop's type letter, owned by the caller; null for a letter without a
// column format.
c4_Handler* f4_CreateFormat(const c4_Property& prop, c4_HandlerSeq& seq);

#endif  // TABULA_STORE_FORMAT_H_
