// Column formats: values kept per type, the offsets and memo columns of byte items, the
// per-type comparison, and reading column references from stored structure bytes
// (including damaged ones).
#include "tabula/store/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tabula/core/view.h"
#include "tabula/store/handler_seq.h"
#include "tabula/store/persist.h"
#include "tabula/store/strategy.h"

namespace {

// The length counts the terminating NUL, so Text("abc") is 4 bytes; Raw below leaves it out, which
// lets the tests hand a string column text without its NUL.
c4_Bytes Text(const std::string& s) {
  return c4_Bytes(s.c_str(), (int)s.size() + 1, true);
}
c4_Bytes Raw(const std::string& s) {
  return c4_Bytes(s.data(), (int)s.size(), true);
}

// Wraps the object representation of v: Value<t4_i32>(5) is 4 bytes, and Value of a c4_Sequence
// pointer is the address itself, the form a 'V' cell holds.
template <typename T>
c4_Bytes Value(T v) {
  return c4_Bytes(&v, sizeof v, true);
}

// Get reports the item's length through its out parameter; building the string from that length
// keeps bytes after an embedded NUL.
std::string Item(c4_Handler& h, int row) {
  int length;
  const void* p = h.Get(row, length);
  return std::string((const char*)p, length);
}

// Serialised structure bytes, as the datafile holds them.
std::vector<t4_byte> Numbers(std::initializer_list<t4_i32> values) {
  std::vector<t4_byte> out;
  for (t4_i32 v : values) {
    // PushValue writes the encoded value at p and advances p, so [buffer, p) is exactly the bytes
    // that encode v.
    t4_byte buffer[8];
    t4_byte* p = buffer;
    c4_Column::PushValue(p, v);
    out.insert(out.end(), buffer, p);
  }
  return out;
}

// An owner sequence for handlers under test; with a file image when bytes are placed.
class FormatTest : public testing::Test {
 protected:
  // strategy_ is declared before persist_, so it exists when persist_ is built on it; owner_
  // already holds nullptr from its initializer when UseOwner checks it.
  FormatTest() : strategy_(4096), persist_(strategy_, false, 0) { UseOwner(nullptr); }
  // Releases the one reference UseOwner took on the current owner.
  ~FormatTest() override { owner_->DecRef(); }

  // Drops the reference to the previous owner before taking one on the new one, so exactly one
  // owner is held at a time.
  void UseOwner(c4_Persist* persist) {
    if (owner_ != nullptr) owner_->DecRef();
    owner_ = new c4_HandlerSeq(persist);
    owner_->IncRef();
  }

  // Places bytes in the file image at pos and makes the owner belong to that file.
  void PlaceInFile(t4_i32 pos, const std::string& bytes) {
    // The owner is switched to the file's persist only on the first placement; a switch replaces
    // the owner, so tests place all their bytes before calling Make, or earlier handlers would
    // hang off the old owner.
    strategy_.DataWrite(pos, bytes.data(), (int)bytes.size());
    if (owner_->Persist() == nullptr) UseOwner(&persist_);
  }

  // The factory result is cast to T without a check, so the caller must pair T with its type
  // letter. The owner's row count is set before Define, which with a null cursor gives a fresh
  // column of rows rows.
  template <typename T>
  std::unique_ptr<T> Make(char type, int rows = 0) {
    c4_Property prop(type, "p");
    std::unique_ptr<T> h(static_cast<T*>(f4_CreateFormat(prop, *owner_)));
    owner_->SetNumRows(rows);
    h->Define(rows, nullptr);
    return h;
  }

  c4_StreamStrategy strategy_;
  c4_Persist persist_;
  c4_HandlerSeq* owner_ = nullptr;
};

// --- factory and comparisons ------------------------------------------------------------

TEST_F(FormatTest, FactoryKnowsTheSevenTypeLetters) {
  // With no file behind the owner, none of the handlers is persistent.
  for (char type : std::string("ILFDBSV")) {
    std::unique_ptr<c4_Handler> h(f4_CreateFormat(c4_Property(type, "p"), *owner_));
    ASSERT_NE(h, nullptr) << type;
    EXPECT_EQ(h->Property().Type(), type);
    EXPECT_FALSE(h->IsPersistent());
  }
  // The string is built with length 4 so that the NUL character is tried as a letter too.
  for (char type : std::string("MQi\0", 4))
    EXPECT_EQ(f4_CreateFormat(c4_Property(type, "p"), *owner_), nullptr) << type;
}

struct CompareCase {
  char type;
  c4_Bytes a, b;
  int sign;
};

// NaN compares greater whichever side it is on; 'S' ignores case ("abc" equals "ABC") while 'B' is
// bytewise, so 'a' (0x61) beats 'A' (0x41); for 'B' a prefix is less and otherwise the first
// differing byte decides ("b" beats "abc"); an unknown letter gives 0.
TEST_F(FormatTest, ComparesPerType) {
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const CompareCase cases[] = {
      {'I', Value<t4_i32>(1), Value<t4_i32>(2), -1},
      {'I', Value<t4_i32>(-1), Value<t4_i32>(1), -1},
      {'I', Value<t4_i32>(7), Value<t4_i32>(7), 0},
      {'L', Value<t4_i64>(1LL << 40), Value<t4_i64>(1), +1},
      {'L', Value<t4_i64>(-(1LL << 40)), Value<t4_i64>(1), -1},
      {'F', Value<float>(1.5f), Value<float>(2.5f), -1},
      {'F', Value<float>(nanf), Value<float>(1), +1},
      {'F', Value<float>(1), Value<float>(nanf), +1},
      {'D', Value<double>(-0.5), Value<double>(-0.5), 0},
      {'D', Value<double>(nan), Value<double>(nan), +1},
      {'D', Value<double>(1e300), Value<double>(1e299), +1},
      {'S', Text("abc"), Text("ABD"), -1},
      {'S', Text("abc"), Text("ABC"), 0},
      {'S', Text(""), Text("a"), -1},
      {'S', Raw("abc"), Text("abc"), 0},  // a missing NUL ends the text with its buffer
      {'B', Text("abc"), Text("ABD"), +1},
      {'B', Raw("ab"), Raw("abc"), -1},
      {'B', Raw("b"), Raw("abc"), +1},
      {'B', Raw(""), Raw(""), 0},
      {'I', Raw("\x05"), Value<t4_i32>(5), 0},  // short buffers are zero-padded, not overrun
      {'D', Raw(""), Value<double>(0), 0},
      {'Q', Raw("x"), Raw("y"), 0},
  };
  for (const CompareCase& c : cases) {
    // Only the sign of the result is checked, since a comparison may return any magnitude.
    int result = f4_CompareFormat(c.type, c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.type;
  }
}

// Views compare row by row, so a (1, 2) is less than b (1, 2, 3) of which it is a prefix; a null
// sequence compares like an empty view.
TEST_F(FormatTest, ComparesSubviewsAsViews) {
  c4_IntProp p("p");
  c4_View a, b, c;
  for (int v : {1, 2}) {
    c4_Row row;
    p(row) = v;
    a.Add(row);
    b.Add(row);
  }
  c4_Row three;
  p(three) = 3;
  b.Add(three);
  c4_Sequence* sa = a.Sequence();
  c4_Sequence* sb = b.Sequence();
  EXPECT_LT(f4_CompareFormat('V', Value(sa), Value(sb)), 0);
  EXPECT_GT(f4_CompareFormat('V', Value(sb), Value(sa)), 0);
  EXPECT_EQ(f4_CompareFormat('V', Value(sa), Value(sa)), 0);
  c4_Sequence* none = nullptr;
  EXPECT_EQ(f4_CompareFormat('V', Value(none), Value(c.Sequence())), 0);  // both empty
  EXPECT_LT(f4_CompareFormat('V', Value(none), Value(sa)), 0);
}

// --- numbers ----------------------------------------------------------------------------

template <typename T>
void ExpectRoundTrip(c4_Handler& h, const std::vector<T>& values) {
  // Each value is appended, then row 1 is removed, so every later row must shift down one: {0, 1,
  // -1, ...} reads back as {0, -1, ...}. At least two values are needed.
  for (size_t i = 0; i < values.size(); ++i) h.Insert((int)i, Value(values[i]), 1);
  h.Remove(1, 1);
  std::vector<T> expected = values;
  expected.erase(expected.begin() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    int length;
    const void* p = h.Get((int)i, length);
    // Every item reads back at exactly the width of its type.
    ASSERT_EQ(length, (int)sizeof(T));
    T got;
    std::memcpy(&got, p, sizeof got);
    EXPECT_EQ(got, expected[i]) << "row " << i;
  }
}

TEST_F(FormatTest, NumbersKeepTheirBitPatterns) {
  ExpectRoundTrip<t4_i32>(*Make<c4_FormatX>('I'), {0, 1, -1, 300, 70000, INT32_MIN, 5});
  ExpectRoundTrip<t4_i64>(*Make<c4_FormatL>('L'), {0, 1LL << 40, -5, INT64_MIN, 3});
  ExpectRoundTrip<float>(*Make<c4_FormatF>('F'), {0.0f, 1.5f, -2.25f, 1e30f});
  ExpectRoundTrip<double>(*Make<c4_FormatD>('D'), {0.0, 1e300, -0.5, 2.0});
}

// 3 rows of 'L' take 3 × 8 = 24 bytes even though all are zero.
TEST_F(FormatTest, WideColumnsHoldEightBytesPerRowEvenForZeros) {
  auto longs = Make<c4_FormatL>('L', 3);
  EXPECT_EQ(longs->ValueColumn().ColSize(), 24);
  EXPECT_EQ(longs->ItemSize(2), 8);
  auto ints = Make<c4_FormatX>('I', 3);
  EXPECT_EQ(ints->ValueColumn().ColSize(), 0);  // all-zero integers need no bytes
}

TEST_F(FormatTest, ShortIntegerBuffersArePaddedNotOverrun) {
  auto ints = Make<c4_FormatX>('I', 1);
  // A one-byte buffer is widened with zeros, giving 7; inserting an empty c4_Bytes with count 2
  // adds two zero rows.
  ints->Set(0, Raw("\x07"));
  ints->Insert(1, c4_Bytes(), 2);
  EXPECT_EQ(ints->ValueColumn().GetInt(0), 7);
  EXPECT_EQ(ints->ValueColumn().GetInt(2), 0);
}

// --- bytes and strings ------------------------------------------------------------------

TEST_F(FormatTest, FreshBytesColumnHoldsEmptyItems) {
  auto b = Make<c4_FormatB>('B', 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b->ItemSize(i), 0);
    EXPECT_EQ(b->MemoAt(i), nullptr);
  }
  // A column of 3 rows has 4 offsets, the last one marking the end of the data.
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(b->Offset(i), 0);
  EXPECT_EQ(b->DataColumn().ColSize(), 0);
}

TEST_F(FormatTest, InsertingCopiesLaysThemOutBackToBack) {
  auto b = Make<c4_FormatB>('B');
  const char* items[] = {"aa", "bbb", "c", "dddd"};
  for (int i = 0; i < 4; ++i) b->Insert(i, Raw(items[i]), 1);
  // Keeps the owner's row count in step with the four rows just inserted, before the next
  // insertion.
  owner_->SetNumRows(4);
  b->Insert(2, Raw("12345"), 3);
  // "aa", "bbb", "c" and "dddd" take 10 bytes, and three copies of "12345" add 15; the copies
  // start at 2 + 3 = 5 and are followed by "c" at 20.
  EXPECT_EQ(b->DataColumn().ColSize(), 10 + 15);
  EXPECT_EQ(b->Offset(2), 5);
  EXPECT_EQ(b->Offset(3), 10);
  EXPECT_EQ(b->Offset(4), 15);
  EXPECT_EQ(b->Offset(5), 20);
  const char* expected[] = {"aa", "bbb", "12345", "12345", "12345", "c", "dddd"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Item(*b, i), expected[i]) << i;
}

TEST_F(FormatTest, SettingKeepsOffsetsOnlyWhenTheLengthIsKept) {
  auto b = Make<c4_FormatB>('B');
  // Each insert goes to row 0, so the rows end up as "three", "", "one".
  for (const char* s : {"one", "", "three"}) b->Insert(0, Raw(s), 1);  // "three", "", "one"
  b->SetRecalc(false);
  b->Set(1, c4_Bytes());  // empty to empty: nothing at all happens
  EXPECT_FALSE(b->NeedsRecalc());
  // Same length, so the offsets stay (row 2 still starts at 5 and ends at 8), but the column is
  // marked as needing a recalc.
  b->Set(2, Raw("ONE"));
  EXPECT_TRUE(b->NeedsRecalc());
  EXPECT_EQ(b->Offset(2), 5);
  EXPECT_EQ(b->Offset(3), 8);
  // Growing row 1 from 0 to 2 bytes moves row 2's start from 5 to 7.
  b->Set(1, Raw("xy"));
  EXPECT_EQ(b->Offset(2), 7);
  EXPECT_EQ(Item(*b, 0), "three");
  EXPECT_EQ(Item(*b, 1), "xy");
  EXPECT_EQ(Item(*b, 2), "ONE");
}

TEST_F(FormatTest, SettingFromItsOwnValueIsSafe) {
  auto b = Make<c4_FormatB>('B');
  std::string big(6000, 'q');
  big[0] = 'Q';
  b->Insert(0, Raw(big), 1);
  b->Insert(1, Raw("tiny"), 1);
  int length;
  const void* p = b->Get(0, length);
  // This c4_Bytes points into the column itself, which grows by about 6000 bytes during the Set;
  // the test expects the value to arrive intact.
  b->Set(1, c4_Bytes(p, length));  // may point into the column that grows under it
  EXPECT_EQ(Item(*b, 1), big);
  p = b->Get(1, length);
  b->Set(0, c4_Bytes(p, 10));
  EXPECT_EQ(Item(*b, 0), big.substr(0, 10));
}

// A long random mix of inserts, removals and sets against a plain model, across many
// column segments.
TEST_F(FormatTest, BytesColumnFollowsAModelAcrossSegments) {
  auto b = Make<c4_FormatB>('B');
  std::vector<std::string> model;
  unsigned seed = 12345;
  // A fixed linear congruential generator makes every run take the same steps; next(n) yields a
  // value in [0, n).
  auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  auto make = [&next](int tag) {
    // Items run up to 699 bytes, with a digit at every 97th position so that bytes shifted to the
    // wrong place are noticed.
    std::string s(next(700), 'a' + tag % 26);
    for (size_t i = 0; i < s.size(); i += 97) s[i] = (char)('0' + i % 10);
    return s;
  };
  for (int step = 0; step < 3000; ++step) {
    unsigned op = next(10);
    int rows = (int)model.size();
    // About half the steps insert (and every step on an empty model does), a fifth remove and the
    // rest set.
    if (op < 5 || rows == 0) {
      int at = (int)next(rows + 1), count = 1 + (int)next(3);
      std::string s = make(step);
      b->Insert(at, Raw(s), count);
      model.insert(model.begin() + at, count, s);
    } else if (op < 7) {
      // The count is capped at rows - at, so a removal never runs past the last row.
      int at = (int)next(rows), count = 1 + (int)next(std::min(3, rows - at));
      b->Remove(at, count);
      model.erase(model.begin() + at, model.begin() + at + count);
    } else {
      int at = (int)next(rows);
      std::string s = make(step);
      b->Set(at, Raw(s));
      model[at] = s;
    }
    if (step % 250 == 0 || step == 2999) {
      // The end offset of the last row must equal the data column's size: no bytes are lost or
      // left over.
      ASSERT_EQ(b->Offset((int)model.size()), b->DataColumn().ColSize());
      for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(Item(*b, (int)i), model[i]) << step;
    }
  }
}

// Row numbers outside a bytes column (from a caller out of step) never reach outside its
// offsets: such rows read as empty items, an insertion lands at the start, a removal is
// refused.
TEST_F(FormatTest, RowsOutsideABytesColumnAreEmpty) {
  auto b = Make<c4_FormatB>('B');
  b->Insert(0, Raw("abc"), 1);
  b->Insert(1, Raw("de"), 1);
  for (int row : {-1, -1000, INT_MIN + 1, 2, 1000}) {
    EXPECT_EQ(b->ItemSize(row), 0) << row;
    EXPECT_EQ(Item(*b, row), "") << row;
  }
  // An insertion at -3 lands before row 0, and the removal from -1 is refused, leaving "x", "abc",
  // "de".
  b->Insert(-3, Raw("x"), 1);
  b->Remove(-1, 2);
  ASSERT_EQ(b->Offset(3), b->DataColumn().ColSize());
  EXPECT_EQ(Item(*b, 0), "x");
  EXPECT_EQ(Item(*b, 1), "abc");
  EXPECT_EQ(Item(*b, 2), "de");
}

// Rows turned into memos keep them while rows are inserted and removed before, after and
// far beyond them, and rows added later (past every memo) are inline and can become memos.
TEST_F(FormatTest, MemosStayWithTheirRows) {
  auto b = Make<c4_FormatB>('B');
  std::mt19937 rng(3);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<std::string> items;
  std::vector<bool> memo;
  // Stops at the first failure rather than reporting every later row.
  for (int step = 0; step < 600 && !HasFailure(); ++step) {
    const int rows = (int)items.size();
    owner_->SetNumRows(rows);  // as a sequence keeps it in step
    // Ops 4 and 5 both do a memo edit, so a third of the steps on a non-empty column turn a row
    // into a memo.
    const int op = rows == 0 ? 0 : pick(0, 5);
    if (op <= 1) {
      const int at = op == 0 ? rows : pick(0, rows);  // appending is the usual case
      const int count = pick(1, 3);
      const std::string s(pick(0, 12), (char)('a' + step % 26));
      b->Insert(at, Raw(s), count);
      items.insert(items.begin() + at, count, s);
      memo.insert(memo.begin() + at, count, false);
    } else if (op == 2) {
      const int at = pick(0, rows - 1), count = pick(1, std::min(4, rows - at));
      b->Remove(at, count);
      items.erase(items.begin() + at, items.begin() + at + count);
      memo.erase(memo.begin() + at, memo.begin() + at + count);
    } else if (op == 3) {
      const int at = pick(0, rows - 1);
      items[at] = std::string(pick(0, 12), 'S');
      // Setting a memo row keeps it a memo, so the model's flag is left as it is.
      b->Set(at, Raw(items[at]));
    } else {
      // A partial edit makes the row a memo (if it is not one yet) and appends a byte.
      const int at = pick(0, rows - 1);
      const int size = (int)items[at].size();
      // EditMemo opens a gap of 1 byte at the item's end and writes "!" there, growing the item by
      // one byte.
      ASSERT_TRUE(b->EditMemo(at, size, 1, size, Raw("!")));
      items[at] += "!";
      memo[at] = true;
    }
    for (int r = 0; r < (int)items.size(); ++r) {
      ASSERT_EQ(Item(*b, r), items[r]) << "row " << r << " step " << step;
      ASSERT_EQ(b->MemoAt(r) != nullptr, memo[r]) << "row " << r << " step " << step;
    }
    // The row just past the last one is never a memo.
    ASSERT_EQ(b->MemoAt((int)items.size()), nullptr);
  }
}

TEST_F(FormatTest, EmptyStringsAreStoredAsNoBytes) {
  auto s = Make<c4_FormatS>('S', 2);
  // An empty string takes no bytes in the data column, yet Get still yields a 1-byte item, its
  // NUL, while ItemSize reports 0.
  s->Set(0, Text(""));
  EXPECT_EQ(s->DataColumn().ColSize(), 0);
  int length;
  const char* p = (const char*)s->Get(0, length);
  EXPECT_EQ(length, 1);
  EXPECT_STREQ(p, "");
  EXPECT_EQ(s->ItemSize(0), 0);

  // "abc" is stored with its NUL: 4 bytes, ItemSize 3.
  s->Set(1, Text("abc"));
  EXPECT_EQ(s->DataColumn().ColSize(), 4);
  EXPECT_EQ(s->ItemSize(1), 3);
  s->Insert(0, Text(""), 2);
  EXPECT_EQ(s->DataColumn().ColSize(), 4);

  s->Set(0, Raw("xyz"));  // handed over without its NUL: stored with one
  p = (const char*)s->Get(0, length);
  EXPECT_EQ(length, 4);
  EXPECT_STREQ(p, "xyz");
}

struct MemoCase {
  int rows;
  int length;
  bool memo;
};

TEST_F(FormatTest, ShouldBeMemoFollowsTheRowBudget) {
  // A length up to the limit stays inline and one byte more becomes a memo; the limit is 10000 for
  // 0 and 9 rows, 1000 for 999 rows and 100 for a million rows.
  const MemoCase cases[] = {{999, 1000, false},   {999, 1001, true}, {9, 10000, false},
                            {9, 10001, true},     {0, 100, false},   {1000000, 100, false},
                            {1000000, 101, true}, {0, 10001, true},  {0, 10000, false}};
  auto b = Make<c4_FormatB>('B');
  for (const MemoCase& c : cases) {
    owner_->SetNumRows(c.rows);
    EXPECT_EQ(b->ShouldBeMemo(c.length), c.memo) << c.rows << " rows, " << c.length << " bytes";
  }
}

TEST_F(FormatTest, PartialAccessTurnsAnItemIntoAMemo) {
  auto b = Make<c4_FormatB>('B');
  b->Insert(0, Raw("first"), 1);
  b->Insert(1, Raw("hello"), 1);
  b->Insert(2, Raw("last"), 1);
  // Without the create flag, a row that is not yet a memo yields no memo column.
  EXPECT_EQ(b->GetNthMemoCol(1, false), nullptr);
  c4_Column* memo = b->GetNthMemoCol(1, true);
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo, b->MemoAt(1));
  EXPECT_EQ(memo->ColSize(), 5);
  EXPECT_EQ(Item(*b, 1), "hello");

  // Opens a 2-byte gap at offset 1 of "hello" and writes "XY" at 1, giving "hXYello".
  EXPECT_TRUE(b->EditMemo(1, 1, 2, 1, Raw("XY")));  // insert 2 at 1, then write there
  EXPECT_EQ(Item(*b, 1), "hXYello");
  c4_Bytes part;
  // Offset 3, length 4 of "hXYello" is "ello"; from offset 5, 4 bytes would need 9 of the 7 there.
  EXPECT_TRUE(b->FetchMemo(1, 3, 4, part));
  EXPECT_EQ(std::string((const char*)part.Contents(), part.Size()), "ello");
  EXPECT_FALSE(b->FetchMemo(1, 5, 4, part));        // runs past the item
  EXPECT_FALSE(b->EditMemo(1, 9, 1, 0, Raw("z")));  // gap outside the item
  EXPECT_FALSE(b->EditMemo(1, 0, -8, 0, Raw("")));  // removes more than there is
  // Failed edits leave the item unchanged.
  EXPECT_EQ(Item(*b, 1), "hXYello");

  b->Set(1, Raw("short"));  // a memo row is set in its own column
  EXPECT_EQ(Item(*b, 1), "short");
  // Removing rows 0 and 1 takes the memo with them; "last" moves to row 0 and is inline.
  b->Remove(0, 2);
  EXPECT_EQ(Item(*b, 0), "last");
  EXPECT_EQ(b->MemoAt(0), nullptr);
}

// --- subviews ---------------------------------------------------------------------------

TEST_F(FormatTest, SubviewExistsOnlyAfterFirstUse) {
  auto v = Make<c4_FormatV>('V', 2);
  EXPECT_EQ(v->ItemSize(0), 0);
  EXPECT_FALSE(v->HasSubview(0));
  int length;
  // Get creates the subview on demand and hands back its address; only row 0 is created.
  const void* p = v->Get(0, length);
  EXPECT_EQ(length, (int)sizeof(c4_Sequence*));
  c4_Sequence* seq;
  std::memcpy(&seq, p, sizeof seq);
  EXPECT_EQ(seq, &v->At(0));
  EXPECT_EQ(seq->NumRows(), 0);
  EXPECT_TRUE(v->HasSubview(0));
  EXPECT_FALSE(v->HasSubview(1));
}

// --- reading column references ----------------------------------------------------------

TEST_F(FormatTest, BytesColumnsLoadFromStructureBytes) {
  // Items "abc", a 5-byte memo, "defg", "hij": sizes 3, 0, 4, 3 packed at 4 bits.
  PlaceInFile(100, "abcdefghij");
  // The sizes are read low nibble first: 0x03 gives 3 then 0, 0x34 gives 4 then 3. They add up to
  // the 10 data bytes, with the memo row counted as 0.
  PlaceInFile(200, std::string("\x03\x34", 2));
  PlaceInFile(300, "MEMO!");
  std::vector<t4_byte> memoList = Numbers({1, 5, 300});
  PlaceInFile(400, std::string(memoList.begin(), memoList.end()));
  // The references are the data column (10 bytes at 100), the sizes column (2 bytes at 200) and
  // the memo list (at 400), which names row 1 as a 5-byte memo at 300.
  std::vector<t4_byte> refs = Numbers({10, 100, 2, 200, (t4_i32)memoList.size(), 400});
  refs.push_back(0x99);  // what follows belongs to the next column

  auto b = Make<c4_FormatB>('B');
  owner_->SetNumRows(4);
  c4_ReadCursor cursor(refs.data(), refs.data() + refs.size());
  b->Define(4, &cursor);
  ASSERT_FALSE(cursor.damaged);
  // Define consumes exactly its own references, leaving the trailing byte for the next column.
  EXPECT_EQ(cursor.Remaining(), 1);
  EXPECT_TRUE(b->IsPersistent());
  EXPECT_EQ(Item(*b, 0), "abc");
  EXPECT_EQ(Item(*b, 1), "MEMO!");
  EXPECT_EQ(Item(*b, 2), "defg");
  EXPECT_EQ(Item(*b, 3), "hij");

  // An unchanged stored item becomes a memo that shares its bytes in the file.
  c4_Column* memo = b->GetNthMemoCol(2, true);
  ASSERT_NE(memo, nullptr);
  // Row 2 starts after "abc" at 100, since the memo row has no inline bytes: 100 + 3 = 103.
  EXPECT_EQ(memo->Position(), 103);
  EXPECT_FALSE(memo->IsDirty());
  EXPECT_EQ(Item(*b, 2), "defg");
  b->Unmapped();  // values stay readable from the file
  EXPECT_EQ(Item(*b, 1), "MEMO!");
  EXPECT_EQ(Item(*b, 3), "hij");
}

struct DamageCase {
  const char* what;
  std::vector<t4_i32> refs;
};

TEST_F(FormatTest, DamagedBytesReferencesAreRefused) {
  PlaceInFile(100, "abcdefghij");
  // These sizes add up to 3 + 0 + 4 + 2 = 9 against 10 data bytes.
  PlaceInFile(200, std::string("\x03\x24", 2));        // sizes 3, 0, 4, 2: one byte short
  std::vector<t4_byte> beyond = Numbers({7, 5, 300});  // memo in row 7 of 4
  PlaceInFile(400, std::string(beyond.begin(), beyond.end()));
  const DamageCase cases[] = {
      {"sizes do not add up", {10, 100, 2, 200, 0}},
      {"no width for the sizes", {10, 100, 7, 200, 0}},
      {"memo row beyond the rows", {0, 4, 400}},
      {"negative size", {-4, 100, 0, 0}},
      {"structure ends early", {10, 100}},
  };
  for (const DamageCase& c : cases) {
    std::vector<t4_byte> refs;
    for (t4_i32 v : c.refs) {
      std::vector<t4_byte> n = Numbers({v});
      refs.insert(refs.end(), n.begin(), n.end());
    }
    auto b = Make<c4_FormatB>('B');
    owner_->SetNumRows(4);
    c4_ReadCursor cursor(refs.data(), refs.data() + refs.size());
    b->Define(4, &cursor);
    EXPECT_TRUE(cursor.damaged) << c.what;
    // A damaged column is left with every row empty rather than partly read.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b->ItemSize(i), 0) << c.what;
  }
}

TEST_F(FormatTest, IntegerReferencesMustFitTheRowCount) {
  PlaceInFile(100, std::string("\x01\x02\x03\x04\x05\x06\x07", 7));
  struct {
    int rows;
    t4_i32 size;
    bool damaged;
  } cases[] = {{3, 7, true}, {3, 6, false}, {7, 7, false}, {1, 3, false}, {6, 7, true}};
  for (const auto& c : cases) {
    std::vector<t4_byte> refs = Numbers({c.size, 100});
    auto x = Make<c4_FormatX>('I');
    c4_ReadCursor cursor(refs.data(), refs.data() + refs.size());
    x->Define(c.rows, &cursor);
    EXPECT_EQ(cursor.damaged, c.damaged) << c.rows << " rows, " << c.size << " bytes";
    // Reading each row must stay within the column, damaged or not.
    for (int i = 0; i < c.rows; ++i) x->ItemSize(i);  // readable either way
  }
  std::vector<t4_byte> refs = Numbers({12, 100});  // 64-bit columns need 8 bytes a row
  auto l = Make<c4_FormatL>('L');
  c4_ReadCursor cursor(refs.data(), refs.data() + refs.size());
  // Two 64-bit rows need 16 bytes, so 12 is damage; the column is still given 2 × 8 = 16 bytes.
  l->Define(2, &cursor);
  EXPECT_TRUE(cursor.damaged);
  EXPECT_EQ(l->ValueColumn().ColSize(), 16);
}

}  // namespace
