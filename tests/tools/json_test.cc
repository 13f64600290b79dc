// Tests of the tool's JSON layer: strict parsing, string escaping, hex, and numbers that
// must read back to exactly the bits they were written from.
#include "tools/json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Parses text that the test expects to be valid; a refusal is recorded as a non-fatal failure with
// the parser's message, and the test goes on with v as JsonParse left it.
JsonValue Parse(const std::string& text) {
  JsonValue v;
  std::string error;
  EXPECT_TRUE(JsonParse(text, v, error)) << text << ": " << error;
  return v;
}

// The object lists "b" before "a", so members must keep document order rather than sorted order,
// and "-2.5e3" must keep its source text rather than be reformatted; Find gives nullptr for a name
// that is absent.
TEST(JsonTest, ParsesNestedDocumentsKeepingMemberOrderAndNumberText) {
  JsonValue v = Parse(" {\"b\": [1, -2.5e3, \"x\"], \"a\": {\"t\": true, \"n\": null}} ");
  ASSERT_EQ(v.kind, JsonValue::kObject);
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(v.members[0].first, "b");
  const JsonValue* b = v.Find("b");
  ASSERT_TRUE(b && b->items.size() == 3);
  EXPECT_EQ(b->items[1].text, "-2.5e3");
  EXPECT_EQ(b->items[2].text, "x");
  EXPECT_TRUE(v.Find("a")->Find("t")->boolean);
  EXPECT_EQ(v.Find("a")->Find("n")->kind, JsonValue::kNull);
  EXPECT_EQ(v.Find("zz"), nullptr);
}

TEST(JsonTest, DecodesEscapesAndSurrogatePairs) {
  JsonValue v = Parse("\"q\\\"b\\\\s\\/n\\n\\u00e9\\ud83d\\ude00\"");
  EXPECT_EQ(v.text, "q\"b\\s/n\n\xc3\xa9\xf0\x9f\x98\x80");
}

// Each refusal names what was expected at the byte where parsing stopped.
TEST(JsonTest, RefusesMalformedInputNamingWhatWasExpectedWhere) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "expected a value at byte 0, the end of the input"},
      {"[[1],]", "expected a value at byte 5"},
      {"[1,", "expected a value at byte 3, the end of the input"},
      {"[nul]", "expected a value at byte 1"},
      {"[1 2]", "expected ',' or ']' at byte 3"},
      {"[01]", "expected ',' or ']' at byte 2"},
      {"{\"a\" 1}", "expected ':' at byte 5"},
      {"{\"a\": 1,}", "expected a member name at byte 8"},
      {"{1: 2}", "expected a member name at byte 1"},
      {"{\"a\": 1] ", "expected ',' or '}' at byte 7"},
      {"[1] x", "expected the end of the input at byte 4"},
      {"1.", "expected a digit at byte 2, the end of the input"},
      {"-x", "expected a digit at byte 1"},
      {"[1e+]", "expected a digit at byte 4"},
      {"\"a", "expected '\"' to end the string at byte 2, the end of the input"},
      {"\"\\x\"", "expected an escape: one of \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u at byte 2"},
      {"\"\\u12\"", "expected a hex digit at byte 5"},
      {"\"\\ud800\"", "expected the escape of a low surrogate (\\udc00 to \\udfff) at byte 7"},
      {"\"\\ud800\\u0041\"",
       "expected the escape of a low surrogate (\\udc00 to \\udfff) at byte 7"},
      {"\"\\udc00\"", "expected a character, not a lone low surrogate at byte 1"},
      {"[\"ab\xff\"]", "expected UTF-8 text at byte 4"},
      {"\"\xc0\x80\"", "expected UTF-8 text at byte 1"},        // overlong
      {"[\"\xed\xa0\x80\"]", "expected UTF-8 text at byte 2"},  // a surrogate
      {"\"\t\"", "expected an escape (such as \\n or \\u001f), not a control character at byte 1"},
  };
  // Each case must be refused, and its message must match exactly, offset included; the suffix ",
  // the end of the input" appears when the offset equals the text's length, as in "[1," stopping
  // at byte 3.
  for (const Case& c : cases) {
    JsonValue v;
    std::string error;
    EXPECT_FALSE(JsonParse(c.text, v, error)) << "accepted: " << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// A name given twice in one object is refused, at any depth, however it is spelt; the
// message names it.
TEST(JsonTest, RefusesDuplicateMemberNames) {
  // Twenty members k0 to k19, each followed by ", ", so that one more member completes the object
  // and large's length is the byte offset of that member's name.
  std::string large = "{";
  for (int i = 0; i < 20; ++i)
    large += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // Repeating "k3" after 20 members puts the duplicate past the members that are compared one by
  // one.
  const std::string largeDuplicate = large + "\"k3\": 0}";
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"{\"a\": 1, \"a\": 2}", "duplicate member name \"a\" at byte 9"},
      {"[{\"x\": {\"k\": 1, \"k\": [2]}}]", "duplicate member name \"k\" at byte 16"},
      {"{\"a\": 1, \"\\u0061\": 2}", "duplicate member name \"a\" at byte 9"},
      {"{\"\\n\": 1, \"\\n\": 2}", "duplicate member name \"\\n\" at byte 10"},
      // Past the few members that are compared one by one.
      {largeDuplicate, nullptr},
  };
  // A null expected message means the large case, whose offset is computed from large's length.
  for (const auto& c : cases) {
    JsonValue v;
    std::string error;
    EXPECT_FALSE(JsonParse(c.text, v, error)) << "accepted: " << c.text;
    EXPECT_EQ(error, c.error != nullptr
                         ? c.error
                         : "duplicate member name \"k3\" at byte " + std::to_string(large.size()));
  }
  // The 20 members plus "K3", "k" and "k30" make 23, so none of those three may count as a repeat
  // of "k3".
  JsonValue v;
  std::string error;
  // Names that differ only in case, or are prefixes of one another, are distinct.
  ASSERT_TRUE(JsonParse(large + "\"K3\": 0, \"k\": 1, \"k30\": 2}", v, error)) << error;
  EXPECT_EQ(v.members.size(), 23u);
}

// A hundred thousand open brackets must be refused with "too deep" instead of being recursed into;
// 2049 levels are accepted and 2050 are not, which pins the limit exactly.
TEST(JsonTest, DeepNestingIsRefusedNotRecursedInto) {
  std::string deep(100000, '[');
  JsonValue v;
  std::string error;
  EXPECT_FALSE(JsonParse(deep, v, error));
  EXPECT_NE(error.find("too deep"), std::string::npos);
  // As deep as the dump of the most deeply nested datafile, and one level more.
  for (int levels : {2049, 2050}) {
    const std::string nested = std::string(levels, '[') + std::string(levels, ']');
    error.clear();
    EXPECT_EQ(JsonParse(nested, v, error), levels == 2049) << levels << ": " << error;
  }
}

// The samples cover the empty string, quotes, backslash and slash, control bytes and DEL, and
// two-, three- and four-byte UTF-8.
TEST(JsonTest, WritesStringsThatReadBack) {
  const std::string samples[] = {"", "plain", "\"quoted\" \\ /", std::string("\x01\x1f\x7f\n\t", 5),
                                 "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"};
  for (const std::string& s : samples) {
    std::string out;
    ASSERT_TRUE(JsonAppendString(out, s));
    EXPECT_EQ(Parse(out).text, s) << out;
  }
  // Text that is not UTF-8 makes JsonAppendString return false and leaves out as it was, here
  // still "x".
  std::string out = "x";
  EXPECT_FALSE(JsonAppendString(out, "bad \xff byte"));
  EXPECT_EQ(out, "x");
}

// JsonHex writes lower-case digits, while JsonUnhex accepts upper case and refuses an odd count
// ("abc") or a non-hex digit ("zz").
TEST(JsonTest, HexRoundTripsAndRejectsBadDigits) {
  std::string bytes;
  EXPECT_EQ(JsonHex("\x00\xab\x10", 3), "00ab10");
  ASSERT_TRUE(JsonUnhex("00AB10", bytes));
  EXPECT_EQ(bytes, std::string("\x00\xab\x10", 3));
  EXPECT_FALSE(JsonUnhex("abc", bytes));
  EXPECT_FALSE(JsonUnhex("zz", bytes));
}

// The shortest text that reads back: 0.1 rather than its full decimal expansion, and -0 keeping
// its sign; NaN has no JSON number, so it is written as a string.
TEST(JsonTest, FloatsAndDoublesUseTheShortestExactText) {
  EXPECT_EQ(JsonDouble(0.1), "0.1");
  EXPECT_EQ(JsonDouble(-0.0), "-0");
  EXPECT_EQ(JsonFloat(0.1f), "0.1");
  EXPECT_EQ(JsonDouble(1e300), "1e+300");
  EXPECT_EQ(JsonDouble(NAN), "\"NaN\"");
  const double doubles[] = {DBL_MIN, DBL_MAX, 4.9e-324, 1.0 / 3, -123456.789, 2.5e-7};
  // Round trips are compared with memcmp, bit for bit, so that -0.0 and 0.0 would count as
  // different.
  for (double d : doubles) {
    double back;
    ASSERT_TRUE(JsonToDouble(Parse(JsonDouble(d)), back)) << d;
    EXPECT_EQ(memcmp(&back, &d, sizeof d), 0) << JsonDouble(d);
  }
  const float floats[] = {FLT_MIN, FLT_MAX, 1e-45f, 1.0f / 3, -0.0f, 16777217.0f, INFINITY};
  for (float f : floats) {
    float back;
    ASSERT_TRUE(JsonToFloat(Parse(JsonFloat(f)), back)) << f;
    EXPECT_EQ(memcmp(&back, &f, sizeof f), 0) << JsonFloat(f);
  }
  float f;
  // 1e39 exceeds FLT_MAX (about 3.4e38), so it is refused rather than turned into infinity.
  EXPECT_FALSE(JsonToFloat(Parse("1e39"), f));  // does not fit a float
  // NaN written in lower case is refused.
  EXPECT_FALSE(JsonToFloat(Parse("\"nan\""), f));
}

TEST(JsonTest, IntegersAreExactAndRangeChecked) {
  long long out;
  EXPECT_TRUE(JsonToInteger(Parse("-9223372036854775808"), LLONG_MIN, LLONG_MAX, out));
  EXPECT_EQ(out, LLONG_MIN);
  // 9007199254740993 is 2^53 + 1, which reads back exactly only if the digits are converted as an
  // integer and never through a double.
  EXPECT_TRUE(JsonToInteger(Parse("9007199254740993"), LLONG_MIN, LLONG_MAX, out));
  EXPECT_EQ(out, 9007199254740993LL);  // not representable as a double
  // One past LLONG_MAX is refused, as are 2^31 for the int range, "1.0" although its value is
  // whole, and a number given as a string.
  EXPECT_FALSE(JsonToInteger(Parse("9223372036854775808"), LLONG_MIN, LLONG_MAX, out));
  EXPECT_FALSE(JsonToInteger(Parse("2147483648"), INT_MIN, INT_MAX, out));
  EXPECT_FALSE(JsonToInteger(Parse("1.0"), INT_MIN, INT_MAX, out));
  EXPECT_FALSE(JsonToInteger(Parse("\"1\""), INT_MIN, INT_MAX, out));
}

}  // namespace
