// Views, rows and row references: the public handle on tabular data. A c4_View is a
// counted reference to a sequence (copying a view never copies rows); c4_RowRef names one
// row (it is defined with the cursor, in property.h); c4_Row is a free-standing row owning a
// private one-row sequence, used as search criterion, insert template and value carrier.
//
// Nothing here checks row or column indices: an index out of range is the caller's fault
// and is not detected. Missing rows and matches are reported as -1, an insertion point or
// a count of 0, as each method says.
//
// Some members need a layer above the core. c4_View declares them here, inline, so that
// they read as members (v.SortOn(props)); their definitions and contracts are in the
// header of the layer that provides them, which a program includes to use them
// (tabula/tabula.h includes all of them):
//   the view algebra (Sort ... Indexed)          tabula/views/algebra.h, views library
//   the constructor from a c4_CustomViewer       tabula/views/custom.h, views library
//   IsCompatibleWith, RelocateRows, IsDetached   tabula/store/view_store.h, store library
#ifndef TABULA_CORE_VIEW_H_
#define TABULA_CORE_VIEW_H_

#include "tabula/core/bytes.h"
#include "tabula/core/property.h"
#include "tabula/core/str.h"

class c4_CustomViewer;
class c4_View;

class c4_Row : public c4_RowRef {
 public:
  // A row of no properties, owning a private in-memory one-row sequence.
  c4_Row();
  // A new row holding a copy of row's properties and values.
  c4_Row(const c4_Row& row);
  c4_Row(const c4_RowRef& row);  // NOLINT: rows are made from row references implicitly
  ~c4_Row();

  // Copies row's values into this row, adding the properties it lacks (its other
  // properties get cleared values); assigning a row to itself changes nothing.
  c4_Row& operator=(const c4_Row& row);
  c4_Row& operator=(const c4_RowRef& row);

  // Sets every value of row on this row, adding missing properties; values of properties
  // both have are overwritten, the others kept.
  void ConcatRow(const c4_RowRef& row);
  // A new row with a's values, then ConcatRow(b).
  friend c4_Row operator+(const c4_RowRef& a, const c4_RowRef& b);

 private:
  static c4_Cursor Allocate();
  static void Release(c4_Cursor cursor);
};

class c4_View {
 public:
  // A view on seq (one more reference to it); with null, on a new empty in-memory view.
  c4_View(c4_Sequence* seq = nullptr);  // NOLINT
  // A view on a new custom sequence hosting viewer, which it owns from now on; with null,
  // a new empty in-memory view. Defined in tabula/views/custom.h.
  inline c4_View(c4_CustomViewer* viewer);  // NOLINT
  // A new empty in-memory view with the one property.
  c4_View(const c4_Property& property);  // NOLINT
  // Shares view's sequence (one more reference); no rows are copied.
  c4_View(const c4_View& view);
  // Drops the reference; the sequence goes with its last one.
  ~c4_View();
  // Moves this view to view's sequence (nothing when it is already there).
  c4_View& operator=(const c4_View& view);

  // The sequence behind the view; never null.
  c4_Sequence* Sequence() const { return _seq; }

  // The number of rows.
  int GetSize() const;
  // Adds rows holding cleared values at the end, or removes the rows from newSize on; a
  // negative size counts as 0. growBy is ignored.
  void SetSize(int newSize, int growBy = -1);
  // Removes every row.
  void RemoveAll() { SetSize(0); }

  // A reference to row index (valid while the view's sequence lives; index unchecked).
  c4_RowRef GetAt(int index) const { return c4_RowRef(c4_Cursor(*_seq, index)); }
  c4_RowRef operator[](int index) const { return GetAt(index); }
  // Replaces the values of row index by row's, adding properties this view lacks; its
  // properties that row lacks get cleared values. Index unchecked.
  void SetAt(int index, const c4_RowRef& row);
  // SetAt, first growing the view to index + 1 rows when it is shorter.
  void SetAtGrow(int index, const c4_RowRef& row);
  // Appends a copy of row (adding properties as SetAt does) and returns its index.
  int Add(const c4_RowRef& row);
  // Inserts count copies of row before index (0 <= index <= GetSize()); count <= 0 does
  // nothing.
  void InsertAt(int index, const c4_RowRef& row, int count = 1);
  // Removes count rows from index on; count <= 0 does nothing; the range is unchecked.
  void RemoveAt(int index, int count = 1);
  // Inserts a copy of every row of view before index (view may be this very view).
  void InsertAt(int index, const c4_View& view);

  // The value of the column-th property in row (referring to the column's storage, valid
  // until that column changes); false when the sequence has no value for it. Indices
  // unchecked.
  bool GetItem(int row, int column, c4_Bytes& buffer);
  // Stores buffer as the value of the column-th property in row; an empty buffer stores
  // the type's cleared value. Indices unchecked.
  void SetItem(int row, int column, const c4_Bytes& buffer) const;

  // The number of properties (columns).
  int NumProperties() const;
  // The property of column (unchecked).
  const c4_Property& NthProperty(int column) const;
  // The column of property, added (with cleared values in every row) when missing; -1 for
  // an invalid property or a column the sequence refuses.
  int AddProperty(const c4_Property& property);
  // The first column whose property name equals name, ignoring case; -1 when none does.
  int FindPropIndexByName(const char* name) const;
  // The column of the property with id propId, or -1.
  int FindProperty(int propId);
  // The structure description of the view ("name:S,age:I", subviews in brackets), or null
  // when its sequence has none (derived and computed views). Valid until the next call.
  const char* Description() const;
  // A new empty view with this view's properties plus property (chains build lists).
  c4_View operator,(const c4_Property& property) const;

  // A new empty in-memory view with the same properties in the same order.
  c4_View Clone() const;
  // A new in-memory view holding a copy of every row (subviews copied by value).
  c4_View Duplicate() const;

  // The view algebra: each returns a new view over this one; see tabula/views/algebra.h.
  inline c4_View Sort() const;
  inline c4_View SortOn(const c4_View& props) const;
  inline c4_View SortOnReverse(const c4_View& props, const c4_View& down) const;
  inline c4_View Select(const c4_RowRef& criterion) const;
  inline c4_View SelectRange(const c4_RowRef& low, const c4_RowRef& high) const;
  inline c4_View Project(const c4_View& props) const;
  inline c4_View ProjectWithout(const c4_View& props) const;
  inline c4_View Slice(int first, int limit = -1, int step = 1) const;
  inline c4_View Product(const c4_View& view) const;
  inline c4_View RemapWith(const c4_View& view) const;
  inline c4_View Pair(const c4_View& view) const;
  inline c4_View Concat(const c4_View& view) const;
  inline c4_View Rename(const c4_Property& oldProp, const c4_Property& newProp) const;
  inline c4_View GroupBy(const c4_View& keys, const c4_ViewProp& subview) const;
  inline c4_View Counts(const c4_View& keys, const c4_IntProp& count) const;
  inline c4_View Unique() const;
  inline c4_View Union(const c4_View& view) const;
  inline c4_View Intersect(const c4_View& view) const;
  inline c4_View Different(const c4_View& view) const;
  inline c4_View Minus(const c4_View& view) const;
  inline c4_View JoinProp(const c4_ViewProp& subview, bool outer = false) const;
  inline c4_View Join(const c4_View& keys, const c4_View& view, bool outer = false) const;
  inline c4_View ReadOnly() const;
  inline c4_View Hash(const c4_View& map, int numKeys = 1) const;
  inline c4_View Blocked() const;
  inline c4_View Ordered(int numKeys = 1) const;
  inline c4_View Indexed(const c4_View& map, const c4_View& props, bool unique = false) const;

  // The first row at or after start (negative: 0) whose values equal criterion's in every
  // property of criterion (text ignoring case; a property this view lacks compares as its
  // cleared value); -1 when there is none.
  int Find(const c4_RowRef& criterion, int start = 0) const;
  // Binary search in a view sorted ascending on its properties: the index of the first
  // row not less than criterion, GetSize() when there is none. Unsorted: some index.
  int Search(const c4_RowRef& criterion) const;
  // Binary search in a sorted view: the number of rows equal to criterion (over
  // criterion's properties); stores the index of the first row not less than criterion
  // through position unless it is null.
  int Locate(const c4_RowRef& criterion, int* position = nullptr) const;
  // The index in this view of row, a row of this view or of a filter, sort or projection
  // derived from it (through any number of steps); -1 when row comes from elsewhere.
  int GetIndexOf(const c4_RowRef& row) const;
  // Lets the sequence narrow the rows [pos, pos + count) a search for criterion must
  // look at (pos and count may change): 0 when matches may remain, -1 when none can.
  int RestrictSearch(const c4_RowRef& criterion, int& pos, int& count);
  // Orders two views row by row over this view's properties, then by length: -1, 0 or
  // +1. Two views on one sequence are equal.
  int Compare(const c4_View& view) const;
  // See tabula/store/view_store.h.
  inline bool IsCompatibleWith(const c4_View& dest) const;
  inline void RelocateRows(int from, int count, c4_View& dest, int pos);

  // Why a change made through this view was refused, or null when none was since the
  // view's sequence was made or ClearFailure was last called. A refused change (SetAt,
  // SetItem, InsertAt, Add, RemoveAt, SetSize, a cell assignment through a row of this
  // view) changes nothing and keeps its usual result (Add still returns an index); this
  // is how the caller learns of it. The failure belongs to the sequence, so every view on
  // it sees it; the first reason is kept until ClearFailure. Changes that refuse: any
  // change of a selection or sort (Select, SelectRange, Sort, SortOn...), of a read-only
  // view, of a computed view that does not take changes (Slice with a step other than 1,
  // Product, GroupBy, Join...), a Move on a computed view, and a change a hash view cannot
  // make because its map is unusable or its table cannot grow.
  const char* Failure() const;
  // Forgets the failure, so that the next refusal is reported.
  void ClearFailure();

  // How many changes were made to the rows or values of the view's sequence since it was
  // made, through this view or any other way: something computed from the rows and kept
  // aside is current while the count stays the same. Only grows; a change may count more
  // than once. A change of a subview's rows counts for the subview, not for its parent.
  t4_i64 NumChanges() const;
  // Whether the view's rows belonged to a storage that has let go of them: the storage was
  // rolled back, loaded again or closed, or the row holding the view as a subview was
  // removed (itself or a row above it). Such a view keeps its row count but no stored
  // columns, and what is written into it is stored nowhere. False for every other view,
  // in-memory and derived views included. See tabula/store/view_store.h.
  inline bool IsDetached() const;

  // Comparisons through Compare.
  friend bool operator==(const c4_View& a, const c4_View& b) { return a.Compare(b) == 0; }
  friend bool operator!=(const c4_View& a, const c4_View& b) { return a.Compare(b) != 0; }
  friend bool operator<(const c4_View& a, const c4_View& b) { return a.Compare(b) < 0; }

 protected:
  void IncSeqRef();
  void DecSeqRef();

  c4_Sequence* _seq;
};

#endif  // TABULA_CORE_VIEW_H_
