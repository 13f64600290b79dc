// Mapped views: computed views that give a base view a key discipline or another physical
// layout while presenting the same rows and properties.
//   hash      unique leading key properties, found through an open-addressing table that
//             lives in a second view (so it can be stored with the data);
//   blocked   one large view kept as a table of blocks of about a thousand rows, so that
//             inserts and deletes move little data;
//   ordered   a base kept sorted and unique on its leading key properties;
//   indexed   a base paired with a map of its row numbers in key order;
//   read-only a base that refuses every change.
// Each is a c4_CustomViewer; c4_View::Hash, Blocked, Ordered, Indexed and ReadOnly wrap
// them through the f4_Create... factories below.
#ifndef TABULA_VIEWS_MAPPED_H_
#define TABULA_VIEWS_MAPPED_H_

#include <memory>
#include <string>
#include <vector>

#include "tabula/core/array.h"
#include "tabula/core/view.h"
#include "tabula/views/custom.h"

// The key values of one row, copied out of their sequence so that reading other rows (which
// may reuse that sequence's temporary buffer) cannot invalidate them, and normalised so that
// every value is well formed for its type before it reaches a type comparison. The first few
// values live in the key itself: a key kept across lookups makes no allocation for small
// values.
class c4_MappedKey {
 public:
  c4_MappedKey() : _count(0) {}

  // Reads, for each of the base columns `cols`, the value of that column's property from the
  // row at `row`. A property the row lacks, or holds with another type, fails the fetch
  // (false) unless `clearMissing`, when it takes the type's cleared value instead (which is
  // what the base stores for it when the row is inserted).
  bool Fetch(c4_View& base, const std::vector<int>& cols, c4_Cursor row, bool clearMissing);
  // The same over the leading base columns 0 .. numCols - 1.
  bool FetchLeading(c4_View& base, int numCols, c4_Cursor row, bool clearMissing);

  // Sign of (this key - the key of base row `row`) over the same columns. Rows outside the
  // base compare as greater, so a stale row number can never be read.
  int CompareRow(c4_View& base, const std::vector<int>& cols, int row) const;
  int CompareLeading(c4_View& base, int numCols, int row) const;
  // Sign of (this key - other), for keys fetched over the same columns.
  int Compare(const c4_MappedKey& other) const;

  int Count() const { return _count; }
  const c4_Bytes& Value(int i) const { return i < kInline ? _inlineValues[i] : _more[i - kInline]; }
  char Type(int i) const { return _types[i]; }

 private:
  static const int kInline = 2;

  template <typename ColumnOf>
  bool FetchColumns(c4_View& base, int n, ColumnOf column, c4_Cursor row, bool clearMissing);
  template <typename ColumnOf>
  int CompareColumns(c4_View& base, int n, ColumnOf column, int row) const;
  void SetCount(int n);
  c4_Bytes& At(int i) { return i < kInline ? _inlineValues[i] : _more[i - kInline]; }

  int _count;
  c4_Bytes _inlineValues[kInline];
  std::vector<c4_Bytes> _more;
  std::string _types;
};

// Base columns 0 .. n-1, with n limited to the columns the base has now.
std::vector<int> f4_LeadingColumns(const c4_View& base, int numKeys);

// The viewers whose rows are the rows of one base view, read as they are: the template is the
// base's properties, the size its row count, and reads outside its rows find nothing.
class c4_MappedViewer : public c4_CustomViewer {
 public:
  explicit c4_MappedViewer(c4_Sequence& seq) : _base(&seq) {}
  ~c4_MappedViewer() override;

  c4_View GetTemplate() override;
  int GetSize() override;
  bool GetItem(int row, int column, c4_Bytes& buffer) override;

 protected:
  bool HasRow(int row) const { return row >= 0 && row < _base.GetSize(); }

  c4_View _base;
};

class c4_ColOfInts;

// The hash view. Opening one over an existing map checks the map's shape; the map is
// checked in one pass (every base row held by exactly one slot, under its own key's code)
// before the first answer that relies on it: a lookup that finds nothing, or a change. The
// slots' probe paths are trusted until a probe meets one that cannot be right, which
// rebuilds the table from the base before the answer is given.
class c4_HashViewer : public c4_MappedViewer {
 public:
  c4_HashViewer(c4_Sequence& seq, int numKeys, c4_Sequence* map);
  ~c4_HashViewer() override;

  int Lookup(c4_Cursor key, int& count) override;
  bool SetItem(int row, int column, const c4_Bytes& buffer) override;
  bool InsertRows(int position, c4_Cursor value, int count = 1) override;
  bool RemoveRows(int position, int count = 1) override;

  using c4_MappedViewer::InsertRows;
  using c4_MappedViewer::Lookup;

  // The hash code of a key row; never 0 (0 marks unused slots).
  t4_i32 CalcHash(c4_Cursor cursor);
  // The slot holding the key of `cursor`, or else the slot where it would go (the first
  // dummy on its probe path, else the unused slot that ended it); -1 when the probe path
  // holds neither.
  int LookDict(t4_i32 hash, c4_Cursor cursor);
  bool KeySame(int row, c4_Cursor cursor);

  // The table itself, readable for inspection.
  const c4_View& Map() const { return _map; }
  int GetPoly();
  int GetSpare();
  t4_i32 Row(int slot);
  t4_i32 Hash(int slot);
  // How many times the table was rebuilt because a probe found it inconsistent.
  int Repairs() const { return _repairs; }

  // Checks the table's own layout (check.h): 2^k slots (kMinBits <= k <= kMaxBits) and a
  // control row with the polynomial of that size and a spare count that leaves an unused
  // slot, and no base row held by two slots. Whether the slots agree with the base is left
  // to the probes, as the base may be changed directly. Does nothing for a view that could
  // set up no table. Aborts naming what is broken.
  void AssertValid() const;

  // The hash code of key values already fetched; exposed so that the hash rule can be
  // checked against known values.
  static t4_i32 HashKey(const c4_MappedKey& key);

 private:
  int NumKeys() const;
  // Points the slot reads straight at the map's integer columns when it has them; called
  // at the start of every operation, as the map's columns may change in between.
  void BindMap();
  // Slot reads for this file's own use (defined inline there).
  t4_i32 RowAt(int slot) const;
  t4_i32 HashAt(int slot) const;
  // LookDict for fetched key values. A slot that no sound table holds (a row number beyond
  // the base, a negative row with a positive code, a code that is not its row's) or a
  // path without an end sets _broken; the answer is then not to be trusted.
  // `matched` tells whether the slot holds the key (else it is where the key would go).
  int LookKey(t4_i32 hash, const c4_MappedKey& key, bool& matched);
  // LookKey, after rebuilding the table once when the probe proved it inconsistent.
  int Probe(t4_i32 hash, const c4_MappedKey& key, bool& matched);
  // Rebuilds the table from the base; false when no table can be made.
  bool Repair();
  bool FetchRow(int row, c4_MappedKey& key);
  bool InsertDict(int row);
  // InsertDict for a change through the view: grows the table when the row finds no slot,
  // and rebuilds it when the probe proved it inconsistent.
  bool AddToDict(int row);
  // The slot that holds this very row, or -1; FreeSlot makes a slot a dummy (not for -1).
  // A removal finds the slot before the base changes and frees it after the base took it.
  int OwnSlot(int row);
  void FreeSlot(int slot);
  bool DictResize(int minimum);
  // A private copy of an inserted row, made in a row kept for the purpose.
  const c4_Row& CopyOf(c4_Cursor value);
  bool MapShapeFits();
  bool MapHoldsTheBase();
  // Checks the map whole once (MapHoldsTheBase), rebuilding it when it fails; false when
  // no table can be made. Everything that relies on more than one slot's word calls it.
  bool Vet();
  // Whether every row's key has the code it is held under (codes, by row).
  bool CodesFollowTheRule(const std::vector<t4_i32>& codes);
  void ShiftRows(int from, int delta);

  bool IsUnused(int slot);
  bool IsDummy(int slot);
  bool IsActive(int slot) { return Row(slot) >= 0; }
  // RemoveRows without the check on return, for a change that is not complete until the
  // caller's own work is done.
  bool DropRows(int position, int count);
  void SetPoly(int value);
  void SetSpare(int value);
  void SetRow(int slot, t4_i32 row);
  void SetHash(int slot, t4_i32 hash);
  t4_i32 GetInt(int slot, int column);
  void SetInt(int slot, int column, t4_i32 value);

  c4_View _map;
  int _numKeys;
  c4_IntProp _pHash;
  c4_IntProp _pRow;
  int _hashCol;
  int _rowCol;
  bool _usable;  // false when no table could be set up; changes are then refused
  // Direct reads of the map's "_H" and "_R" values (null: through the map's sequence).
  c4_ColOfInts* _hashData;
  c4_ColOfInts* _rowData;
  bool _mapIsHandlerSeq;  // the map's handlers serve its own rows, so they can be read straight
  bool _broken;           // a probe met a slot no sound table holds
  bool _vetted;           // the map was checked whole against the base, or built from it
  int _repairs;
  std::unique_ptr<c4_Row> _copy;  // see CopyOf
};

class c4_BlockedViewer : public c4_CustomViewer {
 public:
  explicit c4_BlockedViewer(c4_Sequence& seq);
  ~c4_BlockedViewer() override;

  c4_View GetTemplate() override;
  int GetSize() override;
  bool GetItem(int row, int column, c4_Bytes& buffer) override;
  bool SetItem(int row, int column, const c4_Bytes& buffer) override;
  bool InsertRows(int position, c4_Cursor value, int count = 1) override;
  bool RemoveRows(int position, int count = 1) override;

  using c4_CustomViewer::InsertRows;

  // The block holding logical row `position`; position becomes the row within it.
  int Slot(int& position);
  // Number of data blocks, their separator offsets and each block, for inspection.
  int NumBlocks() const { return _offsets.GetSize(); }
  t4_i32 Offset(int block) const { return _offsets.GetAt(block); }
  c4_View Block(int index) const;

  // Checks the offsets against the blocks (check.h): one per data block, each the logical
  // number of the separator after its block, so that the last is the row count, and one
  // separator row between each two data blocks. Does nothing for a block table the view
  // found unusable. Aborts naming what is broken.
  void AssertValid() const;

 private:
  friend class c4_BlockedTestAccess;  // tests only: damages the offsets

  bool Locate(int row, int column, c4_View& block, int& local, int& propId);
  // Each false when the block table refused its part, having changed nothing.
  bool Split(int block, int row);
  bool Merge(int block);
  bool NewBlock(int index, c4_View& block);
  void AddToOffsets(int from, int delta);
  int Last() const { return _offsets.GetSize() - 1; }

  c4_View _base;
  c4_ViewProp _pBlock;
  c4_DWordArray _offsets;
  c4_View _layout;  // the properties of the first block: the columns of the view
  bool _usable;     // false for a block table that does not hold a consistent blocked view
};

class c4_OrderedViewer : public c4_MappedViewer {
 public:
  c4_OrderedViewer(c4_Sequence& seq, int numKeys);
  ~c4_OrderedViewer() override;

  int Lookup(c4_Cursor key, int& count) override;
  bool SetItem(int row, int column, const c4_Bytes& buffer) override;
  bool InsertRows(int position, c4_Cursor value, int count = 1) override;
  bool RemoveRows(int position, int count = 1) override;

  using c4_MappedViewer::InsertRows;
  using c4_MappedViewer::Lookup;

  // Sign of (the key of `cursor` - the key of base row `row`).
  int KeyCompare(int row, c4_Cursor cursor);

 private:
  int LowerBound(const c4_MappedKey& key, const std::vector<int>& cols);

  int _numKeys;
};

class c4_IndexedViewer : public c4_MappedViewer {
 public:
  c4_IndexedViewer(c4_Sequence& seq, c4_Sequence& map, const c4_View& props, bool unique);
  ~c4_IndexedViewer() override;

  int Lookup(c4_Cursor key, int& count) override;
  bool SetItem(int row, int column, const c4_Bytes& buffer) override;
  bool InsertRows(int position, c4_Cursor value, int count = 1) override;
  bool RemoveRows(int position, int count = 1) override;

  using c4_MappedViewer::InsertRows;
  using c4_MappedViewer::Lookup;

  int KeyCompare(int row, c4_Cursor cursor);
  const c4_View& Map() const { return _map; }

 private:
  std::vector<int> KeyColumns();
  bool FetchRow(int row, const std::vector<int>& cols, c4_MappedKey& key);
  t4_i32 MapRow(int index);
  int MapBound(const c4_MappedKey& key, const std::vector<int>& cols, bool after);
  int MapIndexOf(int row);
  void InsertMapEntry(int row);
  bool MapFits();
  void RebuildMap();

  c4_View _map;
  c4_View _props;
  bool _unique;
  c4_IntProp _mapProp;
};

class c4_ReadOnlyViewer : public c4_MappedViewer {
 public:
  explicit c4_ReadOnlyViewer(c4_Sequence& seq);
  ~c4_ReadOnlyViewer() override;

  int Lookup(c4_Cursor key, int& count) override;
};

c4_CustomViewer* f4_CreateReadOnly(c4_Sequence& seq);
c4_CustomViewer* f4_CreateHash(c4_Sequence& seq, int numKeys, c4_Sequence* map = nullptr);
c4_CustomViewer* f4_CreateBlocked(c4_Sequence& seq);
c4_CustomViewer* f4_CreateOrdered(c4_Sequence& seq, int numKeys);
c4_CustomViewer* f4_CreateIndexed(c4_Sequence& seq, c4_Sequence& map, const c4_View& props,
                                  bool unique = false);

#endif  // TABULA_VIEWS_MAPPED_H_
