// The regrouping viewers: group-by (one row per distinct key, holding the group's other
// columns as a subview or the group's row count), flattening of a subview column
// (JoinProp), and the join of two views on key properties. All three work on views sorted
// on their keys and compute their row maps once, when made; cell values are read live.
#ifndef TABULA_VIEWS_GROUP_H_
#define TABULA_VIEWS_GROUP_H_

#include "tabula/core/array.h"
#include "tabula/views/positional.h"

class c4_GroupByViewer : public c4_TemplateViewer {
 public:
  // result is a subview property (GroupBy) or an integer property (Counts).
  c4_GroupByViewer(c4_Sequence& seq, const c4_View& keys, const c4_Property& result);
  ~c4_GroupByViewer() override;

  int GetSize() override;
  bool GetItem(int row, int column, c4_Bytes& buffer) override;

  // Marks in flags the rows r in [lo, hi) of the sorted key view whose key differs from
  // row r - 1, and returns how many there are.
  int ScanTransitions(int lo, int hi, t4_byte* flags, const c4_View& keyView);

  // The key comparisons made while finding the groups (a measure of the scan's cost).
  long KeyComparisons() const { return _comparisons; }

 protected:
  // The key columns: the group's first sorted row.
  bool Source(int row, int column, Cell& cell) override;

 private:
  bool IsKeyEqual(c4_Sequence& keys, int a, int b);
  // The subview of group g, made on first use and kept while this viewer lives, so a
  // value handed out stays valid however many other groups are read meanwhile.
  c4_Sequence* GroupView(int group);

  c4_View _parent;
  c4_View _keys;
  c4_View _sorted;
  c4_PtrArray _groupViews;  // counted references, null until used
  int _resultColumn;
  char _resultType;
  c4_DWordArray _map;  // first sorted row of each group, then the row count
  long _comparisons;
};

class c4_JoinPropViewer : public c4_TemplateViewer {
 public:
  c4_JoinPropViewer(c4_Sequence& seq, const c4_ViewProp& subview, bool outer);

  int GetSize() override;
  bool GetItem(int row, int column, c4_Bytes& buffer) override;

 private:
  c4_View SubviewAt(int row);

  c4_View _parent;
  c4_ViewProp _subview;
  c4_DWordArray _fromSubview;  // per template column: 1 when the subview supplies it
  c4_DWordArray _base;         // parent row of each result row
  c4_DWordArray _offset;       // subview row of each result row, -1 for none
};

// The argument of the binary viewer is the argument view sorted on the keys.
class c4_JoinViewer : public c4_BinaryViewer {
 public:
  c4_JoinViewer(c4_Sequence& seq, const c4_View& keys, const c4_View& view, bool outer);

  int GetSize() override;

 protected:
  bool Source(int row, int column, Cell& cell) override;

 private:
  // Whether both views have every key property, with the key's type.
  static bool Usable(c4_Sequence& seq, const c4_View& keys, const c4_View& view);
  void Merge(const c4_View& keys, bool outer);

  c4_DWordArray _base;    // parent row of each result row
  c4_DWordArray _offset;  // sorted argument row of each result row, -1 for none
};

c4_CustomViewer* f4_CustGroupBy(c4_Sequence& seq, const c4_View& keys, const c4_Property& result);
c4_CustomViewer* f4_CustJoinProp(c4_Sequence& seq, const c4_ViewProp& subview, bool outer);
c4_CustomViewer* f4_CustJoin(c4_Sequence& seq, const c4_View& keys, const c4_View& view,
                             bool outer);

#endif  // TABULA_VIEWS_GROUP_H_
