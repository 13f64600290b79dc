// Tests of the positional viewers (Slice, Product, RemapWith, Pair, Concat, Rename): the
// rows and columns they present, the changes they pass to their parents, and the requests
// outside the data model, which read as empty or are refused instead of reaching past the
// parents' rows.
#include "tabula/views/algebra.h"
#include "tabula/views/positional.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/tabula/views/algebra_tables.h"

namespace {

using algebra_tables::Names;
using algebra_tables::Rows;
using algebra_tables::Table;

c4_IntProp pN("n");
c4_StringProp pS("s");
c4_IntProp pX("x");
c4_StringProp pT("t");

// Ten rows, n = 0..9.
c4_View Ten() {
  c4_View v = Table({&pN}, {});
  for (int i = 0; i < 10; ++i) {
    c4_Row r;
    pN(r) = i;
    v.Add(r);
  }
  return v;
}

struct SliceCase {
  int first, limit, step;
  const char* rows;
};

TEST(PositionalTest, SliceRows) {
  const SliceCase cases[] = {
      {2, 9, 3, "2 5 8"},  {2, 9, -3, "8 5 2"},  {5, 3, 1, ""},
      {0, -1, 4, "0 4 8"}, {7, 100, 1, "7 8 9"},  // a limit beyond the parent ends at its last row
      {12, -1, 1, ""},                            // a first row beyond the parent: empty
      {-3, 5, 1, ""},                             // a negative first row is refused: empty
      {0, 5, 0, ""},                              // step 0 is refused: empty
      {9, -1, -2, "9"},
  };
  for (const SliceCase& c : cases)
    EXPECT_EQ(Rows(Ten().Slice(c.first, c.limit, c.step), {&pN}), c.rows)
        << c.first << "," << c.limit << "," << c.step;
}

TEST(PositionalTest, SliceFollowsTheParent) {
  c4_View parent = Ten();
  c4_View open = parent.Slice(8);
  c4_View fixed = parent.Slice(6, 10);
  c4_Row r;
  pN(r) = 10;
  parent.Add(r);
  EXPECT_EQ(Rows(open, {&pN}), "8 9 10");
  parent.RemoveAt(0, 3);  // the fixed slice now reaches past the parent's end
  EXPECT_EQ(Rows(fixed, {&pN}), "9 10");
  EXPECT_EQ(Rows(open, {&pN}), "");
}

TEST(PositionalTest, SliceChangesReachTheParent) {
  c4_View parent = Ten();
  c4_View slice = parent.Slice(2, 5);
  c4_Row r;
  pN(r) = 42;
  slice.InsertAt(1, r, 2);
  EXPECT_EQ(Rows(slice, {&pN}), "2 42 42 3 4");
  slice.RemoveAt(0, 3);
  EXPECT_EQ(Rows(slice, {&pN}), "3 4");
  pN(slice[0]) = 33;
  EXPECT_EQ(Rows(parent, {&pN}), "0 1 33 4 5 6 7 8 9");

  c4_View stepped = parent.Slice(0, -1, 2);
  stepped.InsertAt(0, r);
  stepped.RemoveAt(0);
  EXPECT_EQ(parent.GetSize(), 9);  // only step 1 slices insert or remove
  c4_View beyond = parent.Slice(20);
  beyond.InsertAt(0, r);
  EXPECT_EQ(parent.GetSize(), 9);  // nor past the parent's end
}

TEST(PositionalTest, ProductPairsEveryRow) {
  c4_View a = Table({&pS}, {{"a0"}, {"a1"}});
  c4_View b = Table({&pN, &pS}, {{"0", "b0"}, {"1", "b1"}, {"2", "b2"}});
  c4_View product = a.Product(b);
  EXPECT_EQ(Names(product), "s,n");  // s comes from a only
  EXPECT_EQ(Rows(product, {&pS, &pN}), "a0,0 a0,1 a0,2 a1,0 a1,1 a1,2");
  EXPECT_EQ(a.Product(Table({&pN}, {})).GetSize(), 0);
  product.Add(c4_Row());
  EXPECT_EQ(product.GetSize(), 6);  // read-only
}

TEST(PositionalTest, RemapPicksRows) {
  c4_View parent = Ten();
  c4_View map = Table({&pX}, {{"2"}, {"0"}, {"2"}, {"10"}, {"-1"}});
  c4_View remapped = parent.RemapWith(map);
  // Rows the parent does not have read as cleared and ignore writes.
  EXPECT_EQ(Rows(remapped, {&pN}), "2 0 2 0 0");
  pN(remapped[0]) = 20;
  pN(remapped[3]) = 30;
  EXPECT_EQ(Rows(parent.Slice(0, 3), {&pN}), "0 1 20");
  EXPECT_EQ(parent.GetSize(), 10);
  // A map whose first property is not an integer maps nothing.
  EXPECT_EQ(Rows(parent.RemapWith(Table({&pS}, {{"1"}})), {&pN}), "0");
}

TEST(PositionalTest, PairSideBySide) {
  c4_View p = Table({&pN}, {{"1"}, {"2"}, {"3"}});
  c4_View a = Table({&pS}, {{"x"}, {"y"}});
  c4_View pair = p.Pair(a);
  EXPECT_EQ(Names(pair), "n,s");
  // The argument lacks row 2: its columns read as cleared there and take no writes.
  EXPECT_EQ(Rows(pair, {&pN, &pS}), "1,x 2,y 3,");
  pS(pair[2]) = "z";
  pS(pair[0]) = "w";
  EXPECT_EQ(Rows(a, {&pS}), "w y");

  c4_Row r;
  pN(r) = 9;
  pS(r) = "q";
  pair.InsertAt(1, r);
  EXPECT_EQ(Rows(pair, {&pN, &pS}), "1,w 9,q 2,y 3,");
  EXPECT_EQ(Rows(a, {&pS}), "w q y");
}

TEST(PositionalTest, ConcatAppendsRows) {
  c4_View p = Table({&pN, &pS}, {{"1", "a"}, {"2", "b"}});
  c4_View a = Table({&pN}, {{"3"}});
  c4_View both = p.Concat(a);
  EXPECT_EQ(Rows(both, {&pN, &pS}), "1,a 2,b 3,");
  pS(both[2]) = "c";  // the argument lacks s: nothing is written
  pN(both[2]) = 4;
  EXPECT_EQ(Names(a), "n");
  EXPECT_EQ(Rows(a, {&pN}), "4");
  both.Add(c4_Row());
  EXPECT_EQ(both.GetSize(), 3);
}

TEST(PositionalTest, RenameRelabelsOneColumn) {
  c4_View p = Table({&pN, &pS}, {{"1", "a"}, {"2", "b"}});
  c4_View renamed = p.Rename(pS, pT);
  EXPECT_EQ(Names(renamed), "n,t");
  EXPECT_EQ(Rows(renamed, {&pN, &pT}), "1,a 2,b");
  pT(renamed[1]) = "bb";
  EXPECT_EQ(Rows(p, {&pS}), "a bb");

  c4_StringProp pUpper("S");  // the same property as s: renames nothing else
  EXPECT_EQ(Names(p.Rename(pUpper, pT)), "n,t");
  EXPECT_EQ(Names(p.Rename(pX, pT)), "n,s");  // nothing to rename
  EXPECT_EQ(Names(p.Rename(pS, pN)), "n,s");  // onto an existing column: refused
  // Onto a name of another type: the column is there but has no values to misread.
  c4_IntProp pNum("num");
  c4_View retyped = p.Rename(pS, pNum);
  EXPECT_EQ(Names(retyped), "n,num");
  EXPECT_EQ(Rows(retyped, {&pNum}), "0 0");
}

}  // namespace
