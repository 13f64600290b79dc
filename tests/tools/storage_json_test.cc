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

}  // namespace
