// Tests of grouping (GroupBy, Counts): the groups found, their counts and subviews, and
// that the transition scan finds every key change with far fewer comparisons than rows.
#include "tabula/views/algebra.h"
#include "tabula/views/group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tabula/views/algebra_tables.h"

namespace {

using algebra_tables::Names;
using algebra_tables::Rows;
using algebra_tables::Table;

c4_IntProp pKey("key");
c4_StringProp pName("name");
c4_IntProp pCount("count");
c4_ViewProp pGroup("group");
// Never added to any table below, so grouping on it reads every row's key as its cleared value.
c4_IntProp pAbsent("absent");

struct Grouping {
  const char* what;
  std::vector<std::string> keys;  // one row per key, named after its position
  const char* counts;             // key,count per group
};

// Rows go in unsorted; the expected groups come out in ascending key order, each with the number
// of rows holding its key.
TEST(GroupTest, CountsPerKey) {
  const Grouping cases[] = {
      {"empty view", {}, ""},
      {"keys 3 1 3 2 1", {"3", "1", "3", "2", "1"}, "1,2 2,1 3,2"},
      {"one key", {"7", "7", "7", "7", "7", "7", "7", "7"}, "7,8"},
      {"all distinct", {"4", "3", "2", "1", "0", "5"}, "0,1 1,1 2,1 3,1 4,1 5,1"},
      {"long runs",
       {"1", "1", "1", "1", "1", "1", "2", "2", "2", "2", "2", "2", "2", "3"},
       "1,6 2,7 3,1"},
  };
  for (const Grouping& c : cases) {
    // Starts with no rows, so the "empty view" case checks that Counts over nothing gives no
    // groups.
    c4_View base = Table({&pKey, &pName}, {});
    for (size_t i = 0; i < c.keys.size(); ++i) {
      c4_Row r;
      pKey(r) = std::stoi(c.keys[i]);
      pName(r) = ("r" + std::to_string(i)).c_str();
      base.Add(r);
    }
    c4_View counts = base.Counts(pKey, pCount);
    // The counts view has exactly the key and the named count property, in that order.
    EXPECT_EQ(Names(counts), "key,count") << c.what;
    EXPECT_EQ(Rows(counts, {&pKey, &pCount}), c.counts) << c.what;
  }
}

TEST(GroupTest, SubviewsHoldTheGroupsOtherColumns) {
  c4_View base =
      Table({&pName, &pKey}, {{"a", "3"}, {"b", "1"}, {"c", "3"}, {"d", "2"}, {"e", "1"}});
  c4_View groups = base.GroupBy(pKey, pGroup);
  // Groups are ordered by key: key 1 holds base rows b and e, key 2 holds d, key 3 holds a and c.
  ASSERT_EQ(Rows(groups, {&pKey, &pGroup}), "1,[2] 2,[1] 3,[2]");
  std::vector<std::string> members;
  for (int g = 0; g < groups.GetSize(); ++g) {
    c4_View sub = pGroup(groups[g]);
    // The key property is left out of each subview; only the other columns remain.
    EXPECT_EQ(Names(sub), "name") << g;
    members.push_back(Rows(sub, {&pName}));
  }
  // Within a group, members keep their base order (b before e, a before c).
  EXPECT_EQ(members, (std::vector<std::string>{"b e", "d", "a c"}));

  // A subview handed out stays valid while other groups are read.
  c4_View first = pGroup(groups[0]);
  // Reads every group's subview before `first` is read again, so any shared state must not disturb
  // it.
  for (int g = 0; g < groups.GetSize(); ++g) Rows(groups, {&pGroup});
  EXPECT_EQ(Rows(first, {&pName}), "b e");
}

TEST(GroupTest, OneGroupHoldsAllRowsWithoutTheKey) {
  c4_View base = Table({&pKey, &pName}, {{"5", "x"}, {"5", "y"}, {"5", "z"}});
  c4_View groups = base.GroupBy(pKey, pGroup);
  ASSERT_EQ(groups.GetSize(), 1);
  c4_View sub = pGroup(groups[0]);
  EXPECT_EQ(Names(sub), "name");
  EXPECT_EQ(Rows(sub, {&pName}), "x y z");
}

TEST(GroupTest, MissingKeyGroupsAsTheClearedValue) {
  c4_View base = Table({&pKey, &pName}, {{"5", "x"}, {"6", "y"}});
  EXPECT_EQ(Rows(base.Counts(pAbsent, pCount), {&pAbsent, &pCount}), "0,2");
}

TEST(GroupTest, TransitionScanSkipsRuns) {
  const int kRows = 10000;
  c4_View base = Table({&pKey}, {});
  c4_Row r;
  for (int i = 0; i < kRows; ++i) {
    // Integer division gives key 0 for rows 0..999, 1 for 1000..1999 and so on, ten runs of 1000.
    pKey(r) = i * 10 / kRows;  // ten runs of equal keys
    base.Add(r);
  }
  // Made directly rather than through Counts, so its comparison count can be read; `counts` takes
  // the viewer.
  c4_GroupByViewer* viewer = new c4_GroupByViewer(*base.Sequence(), pKey, pCount);
  c4_View counts(viewer);
  EXPECT_EQ(counts.GetSize(), 10);
  for (int g = 0; g < 10; ++g) {
    EXPECT_EQ((int)pKey(counts[g]), g);
    EXPECT_EQ((int)pCount(counts[g]), kRows / 10);
  }
  // Under 500 comparisons for 10000 rows: the scan cannot be comparing each row with its
  // neighbour.
  EXPECT_LT(viewer->KeyComparisons(), kRows / 20);
}

TEST(GroupTest, ReadOnly) {
  c4_View base = Table({&pKey}, {{"1"}, {"2"}});
  c4_View counts = base.Counts(pKey, pCount);
  // Both the added row and the changed count are expected to be ignored, leaving the counts as
  // computed.
  counts.Add(c4_Row());
  pCount(counts[0]) = 5;
  EXPECT_EQ(Rows(counts, {&pKey, &pCount}), "1,1 2,1");
}

}  // namespace
