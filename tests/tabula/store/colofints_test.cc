// Tests of c4_ColOfInts: widening at every width boundary with earlier values kept, exact
// byte sizes, sub-byte insertion and removal against a plain vector, the size/width code
// that lets a loaded column find its width again, byte order, and damaged columns.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "tabula/store/column.h"
#include "tabula/store/persist.h"
#include "tabula/store/strategy.h"

namespace {

constexpr int kWidths[] = {0, 1, 2, 4, 8, 16, 32, 64};

std::vector<t4_i32> Values(c4_ColOfInts& col) {
  std::vector<t4_i32> out;
  for (int r = 0; r < col.RowCount(); ++r) out.push_back(col.GetInt(r));
  return out;
}

// A column of n zero rows.
void AddRows(c4_ColOfInts& col, int n) {
  const t4_i32 zero = 0;
  col.Insert(col.RowCount(), c4_Bytes(&zero, sizeof zero), n);
}

// The largest value a width holds, so that filling a column does not widen it.
t4_i32 MaxFor(int width) {
  return width == 0   ? 0
         : width < 8  ? (1 << width) - 1
         : width < 32 ? (1 << (width - 1)) - 1
                      : INT32_MAX;
}

TEST(ColOfIntsTest, WidensStepByStepKeepingEarlierValues) {
  c4_ColOfInts col(nullptr);
  AddRows(col, 10);
  EXPECT_EQ(col.ColSize(), 0);
  EXPECT_EQ(col.AccessWidth(), 0);

  col.SetInt(3, 1);
  EXPECT_EQ(col.AccessWidth(), 1);
  EXPECT_EQ(col.ColSize(), 2);

  col.SetInt(0, 300);
  EXPECT_EQ(col.AccessWidth(), 16);
  EXPECT_EQ(col.ColSize(), 20);
  EXPECT_EQ(Values(col), (std::vector<t4_i32>{300, 0, 0, 1, 0, 0, 0, 0, 0, 0}));

  col.SetInt(5, -1);  // fits 16 bits
  EXPECT_EQ(col.ColSize(), 20);
  col.SetInt(9, 70000);
  EXPECT_EQ(col.AccessWidth(), 32);
  EXPECT_EQ(col.ColSize(), 40);
  EXPECT_EQ(Values(col), (std::vector<t4_i32>{300, 0, 0, 1, 0, -1, 0, 0, 0, 70000}));
}

TEST(ColOfIntsTest, EveryWidthBoundary) {
  const struct {
    t4_i32 value;
    int width;
  } cases[] = {
      {0, 0},      {1, 1},       {2, 2},      {3, 2},       {4, 4},          {15, 4},
      {16, 8},     {127, 8},     {-1, 8},     {-128, 8},    {128, 16},       {-129, 16},
      {32767, 16}, {-32768, 16}, {32768, 32}, {-32769, 32}, {INT32_MAX, 32}, {INT32_MIN, 32},
  };
  for (const auto& c : cases) {
    // Reached from every narrower width, each with a row already holding its maximum.
    for (int from : kWidths) {
      if (from >= c.width && !(from == 0 && c.width == 0)) continue;
      c4_ColOfInts col(nullptr);
      AddRows(col, 21);
      col.SetInt(20, MaxFor(from));
      ASSERT_EQ(col.AccessWidth(), from) << c.value;
      col.SetInt(7, c.value);
      EXPECT_EQ(col.AccessWidth(), std::max(c.width, from)) << c.value << " from " << from;
      EXPECT_EQ(col.GetInt(7), c.value);
      EXPECT_EQ(col.GetInt(20), MaxFor(from)) << c.value << " from " << from;
      EXPECT_EQ(col.GetInt(6), 0);
      EXPECT_EQ(col.ColSize(), (21 * col.AccessWidth() + 7) / 8);
    }
  }
}

TEST(ColOfIntsTest, LongColumnsGoStraightTo64Bits) {
  c4_ColOfInts col(nullptr, 8);
  const int64_t zero = 0;
  col.Insert(0, c4_Bytes(&zero, sizeof zero), 4);
  EXPECT_EQ(col.ColSize(), 0);
  const int64_t big = (int64_t)1 << 40;
  col.Set(1, c4_Bytes(&big, sizeof big));
  EXPECT_EQ(col.AccessWidth(), 64);
  EXPECT_EQ(col.ColSize(), 32);
  int length = 0;
  const void* p = col.Get(1, length);
  ASSERT_EQ(length, 8);
  int64_t back;
  memcpy(&back, p, sizeof back);
  EXPECT_EQ(back, big);
}

TEST(ColOfIntsTest, LongValuesBeyond32BitsWidenANarrowColumn) {
  // A 64-bit column loaded at a narrower width (one written by another program): a value
  // that needs more than 32 bits must not be cut down.
  c4_StreamStrategy image(12);
  const t4_byte bytes[4] = {1, 2, 3, 4};  // four 8-bit rows
  image.DataWrite(8, bytes, 4);
  c4_Persist persist(image, false, 0);
  c4_ColOfInts col(&persist, 8);
  col.SetLocation(8, 4);
  ASSERT_TRUE(col.SetRowCount(4));
  ASSERT_EQ(col.AccessWidth(), 8);
  const int64_t big = -((int64_t)1 << 40);
  col.Set(2, c4_Bytes(&big, sizeof big));
  EXPECT_EQ(col.AccessWidth(), 64);
  int length;
  int64_t back;
  memcpy(&back, col.Get(2, length), sizeof back);
  EXPECT_EQ(back, big);
  memcpy(&back, col.Get(3, length), sizeof back);
  EXPECT_EQ(back, 4);
}

// Writes values at a width, fixes the size for saving, and loads the bytes back into a
// fresh column that has only the row count and the byte size to go by.
TEST(ColOfIntsTest, SavedSizeTellsTheWidthBackForEveryRowCount) {
  for (int width : kWidths) {
    for (int rows = 1; rows <= 20; ++rows) {
      c4_ColOfInts col(nullptr);
      AddRows(col, rows);
      col.SetAccessWidth(width);
      col.FixSize(false);
      std::vector<t4_i32> values;
      for (int r = 0; r < rows; ++r) {
        values.push_back(r % 2 == 0 ? MaxFor(width) : 0);
        col.SetInt(r, values.back());
      }
      ASSERT_EQ(col.AccessWidth(), width);
      col.FixSize(true);
      ASSERT_EQ(c4_ColOfInts::CalcAccessWidth(rows, col.ColSize()), width)
          << rows << " rows at " << width << " bits in " << col.ColSize() << " bytes";

      c4_StreamStrategy file(8 + col.ColSize());
      col.SaveNow(file, 8);
      c4_Persist persist(file, false, 0);
      c4_ColOfInts loaded(&persist);
      loaded.SetLocation(8, col.ColSize());
      ASSERT_TRUE(loaded.SetRowCount(rows));
      EXPECT_EQ(loaded.AccessWidth(), width);
      EXPECT_EQ(Values(loaded), values) << rows << " rows at " << width << " bits";
    }
  }
}

TEST(ColOfIntsTest, FudgedSizesAndWidthsOfSmallColumns) {
  const struct {
    int width, rows, bytes;
  } cases[] = {{1, 1, 3}, {2, 3, 1}, {4, 5, 3}, {8, 1, 1}, {4, 1, 6}, {1, 4, 5}};
  for (const auto& c : cases) {
    c4_ColOfInts col(nullptr);
    AddRows(col, c.rows);
    col.SetAccessWidth(c.width);
    col.FixSize(true);
    EXPECT_EQ(col.ColSize(), c.bytes) << c.width << "/" << c.rows;
    EXPECT_EQ(c4_ColOfInts::CalcAccessWidth(c.rows, c.bytes), c.width);
  }
  EXPECT_EQ(c4_ColOfInts::CalcAccessWidth(3, 7), -1);   // 18 bits
  EXPECT_EQ(c4_ColOfInts::CalcAccessWidth(1, 16), -1);  // 128 bits: no such accessor
  EXPECT_EQ(c4_ColOfInts::CalcAccessWidth(0, 5), -1);
  EXPECT_EQ(c4_ColOfInts::CalcAccessWidth(0, 0), 0);
  EXPECT_EQ(c4_ColOfInts::CalcAccessWidth(100, 0), 0);
}

TEST(ColOfIntsTest, InsertingZerosIntoABitColumn) {
  c4_ColOfInts col(nullptr);
  AddRows(col, 6);
  for (int r : {0, 2, 3, 5}) col.SetInt(r, 1);
  ASSERT_EQ(col.AccessWidth(), 1);
  const t4_i32 zero = 0;
  col.Insert(3, c4_Bytes(&zero, sizeof zero), 2);
  EXPECT_EQ(Values(col), (std::vector<t4_i32>{1, 0, 1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(col.ColSize(), 1);
}

// Random insertions (zeros and values) and removals at sub-byte widths, which shift bit
// fields within and across bytes.
TEST(ColOfIntsTest, SubByteInsertAndRemoveFollowAVector) {
  for (int width : {1, 2, 4}) {
    std::mt19937 rng(width);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    c4_ColOfInts col(nullptr);
    std::vector<t4_i32> model;
    AddRows(col, 3);
    model.resize(3);
    col.SetInt(0, MaxFor(width));
    model[0] = MaxFor(width);
    for (int step = 0; step < 400 && !HasFailure(); ++step) {
      const int at = pick(0, (int)model.size());
      if (pick(0, 2) > 0 || model.empty()) {
        const int n = pick(1, 19);
        const t4_i32 value = pick(0, 1) == 0 ? 0 : pick(0, MaxFor(width));
        col.Insert(at, c4_Bytes(&value, sizeof value), n);
        model.insert(model.begin() + at, n, value);
      } else {
        const int from = std::min(at, (int)model.size() - 1);
        const int n = std::min(pick(1, 19), (int)model.size() - from);
        col.Remove(from, n);
        model.erase(model.begin() + from, model.begin() + from + n);
      }
      ASSERT_EQ(col.AccessWidth(), width);
      ASSERT_EQ(Values(col), model) << "width " << width << " step " << step;
      ASSERT_EQ(col.ColSize(), ((int)model.size() * width + 7) / 8);
    }
  }
}

// Random values of every size at random places: widening, insertion and removal together.
TEST(ColOfIntsTest, MixedOperationsFollowAVector) {
  std::mt19937 rng(77);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  c4_ColOfInts col(nullptr);
  std::vector<t4_i32> model;
  for (int step = 0; step < 3000 && !HasFailure(); ++step) {
    const t4_i32 value = (t4_i32)rng() >> pick(0, 31);
    const int at = pick(0, (int)model.size());
    switch (pick(0, 3)) {
      case 0: {
        const int n = pick(1, 30);
        col.Insert(at, c4_Bytes(&value, sizeof value), n);
        model.insert(model.begin() + at, n, value);
        break;
      }
      case 1:
        if (at < (int)model.size()) {
          const int n = std::min(pick(1, 30), (int)model.size() - at);
          col.Remove(at, n);
          model.erase(model.begin() + at, model.begin() + at + n);
        }
        break;
      default:
        if (at < (int)model.size()) {
          col.SetInt(at, value);
          model[at] = value;
        }
        break;
    }
    ASSERT_EQ(Values(col), model) << "step " << step;
  }
}

TEST(ColOfIntsTest, ZeroAndFlagColumnsTakeNoMoreThanTheirBits) {
  c4_ColOfInts col(nullptr);
  AddRows(col, 1000);
  EXPECT_EQ(col.ColSize(), 0);
  for (int r = 0; r < 1000; r += 3) col.SetInt(r, 1);
  EXPECT_EQ(col.ColSize(), 125);
  EXPECT_EQ(col.ItemSize(0), -1);
  col.SetInt(1, 100);
  EXPECT_EQ(col.ColSize(), 1000);
  EXPECT_EQ(col.ItemSize(0), 1);
}

TEST(ColOfIntsTest, FlippedDatafilesStoreMostSignificantByteFirst) {
  c4_StreamStrategy image(64);
  image.SetBytesFlipped(true);
  c4_Persist persist(image, false, 0);
  c4_ColOfInts col(&persist);
  AddRows(col, 2);
  col.SetInt(0, 0x01020304);
  col.SetInt(1, -2);
  ASSERT_EQ(col.AccessWidth(), 32);
  c4_Bytes buffer;
  const t4_byte* p = col.FetchBytes(0, 8, buffer, true);
  EXPECT_EQ(std::vector<t4_byte>(p, p + 8),
            (std::vector<t4_byte>{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(Values(col), (std::vector<t4_i32>{0x01020304, -2}));

  c4_ColOfInts plain(nullptr);
  AddRows(plain, 2);
  plain.SetInt(0, 0x0102);
  plain.SetInt(1, -300);
  ASSERT_EQ(plain.AccessWidth(), 16);
  p = plain.FetchBytes(0, 4, buffer, true);
  EXPECT_EQ(std::vector<t4_byte>(p, p + 4), (std::vector<t4_byte>{0x02, 0x01, 0xD4, 0xFE}));
  plain.FlipBytes();  // the stored bytes now read in the other order
  EXPECT_EQ(Values(plain), (std::vector<t4_i32>{0x0201, (t4_i32)(int16_t)0xD4FE}));
}

TEST(ColOfIntsTest, SizeThatFitsNoWidthIsRefused) {
  c4_StreamStrategy image(64);
  c4_Persist persist(image, false, 0);
  c4_ColOfInts col(&persist);
  col.SetLocation(8, 7);  // 3 rows in 7 bytes: 18 bits each
  EXPECT_FALSE(col.SetRowCount(3));
  EXPECT_TRUE(col.IsDamaged());
  EXPECT_EQ(col.RowCount(), 3);
  EXPECT_EQ(Values(col), (std::vector<t4_i32>{0, 0, 0}));
  col.SetInt(1, 5);  // still usable
  EXPECT_EQ(Values(col), (std::vector<t4_i32>{0, 5, 0}));
}

TEST(ColOfIntsTest, RowsBeyondTheStoredBytesReadAsZero) {
  // Two rows of a long column over only 8 stored bytes (a damaged datafile), at the very
  // end of the image: row 1 has no bytes, and nothing past them may be read.
  c4_StreamStrategy image(16);
  const int64_t five = 5;
  image.DataWrite(8, &five, sizeof five);
  c4_Persist persist(image, false, 0);
  c4_ColOfInts col(&persist, 8);
  col.SetLocation(8, 8);
  ASSERT_TRUE(col.SetRowCount(2));  // 32 bits each, going by the size
  col.SetAccessWidth(64);           // as the handler of a long column insists
  EXPECT_EQ(col.GetInt(0), 5);
  EXPECT_EQ(col.GetInt(1), 0);
  EXPECT_EQ(col.GetInt(2), 0);  // no such row
  EXPECT_EQ(col.GetInt(-1), 0);

  const int64_t seven = 7;
  col.Set(1, c4_Bytes(&seven, sizeof seven));  // writing makes the rows whole
  EXPECT_EQ(col.ColSize(), 16);
  EXPECT_EQ(col.GetInt(0), 5);
  EXPECT_EQ(col.GetInt(1), 7);
}

// A column of whole-byte values whose bytes are edited underneath (at any byte offset, so
// values straddle the gap and segment boundaries), whose gap moves, and whose rows are
// written and inserted, with all rows read forwards and backwards after every step: no
// read may see bytes as they were before a change, and rows beyond the bytes read as 0.
class ColOfIntsReadTest : public ::testing::TestWithParam<std::tuple<int, bool>> {
 protected:
  static constexpr int kRows = 3000;
  static constexpr t4_i32 kPos = 13;  // mapped columns start at an odd file offset

  ColOfIntsReadTest() : _image(kPos + kRows * 8), _persist(_image, false, 0) {}

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(_rng); }
  std::vector<t4_byte> Random(int n) {
    std::vector<t4_byte> out(n);
    for (t4_byte& b : out) b = (t4_byte)_rng();
    return out;
  }
  // The value a row holds according to the byte model.
  int64_t Expected(int row, int bytes) const {
    if ((size_t)(row + 1) * bytes > _model.size()) return 0;
    uint64_t u = 0;
    memcpy(&u, _model.data() + (size_t)row * bytes, bytes);  // little-endian host
    const int shift = 64 - 8 * bytes;
    return (int64_t)(u << shift) >> shift;
  }
  void ExpectRow(c4_ColOfInts& col, int row, int bytes) {
    int length = 0;
    int64_t value = 0;
    memcpy(&value, col.Get(row, length), sizeof value);
    ASSERT_EQ(length, 8);
    ASSERT_EQ(value, Expected(row, bytes)) << "row " << row;
    ASSERT_EQ(col.GetInt(row), (t4_i32)Expected(row, bytes)) << "row " << row;
  }

  std::mt19937 _rng{11};
  c4_StreamStrategy _image;
  c4_Persist _persist;
  std::vector<t4_byte> _model;
};

TEST_P(ColOfIntsReadTest, ReadsSeeEveryChange) {
  const int width = std::get<0>(GetParam());
  const bool mapped = std::get<1>(GetParam());
  const int bytes = width / 8;
  _model = Random(kRows * bytes);
  c4_ColOfInts col(&_persist, 8);
  if (mapped) {
    _image.DataWrite(kPos, _model.data(), (int)_model.size());
    col.SetLocation(kPos, (t4_i32)_model.size());
    ASSERT_TRUE(col.IsMapped());
  } else {
    col.SetLocation(0, (t4_i32)_model.size());
    col.StoreBytes(0, c4_Bytes(_model.data(), (int)_model.size()));
  }
  ASSERT_TRUE(col.SetRowCount(kRows));
  ASSERT_EQ(col.AccessWidth(), width);
  for (int r = 0; r < kRows; ++r) ExpectRow(col, r, bytes);

  for (int step = 0; step < 150 && !HasFailure(); ++step) {
    const t4_i32 size = (t4_i32)_model.size();
    const t4_i32 at = Pick(0, size);
    switch (Pick(0, 5)) {
      case 0: {  // bytes inserted at any offset, which shifts every value after them
        const std::vector<t4_byte> more = Random(Pick(1, 9000));
        col.InsertData(at, (t4_i32)more.size(), false);
        col.StoreBytes(at, c4_Bytes(more.data(), (int)more.size()));
        _model.insert(_model.begin() + at, more.begin(), more.end());
        break;
      }
      case 1: {
        const int n = std::min(Pick(1, 9000), size - at);
        col.RemoveData(at, n);
        _model.erase(_model.begin() + at, _model.begin() + at + n);
        break;
      }
      case 2: {
        const std::vector<t4_byte> some = Random(std::min(Pick(1, 100), size - at));
        col.StoreBytes(at, c4_Bytes(some.data(), (int)some.size()));
        std::copy(some.begin(), some.end(), _model.begin() + at);
        break;
      }
      case 3:
        if (Pick(0, 1) == 0) {
          col.MoveGapTo(at);
        } else {
          col.RemoveGap();
        }
        break;
      default: {  // a row written through the column, with a value that fits the width
        const int row = Pick(0, kRows - 1);
        const std::vector<t4_byte> value = Random(bytes);
        int64_t wide = 0;
        memcpy(&wide, value.data(), bytes);
        wide = (int64_t)((uint64_t)wide << (64 - width)) >> (64 - width);
        col.Set(row, c4_Bytes(&wide, sizeof wide));
        // A column left short of its rows first gets zero rows at its end.
        if (_model.size() < (size_t)kRows * bytes) _model.resize((size_t)kRows * bytes);
        std::copy(value.begin(), value.end(), _model.begin() + (size_t)row * bytes);
        break;
      }
    }
    ASSERT_EQ(col.ColSize(), (t4_i32)_model.size());
    ASSERT_EQ(col.AccessWidth(), width);
    for (int r = 0; r < kRows && !HasFailure(); ++r) ExpectRow(col, r, bytes);
    for (int r = kRows - 1; r >= 0 && !HasFailure(); r -= Pick(1, 50)) ExpectRow(col, r, bytes);
    ASSERT_EQ(col.GetInt(kRows), 0);
    ASSERT_EQ(col.GetInt(-1), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(WholeByteWidths, ColOfIntsReadTest,
                         ::testing::Combine(::testing::Values(8, 16, 32, 64), ::testing::Bool()));

TEST(ColOfIntsTest, ComparesAsSigned32BitIntegers) {
  const struct {
    t4_i32 a, b;
    int result;
  } cases[] = {{1, 2, -1}, {2, 1, 1}, {-5, -5, 0}, {INT32_MIN, INT32_MAX, -1}, {-1, 0, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(c4_ColOfInts::DoCompare(c4_Bytes(&c.a, 4), c4_Bytes(&c.b, 4)), c.result);
  }
  const t4_i32 one = 1;
  EXPECT_EQ(c4_ColOfInts::DoCompare(c4_Bytes(), c4_Bytes(&one, 4)), -1);  // empty is 0
}

}  // namespace
