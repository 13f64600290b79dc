// Tests of the engine's arrays: byte-level growth and zero-filling of c4_BaseArray,
// insertion and removal in the typed arrays, and ownership in c4_StringArray.
#include "tabula/core/array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<int> Values(const c4_DWordArray& a) {
  std::vector<int> out;
  for (int i = 0; i < a.GetSize(); ++i) out.push_back(a.GetAt(i));
  return out;
}

TEST(BaseArrayTest, GrowingZeroFillsEvenInsideTheBlock) {
  c4_BaseArray a;
  a.SetLength(60);
  memset(a.GetData(0), 0xAB, 60);
  a.SetLength(10);  // shrinks inside the same block, old bytes still in memory
  a.SetLength(70);  // crosses into a second block
  const unsigned char* p = (const unsigned char*)a.GetData(0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(p[i], 0xAB) << i;
  for (int i = 10; i < 70; ++i) ASSERT_EQ(p[i], 0) << i;
  a.SetLength(0);
  EXPECT_EQ(a.GetData(0), nullptr);
  a.Grow(5);
  EXPECT_EQ(a.GetLength(), 5);
  a.Grow(3);
  EXPECT_EQ(a.GetLength(), 5);
}

TEST(BaseArrayTest, InsertAndRemoveMoveTheTail) {
  c4_BaseArray a;
  a.SetLength(6);
  memcpy(a.GetData(0), "abcdef", 6);
  a.InsertAt(2, 3);
  EXPECT_EQ(memcmp(a.GetData(5), "cdef", 4), 0);
  a.RemoveAt(1, 4);
  EXPECT_EQ(a.GetLength(), 5);
  EXPECT_EQ(memcmp(a.GetData(0), "acdef", 5), 0);
}

TEST(TypedArrayTest, DWordOperations) {
  c4_DWordArray a;
  EXPECT_EQ(a.Add(1), 0);
  EXPECT_EQ(a.Add(5), 1);
  a.InsertAt(1, 3, 2);
  EXPECT_EQ(Values(a), (std::vector<int>{1, 3, 3, 5}));
  a.RemoveAt(0, 2);
  EXPECT_EQ(Values(a), (std::vector<int>{3, 5}));
  a.SetSize(4);
  EXPECT_EQ(Values(a), (std::vector<int>{3, 5, 0, 0}));
  a.ElementAt(3) = -7;
  EXPECT_EQ(a.GetAt(3), -7);
  for (int i = 0; i < 100; ++i) a.Add(i);  // many block reallocations keep the contents
  EXPECT_EQ(a.GetSize(), 104);
  EXPECT_EQ(a.GetAt(103), 99);
  EXPECT_EQ(a.GetAt(1), 5);
}

TEST(TypedArrayTest, PointerElementsHoldFullPointers) {
  c4_PtrArray a;
  static const int target = 0;
  a.Add(nullptr);
  a.SetAt(0, &target);
  a.InsertAt(0, (void*)&a, 1);
  EXPECT_EQ(a.GetAt(0), (void*)&a);
  EXPECT_EQ(a.GetAt(1), (const void*)&target);
}

TEST(StringArrayTest, OwnsCopiesAndSharesEmpties) {
  c4_StringArray a;
  char text[] = "alpha";
  EXPECT_EQ(a.Add(text), 0);
  text[0] = 'X';
  EXPECT_STREQ(a.GetAt(0), "alpha");
  a.Add("");
  a.Add(nullptr);
  EXPECT_STREQ(a.GetAt(1), "");
  EXPECT_EQ(a.GetAt(1), a.GetAt(2));  // the shared empty string
  a.InsertAt(1, "beta", 2);
  EXPECT_STREQ(a.GetAt(2), "beta");
  EXPECT_NE(a.GetAt(1), a.GetAt(2));
  a.RemoveAt(0, 2);
  EXPECT_EQ(a.GetSize(), 3);
  EXPECT_STREQ(a.GetAt(0), "beta");
  a.SetAt(0, a.GetAt(0));  // setting an element to itself keeps the text
  EXPECT_STREQ(a.GetAt(0), "beta");
  a.SetSize(5);
  EXPECT_STREQ(a.GetAt(4), "");
  a.SetSize(1);
  EXPECT_EQ(a.GetSize(), 1);
}

}  // namespace
