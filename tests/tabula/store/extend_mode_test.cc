// Extend mode (2) commits append and never reuse space, so handlers the structure no
// longer names (a removed view, a reshaped subview) are kept in memory across a commit.
// Their columns may hold segments in the file's memory image; the commit rebuilds that
// image, and nothing may then read, or free, a segment of the old one. These tests end
// every scenario by closing the storage, so a stale segment shows up as a crash or a
// sanitizer report, and check every value a reopened file holds against a model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tabula/store/storage.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

void CommitTwoViews(const std::string& path, int rows) {
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  ASSERT_TRUE(st.SetStructure("v[s:S,b:B],x2[q:I,s:S]"));
  c4_View x2 = st.View("x2");
  for (int r = 0; r < rows; ++r) {
    c4_Row row;
    c4_IntProp("q")(row) = r * 7;
    c4_StringProp("s")(row) = ("row " + std::to_string(r)).c_str();
    x2.Add(row);
  }
  ASSERT_TRUE(st.Commit());
}

// The reported fault: a removed view read before its removal kept its segments in the old
// image, and closing the storage after a commit that moved the image freed them.
TEST(ExtendModeTest, ARemovedViewSurvivesACommitThatMovesTheImage) {
  for (int mode : {c4_Storage::kReadWrite, c4_Storage::kExtend}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.File("f.tb");
    CommitTwoViews(path, 3000);
    {
      c4_Storage st(path.c_str(), mode);
      c4_View x2 = st.View("x2");
      ASSERT_EQ(x2.GetSize(), 3000);
      EXPECT_STREQ(c4_StringProp("s")(x2[1]), "row 1");
      st.GetAs("x2");
      std::string big(20 << 20, 'z');
      c4_View v = st.View("v");
      c4_Row row;
      c4_BytesProp("b")(row) = c4_Bytes(big.data(), (int)big.size());
      v.Add(row);
      ASSERT_TRUE(st.Commit());
      // The removed view is still readable from memory until the storage goes.
      EXPECT_EQ(c4_BytesProp("b")(v[0]).GetSize(), (int)big.size());
    }
    c4_Storage back(path.c_str(), c4_Storage::kReadOnly);
    EXPECT_STREQ(back.Description(), "v[s:S,b:B]");
    c4_View v = back.View("v");
    ASSERT_EQ(v.GetSize(), 1);
    EXPECT_EQ(c4_BytesProp("b")(v[0]).GetSize(), 20 << 20);
  }
}

// A view removed after it was changed, and a column dropped from a subview, keep their
// changed values in memory, in segments partly private and partly in the image, until the
// commit drops them; in extend mode as in read-write mode. A commit that moves the image
// leaves the remaining columns readable.
TEST(ExtendModeTest, ColumnsLeftOutOfTheStructureGoWithTheCommit) {
  for (int mode : {c4_Storage::kReadWrite, c4_Storage::kExtend}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.File("f.tb");
    {
      c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
      ASSERT_TRUE(st.SetStructure("v[s:S,b:B],x2[q:I,s:S],n[sub[k:I,t:S]]"));
      c4_View x2 = st.View("x2");
      c4_View n = st.View("n");
      n.SetSize(1);
      c4_View sub = c4_ViewProp("sub")(n[0]);
      for (int r = 0; r < 5000; ++r) {
        c4_Row row;
        c4_IntProp("q")(row) = r;
        c4_StringProp("s")(row) = "x";
        x2.Add(row);
        c4_Row s;
        c4_IntProp("k")(s) = r;
        c4_StringProp("t")(s) = ("t" + std::to_string(r)).c_str();
        sub.Add(s);
      }
      ASSERT_TRUE(st.Commit());
    }
    c4_Storage st(path.c_str(), mode);
    c4_View x2 = st.View("x2");
    c4_IntProp q("q");
    q(x2[4000]) = -1;  // one private segment, the others still in the image
    c4_View sub = c4_ViewProp("sub")(c4_View(st.View("n"))[0]);
    c4_IntProp k("k");
    k(sub[10]) = -10;
    st.GetAs("x2");
    st.GetAs("n[sub[t:S]]");  // k leaves the structure of the subview
    EXPECT_EQ((int)q(x2[4000]), -1);
    EXPECT_EQ((int)q(x2[3999]), 3999);
    EXPECT_EQ((int)k(sub[10]), -10);
    EXPECT_EQ((int)k(sub[4999]), 4999);

    std::string big(1 << 20, 'y');
    c4_Row row;
    c4_BytesProp("b")(row) = c4_Bytes(big.data(), (int)big.size());
    c4_View(st.View("v")).Add(row);
    ASSERT_TRUE(st.Commit());
    EXPECT_EQ((int)k(sub[10]), 0);
    EXPECT_STREQ(c4_StringProp("t")(sub[4999]), "t4999");
    EXPECT_EQ(st.GetAs("x2[q:I,s:S]").GetSize(), 0);  // back, but empty
    EXPECT_EQ(c4_BytesProp("b")(c4_View(st.View("v"))[0]).GetSize(), 1 << 20);
  }
}

// A random mix of changes, view removals and commits in extend mode, checked against a
// model after every reopen. Values are sized to cross the memo limit and the 4096-byte
// segments, so columns are mapped, partly copied and moved between commits.
class ExtendWorkload {
 public:
  explicit ExtendWorkload(unsigned seed) : _rng(seed) {}

  void Run(const std::string& path, int sessions) {
    for (int s = 0; s < sessions; ++s) {
      SCOPED_TRACE("session " + std::to_string(s));
      {
        c4_Storage st(path.c_str(), c4_Storage::kExtend);
        ASSERT_EQ(st.Damage(), nullptr);
        Check(st);
        const int steps = Pick(1, 40);
        for (int i = 0; i < steps; ++i) Step(st);
        if (Pick(0, 3) > 0) {
          ASSERT_TRUE(st.Commit());
          Committed();
          // What was read before the commit reads the same after it.
          Check(st, _model);
          for (int i = Pick(0, 5); i > 0; --i) Step(st);
          if (Pick(0, 1) == 0) {
            ASSERT_TRUE(st.Commit());
            Committed();
          }
        }
      }
      _model = _committed;
      _dropped.clear();
    }
  }

 private:
  typedef std::vector<std::pair<int, std::string>> Rows;  // a:I and b:B of view w<n>
  typedef std::map<int, Rows> Model;

  // A commit drops what the structure no longer names.
  void Committed() {
    _committed = _model;
    _dropped.clear();
  }

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(_rng); }

  static std::string Name(int n) { return "w" + std::to_string(n); }

  std::string Blob() {
    // Mostly small values, now and then a memo or one that spans segments.
    static const int kSizes[] = {0, 1, 3, 8, 50, 101, 900, 4097, 12000, 70000};
    const int pick = Pick(0, 99);
    const int size = kSizes[pick < 70 ? pick % 5 : pick < 95 ? 5 + pick % 3 : 8 + pick % 2];
    std::string b((size_t)size, '\0');
    for (char& c : b) c = (char)Pick(0, 255);
    return b;
  }

  // Views w0..w5 with [a:I,b:B]; the structure lists those in the model in order.
  void Restructure(c4_Storage& st) {
    std::string desc;
    for (const auto& view : _model)
      desc += (desc.empty() ? "" : ",") + Name(view.first) + "[a:I,b:B]";
    ASSERT_TRUE(st.SetStructure(desc.c_str()));
  }

  void Step(c4_Storage& st) {
    const int which = Pick(0, 5);
    auto found = _model.find(which);
    const int action = Pick(0, 9);
    if (found == _model.end()) {
      if (action < 3) {
        // A view dropped since the last commit comes back with its rows.
        _model[which] = _dropped[which];
        _dropped.erase(which);
        // Before the view exists, read other views so their columns are mapped.
        Check(st, _model, false);
        if (Pick(0, 1) == 0) {
          Restructure(st);
        } else {
          st.GetAs((Name(which) + "[a:I,b:B]").c_str());
        }
      }
      return;
    }
    c4_View view = st.View(Name(which).c_str());
    Rows& rows = found->second;
    c4_IntProp a("a");
    c4_BytesProp b("b");
    if (action == 0) {  // read, then drop the view from the structure
      if (!rows.empty()) (void)b(view[Pick(0, (int)rows.size() - 1)]).GetSize();
      _dropped[which] = rows;
      _model.erase(found);
      if (Pick(0, 1) == 0) {
        st.GetAs(Name(which).c_str());
      } else {
        Restructure(st);
      }
    } else if (action <= 4 || rows.empty()) {
      const int at = Pick(0, (int)rows.size());
      const int count = Pick(1, 120);
      for (int i = 0; i < count; ++i) {
        std::string blob = Blob();
        const int value = Pick(-100000, 100000);
        c4_Row row;
        a(row) = value;
        b(row) = c4_Bytes(blob.data(), (int)blob.size());
        view.InsertAt(at + i, row);
        rows.insert(rows.begin() + at + i, {value, blob});
      }
    } else if (action <= 7) {
      const int r = Pick(0, (int)rows.size() - 1);
      std::string blob = Blob();
      a(view[r]) = rows[r].first = Pick(-100000, 100000);
      b(view[r]) = c4_Bytes(blob.data(), (int)blob.size());
      rows[r].second = blob;
    } else {
      const int at = Pick(0, (int)rows.size() - 1);
      const int count = Pick(1, (int)rows.size() - at);
      view.RemoveAt(at, count);
      rows.erase(rows.begin() + at, rows.begin() + at + count);
    }
  }

  void Check(c4_Storage& st) { Check(st, _committed); }

  void Check(c4_Storage& st, const Model& model, bool all = true) {
    for (const auto& entry : model) {
      if (st.Description(Name(entry.first).c_str()) == nullptr) continue;  // not yet made
      c4_View view = st.View(Name(entry.first).c_str());
      const Rows& rows = entry.second;
      ASSERT_EQ(view.GetSize(), (int)rows.size()) << Name(entry.first);
      const int step = all ? 1 : 7;
      for (int r = 0; r < (int)rows.size(); r += step) {
        ASSERT_EQ((int)c4_IntProp("a")(view[r]), rows[r].first) << Name(entry.first) << " " << r;
        c4_Bytes bytes = c4_BytesProp("b")(view[r]);
        ASSERT_EQ(std::string((const char*)bytes.Contents(), (size_t)bytes.Size()), rows[r].second)
            << Name(entry.first) << " " << r;
      }
    }
  }

  std::mt19937 _rng;
  Model _model, _committed, _dropped;
};

TEST(ExtendModeTest, RandomWorkloadsReadBackWhatWasCommitted) {
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    ExtendWorkload(seed).Run(dir.File("w.tb"), 15);
  }
}

}  // namespace
