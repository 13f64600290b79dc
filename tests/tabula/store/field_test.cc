// Structure descriptions: how texts parse into field trees and print back, and which texts
// the validating parse refuses.
#include "tabula/store/field.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::unique_ptr<c4_Field> Parse(const char* text, const char** error = nullptr) {
  return std::unique_ptr<c4_Field>(c4_Field::ParseStructure(text, error));
}

std::string Printed(const char* text) {
  auto root = Parse(text);
  return root ? std::string(root->DescribeSubFields()) : std::string("<rejected>");
}

struct PrintCase {
  const char* text;
  const char* printed;
};

class FieldPrintTest : public testing::TestWithParam<PrintCase> {};

TEST_P(FieldPrintTest, PrintsCanonicalForm) {
  EXPECT_EQ(Printed(GetParam().text), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, FieldPrintTest,
    testing::Values(PrintCase{"a,b:i,c[d]", "a:S,b:I,c[d:S]"},
                    PrintCase{"name:string", "name:S"},  // only the first letter counts
                    PrintCase{"x:m", "x:B"},             // older spelling of bytes
                    PrintCase{"c:I[d]", "c[d:S]"},       // brackets make a subview
                    PrintCase{"c[]", "c[]"}, PrintCase{"v:V", "v[]"},
                    PrintCase{"tree[name,kids[^]]", "tree[name:S,kids[^]]"},
                    PrintCase{"a b:f", "a b:F"},  // spaces belong to the name
                    PrintCase{"", ""},
                    PrintCase{"a[x:I],b[x:L]", "a[x:I],b[x:L]"},  // one name per level
                    PrintCase{"a[b,c", "a[b:S,c:S]"},             // open lists close at the end
                    PrintCase{"a[b[c", "a[b[c:S]]"},
                    PrintCase{"p[^]", "p[^]"}));  // refers to the root: allowed

struct RejectCase {
  const char* text;
};

class FieldRejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(FieldRejectTest, ValidatingParseRefuses) {
  const char* error = nullptr;
  EXPECT_EQ(Parse(GetParam().text, &error), nullptr);
  EXPECT_NE(error, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Descriptions, FieldRejectTest,
                         testing::Values(RejectCase{"a:Q"},                      // no such type
                                         RejectCase{"a:"},                       // no letter at all
                                         RejectCase{"a:,b"}, RejectCase{"a,A"},  // ids ignore case
                                         RejectCase{"v[x:I,X:S]"},  // duplicate inside a subview
                                         RejectCase{"^"},           // recursive at top level
                                         RejectCase{"^,a"}, RejectCase{"t[a,k[^x]]"},
                                         RejectCase{"a]b"}, RejectCase{"a[b]]"},
                                         RejectCase{"x[a[b]c]"}));

TEST(FieldTest, ParsedTreeExposesNamesTypesAndSubfields) {
  auto root = Parse("a,b:i,c[d],x:m");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->NumSubFields(), 4);
  EXPECT_STREQ(root->SubField(0).Name(), "a");
  EXPECT_EQ(root->SubField(0).Type(), 'S');
  EXPECT_EQ(root->SubField(1).Type(), 'I');
  const c4_Field& c = root->SubField(2);
  EXPECT_EQ(c.Type(), 'V');
  ASSERT_EQ(c.NumSubFields(), 1);
  EXPECT_STREQ(c.SubField(0).Name(), "d");
  EXPECT_EQ(root->SubField(3).Type(), 'B');
  EXPECT_EQ(root->SubField(3).OrigType(), 'M');
}

TEST(FieldTest, RecursiveSubviewUsesTheEnclosingFieldsSubfields) {
  auto root = Parse("tree[name,kids[^]]");
  ASSERT_NE(root, nullptr);
  const c4_Field& tree = root->SubField(0);
  const c4_Field& kids = tree.SubField(1);
  EXPECT_TRUE(kids.IsRecursive());
  ASSERT_EQ(kids.NumSubFields(), 2);
  EXPECT_EQ(&kids.SubField(0), &tree.SubField(0));
  EXPECT_EQ(&kids.SubField(1), &kids);  // nesting continues without end
  EXPECT_EQ(std::string(kids.Description()), "kids[^]");
}

TEST(FieldTest, AnonymousDescriptionHidesOnlyTheOwnName) {
  const char* text = "v[a:I,w[b]]";
  c4_Field field(text);
  EXPECT_EQ(std::string(field.Description(true)), "?[a:I,w[b:S]]");
  EXPECT_EQ(std::string(field.Description()), "v[a:I,w[b:S]]");
  EXPECT_EQ(*text, 0);
}

TEST(FieldTest, PlainParseStopsAtTheEndOfAnUnterminatedText) {
  std::string text = "[a[b,c";  // a heap copy exactly as long as the text, for ASan
  const char* cursor = text.c_str();
  c4_Field root(cursor);
  EXPECT_EQ(cursor, text.c_str() + text.size());
  EXPECT_EQ(std::string(root.DescribeSubFields()), "a[b:S,c:S]");
}

TEST(FieldTest, PlainParseIgnoresRecursionWithoutEnclosingField) {
  const char* text = "[^]";
  c4_Field root(text);
  EXPECT_FALSE(root.IsRecursive());
  EXPECT_EQ(root.NumSubFields(), 0);
}

TEST(FieldTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  std::string deep(100000, '[');
  const char* error = nullptr;
  EXPECT_EQ(Parse(deep.c_str(), &error), nullptr);
  EXPECT_NE(error, nullptr);

  std::string nested = "v";  // fifty levels, well within range
  for (int i = 0; i < 50; ++i) nested += "[x";
  nested += std::string(50, ']');
  EXPECT_NE(Parse(nested.c_str()), nullptr);
}

// Every text over a small alphabet either is refused or prints a form that parses back to
// itself; none may crash or read beyond its end.
TEST(FieldTest, EveryShortTextRoundTripsOrIsRefused) {
  const char alphabet[] = "a,[]^:I";
  const int n = sizeof alphabet - 1;
  int accepted = 0;
  for (int length = 0; length <= 5; ++length) {
    int total = 1;
    for (int i = 0; i < length; ++i) total *= n;
    for (int code = 0; code < total; ++code) {
      std::string text;
      for (int i = 0, c = code; i < length; ++i, c /= n) text += alphabet[c % n];
      auto root = Parse(text.c_str());
      if (!root) continue;
      ++accepted;
      std::string printed(root->DescribeSubFields());
      EXPECT_EQ(Printed(printed.c_str()), printed) << "from " << text;
    }
  }
  EXPECT_GT(accepted, 100);
}

}  // namespace
