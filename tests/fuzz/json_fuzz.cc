// Fuzz harness: arbitrary bytes as the standard input of `tabula write`. The JSON reader
// must accept them or name what it expected at a byte of the input, without crashing. A
// document that write accepts goes the way of `tabula write` and `tabula dump`: filled
// into a storage, saved as a datafile, opened from the file and dumped. The dump must then
// hold the same data as the input, normalised as dump prints it:
//   - the same description, character for character (write refuses any other);
//   - every view of the description, in its order, a view the input leaves out empty;
//   - each value equal by its column's type: integers and floats by the value they
//     convert to (bit for bit), bytes by their bytes and text by the characters its bytes
//     stand for (C0 80 a NUL, a surrogate pair its character), whether the input gave
//     them as a string or in hex, subviews row by row.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tabula/core/text.h"
#include "tabula/store/field.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tools/json.h"
#include "tools/storage_json.h"

namespace {

// Longer inputs are not tried: they only slow the fuzzer down.
const size_t kMaxInput = 1 << 16;

void Require(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

// A refusal names a byte of the input, or the end of the input: "... at byte N". (Names
// quoted in the message may hold the same words, so any mention will do.)
void CheckRefusal(const std::string& error, size_t size) {
  bool named = false;
  for (size_t at = error.find(" at byte "); at != std::string::npos && !named;
       at = error.find(" at byte ", at + 1))
    named = strtoull(error.c_str() + at + 9, nullptr, 10) <= size;
  Require(named, "a refusal names a byte of the input");
}

// Text and bytes as the input or the dump gives them: a string, or {"hex": "..."}.
std::string BytesOf(const JsonValue& value) {
  if (value.kind == JsonValue::kString) return value.text;
  const JsonValue* hex = value.Find("hex");
  std::string bytes;
  Require(hex != nullptr && JsonUnhex(hex->text, bytes), "bytes are a string or hex");
  return bytes;
}

template <typename T>
bool SameBits(const T& a, const T& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

bool SameRows(const c4_Field& field, const JsonValue& written, const JsonValue& dumped);

bool SameValue(const c4_Field& field, const JsonValue& written, const JsonValue& dumped) {
  long long a, b;
  float f, g;
  double d, e;
  switch (field.Type()) {
    case c4_Property::kInt:
    case c4_Property::kLong:
      return JsonToInteger(written, LLONG_MIN, LLONG_MAX, a) &&
             JsonToInteger(dumped, LLONG_MIN, LLONG_MAX, b) && a == b;
    case c4_Property::kFloat:
      return JsonToFloat(written, f) && JsonToFloat(dumped, g) && SameBits(f, g);
    case c4_Property::kDouble:
      return JsonToDouble(written, d) && JsonToDouble(dumped, e) && SameBits(d, e);
    case c4_Property::kString: {
      const std::string in = BytesOf(written), out = BytesOf(dumped);
      return f4_TextToUtf8(in.data(), in.size()) == f4_TextToUtf8(out.data(), out.size());
    }
    case c4_Property::kBytes:
      return BytesOf(written) == BytesOf(dumped);
    case c4_Property::kView:
      return SameRows(field, written, dumped);
  }
  return false;
}

// The rows of one view, each a value per subfield of field.
bool SameRows(const c4_Field& field, const JsonValue& written, const JsonValue& dumped) {
  if (written.items.size() != dumped.items.size()) return false;
  for (size_t r = 0; r < written.items.size(); ++r) {
    const JsonValue& in = written.items[r];
    const JsonValue& out = dumped.items[r];
    if (out.items.size() != (size_t)field.NumSubFields() || in.items.size() != out.items.size())
      return false;
    for (int c = 0; c < field.NumSubFields(); ++c)
      if (!SameValue(field.SubField(c), in.items[c], out.items[c])) return false;
  }
  return true;
}

void CompareWithInput(const JsonValue& input, const JsonValue& dump) {
  const std::string& description = input.Find("description")->text;
  const JsonValue* dumpedDescription = dump.Find("description");
  Require(dumpedDescription != nullptr && dumpedDescription->text == description,
          "the description reads back as written");
  c4_Field* root = c4_Field::ParseStructure(description.c_str());
  Require(root != nullptr, "a written description parses");
  const JsonValue& views = *input.Find("views");
  const JsonValue* dumpedViews = dump.Find("views");
  Require(dumpedViews != nullptr && dumpedViews->members.size() == (size_t)root->NumSubFields(),
          "every view of the description is dumped");
  const JsonValue none = [] {
    JsonValue empty;
    empty.kind = JsonValue::kArray;
    return empty;
  }();
  for (int i = 0; i < root->NumSubFields(); ++i) {
    const c4_Field& view = root->SubField(i);
    const auto& dumped = dumpedViews->members[i];
    Require(dumped.first == (const char*)view.Name(), "views are dumped in description order");
    const JsonValue* written = views.Find(dumped.first);
    Require(SameRows(view, written != nullptr ? *written : none, dumped.second),
            "every view reads back with the rows written");
  }
  for (const auto& member : views.members)
    Require(dumpedViews->Find(member.first) != nullptr, "every written view is dumped");
  delete root;
}

// The datafile write would make, opened as dump opens it, and its JSON.
std::string SaveAndDump(c4_Storage& filled) {
  static const std::string path = "/tmp/json_fuzz." + std::to_string(getpid());
  struct Removed {
    ~Removed() { unlink(path.c_str()); }  // no file left behind, however the run ends
  } removed;
  {
    c4_FileStream stream(fopen(path.c_str(), "wb"), true);
    // The engine may refuse to save (write then reports it): nothing to compare.
    if (!filled.SaveTo(stream)) return std::string();
  }
  c4_Storage storage(path.c_str(), c4_Storage::kReadOnly);
  Require(storage.LoadState() == c4_Persist::kLoaded, "a written datafile loads");
  storage.Persist()->LoadEverything();
  Require(storage.Damage() == nullptr, "a written datafile is whole");

  char* text = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  std::string error;
  const bool dumped = StorageToJson(storage, out, error);
  fclose(out);
  std::string json(text, length);
  free(text);
  Require(dumped, "a written datafile dumps");
  Require(storage.Damage() == nullptr, "a written datafile dumps whole");
  return json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string input((const char*)data, size);
  JsonValue doc;
  std::string error;
  if (!JsonParse(input, doc, error)) {
    CheckRefusal(error, size);
    return 0;
  }
  c4_Storage storage;
  if (!StorageFromJson(storage, doc, error)) {
    CheckRefusal(error, size);
    return 0;
  }
  const std::string json = SaveAndDump(storage);
  if (json.empty()) return 0;
  JsonValue dump;
  Require(JsonParse(json, dump, error), "a dump is JSON");
  CompareWithInput(doc, dump);
  return 0;
}
