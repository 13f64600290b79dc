// Read-only views: every change is refused and the rows stay as they were; reads and
// searches pass through to the base, including the base's own narrowing of a search.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tabula/core/view.h"
#include "tabula/views/algebra.h"
#include "tabula/views/mapped.h"

namespace {

c4_IntProp pKey("key");
c4_StringProp pName("name");

c4_Row Row(int key, const char* name) {
  c4_Row r;
  pKey(r) = key;
  pName(r) = name;
  return r;
}

TEST(ReadOnlyViewTest, RefusesEveryChange) {
  c4_View base = (pKey, pName);
  // Rows stay in insertion order 3, 1, 2; the read-only view does not sort them.
  for (int k : {3, 1, 2}) base.Add(Row(k, "x"));
  c4_View ro = base.ReadOnly();
  struct Attempt {
    const char* name;
    std::function<void()> change;
  } attempts[] = {
      {"set an integer", [&] { pKey(ro[0]) = 99; }},
      {"set a text", [&] { pName(ro[1]) = "changed"; }},
      {"insert", [&] { ro.InsertAt(1, Row(7, "new")); }},
      {"append", [&] { ro.Add(Row(8, "new")); }},
      {"remove", [&] { ro.RemoveAt(0, 2); }},
      {"replace a row", [&] { ro.SetAt(2, Row(5, "y")); }},
  };
  // Every attempt runs against the same view, and the full content is checked after each one, so a
  // change that got through shows up before the next attempt.
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.name);
    a.change();
    ASSERT_EQ(ro.GetSize(), 3);
    ASSERT_EQ(base.GetSize(), 3);
    const int keys[] = {3, 1, 2};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ((int)pKey(ro[i]), keys[i]);
      EXPECT_STREQ((const char*)pName(base[i]), "x");
    }
  }
}

TEST(ReadOnlyViewTest, ReadsFollowTheBase) {
  c4_View base = (pKey, pName);
  c4_View ro = base.ReadOnly();
  base.Add(Row(1, "one"));
  ASSERT_EQ(ro.GetSize(), 1);
  EXPECT_STREQ((const char*)pName(ro[0]), "one");
  // The probe's name differs only in case, and text comparison ignores case, so row 0 still
  // matches.
  EXPECT_EQ(ro.Find(Row(1, "ONE")), 0);
}

TEST(ReadOnlyViewTest, SearchesUseTheBasesNarrowing) {
  c4_View base = (pKey, pName);
  c4_View map;
  c4_View hv = base.Hash(map, 1);
  // Keys are 0, 2, ..., 198, so key 40 sits at row 20 and the odd key 41 is absent.
  for (int k = 0; k < 100; ++k) hv.Add(Row(k * 2, "v"));
  c4_View ro = hv.ReadOnly();
  c4_Row probe;
  pKey(probe) = 40;
  int pos = 0, count = ro.GetSize();
  // The read-only view hands the search to the hash view, which narrows the range to the single
  // matching row.
  EXPECT_EQ(ro.RestrictSearch(probe, pos, count), 0);
  EXPECT_EQ(pos, 20);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ro.Find(probe), 20);
  pKey(probe) = 41;
  pos = 0;
  count = ro.GetSize();
  EXPECT_EQ(ro.RestrictSearch(probe, pos, count), -1);
  EXPECT_EQ(ro.Find(probe), -1);
}

}  // namespace
