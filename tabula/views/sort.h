// c4_SortSeq: all rows of a base sequence in the order of their values, column by column,
// optionally descending per column. The order is stable (equal rows keep their base
// order), is found once with a merge sort and afterwards kept by moving single rows as the
// base changes. A sort does not pass changes on: views derived from a sort are snapshots
// that read stale rows as cleared values rather than out of range.
#ifndef TABULA_VIEWS_SORT_H_
#define TABULA_VIEWS_SORT_H_

#include "tabula/views/filter.h"

class c4_SortSeq : public c4_FilterSeq {
 public:
  // down is null or a sequence whose properties are sorted in descending order.
  c4_SortSeq(c4_Sequence& seq, c4_Sequence* down);

  int Compare(int index, c4_Cursor cursor) const override;
  c4_Notifier* PreChange(c4_Notifier& nf) override;
  void PostChange(c4_Notifier& nf) override;

  // Whether new sorts may order their rows on keys read once per row (see sort.cc), which
  // gives the order of the row-by-row comparisons faster; false makes every new sort
  // compare row by row. For tests and measurements that compare the two.
  static bool keyedSort;

  // Checks the maps (check.h): the row map holds each base row once, the reverse map leads
  // back. The order itself is not checked: comparing values would cost more than the change.
  void AssertValid() const;

  using c4_FilterSeq::PosInMap;
  // The first sort row that does not compare below the cursor's row.
  int PosInMap(c4_Cursor cursor) const;

 protected:
  ~c4_SortSeq() override;

 private:
  struct SortColumn;

  bool IsDescending(int column) const;
  // Compares base rows a and b over all sort columns, descending flags applied; depth
  // receives the column that decided (the column count when all are equal).
  int CompareRows(int a, int b, int& depth) const;
  // Whether base row a comes before base row b in the sort: by value, then by base order.
  bool Precedes(int a, int b) const;
  // Where base row belongs in the row map, which must not hold it.
  int StablePos(int row) const;

  // Orders the row map on keys read once per row; false, leaving the map as it was, when
  // the keys cannot reproduce the order of row-by-row comparisons.
  bool SortOnKeys();
  bool LessThan(t4_i32 a, t4_i32 b);
  bool TestSwap(t4_i32& first, t4_i32& second);
  void MergeSortThis(t4_i32* entries, int n, t4_i32* scratch);
  void MergeSort(t4_i32* entries, int n);

  SortColumn* _info;  // the sort column table, set only while sorting
  c4_Bytes _revFlags;
  int _width;
};

c4_Sequence* f4_CreateSort(c4_Sequence& seq, c4_Sequence* down = nullptr);

#endif  // TABULA_VIEWS_SORT_H_
