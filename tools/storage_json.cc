// A storage to its JSON form and back (see storage_json.h). Dumping streams the values
// straight out of the storage; writing fills an in-memory storage that the caller saves
// whole, after every value has been checked.
#include "tools/storage_json.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "tabula/core/sequence.h"
#include "tabula/core/text.h"
#include "tabula/store/field.h"
#include "tabula/store/format.h"

namespace {

typedef c4_Property P;  // for its type letters

// A name or text as it appears in messages: JSON-quoted, so that any byte can be seen.
std::string Quote(const std::string& text) {
  std::string quoted;
  if (!JsonAppendString(quoted, text))
    quoted = "{\"hex\": \"" + JsonHex(text.data(), text.size()) + "\"}";
  return quoted;
}

// Values travel as the raw bytes of their type: integers and floats in native byte order,
// text with its terminating zero, a subview as a pointer to its sequence.
template <typename T>
T As(const c4_Bytes& bytes) {
  T value = T();
  if (bytes.Size() >= (int)sizeof value) memcpy(&value, bytes.Contents(), sizeof value);
  return value;
}

c4_View Subview(c4_View& view, int row, int column) {
  c4_Bytes bytes;
  view.GetItem(row, column, bytes);
  return c4_View(As<c4_Sequence*>(bytes));
}

// --- to JSON ----------------------------------------------------------------------------

// The JSON goes out as it is made, through a buffer of its own. After the first failed
// write nothing more is written.
class JsonOut {
 public:
  explicit JsonOut(FILE* out) : _out(out) {}
  void Put(const char* text, size_t length) {
    _buffer.append(text, length);
    if (_buffer.size() >= kChunk) Flush();
  }
  void Put(const std::string& text) { Put(text.data(), text.size()); }
  void Put(const char* text) { Put(text, strlen(text)); }
  template <typename T>
  void PutInteger(T value) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    Put(digits, (size_t)(end.ptr - digits));
  }
  bool Failed() const { return _failed; }
  // Writes what is buffered; false once any write failed.
  bool Finish() {
    Flush();
    if (fflush(_out) != 0) _failed = true;
    return !_failed;
  }

 private:
  static const size_t kChunk = 1 << 16;

  void Flush() {
    if (!_failed && !_buffer.empty() &&
        fwrite(_buffer.data(), 1, _buffer.size(), _out) != _buffer.size())
      _failed = true;
    _buffer.clear();
  }

  FILE* _out;
  std::string _buffer;
  bool _failed = false;
};

// A numeric cell through the typed read, without a byte buffer.
template <typename T>
T Scalar(c4_View& view, int row, int column) {
  T value;
  view.Sequence()->GetScalar(row, view.NthProperty(column).GetId(), &value, sizeof value);
  return value;
}

void PutView(JsonOut& out, c4_View view);

void PutHex(JsonOut& out, const void* data, size_t length) {
  out.Put("{\"hex\": \"");
  out.Put(JsonHex(data, length));
  out.Put("\"}");
}

void PutValue(JsonOut& out, c4_View& view, int row, int column) {
  const c4_Property& prop = view.NthProperty(column);
  switch (prop.Type()) {
    case P::kInt:
      out.PutInteger(Scalar<t4_i32>(view, row, column));
      return;
    case P::kLong:
      out.PutInteger((long long)Scalar<t4_i64>(view, row, column));
      return;
    case P::kFloat:
      out.Put(JsonFloat(Scalar<float>(view, row, column)));
      return;
    case P::kDouble:
      out.Put(JsonDouble(Scalar<double>(view, row, column)));
      return;
    case P::kView:
      // A row without a subview is shown without making one (one per row would cost
      // memory the datafile never asked for).
      if (view.Sequence()->ItemSize(row, prop.GetId()) <= 0) {
        out.Put("[]");
      } else {
        PutView(out, Subview(view, row, column));
      }
      return;
    default:
      break;
  }
  c4_Bytes bytes;
  view.GetItem(row, column, bytes);
  if (prop.Type() == P::kString) {
    const char* text = (const char*)bytes.Contents();
    const std::string value(text, strnlen(text, (size_t)bytes.Size()));
    // Text that is not UTF-8 as it stands may be so once the two spellings stored text
    // gives a meaning to are read (C0 80 for a NUL, an older version's surrogate pairs).
    std::string quoted;
    if (JsonAppendString(quoted, value) ||
        JsonAppendString(quoted, f4_TextToUtf8(value.data(), value.size()))) {
      out.Put(quoted);
    } else {
      PutHex(out, value.data(), value.size());
    }
  } else if (prop.Type() == P::kBytes) {
    PutHex(out, bytes.Contents(), (size_t)bytes.Size());
  } else {
    out.Put("null");
  }
}

// Nesting is bounded by the engine (c4_FormatV::kMaxNesting), and so is this recursion.
void PutView(JsonOut& out, c4_View view) {
  out.Put("[");
  const int columns = view.NumProperties();
  for (int r = 0; r < view.GetSize() && !out.Failed(); ++r) {
    out.Put(r > 0 ? ", [" : "[");
    for (int c = 0; c < columns; ++c) {
      if (c > 0) out.Put(", ");
      PutValue(out, view, r, c);
    }
    out.Put("]");
  }
  out.Put("]");
}

// --- from JSON --------------------------------------------------------------------------

// The first fault found while filling a storage: what was expected, the byte where the
// faulty value starts, and its place in the data, whose parts (", row 3, column \"a\"")
// each level adds as the fault travels out, so that a place is spelt out only for the one
// value that is reported.
struct Fault {
  std::string expected;
  size_t offset = 0;
  std::vector<std::string> place;  // innermost part first

  bool Set(const JsonValue& value, const std::string& what) {
    if (expected.empty()) expected = what, offset = value.offset;
    return false;
  }
  bool Within(const std::string& part) {
    place.push_back(part);
    return false;
  }
  // Of a place deep in nested views, the outer and inner ends are shown.
  std::string Message() const {
    const size_t kShown = 4;
    const size_t n = place.size();
    std::string where;
    for (size_t k = 0; k < n; ++k) {  // the k-th part from the outside
      if (n > 2 * kShown + 1 && k == kShown) {
        where += ", ... " + std::to_string(n - 2 * kShown) + " levels ...";
        k = n - kShown - 1;
        continue;
      }
      where += place[n - 1 - k];
    }
    return expected + " at byte " + std::to_string(offset) + " (" + where + ")";
  }
};

bool FillView(c4_View view, int depth, const JsonValue& rows, Fault& f);

const char kHexForm[] = "expected {\"hex\": \"<pairs of hex digits>\"}";

// Bytes in their {"hex": "..."} form; false (with the fault) for anything else.
bool HexValue(const JsonValue& value, std::string& bytes, Fault& f) {
  const JsonValue* hex = value.kind == JsonValue::kObject ? value.Find("hex") : nullptr;
  if (hex == nullptr || value.members.size() != 1 || hex->kind != JsonValue::kString)
    return f.Set(value, kHexForm);
  return JsonUnhex(hex->text, bytes) || f.Set(*hex, "expected pairs of hex digits");
}

template <typename T>
c4_Bytes Raw(T value) {
  return c4_Bytes(&value, sizeof value, true);
}

// The message for a number that does not fit its column.
std::string IntegerRange(long long low, long long high) {
  return "expected an integer from " + std::to_string(low) + " to " + std::to_string(high);
}
const char kRealForm[] = " (or \"NaN\", \"Infinity\", \"-Infinity\")";

bool SetValue(c4_View& view, int depth, int row, int column, const JsonValue& value, Fault& f) {
  const char type = view.NthProperty(column).Type();
  long long integer;
  float single;
  double real;
  std::string bytes;
  switch (type) {
    case P::kInt:
      if (!JsonToInteger(value, INT32_MIN, INT32_MAX, integer))
        return f.Set(value, IntegerRange(INT32_MIN, INT32_MAX));
      view.SetItem(row, column, Raw((t4_i32)integer));
      return true;
    case P::kLong:
      if (!JsonToInteger(value, LLONG_MIN, LLONG_MAX, integer))
        return f.Set(value, IntegerRange(LLONG_MIN, LLONG_MAX));
      view.SetItem(row, column, Raw((t4_i64)integer));
      return true;
    case P::kFloat:
      if (!JsonToFloat(value, single))
        return f.Set(value, std::string("expected a number within float range") + kRealForm);
      view.SetItem(row, column, Raw(single));
      return true;
    case P::kDouble:
      if (!JsonToDouble(value, real))
        return f.Set(value, std::string("expected a number within double range") + kRealForm);
      view.SetItem(row, column, Raw(real));
      return true;
    case P::kString:
      if (value.kind == JsonValue::kString) {
        // A NUL character is stored as C0 80, as the Tcl layer stores it.
        bytes = f4_Utf8ToText(value.text.data(), value.text.size());
      } else if (value.kind != JsonValue::kObject) {
        return f.Set(value, "expected a string or {\"hex\": \"<pairs of hex digits>\"}");
      } else if (!HexValue(value, bytes, f)) {
        return false;
      }
      // Text is stored up to its terminating zero: a zero byte inside would cut it short.
      if (bytes.find('\0') != std::string::npos)
        return f.Set(value, "expected text without a zero byte");
      view.SetItem(row, column, c4_Bytes(bytes.c_str(), (int)bytes.size() + 1));
      return true;
    case P::kBytes:
      if (!HexValue(value, bytes, f)) return false;
      view.SetItem(row, column, c4_Bytes(bytes.data(), (int)bytes.size()));
      return true;
    case P::kView:
      return FillView(Subview(view, row, column), depth + 1, value, f);
  }
  return f.Set(value, std::string("a column of unknown type ") + type);
}

bool HasSubviewColumn(c4_View& view) {
  for (int c = 0; c < view.NumProperties(); ++c)
    if (view.NthProperty(c).Type() == P::kView) return true;
  return false;
}

// depth counts the levels below the root: 1 for a top-level view.
bool FillView(c4_View view, int depth, const JsonValue& rows, Fault& f) {
  if (rows.kind != JsonValue::kArray) return f.Set(rows, "expected an array of rows");
  // The engine neither writes nor reads the subviews of rows this deep: such a datafile
  // would not open again (c4_FormatV).
  if (depth >= c4_FormatV::kMaxNesting && !rows.items.empty() && HasSubviewColumn(view))
    return f.Set(rows, "expected no rows: views nest at most " +
                           std::to_string(c4_FormatV::kMaxNesting) + " levels deep");
  const int columns = view.NumProperties();
  view.SetSize((int)rows.items.size());
  for (size_t r = 0; r < rows.items.size(); ++r) {
    const JsonValue& row = rows.items[r];
    if (row.kind != JsonValue::kArray || (int)row.items.size() != columns) {
      f.Set(row, "expected an array of " + std::to_string(columns) +
                     (columns == 1 ? " value" : " values"));
      return f.Within(", row " + std::to_string(r));
    }
    for (int c = 0; c < columns; ++c)
      if (!SetValue(view, depth, (int)r, c, row.items[c], f))
        return f.Within(", row " + std::to_string(r) + ", column " +
                        Quote(view.NthProperty(c).Name()));
  }
  return true;
}

// The names of the top-level views as the description spells them (the engine's property
// registry may keep another spelling of a name from earlier use); false when the
// description does not parse.
bool TopLevelNames(const std::string& description, std::vector<std::string>& names) {
  c4_Field* root = c4_Field::ParseStructure(description.c_str());
  if (root == nullptr) return false;
  for (int i = 0; i < root->NumSubFields(); ++i)
    names.push_back((const char*)root->SubField(i).Name());
  delete root;
  return true;
}

}  // namespace

bool StorageToJson(c4_Storage& storage, FILE* file, std::string& error) {
  // Names are JSON strings; a structure whose names are not UTF-8 has no JSON form.
  const char* notText = "the structure's names are not UTF-8 text";
  const std::string description = storage.Description();
  std::string head = "{\"description\": ";
  if (!JsonAppendString(head, description)) return error = notText, false;
  std::vector<std::string> names;
  if (!TopLevelNames(description, names)) return error = "the structure does not read back", false;
  std::vector<std::pair<std::string, std::string>> views;  // name, quoted name
  for (const std::string& name : names) {
    std::string quoted;
    if (!JsonAppendString(quoted, name)) return error = notText, false;
    views.emplace_back(name, quoted);
  }

  JsonOut out(file);
  out.Put(head);
  out.Put(", \"views\": {");
  for (size_t i = 0; i < views.size() && !out.Failed(); ++i) {
    if (i > 0) out.Put(", ");
    out.Put(views[i].second);
    out.Put(": ");
    PutView(out, (c4_View)storage.View(views[i].first.c_str()));
  }
  out.Put("}}\n");
  return out.Finish() || (error = "cannot write the output", false);
}

bool CheckStructure(const std::string& description, std::string& error) {
  // The engine takes the description as C text: a zero byte would end it early.
  if (description.find('\0') != std::string::npos) return error = "it holds a zero byte", false;
  const char* reason = nullptr;
  c4_Field* root = c4_Field::ParseStructure(description.c_str(), &reason);
  if (root == nullptr) return error = reason, false;
  const std::string printed = (const char*)root->DescribeSubFields();
  std::string notView;
  bool views = true;
  for (int i = 0; i < root->NumSubFields() && views; ++i)
    if (root->SubField(i).Type() != P::kView)
      views = false, notView = (const char*)root->SubField(i).Name();
  delete root;
  // The parser completes and normalises what it is given ("v[a:I" reads as "v[a:I]",
  // "v[a:i]" as "v[a:I]"); a text it would change is refused, since the datafile would
  // not hold what the document says.
  if (printed != description) return error = "it reads back as " + Quote(printed), false;
  if (!views) return error = Quote(notView) + " is not a view", false;
  return true;
}

bool StorageFromJson(c4_Storage& storage, const JsonValue& doc, std::string& error) {
  const char* form = "expected {\"description\": \"...\", \"views\": {...}}";
  const JsonValue* desc = doc.Find("description");
  const JsonValue* views = doc.Find("views");
  if (doc.kind != JsonValue::kObject || desc == nullptr || views == nullptr)
    return error = std::string(form) + " at byte " + std::to_string(doc.offset), false;
  for (const auto& member : doc.members)
    if (member.first != "description" && member.first != "views")
      return error = "expected only \"description\" and \"views\", not " + Quote(member.first) +
                     " (its value at byte " + std::to_string(member.second.offset) + ")",
             false;
  if (desc->kind != JsonValue::kString)
    return error = "expected a string for \"description\" at byte " + std::to_string(desc->offset),
           false;
  if (views->kind != JsonValue::kObject)
    return error = "expected an object for \"views\" at byte " + std::to_string(views->offset),
           false;
  const std::string bad = "bad structure description " + Quote(desc->text) + " at byte " +
                          std::to_string(desc->offset) + ": ";
  if (!CheckStructure(desc->text, error)) return error = bad + error, false;
  if (!storage.SetStructure(desc->text.c_str()))
    return error = bad + "the engine refuses it", false;

  std::vector<std::string> names;
  TopLevelNames(desc->text, names);  // parses: CheckStructure has seen to that

  Fault f;
  for (const auto& member : views->members) {
    const std::string& name = member.first;
    // Names must match exactly: the engine matches them without regard to case, and two
    // spellings of one name would fill one view twice.
    if (std::find(names.begin(), names.end(), name) == names.end())
      return error = "expected a view of the description, not " + Quote(name) +
                     " (its value at byte " + std::to_string(member.second.offset) + ")",
             false;
    if (!FillView((c4_View)storage.View(name.c_str()), 1, member.second, f)) {
      f.Within("view " + Quote(name));
      return error = f.Message(), false;
    }
  }
  return true;
}
