// The first use of a stored subview column scans its serialised structures once for where
// each row's structure starts and how many rows it has; rows are read only when used. The
// scan finds the numbers by their marker bytes, many at a time, so these tests hold it to
// a plain reading of the same bytes, number by number: on an intact file, and on copies
// with each byte of the structures changed, where both must agree on the damage and on
// every row placed before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabula/core/view.h"
#include "tabula/store/column.h"
#include "tabula/store/format.h"
#include "tabula/store/handler_seq.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

c4_ViewProp pSub("sub");
c4_IntProp pA("a");
c4_StringProp pS("s");
c4_BytesProp pB("b");

// The nested columns, per column whether it is stored with three locations (text, bytes).
const char kStructure[] = "t[sub[a:I,s:S,b:B]]";
const std::vector<bool> kText = {false, true, true};
const int kRows = 150;

// Rows with subviews of 0 to 4 rows whose columns are empty or not, and whose sizes and
// positions take one to three bytes, so that numbers start and end at every byte of a word.
std::string MakeFile(const TempDir& dir) {
  const std::string path = dir.File("scan.tb");
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  EXPECT_TRUE(st.SetStructure(kStructure));
  c4_View t = st.View("t");
  t.SetSize(kRows);
  for (int r = 0; r < kRows; ++r) {
    c4_View sub = pSub(t[r]);
    for (int i = 0; i < r % 5; ++i) {
      c4_Row row;
      pA(row) = r % 3 == 0 ? 0 : r * 1000 + i;
      const std::string text(r % 4 == 1 ? 0 : (size_t)(r * 37 % 700), (char)('a' + i));
      pS(row) = text.c_str();
      const std::string bytes((size_t)(r % 7) * 300, (char)r);
      pB(row) = c4_Bytes(bytes.data(), (int)bytes.size());
      sub.Add(row);
    }
  }
  EXPECT_TRUE(st.Commit());
  return path;
}

// What a scan found: per row its row count when placed, -1 when not; and whether it stopped
// at damage.
struct Scan {
  std::vector<int> rows;
  bool damaged = false;
  bool operator==(const Scan& other) const {
    return rows == other.rows && damaged == other.damaged;
  }
};

// The structures read one number at a time, as a row's handlers read them.
Scan ReadNumberByNumber(const t4_byte* p, int size, int storedRows) {
  Scan scan;
  scan.rows.assign((size_t)storedRows, -1);
  c4_ReadCursor cursor(p, p + size);
  const auto skip = [&cursor]() {
    const t4_i32 n = c4_Column::PullValue(cursor);
    if (n > 0) c4_Column::PullValue(cursor);
    if (n < 0) cursor.damaged = true;
    return n;
  };
  for (int r = 0; r < storedRows && !cursor.damaged; ++r) {
    c4_Column::PullValue(cursor);
    const t4_i32 rows = c4_Column::PullValue(cursor);
    if (rows > c4_HandlerSeq::kMaxStoredRows) cursor.damaged = true;
    for (size_t c = 0; rows > 0 && c < kText.size() && !cursor.damaged; ++c) {
      if (kText[c] && skip() > 0) skip();
      skip();
    }
    if (!cursor.damaged && rows > 0) scan.rows[r] = rows;
  }
  scan.damaged = cursor.damaged;
  return scan;
}

c4_FormatV& SubviewColumn(c4_View& t) {
  c4_HandlerSeq& seq = dynamic_cast<c4_HandlerSeq&>(*t.Sequence());
  return dynamic_cast<c4_FormatV&>(seq.NthHandler(seq.PropIndex(pSub)));
}

// What the storage's own scan found, through what it tells before any row is read.
Scan ScanOf(c4_FormatV& v, int storedRows) {
  Scan scan;
  v.SetupAllSubviews();
  for (int r = 0; r < storedRows; ++r) scan.rows.push_back(v.IsPending(r) ? v.ItemSize(r) : -1);
  scan.damaged = v.IsDamaged();
  return scan;
}

// Where the structures of t's subviews lie in the file.
void StructureSpan(const std::string& path, t4_i32& position, t4_i32& size) {
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  c4_View t = st.View("t");
  c4_Column& column = SubviewColumn(t).StructureColumn();
  position = column.Position();
  size = column.ColSize();
}

TEST(SubviewScan, IntactStructuresPlaceEveryRowWithItsCount) {
  TempDir dir;
  const std::string path = MakeFile(dir);
  const std::string file = TempDir::Read(path);
  t4_i32 position, size;
  StructureSpan(path, position, size);
  ASSERT_GT(size, 8 * 64);  // many words of numbers
  ASSERT_LE((size_t)position + size, file.size());

  const Scan expected = ReadNumberByNumber((const t4_byte*)file.data() + position, size, kRows);
  ASSERT_FALSE(expected.damaged);
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  c4_View t = st.View("t");
  c4_FormatV& v = SubviewColumn(t);
  EXPECT_TRUE(ScanOf(v, kRows) == expected);
  // And the rows read as written.
  for (int r = 0; r < kRows; ++r) {
    c4_View sub = pSub(t[r]);
    ASSERT_EQ(sub.GetSize(), r % 5) << r;
    if (r % 5 > 0) {
      EXPECT_EQ((t4_i32)pA(sub[0]), r % 3 == 0 ? 0 : r * 1000) << r;
    }
  }
}

TEST(SubviewScan, EveryChangedByteIsTakenAsANumberByNumberReadingTakesIt) {
  TempDir dir;
  const std::string path = MakeFile(dir);
  const std::string file = TempDir::Read(path);
  t4_i32 position, size;
  StructureSpan(path, position, size);
  ASSERT_GT(size, 0);

  // A marker set or cleared (numbers joined or split), the negative lead, a lone zero, a
  // large group, and a marked large group.
  const auto changes = [](t4_byte b) {
    return std::vector<t4_byte>{(t4_byte)(b ^ c4_Column::kValueMarker), c4_Column::kNegativeLead,
                                c4_Column::kValueMarker, 0x7F, 0xFF};
  };
  int damaged = 0, cases = 0;
  for (t4_i32 at = 0; at < size; ++at) {
    for (t4_byte to : changes((t4_byte)file[(size_t)position + at])) {
      if (to == (t4_byte)file[(size_t)position + at]) continue;
      std::string copy = file;
      copy[(size_t)position + at] = (char)to;
      const Scan expected = ReadNumberByNumber((const t4_byte*)copy.data() + position, size, kRows);
      // The changed file, held in memory.
      c4_StreamStrategy image((t4_i32)copy.size());
      image.DataWrite(0, copy.data(), (int)copy.size());
      c4_Storage st(image, false, c4_Storage::kReadOnly);
      c4_View t = st.View("t");
      ASSERT_EQ(t.GetSize(), kRows);
      const Scan found = ScanOf(SubviewColumn(t), kRows);
      ASSERT_TRUE(found == expected) << "byte " << at << " set to " << (int)to;
      damaged += expected.damaged;
      ++cases;
    }
  }
  // The changes reach both outcomes often.
  EXPECT_GT(damaged, cases / 10);
  EXPECT_LT(damaged, cases);
}

}  // namespace
