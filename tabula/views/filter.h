// c4_FilterSeq: a read-only view of the rows of a base sequence whose values lie between a
// low and a high criterion row. It keeps a map from its rows to base rows (ascending, so
// that a binary search leads from a base row back to its filter row), follows every change
// of the base through change notification, and passes the changes its own rows undergo on
// to the views derived from it. c4_SortSeq (sort.h) reuses the map for its sort order, with
// a reverse map beside it, one entry per base row.
#ifndef TABULA_VIEWS_FILTER_H_
#define TABULA_VIEWS_FILTER_H_

#include "tabula/core/derived.h"
#include "tabula/core/view.h"

class c4_FilterSeq : public c4_DerivedSeq {
 public:
  c4_FilterSeq(c4_Sequence& seq, c4_Cursor low, c4_Cursor high);

  int Compare(int index, c4_Cursor cursor) const override;
  int RemapIndex(int index, const c4_Sequence* seq) const override;
  int NumRows() const override;
  // A filtered or sorted view is read-only: row and value changes made through it change
  // nothing and leave kRefused as the failure (c4_View::Failure); the base is changed
  // instead, and the filter follows.
  static const char* const kRefused;
  void InsertAt(int index, c4_Cursor newElem, int count = 1) override;
  void RemoveAt(int index, int count = 1) override;
  void Move(int from, int to) override;
  void SetAt(int index, c4_Cursor newElem) override;
  // Refuses new columns: through a filter they would be added to the base with a row
  // count that is the filter's, not the base's.
  int AddHandler(c4_Handler* handler) override;
  int ItemSize(int index, int propId) override;
  bool Get(int index, int propId, c4_Bytes& buffer) override;
  void Set(int index, const c4_Property& prop, const c4_Bytes& buffer) override;
  c4_Notifier* PreChange(c4_Notifier& nf) override;
  void PostChange(c4_Notifier& nf) override;
  virtual void SetSize(int size);

  // Whether row of seq lies within the criteria. When propId is not negative, value
  // stands in for that property's value in the row (a change about to be made).
  bool Match(int row, c4_Sequence& seq, int propId = -1, const c4_Bytes* value = nullptr) const;
  // Whether value satisfies the criteria that concern propId alone.
  bool MatchOne(int propId, const c4_Bytes& value) const;
  // The first filter row whose base row is at or after row (NumRows() when none).
  int PosInMap(int row) const;

  // The base row of a filter row, or -1 when the row is outside the filter or the base no
  // longer has it (a view derived from a sort is not kept up to date, see sort.h).
  int BaseRow(int index) const;
  // The filter row that holds base row, or -1 when none does.
  int FilterRow(int row) const;

  // Checks the map against the base it follows: the row map ascending through base rows.
  // Aborts naming what is broken (check.h).
  void AssertValid() const;

 protected:
  // A filter without criteria over all base rows, in base order (used by the sort).
  explicit c4_FilterSeq(c4_Sequence& seq);
  ~c4_FilterSeq() override;

  // Rebuilds the reverse map of a sort; a filter keeps none.
  void FixupReverseMap();
  // The checks of AssertValid for the class cls: a filter's row map ascending, a sort's
  // reverse map one entry per base row, -1 or the sort row that holds it.
  void CheckMaps(const char* cls) const;
  bool UsesProperty(int propId) const;
  // Renumbers the row map after the base moved one row; returns the position the moved
  // row had in the map (now removed from it), or -1 when it was not in the map.
  int RenumberForMove(int from, int to);

  // A filter's row map is ascending; a sort's is in its own order, and a sort keeps the
  // reverse map (empty in a filter: a million-row base would cost 4 MB for it).
  const bool _ascending;
  c4_DWordArray _rowMap;
  c4_DWordArray _revMap;
  c4_Row _lowRow;
  c4_Row _highRow;
  c4_Bytes _rowIds;  // per property id: kLowCriterion and kHighCriterion bits

  static const int kLowCriterion = 1;
  static const int kHighCriterion = 2;

 private:
  // The sign of criterion's value for propId compared with value (0 without one).
  static int CompareCriterion(const c4_Row& criterion, int propId, const c4_Bytes& value);
  // Whether every property of criterion compares with row of seq as wanted: low criteria
  // must not lie above the row's value, high criteria not below it.
  bool Within(const c4_Row& criterion, bool low, int row, c4_Sequence& seq, int propId,
              const c4_Bytes* value) const;
  c4_Notifier* StartOwnChange(c4_Notifier& nf);

  // The row that joins this filter through a value change, for the dependents' insert
  // notification, which refers to it until the change completes.
  c4_Row _joinRow;
  c4_Cursor _joinCursor;
};

// A new filter over seq with copies of the two rows as criteria; the caller wraps it in a
// view at once, which takes the first reference.
c4_Sequence* f4_CreateFilter(c4_Sequence& seq, c4_Cursor low, c4_Cursor high);

#endif  // TABULA_VIEWS_FILTER_H_
