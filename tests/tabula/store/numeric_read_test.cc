// Numeric cell reads (c4_IntRef, c4_LongRef, c4_FloatRef, c4_DoubleRef) take a typed path
// of their own: c4_Sequence::GetScalar, which handler sequences and integer columns answer
// without a byte buffer. That path must read exactly what the general byte read
// (c4_Reference::GetData) gives, made a number: its first bytes, zero-padded when shorter,
// 0 when the cell is absent. Checked on every column type and width, on derived and
// computed views, for missing columns and rows outside the view, and on damaged datafiles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tabula/core/view.h"
#include "tabula/store/storage.h"
#include "tabula/views/algebra.h"
#include "tests/tabula/store/datafile_util.h"

namespace {

c4_IntProp pI("nr_i");
c4_LongProp pL("nr_l");
c4_FloatProp pF("nr_f");
c4_DoubleProp pD("nr_d");
c4_StringProp pS("nr_s");
c4_BytesProp pB("nr_b");
c4_ViewProp pV("nr_v");
c4_IntProp pAbsent("nr_absent");

// The general read of a cell as a Stored number, built from its bytes.
template <typename Stored>
Stored ThroughBytes(const c4_Reference& ref) {
  Stored value = 0;
  c4_Bytes data;
  if (ref.GetData(data) && data.Size() > 0)
    memcpy(&value, data.Contents(), std::min<size_t>((size_t)data.Size(), sizeof value));
  return value;
}

template <typename T>
uint64_t Bits(T value) {
  uint64_t bits = 0;
  memcpy(&bits, &value, sizeof value);
  return bits;
}

// Where the typed reads of row r of prop disagree with the byte read ("" when none do).
// Doubles compare by bit pattern, so that NaNs from damaged bytes compare too.
std::string Mismatches(const c4_View& view, const c4_Property& prop, int r) {
  c4_RowRef row = view[r];
  c4_Reference ref = prop(row);
  std::string out;
  auto check = [&](const char* what, uint64_t typed, uint64_t general) {
    if (typed != general)
      out += std::string(prop.Name()) + "[" + std::to_string(r) + "] as " + what + " ";
  };
  check("int", Bits((t4_i32)c4_IntRef(ref)), Bits(ThroughBytes<t4_i32>(ref)));
  check("long", Bits((t4_i64)c4_LongRef(ref)), Bits(ThroughBytes<t4_i64>(ref)));
  check("float", Bits((double)c4_FloatRef(ref)), Bits((double)ThroughBytes<float>(ref)));
  check("double", Bits((double)c4_DoubleRef(ref)), Bits(ThroughBytes<double>(ref)));
  return out;
}

// Mismatches over every property of the view and of its subviews, every row, and one row
// either side of the view.
std::string AllMismatches(const c4_View& view, int depth = 0) {
  c4_View v = view;
  std::string out;
  for (int c = 0; c < v.NumProperties(); ++c) {
    const c4_Property& prop = v.NthProperty(c);
    for (int r = -1; r <= v.GetSize(); ++r) {
      out += Mismatches(v, prop, r);
      if (prop.Type() == c4_Property::kView && r >= 0 && r < v.GetSize() && depth < 4)
        out += AllMismatches(c4_ViewProp(prop.Name())(v[r]), depth + 1);
    }
  }
  out += Mismatches(v, pAbsent, 0);
  return out;
}

// Values that make an integer column take each of its widths (1, 2, 4, 8, 16, 32, 64 bits).
const std::vector<std::vector<t4_i64>> kWidthSets = {
    {0, 1, 1, 0},
    {3, 0, 2},
    {15, 7, 0},
    {-128, 127, 5},
    {-32768, 32767, 300},
    {std::numeric_limits<t4_i32>::min(), std::numeric_limits<t4_i32>::max(), -1},
    {std::numeric_limits<t4_i64>::min(), std::numeric_limits<t4_i64>::max(), 1LL << 40},
};

// A view of every column type, each row filled from one set of values.
c4_View Filled(const std::vector<t4_i64>& values) {
  c4_View view = (pI, pL, pF, pD, pS, pB, pV);
  for (t4_i64 value : values) {
    c4_Row row;
    pI(row) = (t4_i32)value;
    pL(row) = value;
    pF(row) = (double)value / 3;
    pD(row) = (double)value / 7;
    pS(row) = std::to_string(value).c_str();
    pB(row) = c4_Bytes(&value, (int)(value & 7));  // 0 to 7 bytes: shorter than a number
    c4_View sub = pI;
    c4_Row subRow;
    pI(subRow) = (t4_i32)value;
    sub.Add(subRow);
    pV(row) = sub;
    view.Add(row);
  }
  return view;
}

TEST(NumericReadTest, TypedReadsKeepTheirValuesAtEveryWidth) {
  for (const std::vector<t4_i64>& values : kWidthSets) {
    c4_View view = Filled(values);
    ASSERT_EQ(view.GetSize(), (int)values.size());
    for (int r = 0; r < view.GetSize(); ++r) {
      const t4_i64 v = values[r];
      EXPECT_EQ((t4_i32)pI(view[r]), (t4_i32)v) << v;
      EXPECT_EQ((t4_i64)pL(view[r]), v);
      EXPECT_EQ((double)pF(view[r]), (double)(float)((double)v / 3)) << v;
      EXPECT_EQ((double)pD(view[r]), (double)v / 7) << v;
      // A 32-bit read of a 64-bit column is its low half; a 64-bit read of a 32-bit
      // column is zero-padded.
      EXPECT_EQ((t4_i32)c4_IntRef(pL(view[r])), (t4_i32)(uint32_t)(uint64_t)v) << v;
      EXPECT_EQ((t4_i64)c4_LongRef(pI(view[r])), (t4_i64)(uint32_t)(t4_i32)v) << v;
    }
    EXPECT_EQ(AllMismatches(view), "");
  }
}

TEST(NumericReadTest, AbsentCellsReadAsZero) {
  c4_View view = Filled(kWidthSets[5]);
  const int n = view.GetSize();
  for (int r : {-1, n, n + 1000, std::numeric_limits<int>::min()}) {
    EXPECT_EQ((t4_i32)pI(view[r]), 0) << r;
    EXPECT_EQ((t4_i64)pL(view[r]), 0) << r;
    EXPECT_EQ((double)pD(view[r]), 0.0) << r;
  }
  EXPECT_EQ((t4_i32)pAbsent(view[0]), 0);
  EXPECT_EQ((t4_i64)c4_LongRef(pAbsent(view[0])), 0);
  // Reading an absent column adds none.
  EXPECT_EQ(view.NumProperties(), 7);
  c4_View empty;
  EXPECT_EQ((t4_i32)pI(empty[0]), 0);
}

// Derived views (which read through their base) and computed ones (whose handlers compute
// each cell) go the general way; their typed reads must follow their own row order.
TEST(NumericReadTest, DerivedAndComputedViewsReadTheirOwnRows) {
  const std::vector<t4_i64> values = {40, -3, 17, 1LL << 35, 0, -90000};
  c4_View base = Filled(values);
  c4_View other = Filled({5, 6});
  c4_Row criterion;
  pS(criterion) = "17";

  struct Case {
    const char* what;
    c4_View view;
    std::vector<t4_i64> expect;  // the pL column, row by row
  };
  const Case cases[] = {
      {"sorted", base.SortOn(pL), {-90000, -3, 0, 17, 40, 1LL << 35}},
      {"selected", base.Select(criterion), {17}},
      {"projected", base.Project((pL, pI)), {40, -3, 17, 1LL << 35, 0, -90000}},
      {"sliced", base.Slice(1, -1, 2), {-3, 1LL << 35, -90000}},
      {"concatenated", base.Slice(4).Concat(other), {0, -90000, 5, 6}},
      {"read-only", base.ReadOnly().Slice(0, 2), {40, -3}},
  };
  for (const Case& c : cases) {
    c4_View view = c.view;
    ASSERT_EQ(view.GetSize(), (int)c.expect.size()) << c.what;
    for (int r = 0; r < view.GetSize(); ++r) {
      EXPECT_EQ((t4_i64)pL(view[r]), c.expect[r]) << c.what << " row " << r;
      EXPECT_EQ((t4_i32)pI(view[r]), (t4_i32)c.expect[r]) << c.what << " row " << r;
    }
    EXPECT_EQ(AllMismatches(view), "") << c.what;
  }

  c4_View renamed = base.Rename(pL, c4_LongProp("nr_renamed"));
  EXPECT_EQ((t4_i64)c4_LongProp("nr_renamed")(renamed[3]), 1LL << 35);
  EXPECT_EQ((t4_i64)pL(renamed[3]), 0);  // the old name is gone from the renamed view
  EXPECT_EQ(AllMismatches(renamed), "");
}

// A stored datafile of every column type, loaded again after damage: whatever loads must
// read the same through both paths, and nothing may read outside the columns.
TEST(NumericReadTest, DamagedDatafilesReadAlikeThroughBothPaths) {
  c4_Storage storage;
  c4_View stored = storage.GetAs("t[nr_i:I,nr_l:L,nr_f:F,nr_d:D,nr_s:S,nr_b:B,nr_v[nr_i:I]]");
  c4_View source = Filled({1, -2, 300, 1LL << 33, 70000});
  for (int r = 0; r < source.GetSize(); ++r) stored.Add(source[r]);
  StringStream saved;
  ASSERT_TRUE(storage.SaveTo(saved));
  const std::string image = saved.Data();

  int loaded = 0;
  for (size_t pos = 0; pos < image.size(); ++pos) {
    for (int flip : {0x01, 0x80, 0xff}) {
      std::string damaged = image;
      damaged[pos] = (char)(damaged[pos] ^ flip);
      StringStream in(damaged);
      c4_Storage copy;
      if (!copy.LoadFrom(in)) continue;
      ++loaded;
      EXPECT_EQ(AllMismatches(copy.View("t")), "") << "byte " << pos << " ^ " << flip;
    }
  }
  EXPECT_GT(loaded, 0);  // some damage must leave a loadable datafile to read from
}

}  // namespace
