// c4_HandlerSeq: the concrete sequence behind every stored and in-memory view. It owns one
// column handler per property and the row count; its first NumFields() handlers are the
// stored columns, in the order of the subfields of its field (a node of the storage's
// field tree). Subview columns hold one nested handler sequence per row.
#ifndef TABULA_STORE_HANDLER_SEQ_H_
#define TABULA_STORE_HANDLER_SEQ_H_

#include "tabula/core/handler.h"
#include "tabula/core/sequence.h"
#include "tabula/store/field.h"

class c4_FormatV;

class c4_HandlerSeq : public c4_Sequence {
 public:
  // Row counts read from a datafile above this are taken as damage: no datafile of this
  // system holds so many rows in one view, and the per-row tables would exhaust memory.
  static const int kMaxStoredRows = 1 << 26;

  explicit c4_HandlerSeq(c4_Persist* persist);
  // The nested sequence for one row of the subview column that handler serves in owner.
  // hollow: made without its columns, which its first use that needs them adds (for a row
  // stored empty, whose readers mostly ask only how many rows it has).
  c4_HandlerSeq(c4_HandlerSeq& owner, c4_Handler* handler, bool hollow = false);

  int NumRows() const override { return _numRows; }
  // Final: Get below reads the handlers straight from _handlers. A hollow sequence reads
  // its handlers back first (see Hollow).
  int NumHandlers() const final {
    if (_hollow) Refill();
    return _handlers.GetSize();
  }
  c4_Handler& NthHandler(int column) const final {
    if (_hollow) Refill();
    return *(c4_Handler*)_handlers.GetAt(column);
  }
  const c4_Sequence* HandlerContext(int column) const override;
  int AddHandler(c4_Handler* handler) override;
  c4_Handler* CreateHandler(const c4_Property& prop) override;
  const char* Description() override;
  void SetNumRows(int count) override;
  c4_Persist* Persist() const override { return _persist; }
  // The common cell read, without the virtual handler lookups of c4_Sequence::Get. Final,
  // as GetScalar below must read what it reads.
  bool Get(int index, int propId, c4_Bytes& buffer) final {
    int column = PropIndex(propId);
    if (column < 0) return false;
    NthHandler(column).GetBytes(index, buffer);
    return true;
  }
  // The numeric cell read: straight to the handler's typed read. Both paths end in a
  // tail call, which keeps the common one a handful of instructions.
  void GetScalar(int index, int propId, void* dest, int size) final {
    int column = OwnCachedColumn(propId);
    if (column < 0) return GetScalarUncached(index, propId, dest, size);
    NthHandler(column).GetScalar(index, dest, size);
  }

  // Makes this sequence a root: one row, an empty structure, itself as parent.
  void DefineRoot();
  bool IsRoot() const { return _parent == this; }
  c4_HandlerSeq* Parent() const { return _parent; }
  const c4_Field* Definition() const { return _field; }

  int NumFields() const { return _field != nullptr ? _field->NumSubFields() : 0; }
  c4_Field& Field(int index) const { return _field->SubField(index); }
  char ColumnType(int index) const;
  bool IsNested(int index) const { return ColumnType(index) == c4_Property::kView; }
  c4_Field* FindField(const c4_Handler* handler) const;
  // The nested sequence of row of a subview column (created when missing); null when the
  // column is no subview column.
  c4_HandlerSeq* SubEntry(int column, int row) const;

  // Brings the handlers, and recursively those of every nested sequence, in line with
  // field. Returns false, changing nothing, when field cannot define stored columns
  // (c4_Field::Check). A root takes ownership of field (unless remove is set).
  bool Restructure(c4_Field& field, bool remove);
  // Reads one stored sequence (optionally with its description) from a serialised
  // structure. Returns false, and marks the cursor damaged, when the bytes do not describe
  // a sequence; the sequence is then left with no rows.
  // charge: count the rows against the datafile's bound (not when the same stored rows
  // are read again).
  bool Prepare(c4_ReadCursor* cursor, bool describes, bool charge = true);
  // Reads the column locations of an older-format datafile through the persist.
  void OldPrepare();

  void DetachFromParent();
  void DetachFromStorage(bool full);
  // Whether a storage held this sequence and let go of it in full (DetachFromStorage):
  // a rollback, load or close of the storage, or the removal of the row holding it.
  bool LeftStorage() const { return _leftStorage; }
  // Before the file image is rebuilt: no column of this tree keeps a segment in it, and
  // every value stays readable (Unmapped on every handler, recursively).
  void UnmappedAll();
  void FlipAllBytes();
  // Swaps the values of row here with otherRow of other; both have the same columns.
  void ExchangeEntries(int row, c4_HandlerSeq& other, int otherRow);

  // How many nested levels lie between this sequence and its root (0 for a root or a
  // detached sequence).
  int Depth() const;

  // A nested sequence of a read-only storage, read from its row's stored structure, can
  // give its handlers and columns back while nothing else holds it, and read them again
  // from the same stored structure on its next use. The sequence object itself stays, so
  // that row references and cursors into it stay good. Whether it may now: only its row
  // holds it (nothing derived from it, no view), it is unchanged since it was read, it
  // has only its stored columns, and none of its subview columns was set up (their
  // nested sequences would go with it).
  bool CanHollow() const;
  // Deletes the handlers; the next NumHandlers or NthHandler reads them again.
  void Hollow();
  bool IsHollow() const { return _hollow; }

 protected:
  ~c4_HandlerSeq() override;

 private:
  c4_FormatV* SubviewHandler(int column) const;
  // GetScalar for a column that is missing or not (yet) cached.
  void GetScalarUncached(int index, int propId, void* dest, int size);
  // Restructure without the up-front check (the tree was checked once at the top).
  void DoRestructure(c4_Field& field, bool remove);
  // Takes nested (now in row of subview column) as a child: parent and structure follow.
  void AdoptNested(c4_HandlerSeq& nested, int column);
  // Leaves the storage's field tree: no field here or in any nested sequence.
  void DropField();
  // Forgets the nested rows not yet read, here and in every nested sequence read so far.
  void DropPendingRows();
  // Makes the kept handler at position column and the subfield agree on the type.
  void MatchType(c4_Field& sub, int column);
  void Fail(c4_ReadCursor* cursor);
  // One handler per subfield of the field, as a nested sequence starts.
  void AddFieldHandlers();
  // Reads the handlers of a hollow sequence again (see Hollow); const, as the handler
  // lookups that need it are.
  void Refill() const;
  // Forgets being hollow without reading anything: the sequence leaves its storage.
  void DropHollow() { _hollow = false; }

  friend class c4_FormatV;

  c4_PtrArray _handlers;
  c4_Persist* _persist;
  c4_Field* _field;
  c4_HandlerSeq* _parent;
  int _numRows;
  bool _leftStorage;
  // A nested sequence read from a stored structure: where it lies in its subview column's
  // copy of the structures (kNotStored: it was not read from one; kStoredEmpty: its row was
  // stored without rows, so it reads again as a new empty sequence), and, while its column
  // can let it go, its row there, the column's use count when last used, and its change
  // count when read.
  static const t4_i32 kNotStored = -1;
  static const t4_i32 kStoredEmpty = -2;
  c4_FormatV* _source = nullptr;
  t4_i32 _storedAt = kNotStored;
  int _storedRow = -1;
  t4_i64 _lastUse = 0;
  t4_i64 _changesWhenRead = 0;
  bool _hollow = false;
};

#endif  // TABULA_STORE_HANDLER_SEQ_H_
