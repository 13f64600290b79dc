// Tests of c4_Allocator, the free list a read-write commit places new columns with: first
// fit, merging of released neighbours, robust occupation of overlapping ranges, and the
// bound on the number of entries.
#include "tabula/store/allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// The free areas (start, end) between the sentinel and the open-ended last area, as the
// allocator's iterator gives them.
std::vector<std::pair<t4_i32, t4_i32>> Areas(const c4_Allocator& a) {
  std::vector<std::pair<t4_i32, t4_i32>> out;
  for (c4_Allocator::Area area : a.FreeAreas()) out.push_back({area.start, area.end});
  return out;
}

// The structural invariants every operation must keep.
void ExpectWellFormed(const c4_Allocator& a) {
  ASSERT_GE(a.GetSize(), 4);
  ASSERT_EQ(a.GetSize() % 2, 0);
  EXPECT_EQ(a.GetAt(0), 0);
  EXPECT_EQ(a.GetAt(1), 0);
  EXPECT_EQ(a.GetAt(a.GetSize() - 1), c4_Allocator::kOpenEnd);
  for (int i = 2; i + 1 < a.GetSize(); i += 2) {
    EXPECT_LT(a.GetAt(i), a.GetAt(i + 1)) << "empty area at " << i;
    if (i > 2) {
      EXPECT_LT(a.GetAt(i - 1), a.GetAt(i)) << "touching or unsorted at " << i;
    }
  }
  EXPECT_GE(a.GetAt(2), 1) << "byte 0 must never be free";
  a.AssertValid();  // the allocator's own check agrees (it aborts otherwise)
}

TEST(AllocatorTest, FreshAllocatorHandsOutSpaceFromByteOne) {
  c4_Allocator a;
  EXPECT_EQ(a.AllocationLimit(), 1);
  EXPECT_EQ(a.Allocate(7), 1);
  EXPECT_EQ(a.Allocate(100), 8);
  EXPECT_EQ(a.AllocationLimit(), 108);
  ExpectWellFormed(a);
}

TEST(AllocatorTest, InitializeWithZeroLeavesNothingFree) {
  c4_Allocator a;
  a.Initialize(0);
  EXPECT_EQ(a.AllocationLimit(), c4_Allocator::kOpenEnd);
  EXPECT_EQ(a.Allocate(1), 0);
  EXPECT_TRUE(Areas(a).empty());
}

// Positions end at kOpenEnd: ranges that reach or pass it must not wrap around, and the
// last pair stays the open-ended one.
TEST(AllocatorTest, RangesAtTheOpenEndDoNotWrap) {
  const t4_i32 kNearEnd = c4_Allocator::kOpenEnd - 4;
  c4_Allocator a;
  a.Occupy(kNearEnd, 8);
  EXPECT_EQ(a.AllocationLimit(), c4_Allocator::kOpenEnd);  // nothing free at the end
  EXPECT_EQ(a.GetAt(a.GetSize() - 1), c4_Allocator::kOpenEnd);
  EXPECT_EQ(Areas(a), (std::vector<std::pair<t4_i32, t4_i32>>{{1, kNearEnd}}));
  EXPECT_EQ(a.Allocate(kNearEnd), c4_Allocator::kNoPlace);
  a.Release(kNearEnd, 8);
  ExpectWellFormed(a);
  EXPECT_EQ(a.AllocationLimit(), 1);  // all free again
  a.Occupy(1, 100);
  a.Release(kNearEnd - 10, 100);
  ExpectWellFormed(a);
  EXPECT_EQ(a.AllocationLimit(), 101);
}

// An allocation that takes all of the open-ended area (a commit up to the position limit)
// leaves it as the empty last pair: the list keeps its open end and its allocation limit.
TEST(AllocatorTest, TakingTheWholeOpenEndKeepsItsPair) {
  c4_Allocator a;
  a.Occupy(1, 99);
  a.Release(50, 10);
  EXPECT_EQ(a.Allocate(c4_Allocator::kOpenEnd - 100), 100);
  ASSERT_EQ(a.GetSize(), 6);
  EXPECT_EQ(a.GetAt(4), c4_Allocator::kOpenEnd);  // the open end, empty
  EXPECT_EQ(a.GetAt(5), c4_Allocator::kOpenEnd);
  a.AssertValid();
  EXPECT_EQ(a.AllocationLimit(), c4_Allocator::kOpenEnd);
  EXPECT_EQ(Areas(a), (std::vector<std::pair<t4_i32, t4_i32>>{{50, 60}}));
  EXPECT_EQ(a.Allocate(11), c4_Allocator::kNoPlace);
  EXPECT_EQ(a.Allocate(10), 50);
  a.Release(1000, 24);
  a.AssertValid();
  EXPECT_EQ(Areas(a), (std::vector<std::pair<t4_i32, t4_i32>>{{1000, 1024}}));
  EXPECT_EQ(a.AllocationLimit(), c4_Allocator::kOpenEnd);
}

TEST(AllocatorTest, FirstFitTakesTheLowestHoleThatIsLargeEnough) {
  c4_Allocator a;
  a.Occupy(1, 999);  // used up to 1000
  a.Release(100, 10);
  a.Release(300, 50);
  a.Release(600, 20);
  EXPECT_EQ(a.Allocate(20), 300);   // the 10-byte hole is too small
  EXPECT_EQ(a.Allocate(10), 100);   // exact fit removes the hole
  EXPECT_EQ(a.Allocate(30), 320);   // what is left of the 50-byte hole
  EXPECT_EQ(a.Allocate(21), 1000);  // no hole fits: the end
  EXPECT_EQ((Areas(a)), (std::vector<std::pair<t4_i32, t4_i32>>{{600, 620}}));
  ExpectWellFormed(a);
}

TEST(AllocatorTest, ReleaseMergesWithBothNeighbours) {
  c4_Allocator a;
  a.Occupy(1, 999);
  a.Release(100, 10);
  a.Release(120, 10);
  EXPECT_EQ(Areas(a).size(), 2u);
  a.Release(110, 10);  // fills the gap between them
  EXPECT_EQ((Areas(a)), (std::vector<std::pair<t4_i32, t4_i32>>{{100, 130}}));
  a.Release(990, 10);  // touches the open end
  EXPECT_EQ(a.AllocationLimit(), 990);
  ExpectWellFormed(a);
}

TEST(AllocatorTest, OccupySplitsCutsAndCoversSeveralAreas) {
  c4_Allocator a;
  a.Occupy(1, 999);
  a.Release(100, 100);  // [100, 200)
  a.Release(300, 100);  // [300, 400)
  a.Occupy(150, 10);    // split
  EXPECT_EQ((Areas(a)),
            (std::vector<std::pair<t4_i32, t4_i32>>{{100, 150}, {160, 200}, {300, 400}}));
  // A range reaching from inside one area across used space into the next: both overlaps
  // must be taken, not just the first.
  a.Occupy(180, 150);
  EXPECT_EQ((Areas(a)),
            (std::vector<std::pair<t4_i32, t4_i32>>{{100, 150}, {160, 180}, {330, 400}}));
  // A range starting in used space and covering a whole area and part of the open end.
  a.Occupy(120, 1000);
  EXPECT_EQ((Areas(a)), (std::vector<std::pair<t4_i32, t4_i32>>{{100, 120}}));
  EXPECT_EQ(a.AllocationLimit(), 1120);
  ExpectWellFormed(a);
}

TEST(AllocatorTest, LocateTellsFreeFromUsedByParity) {
  c4_Allocator a;
  a.Occupy(1, 99);
  a.Release(10, 10);               // free [10, 20), used [1, 10) and [20, 100)
  EXPECT_EQ(a.Locate(5) & 1, 0);   // used
  EXPECT_EQ(a.Locate(10) & 1, 0);  // exactly at a free area's start
  EXPECT_EQ(a.Locate(15) & 1, 1);  // inside
  EXPECT_EQ(a.Locate(20) & 1, 1);  // at its end
  EXPECT_EQ(a.Locate(50) & 1, 0);
}

// Random operations against a byte map: the free list must always describe exactly the
// bytes the map holds free, and Allocate must return the start of the first free run.
TEST(AllocatorTest, AgreesWithAByteMapUnderRandomOperations) {
  const int kSpace = 2000;    // occupy and release stay below this
  const int kModel = 100000;  // allocations may go beyond it, into the open end
  std::mt19937 rng(12345);
  c4_Allocator a;
  std::vector<bool> isFree(kModel, true);
  isFree[0] = false;
  t4_i32 highWater = kSpace;  // the map is compared up to here
  for (int step = 0; step < 4000; ++step) {
    int op = rng() % 4;
    t4_i32 pos = 1 + rng() % (kSpace - 1);
    t4_i32 len = 1 + rng() % 60;
    if (pos + len > kSpace) len = kSpace - pos;
    if (op == 0) {
      a.Occupy(pos, len);
      for (t4_i32 p = pos; p < pos + len; ++p) isFree[p] = false;
    } else if (op != 3) {
      a.Release(pos, len);
      for (t4_i32 p = pos; p < pos + len; ++p) isFree[p] = true;
    } else {
      t4_i32 expect = 0;
      for (t4_i32 p = 1, run = 0; p < kModel && !expect; ++p) {
        run = isFree[p] ? run + 1 : 0;
        if (run == len) expect = p - len + 1;
      }
      ASSERT_EQ(a.Allocate(len), expect) << "step " << step;
      for (t4_i32 p = expect; p < expect + len; ++p) isFree[p] = false;
      highWater = std::max(highWater, expect + len + 1);
    }
    ExpectWellFormed(a);
    std::vector<bool> fromList(highWater, false);
    for (int i = 2; i + 1 < a.GetSize(); i += 2)
      for (t4_i32 p = a.GetAt(i); p < a.GetAt(i + 1) && p < highWater; ++p) fromList[p] = true;
    ASSERT_EQ(fromList, std::vector<bool>(isFree.begin(), isFree.begin() + highWater))
        << "diverged at step " << step;
  }
}

TEST(AllocatorTest, ManyFragmentsAreReducedToTheLargerOnes) {
  c4_Allocator a;
  // 4000 holes: 3990 of 4 bytes and every 400th one of 4096 bytes, each followed by used
  // space, so the list grows past its bound while they are released.
  std::vector<std::pair<t4_i32, t4_i32>> holes;
  t4_i32 pos = 100;
  for (int i = 0; i < 4000; ++i) {
    t4_i32 len = i % 400 == 0 ? 4096 : 4;
    holes.push_back({pos, len});
    pos += len + 8;
  }
  a.Occupy(1, pos);
  for (auto& h : holes) {
    a.Release(h.first, h.second);
    ASSERT_LE(a.GetSize(), c4_Allocator::kMaxEntries);
  }
  ExpectWellFormed(a);
  EXPECT_LT(a.GetSize(), c4_Allocator::kMaxEntries);
  // The large holes released before the last reduction survive; no small hole released
  // before it does, and nothing that was used has become free.
  auto areas = Areas(a);
  int large = 0;
  for (auto& area : areas) {
    bool known = false;
    for (auto& h : holes) known |= area.first == h.first && area.second == h.first + h.second;
    EXPECT_TRUE(known) << "area " << area.first << " was never released";
    if (area.second - area.first == 4096) ++large;
  }
  EXPECT_EQ(large, 10);
  EXPECT_LT(areas.size(), holes.size());
}

// Each fault of the layout of allocator.h stops AssertValid with a message naming it. The
// allocator it starts from holds two holes below the allocation limit: entries 0 0, 100 110,
// 300 350, 1000 kOpenEnd.
TEST(AllocatorTest, AssertValidNamesEachBrokenLayoutRule) {
  struct Case {
    const char* name;
    void (*damage)(c4_Allocator&);
    const char* message;
  };
  const Case kCases[] = {
      {"odd count", [](c4_Allocator& a) { a.Add(c4_Allocator::kOpenEnd); },
       "entries do not form a sentinel, areas and an open end"},
      {"too few", [](c4_Allocator& a) { a.SetSize(2); },
       "entries do not form a sentinel, areas and an open end"},
      {"sentinel", [](c4_Allocator& a) { a.SetAt(1, 50); },
       "the first pair is not the empty sentinel"},
      {"closed end", [](c4_Allocator& a) { a.SetAt(7, 5000); },
       "the last area does not run to the open end"},
      {"byte 0 free", [](c4_Allocator& a) { a.SetAt(2, 0); },
       "free areas are not strictly ascending"},
      {"empty area", [](c4_Allocator& a) { a.SetAt(3, 100); },
       "free areas are not strictly ascending"},
      {"touching areas", [](c4_Allocator& a) { a.SetAt(4, 110); },
       "free areas are not strictly ascending"},
      {"overlapping areas", [](c4_Allocator& a) { a.SetAt(3, 320); },
       "free areas are not strictly ascending"},
      {"area past the limit", [](c4_Allocator& a) { a.SetAt(5, 1200); },
       "free areas are not strictly ascending"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    c4_Allocator a;
    a.Occupy(1, 999);
    a.Release(100, 10);
    a.Release(300, 50);
    ASSERT_EQ(a.GetSize(), 8);
    a.AssertValid();
    EXPECT_DEATH(
        {
          test.damage(a);
          a.AssertValid();
        },
        std::string("c4_Allocator: invariant broken: ") + test.message);
  }
}

// Runs of real operations, with the list reduced on the way, keep a layout AssertValid
// takes; so does every state of a used-up and an emptied allocator.
TEST(AllocatorTest, AssertValidPassesAfterRandomOperations) {
  std::mt19937 rng(26);
  c4_Allocator a;
  for (int i = 0; i < 20000; ++i) {
    const t4_i32 pos = (t4_i32)(rng() % 200000) + 1;
    const t4_i32 len = (t4_i32)(rng() % 64) + 1;
    switch (rng() % 3) {
      case 0:
        a.Allocate(len);
        break;
      case 1:
        a.Occupy(pos, len);
        break;
      default:
        a.Release(pos, len);
        break;
    }
    a.AssertValid();
  }
  a.Occupy(1, c4_Allocator::kOpenEnd);
  a.AssertValid();
  a.Release(1, c4_Allocator::kOpenEnd);
  a.AssertValid();
}

}  // namespace
