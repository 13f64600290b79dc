// Tests of c4_String: the one-byte length with its long-text escape, block sharing and its
// 255-share limit, and the slicing and searching operations.
#include "tabula/core/str.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(StrTest, LengthByteAndLongTexts) {
  std::string t255(255, 'x');
  std::string t300(300, 'y');
  std::string nul300 = t300;
  nul300[260] = 0;
  struct Case {
    std::string text;
    int length;
  };
  for (const Case& c : {Case{"", 0}, Case{"abc", 3}, Case{std::string(254, 'z'), 254},
                        Case{t255, 255}, Case{t300, 300}, Case{nul300, 260}}) {
    c4_String s(c.text.data(), (int)c.text.size());
    EXPECT_EQ(s.GetLength(), c.length);
  }
  EXPECT_EQ(c4_String('q', 300).GetLength(), 300);
  EXPECT_EQ(c4_String('q', -3).GetLength(), 0);
  EXPECT_EQ(c4_String((const char*)nullptr).GetLength(), 0);
}

TEST(StrTest, CopiesShareUpTo255) {
  c4_String base("shared");
  std::vector<std::unique_ptr<c4_String>> copies;
  for (int i = 1; i < 255; ++i) copies.emplace_back(new c4_String(base));
  EXPECT_EQ(base.ShareCount(), 255);
  c4_String extra(base);  // one more would overflow the count: a private block instead
  EXPECT_EQ(extra.ShareCount(), 1);
  EXPECT_EQ(extra, base);
  EXPECT_NE((const char*)extra, (const char*)base);
  copies.clear();
  EXPECT_EQ(base.ShareCount(), 1);
}

TEST(StrTest, AssignmentReleasesAndSelfAssignmentIsSafe) {
  c4_String a("first");
  c4_String b("second");
  c4_String keep(a);
  a = b;
  EXPECT_EQ(keep.ShareCount(), 1);
  EXPECT_EQ(b.ShareCount(), 2);
  c4_String& same = a;
  a = same;
  EXPECT_EQ(a, c4_String("second"));
  EXPECT_EQ(b.ShareCount(), 2);
}

TEST(StrTest, CharCountBlocksArePrivate) {
  c4_String empty('x', 0);
  EXPECT_EQ(empty.ShareCount(), 1);  // a private block, not the shared empty one
  EXPECT_EQ(c4_String().ShareCount(), 0);
}

TEST(StrTest, Concatenation) {
  c4_String s = c4_String("ab") + c4_String("cde");
  EXPECT_EQ(s.GetLength(), 5);
  EXPECT_STREQ(s, "abcde");
  std::string big(200, 'b');
  EXPECT_EQ((c4_String(big.c_str()) + c4_String(big.c_str())).GetLength(), 400);
}

TEST(StrTest, SlicesShareOrCopy) {
  c4_String s("hello");
  struct Case {
    c4_String got;
    const char* want;
    bool shared;
  };
  const Case cases[] = {
      {s.Mid(0, 5), "hello", true}, {s.Mid(1, 3), "ell", false}, {s.Mid(3), "lo", false},
      {s.Mid(5, 1), "", false},     {s.Mid(-2, 2), "he", false}, {s.Left(2), "he", false},
      {s.Left(-1), "", false},      {s.Left(9), "hello", true},  {s.Right(3), "llo", false},
      {s.Right(5), "hello", true},  {s.Right(-4), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_STREQ(c.got, c.want);
    EXPECT_EQ((const char*)c.got == (const char*)s, c.shared);
  }
}

TEST(StrTest, ComparisonsAndSearches) {
  c4_String s("Hello, World");
  EXPECT_TRUE(s == c4_String("Hello, World"));
  EXPECT_FALSE(s == c4_String("Hello, world"));
  EXPECT_EQ(s.Compare(s), 0);
  EXPECT_LT(s.Compare("Help"), 0);
  EXPECT_EQ(s.CompareNoCase("hello, world"), 0);
  EXPECT_GT(s.CompareNoCase("HELLO"), 0);
  EXPECT_GT(s.Compare(nullptr), 0);

  EXPECT_EQ(s.Find('o'), 4);
  EXPECT_EQ(s.ReverseFind('o'), 8);
  EXPECT_EQ(s.Find('z'), -1);
  EXPECT_EQ(s.Find('\0'), 12);
  EXPECT_EQ(s.FindOneOf(",W"), 5);
  EXPECT_EQ(s.FindOneOf("xyz"), -1);
  EXPECT_EQ(s.Find("World"), 7);
  EXPECT_EQ(s.Find("world"), -1);
  EXPECT_STREQ(s.SpanIncluding("HEl"), "H");
  EXPECT_STREQ(s.SpanExcluding(","), "Hello");
  EXPECT_STREQ(s.SpanExcluding(nullptr), "Hello, World");
}

}  // namespace
