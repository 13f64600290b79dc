// Tests of the JSON form in the tool's process itself, where state the engine keeps for
// the whole process (the property registry) is shared with whatever ran before.
#include "tools/storage_json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Dump(c4_Storage& storage) {
  char* text = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  std::string error;
  EXPECT_TRUE(StorageToJson(storage, out, error)) << error;
  fclose(out);
  std::string json(text, length);
  free(text);
  return json;
}

// Property names are registered for the whole process under the first spelling in use;
// the JSON form goes by the description's spelling, in both directions.
TEST(StorageJsonTest, ViewNamesAreSpeltAsTheDescriptionSpellsThem) {
  c4_ViewProp lower("people");  // keeps the lower-case spelling registered
  const std::string document =
      "{\"description\": \"People[name:S]\", \"views\": {\"People\": [[\"ann\"]]}}";
  JsonValue doc;
  std::string error;
  ASSERT_TRUE(JsonParse(document, doc, error)) << error;
  c4_Storage storage;
  ASSERT_TRUE(StorageFromJson(storage, doc, error)) << error;
  EXPECT_EQ(Dump(storage), document + "\n");
}

// Stored text is UTF-8 in which C0 80 stands for a NUL and an older version's surrogate pair
// for its character: dump shows both as text, and write stores the text it reads as UTF-8
// with C0 80 for a NUL. Only text that is not UTF-8 even so is hex.
TEST(StorageJsonTest, TextDumpsAsTheCharactersItsBytesStandFor) {
  struct Case {
    const char* stored;
    const char* json;
    const char* written;  // what write stores for that JSON
  } cases[] = {
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"a\xf0\x9f\x98\x80", "\"a\xf0\x9f\x98\x80\"", "a\xf0\x9f\x98\x80"},
      {"x\xc0\x80y\xc0\x80", "\"x\\u0000y\\u0000\"", "x\xc0\x80y\xc0\x80"},
      {"a\xed\xa0\xbd\xed\xb8\x80", "\"a\xf0\x9f\x98\x80\"", "a\xf0\x9f\x98\x80"},
      {"\xc0\x80\xed\xa0\xbd\xed\xb8\x80", "\"\\u0000\xf0\x9f\x98\x80\"",
       "\xc0\x80\xf0\x9f\x98\x80"},
      {"\xed\xa0\xbd", "{\"hex\": \"eda0bd\"}", "\xed\xa0\xbd"},  // a surrogate alone
      {"\xff\xc0\x80", "{\"hex\": \"ffc080\"}", "\xff\xc0\x80"},
  };
  c4_StringProp text("text");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    c4_Storage storage;
    ASSERT_TRUE(storage.SetStructure("v[text:S]"));
    c4_View v = storage.View("v");
    v.SetSize(1);
    text(v[0]) = c.stored;
    const std::string document =
        std::string("{\"description\": \"v[text:S]\", \"views\": {\"v\": [[") + c.json + "]]}}";
    EXPECT_EQ(Dump(storage), document + "\n");

    JsonValue doc;
    std::string error;
    ASSERT_TRUE(JsonParse(document, doc, error)) << error;
    c4_Storage written;
    ASSERT_TRUE(StorageFromJson(written, doc, error)) << error;
    EXPECT_STREQ(text(((c4_View)written.View("v"))[0]), c.written);
  }
}

}  // namespace
