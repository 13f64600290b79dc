// Copying rows between views with more columns than a row copy keeps in its inline column
// tables: every column the source has arrives, and every other column gets its cleared
// value, on insertion and on overwrite alike.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tabula/core/view.h"

namespace {

const int kColumns = 40;  // well beyond the inline tables

class WideRowCopyTest : public testing::Test {
 protected:
  WideRowCopyTest() {
    for (int i = 0; i < kColumns; ++i)
      props_.push_back(std::make_unique<c4_IntProp>(("copy_col" + std::to_string(i)).c_str()));
  }

  // A row holding value + i in column i, for the columns from first on.
  c4_Row RowFrom(int first, int value) {
    c4_Row row;
    for (int i = first; i < kColumns; ++i) (*props_[i])(row) = value + i;
    return row;
  }

  std::vector<std::unique_ptr<c4_IntProp>> props_;
};

TEST_F(WideRowCopyTest, WideRowsArriveWhole) {
  c4_View view;
  view.Add(RowFrom(0, 100));
  ASSERT_EQ(view.NumProperties(), kColumns);
  for (int i = 0; i < kColumns; ++i) EXPECT_EQ((int)(*props_[i])(view[0]), 100 + i) << i;

  // A source without the first columns: they are cleared, on overwrite and on insertion.
  view.SetAt(0, RowFrom(3, 200));
  view.InsertAt(0, RowFrom(5, 300));
  for (int i = 0; i < kColumns; ++i) {
    EXPECT_EQ((int)(*props_[i])(view[1]), i < 3 ? 0 : 200 + i) << i;
    EXPECT_EQ((int)(*props_[i])(view[0]), i < 5 ? 0 : 300 + i) << i;
  }
}

}  // namespace
