// Tests of c4_Bytes: the three storage states (outside reference, inline, owned heap
// block), what copying and swapping do with each, and byte equality.
#include "tabula/core/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string Text(const c4_Bytes& b) {
  return std::string((const char*)b.Contents(), b.Size());
}

bool IsOwnInline(const c4_Bytes& b) {
  const t4_byte* self = (const t4_byte*)&b;
  return b.Contents() >= self && b.Contents() < self + sizeof(c4_Bytes);
}

TEST(BytesTest, DefaultIsEmptyAndNull) {
  c4_Bytes b;
  EXPECT_EQ(b.Size(), 0);
  EXPECT_EQ(b.Contents(), nullptr);
  EXPECT_TRUE(b == c4_Bytes());
}

// A copy of an outside reference shares the memory; a copy of an inline or owned value
// gets its own bytes, so it stays valid when the source goes away.
TEST(BytesTest, CopyFollowsTheSourceState) {
  char outside[40] = "outside memory shared by references";
  c4_Bytes ref(outside, 30);
  c4_Bytes refCopy(ref);
  EXPECT_EQ(refCopy.Contents(), (const t4_byte*)outside);

  struct Case {
    int size;
    bool inlineExpected;
  };
  for (Case c : {Case{1, true}, Case{16, true}, Case{17, false}, Case{40, false}}) {
    SCOPED_TRACE(c.size);
    std::string want(outside, c.size);
    c4_Bytes* source = new c4_Bytes(outside, c.size, true);
    EXPECT_NE(source->Contents(), (const t4_byte*)outside);
    c4_Bytes copy(*source);
    c4_Bytes assigned;
    assigned = *source;
    EXPECT_NE(copy.Contents(), source->Contents());
    EXPECT_NE(assigned.Contents(), source->Contents());
    delete source;
    memset(outside, '#', c.size);  // the copies must not depend on the original either
    EXPECT_EQ(Text(copy), want);
    EXPECT_EQ(Text(assigned), want);
    EXPECT_EQ(IsOwnInline(copy), c.inlineExpected);
    EXPECT_EQ(IsOwnInline(assigned), c.inlineExpected);
    memcpy(outside, want.data(), c.size);
  }
}

TEST(BytesTest, SetBufferUsesInlineUpToSixteen) {
  c4_Bytes b;
  b.SetBuffer(16);
  EXPECT_TRUE(IsOwnInline(b));
  b.SetBuffer(17);
  EXPECT_FALSE(IsOwnInline(b));
  t4_byte* p = b.SetBufferClear(100);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(b.Size(), 100);
}

TEST(BytesTest, NegativeSizesDescribeNoBytes) {
  char data[4] = "abc";
  EXPECT_EQ(c4_Bytes(data, -5, true).Size(), 0);
  c4_Bytes b;
  b.SetBuffer(-1);
  EXPECT_EQ(b.Size(), 0);
}

TEST(BytesTest, SelfAssignmentKeepsTheValue) {
  c4_Bytes b("a heap value of more than sixteen bytes", 39, true);
  c4_Bytes& same = b;
  b = same;
  EXPECT_EQ(Text(b), "a heap value of more than sixteen bytes");
}

// Assigning a reference into one's own heap block must not free the block first.
TEST(BytesTest, AssignFromSliceOfOwnBlock) {
  c4_Bytes owner("0123456789abcdefghijklmnopqrstuvwxyz", 36, true);
  c4_Bytes slice(owner.Contents() + 10, 20);
  owner = slice;
  EXPECT_EQ(Text(owner), "abcdefghijklmnopqrst");
}

TEST(BytesTest, SwapExchangesEveryState) {
  struct Case {
    const char* left;
    const char* right;
  };
  const Case cases[] = {
      {"inline1", "inline two"},
      {"inline", "a heap block of more than sixteen bytes"},
      {"a heap block of more than sixteen bytes", "another heap block, also rather long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    c4_Bytes a(c.left, (int)strlen(c.left), true);
    c4_Bytes b(c.right, (int)strlen(c.right), true);
    a.Swap(b);
    EXPECT_EQ(Text(a), c.right);
    EXPECT_EQ(Text(b), c.left);
    EXPECT_EQ(IsOwnInline(a), strlen(c.right) <= 16);
    EXPECT_EQ(IsOwnInline(b), strlen(c.left) <= 16);
  }
  // An outside reference swapped with an inline value keeps pointing at the outside memory.
  static const char outside[] = "outside";
  c4_Bytes ref(outside, 7);
  c4_Bytes own("mine", 4, true);
  ref.Swap(own);
  EXPECT_EQ(own.Contents(), (const t4_byte*)outside);
  EXPECT_TRUE(IsOwnInline(ref));
  EXPECT_EQ(Text(ref), "mine");
}

TEST(BytesTest, EqualityComparesSizeThenBytes) {
  const char data[] = "abcdef";
  EXPECT_TRUE(c4_Bytes(data, 3) == c4_Bytes("abc", 3, true));
  EXPECT_FALSE(c4_Bytes(data, 3) == c4_Bytes("abd", 3));
  EXPECT_FALSE(c4_Bytes(data, 3) == c4_Bytes(data, 4));  // same memory, other length
  EXPECT_TRUE(c4_Bytes(data, 0) == c4_Bytes());
  EXPECT_TRUE(c4_Bytes(data, 3) != c4_Bytes(data + 1, 3));
}

}  // namespace
