// Tests of the keyed sort (sort.cc): a sort ordered on keys read once per row must present
// exactly the order of the row-by-row comparisons, on data chosen to trip the keys up:
// letter case, ties that only stability decides, text that differs only after the key
// prefix, high bytes, embedded NULs, empty values, every numeric type with its extremes,
// descending columns and several keys. The reference is the same sort made with the keyed
// sort switched off.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tabula/store/storage.h"
#include "tabula/views/algebra.h"
#include "tabula/views/sort.h"
#include "tests/tabula/store/temp_dir.h"
#include "tests/tabula/views/algebra_tables.h"

namespace {

using algebra_tables::Props;

c4_StringProp pS("s");
c4_BytesProp pB("b");
c4_IntProp pI("i");
c4_LongProp pL("l");
c4_FloatProp pF("f");
c4_DoubleProp pD("d");
c4_ViewProp pV("v");

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values that share more than the bytes a sort orders on keys (see sort.cc), so that the
// rest is decided by comparing them whole.
const std::string kLong(300, 'x');
const std::string kLONG(300, 'X');

// Texts as stored, each with its NUL; several differ only in case, only after the
// seven bytes of a key prefix, or only after an embedded NUL (which ends the compared text).
const std::vector<std::string> kTexts = {
    std::string("", 1),
    std::string("a", 2),
    std::string("A", 2),
    std::string("_", 2),  // between the upper and the lower case letters
    std::string("[", 2),
    std::string("ab", 3),
    std::string("aB", 3),
    std::string("abcdefg", 8),
    std::string("ABCDEFG", 8),
    std::string("abcdefgh", 9),
    std::string("abcdefgH", 9),
    std::string("abcdefg_", 9),
    std::string("abcdefghij", 11),
    std::string("ABCDEFGHIJ", 11),
    std::string("abcdefghiJ\x01", 12),
    std::string("abcdefgh\xc3\xa9", 11),  // UTF-8 letters after the prefix
    std::string("abcdefgh\xc3\x89", 11),
    std::string("\xc3\xa9t\xc3\xa9", 6),
    std::string("\xff", 2),
    std::string("\xfe\xff\xff\xff\xff\xff\xff\xff\xff", 10),
    std::string("ab\0zz", 6),  // compared as "ab"
    std::string("ab\0aa", 6),
    std::string("http://www.example.com/a", 25),
    std::string("HTTP://WWW.EXAMPLE.COM/A", 25),
    std::string("http://www.example.com/b", 25),
    std::string("http://www.example.com/", 24),
    kLong + std::string("a", 2),
    kLONG + std::string("A", 2),
    kLong + std::string("B", 2),
    kLong + std::string("", 1),
    kLONG + std::string("y\0a", 4),
};

// Bytes compare unsigned, a prefix first; zeros are ordinary bytes.
const std::vector<std::string> kBytes = {
    std::string(),
    std::string("\0", 1),
    std::string("\0\0", 2),
    std::string("a", 1),
    std::string("a\0", 2),
    std::string("A", 1),
    std::string("abcdefg", 7),
    std::string("abcdefg\0", 8),
    std::string("abcdefgh", 8),
    std::string("abcdefghi", 9),
    std::string("abcdefgh\xff", 9),
    std::string("abcdefgh\0\0\0", 11),
    std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8),
    std::string("\x80", 1),
    kLong + "a",
    kLong + "A",
    kLong + std::string("\0", 1),
    kLong,
};

const std::vector<t4_i32> kInts = {std::numeric_limits<t4_i32>::min(), -70000, -1, 0, 1, 255, 70000,
                                   std::numeric_limits<t4_i32>::max()};
const std::vector<t4_i64> kLongs = {
    std::numeric_limits<t4_i64>::min(), -((t4_i64)1 << 40), -1, 0, 1, (t4_i64)1 << 32,
    std::numeric_limits<t4_i64>::max()};
const std::vector<double> kReals = {-kInf,  -1e300, -2.5, -1e-310, -0.0,  0.0,
                                    1e-310, 1e-30,  3.25, 7e9,     1e300, kInf};

template <typename T>
const T& Pick(std::mt19937& random, const std::vector<T>& pool) {
  return pool[random() % pool.size()];
}

// A table of the given rows with values drawn from the pools above (small pools, so that
// many rows tie on some columns and the later keys and the base order have to decide).
c4_View RandomTable(std::mt19937& random, int rows, bool withNaN = false) {
  c4_View view;
  for (const c4_Property* p : Props{&pS, &pB, &pI, &pL, &pF, &pD}) view.AddProperty(*p);
  for (int r = 0; r < rows; ++r) {
    c4_Row row;
    const std::string& text = Pick(random, kTexts);
    pS(row).SetData(c4_Bytes(text.data(), (int)text.size()));
    const std::string& bytes = Pick(random, kBytes);
    pB(row).SetData(c4_Bytes(bytes.data(), (int)bytes.size()));
    pI(row) = Pick(random, kInts);
    pL(row) = Pick(random, kLongs);
    pF(row) = (float)Pick(random, kReals);
    pD(row) = withNaN && random() % 5 == 0 ? kNaN : Pick(random, kReals);
    view.Add(row);
  }
  return view;
}

// The base row of each row of a sorted view, in sorted order.
std::vector<int> BaseRows(const c4_View& base, const c4_View& sorted) {
  std::vector<int> out;
  for (int i = 0; i < sorted.GetSize(); ++i) out.push_back(base.GetIndexOf(sorted[i]));
  return out;
}

// The same sort made row by row.
c4_View SortedByComparisons(const c4_View& base, const c4_View& props, const c4_View& down) {
  c4_SortSeq::keyedSort = false;
  c4_View sorted = base.SortOnReverse(props, down);
  c4_SortSeq::keyedSort = true;
  return sorted;
}

// A random list of 1 to 3 sort properties, and a random part of them descending.
void RandomKeys(std::mt19937& random, c4_View& props, c4_View& down) {
  const c4_Property* all[] = {&pS, &pB, &pI, &pL, &pF, &pD};
  int count = 1 + random() % 3;
  for (int k = 0; k < count; ++k) {
    const c4_Property& p = *all[random() % 6];
    props.AddProperty(p);
    if (random() % 2) down.AddProperty(p);
  }
}

TEST(SortKeysTest, SameOrderAsComparingRowByRow) {
  std::mt19937 random(2024);
  for (int trial = 0; trial < 150; ++trial) {
    c4_View base = RandomTable(random, 1 + random() % 400);
    c4_View props, down;
    RandomKeys(random, props, down);
    c4_View keyed = base.SortOnReverse(props, down);
    ASSERT_EQ(BaseRows(base, keyed), BaseRows(base, SortedByComparisons(base, props, down)))
        << "trial " << trial;
  }
}

// Large enough for the bucket pass that precedes the comparisons on many rows.
TEST(SortKeysTest, PlainSortAndSortOnOneColumn) {
  std::mt19937 random(7);
  c4_View base = RandomTable(random, 6000);
  c4_SortSeq::keyedSort = false;
  c4_View plain = base.Sort();
  c4_View onText = base.SortOn(pS);
  c4_View onBytesDown = base.SortOnReverse(pB, pB);
  c4_View onLong = base.SortOn(pL);
  c4_SortSeq::keyedSort = true;
  EXPECT_EQ(BaseRows(base, base.Sort()), BaseRows(base, plain));
  EXPECT_EQ(BaseRows(base, base.SortOn(pS)), BaseRows(base, onText));
  EXPECT_EQ(BaseRows(base, base.SortOnReverse(pB, pB)), BaseRows(base, onBytesDown));
  EXPECT_EQ(BaseRows(base, base.SortOn(pL)), BaseRows(base, onLong));
}

// Which columns a keyed sort needed decides which later value changes it may skip: after
// each change the kept order must still be that of a fresh sort.
TEST(SortKeysTest, ChangesAfterAKeyedSortKeepTheOrder) {
  std::mt19937 random(99);
  for (int trial = 0; trial < 30; ++trial) {
    c4_View base = RandomTable(random, 2 + random() % 60);
    c4_View props, down;
    RandomKeys(random, props, down);
    c4_View sorted = base.SortOnReverse(props, down);
    for (int step = 0; step < 20; ++step) {
      c4_RowRef row = base[random() % base.GetSize()];
      switch (random() % 3) {
        case 0:
          pI(row) = Pick(random, kInts);
          break;
        case 1: {
          const std::string& text = Pick(random, kTexts);
          pS(row).SetData(c4_Bytes(text.data(), (int)text.size()));
          break;
        }
        default:
          pD(row) = Pick(random, kReals);
          break;
      }
      ASSERT_EQ(BaseRows(base, sorted), BaseRows(base, SortedByComparisons(base, props, down)))
          << "trial " << trial << " step " << step;
    }
  }
}

// A NaN compares as "after" on both sides, so the order depends on the comparisons made:
// a sort that meets one must order exactly as the row-by-row sort does.
TEST(SortKeysTest, NaNsOrderAsComparingRowByRow) {
  std::mt19937 random(3);
  for (int trial = 0; trial < 20; ++trial) {
    c4_View base = RandomTable(random, 2 + random() % 200, true);
    c4_View props = (pD, pI);
    c4_View down;
    if (trial % 2) down.AddProperty(pD);
    EXPECT_EQ(BaseRows(base, base.SortOnReverse(props, down)),
              BaseRows(base, SortedByComparisons(base, props, down)))
        << "trial " << trial;
    // Reached only through ties of the first column.
    EXPECT_EQ(BaseRows(base, base.SortOn((pI, pD))),
              BaseRows(base, SortedByComparisons(base, (pI, pD), c4_View())))
        << "trial " << trial;
  }
}

TEST(SortKeysTest, SubviewColumnsOrderAsComparingRowByRow) {
  c4_View base;
  base.AddProperty(pI);
  base.AddProperty(pV);
  const int sizes[] = {2, 0, 1, 2, 0, 3, 1};
  for (int i = 0; i < 7; ++i) {
    c4_Row row;
    pI(row) = i % 2;
    c4_View sub;
    for (int k = 0; k < sizes[i]; ++k) {
      c4_Row r;
      pI(r) = (i + k) % 3;
      sub.Add(r);
    }
    pV(row) = sub;
    base.Add(row);
  }
  EXPECT_EQ(BaseRows(base, base.SortOn(pI)),
            BaseRows(base, SortedByComparisons(base, pI, c4_View())));
  EXPECT_EQ(BaseRows(base, base.SortOn(pV)),
            BaseRows(base, SortedByComparisons(base, pV, c4_View())));
}

// Values read from a datafile come from its column segments; texts long enough to cross
// segment boundaries, sharing long prefixes, sort as in memory.
TEST(SortKeysTest, StoredTextsSortAsComparingRowByRow) {
  TempDir dir;
  const std::string path = dir.File("sorted.dat");
  std::mt19937 random(11);
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("t[s:S,i:I]"));
    c4_View t = st.View("t");
    for (int r = 0; r < 6000; ++r) {
      std::string text = "Common/Prefix/";
      for (int k = random() % 40; k > 0; --k) text += "aAbB\xc3\xa9-"[random() % 7];
      c4_Row row;
      pS(row) = text.c_str();
      pI(row) = random() % 4;
      t.Add(row);
    }
    ASSERT_TRUE(st.Commit());
  }
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  c4_View t = st.View("t");
  c4_View down = pS;
  EXPECT_EQ(BaseRows(t, t.SortOn(pS)), BaseRows(t, SortedByComparisons(t, pS, c4_View())));
  EXPECT_EQ(BaseRows(t, t.SortOnReverse((pI, pS), down)),
            BaseRows(t, SortedByComparisons(t, (pI, pS), down)));
}

}  // namespace
