// Text and bytes columns take rows added at their end, and items set, in their compact form
// (the packed sizes plus a mark every kMarkStep rows) instead of a per-row offset table.
// These tests run a mix of appends, reads, sets, inserts and removals, commits and reopens
// against a model, once in the compact form and once with the table built, and check that
// both read the model and write the same datafile bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tabula/core/view.h"
#include "tabula/store/format.h"
#include "tabula/store/handler_seq.h"
#include "tabula/store/storage.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

c4_StringProp pS("s");
c4_BytesProp pB("b");

const int kStep = c4_FormatB::kMarkStep;

// Column c (0: s, 1: b) of view t.
c4_FormatB& Column(c4_View& t, int c) {
  c4_HandlerSeq* seq = dynamic_cast<c4_HandlerSeq*>(t.Sequence());
  return dynamic_cast<c4_FormatB&>(seq->NthHandler(c));
}

// The texts and byte items the view must hold.
struct Model {
  std::vector<std::string> s, b;
};

// Lengths around the packed sizes' widths (sub-byte, 8, 16 bits), empty items, and
// (when memos) items large enough to be stored as memos.
std::string Value(std::mt19937& rng, bool bytes, bool memos) {
  static const int kLengths[] = {0, 1, 2, 3, 4, 14, 15, 16, 60, 126, 127, 128, 99, 100, 101, 600};
  const int n = (int)(sizeof kLengths / sizeof kLengths[0]);
  int length = kLengths[rng() % n];
  if (memos && rng() % 8 == 0) length = 12000;
  std::string v(length, 'a');
  for (char& ch : v) ch = bytes ? (char)(rng() % 4) : (char)('a' + rng() % 26);
  return v;
}

c4_Bytes AsBytes(const std::string& v) {
  return c4_Bytes(v.data(), (int)v.size());
}

void Store(const c4_RowRef& row, const std::string& s, const std::string& b) {
  pS(row) = s.c_str();
  pB(row) = AsBytes(b);
}

// Rows at and around every mark boundary, the last rows, and a few others.
std::vector<int> Probes(int rows, std::mt19937& rng) {
  std::vector<int> out;
  for (int r = 0; r <= rows; r += kStep)
    for (int d : {-1, 0, 1})
      if (r + d >= 0 && r + d < rows) out.push_back(r + d);
  for (int r = std::max(0, rows - 3); r < rows; ++r) out.push_back(r);
  for (int i = 0; i < 10 && rows > 0; ++i) out.push_back((int)(rng() % rows));
  // In order, as a reader walking the column: reads in random order (rightly) build the
  // offset table once they have cost what building it costs.
  std::sort(out.begin(), out.end());
  return out;
}

void Expect(c4_View& t, const Model& m, const std::vector<int>& rows, const std::string& where) {
  ASSERT_EQ(t.GetSize(), (int)m.s.size()) << where;
  for (int r : rows) {
    ASSERT_EQ(std::string((const char*)pS(t[r])), m.s[r]) << where << " row " << r;
    ASSERT_EQ(pS(t[r]).GetSize(), (int)m.s[r].size()) << where << " row " << r;
    c4_Bytes b = pB(t[r]);
    ASSERT_EQ(std::string((const char*)b.Contents(), b.Size()), m.b[r]) << where << " row " << r;
  }
}

std::vector<int> All(int rows) {
  std::vector<int> out(rows);
  for (int r = 0; r < rows; ++r) out[r] = r;
  return out;
}

class BytesAppendTest : public ::testing::Test {
 protected:
  TempDir _dir;
};

// One run of the whole mix. withTable builds the offset tables before each phase (by an
// insert before the end, removed again), so that the same changes go through the table.
// Returns the datafile after each commit.
std::vector<std::string> RunMix(const std::string& path, bool withTable) {
  std::vector<std::string> files;
  std::mt19937 rng(7);
  Model m;
  const auto forceTable = [&](c4_View& t) {
    if (!withTable || t.GetSize() == 0) return;
    t.InsertAt(0, c4_Row());
    t.RemoveAt(0);
    for (int c = 0; c < 2; ++c) EXPECT_FALSE(Column(t, c).OffsetsPending());
  };
  const auto compact = [&](c4_View& t, const std::string& where) {
    if (withTable) return;
    for (int c = 0; c < 2; ++c) EXPECT_TRUE(Column(t, c).OffsetsPending()) << where << " " << c;
  };
  const auto commit = [&](c4_Storage& st) {
    EXPECT_TRUE(st.Commit());
    files.push_back(TempDir::Read(path));
  };

  // Phase 1: appends to a new column, each row read back as it is added, then a commit
  // and appends to the loaded column, the way the script layer adds rows (an empty row,
  // then its values), and sets of existing items without memos.
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    EXPECT_TRUE(st.SetStructure("t[s:S,b:B]"));
    c4_View t = st.View("t");
    for (int r = 0; r < 5 * kStep + 7; ++r) {
      m.s.push_back(r == 0 ? "first" : Value(rng, false, false));
      m.b.push_back(r == 0 ? "x" : Value(rng, true, false));
      c4_Row row;
      Store(row, m.s.back(), m.b.back());
      t.Add(row);
      if (r == 0) forceTable(t);
      if (r % 3 == 0) Expect(t, m, {std::max(r - 1, 0), r}, "appended");
    }
    compact(t, "after appends");
    Expect(t, m, Probes(t.GetSize(), rng), "appends");
    commit(st);
    compact(t, "after the commit");
    for (int r = 0; r < 3 * kStep + 1; ++r) {
      const int at = t.GetSize();
      t.SetSize(at + 1);
      m.s.push_back(Value(rng, false, false));
      m.b.push_back(Value(rng, true, false));
      Store(t[at], m.s.back(), m.b.back());
    }
    // Many rows at once at the end, across marks; then empty rows past the last item and
    // one more after them.
    {
      const int at = t.GetSize();
      c4_Row row;
      const std::string s = Value(rng, false, false), b = Value(rng, true, false) + "!";
      Store(row, s, b);
      t.InsertAt(at, row, 2 * kStep + 5);
      m.s.insert(m.s.end(), 2 * kStep + 5, s);
      m.b.insert(m.b.end(), 2 * kStep + 5, b);
      t.SetSize(at + 3 * kStep + 70);
      m.s.resize(at + 3 * kStep + 70);
      m.b.resize(at + 3 * kStep + 70);
      Store(row, "after empties", "after");
      t.Add(row);
      m.s.push_back("after empties");
      m.b.push_back("after");
    }
    Expect(t, m, Probes(t.GetSize(), rng), "appends after the commit");
    for (int i = 0; i < 40; ++i) {
      const int r = (int)(rng() % t.GetSize());
      m.s[r] = i % 5 == 0 ? "" : Value(rng, false, false);
      m.b[r] = i % 7 == 0 ? "" : Value(rng, true, false);
      Store(t[r], m.s[r], m.b[r]);
      Expect(t, m, {r, std::min(r + 1, t.GetSize() - 1)}, "set");
    }
    compact(t, "after sets");
    Expect(t, m, Probes(t.GetSize(), rng), "sets");
    commit(st);
    // The long items made short: the sizes fit a narrower width than they are held at.
    for (int r = 0; r < t.GetSize(); ++r) {
      if (m.s[r].size() > 127) Store(t[r], m.s[r] = "short", m.b[r]);
      if (m.b[r].size() > 127) Store(t[r], m.s[r], m.b[r] = "short");
    }
    compact(t, "after shortening");
    commit(st);
    Expect(t, m, All(t.GetSize()), "phase 1");
  }

  // Phase 2: the loaded column gets memo-sized items and more rows, then rows inserted and
  // removed before the end and at its end.
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    c4_View t = st.View("t");
    Expect(t, m, Probes(t.GetSize(), rng), "reopened");
    forceTable(t);
    for (int r = 0; r < 2 * kStep + 3; ++r) {
      m.s.push_back(Value(rng, false, true));
      m.b.push_back(Value(rng, true, true));
      c4_Row row;
      Store(row, m.s.back(), m.b.back());
      t.Add(row);
    }
    for (int i = 0; i < 20; ++i) {
      const int r = (int)(rng() % t.GetSize());
      m.s[r] = Value(rng, false, true);
      m.b[r] = Value(rng, true, true);
      Store(t[r], m.s[r], m.b[r]);
    }
    compact(t, "before memos are committed");
    Expect(t, m, Probes(t.GetSize(), rng), "memo sizes");
    commit(st);
    Expect(t, m, All(t.GetSize()), "after the memo commit");

    c4_Row row;
    const std::string nul("in\0x", 4);
    Store(row, "inserted", nul);
    t.InsertAt(kStep + 3, row, 5);
    m.s.insert(m.s.begin() + kStep + 3, 5, "inserted");
    m.b.insert(m.b.begin() + kStep + 3, 5, nul);
    t.RemoveAt(2 * kStep - 2, 7);
    m.s.erase(m.s.begin() + 2 * kStep - 2, m.s.begin() + 2 * kStep + 5);
    m.b.erase(m.b.begin() + 2 * kStep - 2, m.b.begin() + 2 * kStep + 5);
    t.SetSize(t.GetSize() - 3);
    m.s.resize(m.s.size() - 3);
    m.b.resize(m.b.size() - 3);
    Expect(t, m, All(t.GetSize()), "inserts and removals");
    commit(st);
  }
  c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
  c4_View t = st.View("t");
  Expect(t, m, All(t.GetSize()), "read back");
  return files;
}

TEST_F(BytesAppendTest, CompactFormMatchesModelAndTable) {
  const std::vector<std::string> compact = RunMix(_dir.File("compact"), false);
  const std::vector<std::string> table = RunMix(_dir.File("table"), true);
  ASSERT_EQ(compact.size(), table.size());
  for (size_t i = 0; i < compact.size(); ++i) EXPECT_TRUE(compact[i] == table[i]) << "commit " << i;
}

// A datafile whose sizes were written from the compact form is refused as any other when one
// size on disk is damaged: rows can still be added, but nothing is committed.
TEST_F(BytesAppendTest, DamagedSizesOfAppendedRowsAreRefused) {
  const std::string path = _dir.File("appended");
  const int rows = 3 * kStep + 5;
  std::string run;  // the sizes of rows 100..131 as stored: one byte each
  {
    c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
    ASSERT_TRUE(st.SetStructure("t[s:S]"));
    c4_View t = st.View("t");
    for (int r = 0; r < rows; ++r) {
      const std::string text(10 + r % 50, (char)('a' + r % 26));
      if (r >= 100 && r < 132) run += (char)(text.size() + 1);
      c4_Row row;
      pS(row) = text.c_str();
      t.Add(row);
    }
    EXPECT_TRUE(Column(t, 0).OffsetsPending());
    ASSERT_TRUE(st.Commit());
  }
  const std::string full = TempDir::Read(path);
  const size_t at = full.find(run);
  ASSERT_NE(at, std::string::npos);
  // One more, one less, the sign bit set.
  for (const int delta : {1, -1, 0x80}) {
    std::string bytes = full;
    bytes[at + 5] = (char)(delta == 0x80 ? bytes[at + 5] | 0x80 : bytes[at + 5] + delta);
    const std::string copy = _dir.Write("damaged", bytes);
    {
      c4_Storage st(copy.c_str(), c4_Storage::kReadWrite);
      EXPECT_NE(st.Damage(), nullptr) << delta;
      c4_View t = st.View("t");
      c4_Row row;
      pS(row) = "more";
      t.Add(row);
      EXPECT_FALSE(st.Commit()) << delta;
    }
    EXPECT_TRUE(TempDir::Read(copy) == bytes) << delta;
  }
}

}  // namespace
