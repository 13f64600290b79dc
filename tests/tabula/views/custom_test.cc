// Tests of the custom view framework: a viewer wrapped in a view reads like any view, the
// search range is narrowed through the viewer's Lookup, row changes are offered to the
// viewer, and values that live in the view's shared buffer survive the comparisons of
// views derived from it.
#include "tabula/views/algebra.h"
#include "tabula/views/custom_seq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tabula/views/algebra_tables.h"

namespace {

using algebra_tables::Names;
using algebra_tables::Rows;

c4_IntProp pN("n");
c4_StringProp pLabel("label");

// Rows 0..size-1 with n = the row number and a label longer than the inline area of a
// value (so it comes back in a buffer the viewer owns); records the row changes offered.
class NumbersViewer : public c4_CustomViewer {
 public:
  NumbersViewer(int size, std::vector<std::string>* log) : _size(size), _log(log) {}

  c4_View GetTemplate() override { return (pN, pLabel); }
  int GetSize() override { return _size; }
  int Lookup(c4_Cursor, int& count) override {
    count = lookupCount;
    return lookupStart;
  }
  bool GetItem(int row, int column, c4_Bytes& buffer) override {
    if (row < 0 || row >= _size) return false;
    if (column == 0) {
      t4_i32 n = row;
      buffer = c4_Bytes(&n, sizeof n, true);
      return true;
    }
    if (column == 1) {
      // Labels sort in the opposite order of the rows.
      std::string label = "label-number-" + std::to_string(999 - row) + "-padded-out";
      buffer = c4_Bytes(label.c_str(), (int)label.size() + 1, true);
      return true;
    }
    return false;
  }
  bool InsertRows(int position, c4_Cursor, int count) override {
    _log->push_back("insert " + std::to_string(position) + " " + std::to_string(count));
    _size += count;
    return true;
  }
  bool RemoveRows(int position, int count) override {
    _log->push_back("remove " + std::to_string(position) + " " + std::to_string(count));
    _size -= count;
    return true;
  }

  int lookupStart = -1;
  int lookupCount = 0;

 private:
  int _size;
  std::vector<std::string>* _log;
};

TEST(CustomTest, ViewerReadsAsAView) {
  std::vector<std::string> log;
  c4_View view(new NumbersViewer(3, &log));
  EXPECT_EQ(Names(view), "n,label");
  EXPECT_EQ(Rows(view, {&pN}), "0 1 2");
  EXPECT_EQ((std::string)pLabel(view[1]), "label-number-998-padded-out");
  // A column the viewer does not serve reads as cleared values.
  c4_IntProp pOther("other");
  EXPECT_EQ(view.AddProperty(pOther), 2);
  EXPECT_EQ(Rows(view, {&pOther}), "0 0 0");
}

TEST(CustomTest, RowChangesAreOfferedToTheViewer) {
  std::vector<std::string> log;
  c4_View view(new NumbersViewer(3, &log));
  view.InsertAt(1, c4_Row(), 2);
  view.RemoveAt(0);
  view.Sequence()->Move(0, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"insert 1 2", "remove 0 1"}));
  EXPECT_EQ(view.GetSize(), 4);
}

TEST(CustomTest, DerivedViewsCompareValuesFromTheSharedBuffer) {
  std::vector<std::string> log;
  c4_View view(new NumbersViewer(40, &log));
  c4_View byLabel = view.SortOn(pLabel);
  ASSERT_EQ(byLabel.GetSize(), 40);
  for (int i = 0; i < 40; ++i) EXPECT_EQ((int)pN(byLabel[i]), 39 - i);

  c4_Row lo, hi;
  pLabel(lo) = "label-number-980";
  pLabel(hi) = "label-number-985";
  EXPECT_EQ(Rows(view.SelectRange(lo, hi), {&pN}), "15 16 17 18 19");
}

TEST(CustomTest, RowsOfOneViewCompareTheirOwnValues) {
  // Both values pass through the one shared buffer: the first must survive the second read.
  std::vector<std::string> log;
  c4_View view(new NumbersViewer(3, &log));
  c4_View labels = view.Project(pLabel);
  EXPECT_TRUE(labels[0] != labels[1]);
  EXPECT_TRUE(labels[1] < labels[0]);
  EXPECT_EQ(labels.Search(labels[1]), 0);  // the labels descend, so the search stops at once
  EXPECT_EQ(labels.Find(labels[2]), 2);
}

struct Narrowing {
  int start, n;  // what Lookup reports
  int pos, count;
  bool result;
  int newPos, newCount;
};

TEST(CustomTest, RestrictSearchNarrowsWithLookup) {
  const Narrowing cases[] = {
      {-1, 0, 2, 5, true, 2, 5},   // the viewer cannot narrow
      {3, 4, 0, 10, true, 3, 4},   // range cut to the candidates
      {3, 4, 5, 10, true, 5, 2},   // search starts inside the candidates
      {3, 0, 0, 10, false, 0, 0},  // no candidates
      {3, 2, 6, 4, false, 6, 0},   // candidates end before the range
      {0, 5, 0, 0, false, 0, 0},   // empty range
  };
  for (const Narrowing& c : cases) {
    std::vector<std::string> log;
    NumbersViewer* viewer = new NumbersViewer(10, &log);
    viewer->lookupStart = c.start;
    viewer->lookupCount = c.n;
    c4_View view(viewer);
    int pos = c.pos, count = c.count;
    c4_Row key;
    EXPECT_EQ(view.Sequence()->RestrictSearch(&key, pos, count), c.result) << c.start << "," << c.n;
    EXPECT_EQ(pos, c.newPos) << c.start << "," << c.n;
    EXPECT_EQ(count, c.newCount) << c.start << "," << c.n;
  }
}

TEST(CustomTest, NullViewerGivesAnEmptyView) {
  c4_View view((c4_CustomViewer*)nullptr);
  EXPECT_EQ(view.GetSize(), 0);
  EXPECT_EQ(view.NumProperties(), 0);
}

}  // namespace
