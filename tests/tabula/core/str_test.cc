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

// Reaches a string's block to damage it, as a fault in the code would.
class c4_StringTestAccess {
 public:
  static unsigned char*& Block(c4_String& s) { return s._value; }
};

namespace {

// Each fault of the block that the string's layout rules out (count byte, length byte,
// text, NUL) stops AssertValid with a message naming it.
TEST(StrTest, AssertValidNamesEachBrokenBlock) {
  struct Case {
    const char* name;
    const char* text;
    void (*damage)(c4_String&);
    const char* message;
  };
  const Case kCases[] = {
      {"share count 0", "abc", [](c4_String& s) { c4_StringTestAccess::Block(s)[0] = 0; },
       "a block in use has a share count of 0"},
      {"text past its length", "abc", [](c4_String& s) { c4_StringTestAccess::Block(s)[5] = 'x'; },
       "the text does not end at its length"},
      {"length byte off", "abc", [](c4_String& s) { c4_StringTestAccess::Block(s)[1] = 2; },
       "the text does not end at its length"},
      {"empty block written", "", [](c4_String& s) { c4_StringTestAccess::Block(s)[2] = 'x'; },
       "the shared empty block was written to"},
      {"empty block counted", "", [](c4_String& s) { ++c4_StringTestAccess::Block(s)[0]; },
       "the shared empty block was written to"},
      {"no block", "abc", [](c4_String& s) { c4_StringTestAccess::Block(s) = nullptr; },
       "no block"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    c4_String s(test.text);
    s.AssertValid();
    EXPECT_DEATH(
        {
          test.damage(s);
          s.AssertValid();
        },
        std::string("c4_String: invariant broken: ") + test.message);
  }
}

// Copies up to and past the share limit, assignments, joins and cuts leave every string's
// block as the check wants it, down to the last release.
TEST(StrTest, AssertValidPassesAfterSharingAndCutting) {
  c4_String base("shared text");
  std::vector<c4_String> strings;
  for (int i = 0; i < 300; ++i) strings.push_back(base);
  strings.push_back(base + c4_String('z', 400));
  strings.push_back(strings.back().Mid(3, 260));
  strings.push_back(c4_String("abc\0def", 7));
  strings.push_back(c4_String());
  strings[5] = strings[301];
  strings[6] = strings[6];
  for (const c4_String& s : strings) s.AssertValid();
  base.AssertValid();
  strings.clear();
  EXPECT_EQ(base.ShareCount(), 1);
  base.AssertValid();
}

}  // namespace
