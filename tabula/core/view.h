// Views, rows and row references: the public handle on tabular data. A c4_View is a
// counted reference to a sequence (copying a view never copies rows); c4_RowRef names one
// row (it is defined with the cursor, in property.h); c4_Row is a free-standing row owning a
// private one-row sequence, used as search criterion, insert template and value carrier.
#ifndef TABULA_CORE_VIEW_H_
#define TABULA_CORE_VIEW_H_

#include "tabula/core/bytes.h"
#include "tabula/core/property.h"
#include "tabula/core/str.h"

class c4_CustomViewer;
class c4_Stream;
class c4_View;

class c4_Row : public c4_RowRef {
 public:
  c4_Row();
  c4_Row(const c4_Row& row);
  c4_Row(const c4_RowRef& row);  // NOLINT: rows are made from row references implicitly
  ~c4_Row();

  c4_Row& operator=(const c4_Row& row);
  c4_Row& operator=(const c4_RowRef& row);

  void ConcatRow(const c4_RowRef& row);
  friend c4_Row operator+(const c4_RowRef& a, const c4_RowRef& b);

 private:
  static c4_Cursor Allocate();
  static void Release(c4_Cursor cursor);
};

class c4_View {
 public:
  c4_View(c4_Sequence* seq = nullptr);   // NOLINT
  c4_View(c4_CustomViewer* viewer);      // NOLINT
  c4_View(c4_Stream* stream);            // NOLINT
  c4_View(const c4_Property& property);  // NOLINT
  c4_View(const c4_View& view);
  ~c4_View();
  c4_View& operator=(const c4_View& view);

  c4_Sequence* Sequence() const { return _seq; }

  int GetSize() const;
  void SetSize(int newSize, int growBy = -1);
  void RemoveAll() { SetSize(0); }

  c4_RowRef GetAt(int index) const { return c4_RowRef(c4_Cursor(*_seq, index)); }
  c4_RowRef operator[](int index) const { return GetAt(index); }
  void SetAt(int index, const c4_RowRef& row);
  void SetAtGrow(int index, const c4_RowRef& row);
  int Add(const c4_RowRef& row);
  void InsertAt(int index, const c4_RowRef& row, int count = 1);
  void RemoveAt(int index, int count = 1);
  void InsertAt(int index, const c4_View& view);

  bool GetItem(int row, int column, c4_Bytes& buffer);
  void SetItem(int row, int column, const c4_Bytes& buffer) const;

  int NumProperties() const;
  const c4_Property& NthProperty(int column) const;
  int AddProperty(const c4_Property& property);
  int FindPropIndexByName(const char* name) const;
  int FindProperty(int propId);
  const char* Description() const;
  c4_View operator,(const c4_Property& property) const;

  c4_View Clone() const;
  c4_View Duplicate() const;

  // Derived and computed views (defined with the view algebra).
  c4_View Sort() const;
  c4_View SortOn(const c4_View& props) const;
  c4_View SortOnReverse(const c4_View& props, const c4_View& down) const;
  c4_View Select(const c4_RowRef& criterion) const;
  c4_View SelectRange(const c4_RowRef& low, const c4_RowRef& high) const;
  c4_View Project(const c4_View& props) const;
  c4_View ProjectWithout(const c4_View& props) const;
  c4_View Slice(int first, int limit = -1, int step = 1) const;
  c4_View Product(const c4_View& view) const;
  c4_View RemapWith(const c4_View& view) const;
  c4_View Pair(const c4_View& view) const;
  c4_View Concat(const c4_View& view) const;
  c4_View Rename(const c4_Property& oldProp, const c4_Property& newProp) const;
  c4_View GroupBy(const c4_View& keys, const c4_ViewProp& subview) const;
  c4_View Counts(const c4_View& keys, const c4_IntProp& count) const;
  c4_View Unique() const;
  c4_View Union(const c4_View& view) const;
  c4_View Intersect(const c4_View& view) const;
  c4_View Different(const c4_View& view) const;
  c4_View Minus(const c4_View& view) const;
  c4_View JoinProp(const c4_ViewProp& subview, bool outer = false) const;
  c4_View Join(const c4_View& keys, const c4_View& view, bool outer = false) const;
  c4_View ReadOnly() const;
  c4_View Hash(const c4_View& map, int numKeys = 1) const;
  c4_View Blocked() const;
  c4_View Ordered(int numKeys = 1) const;
  c4_View Indexed(const c4_View& map, const c4_View& props, bool unique = false) const;

  int Find(const c4_RowRef& criterion, int start = 0) const;
  int Search(const c4_RowRef& criterion) const;
  int Locate(const c4_RowRef& criterion, int* position = nullptr) const;
  int GetIndexOf(const c4_RowRef& row) const;
  int RestrictSearch(const c4_RowRef& criterion, int& pos, int& count);
  int Compare(const c4_View& view) const;
  bool IsCompatibleWith(const c4_View& dest) const;
  void RelocateRows(int from, int count, c4_View& dest, int pos);

  friend bool operator==(const c4_View& a, const c4_View& b) { return a.Compare(b) == 0; }
  friend bool operator!=(const c4_View& a, const c4_View& b) { return a.Compare(b) != 0; }
  friend bool operator<(const c4_View& a, const c4_View& b) { return a.Compare(b) < 0; }

 protected:
  void _IncSeqRef();
  void _DecSeqRef();

  c4_Sequence* _seq;
};

// Creates a new, empty, in-memory handler sequence (no persist). Declared here so views and
// rows can make one; defined with the handler sequences of the store.
c4_Sequence* f4_CreateMemorySeq();

#endif  // TABULA_CORE_VIEW_H_
