// Parsing and printing of structure descriptions (c4_Field). The parser is bounded by the
// text's terminating NUL; ParseStructure adds the checks a description from a datafile or
// a script needs before a handler sequence may be restructured to it.
#include "tabula/store/field.h"

#include <cstring>
#include <string>

namespace {

// Letters for which the column formats have a handler (M is the older spelling of B).
const char kKnownTypes[] = "ILFDSBMV";
// Characters that end a field's name and type.
const char kNameDelimiters[] = ",[]";
// Clearing bit 5 turns a lower-case letter into its upper-case form.
const int kUpperCaseMask = 0xDF;

bool IsKnownType(char type) {
  return type != 0 && std::strchr(kKnownTypes, type) != nullptr;
}

void Note(const char** error, const char* reason) {
  if (error != nullptr && *error == nullptr) *error = reason;
}

void AppendField(std::string& out, const c4_Field& field, bool anonymous);

void AppendSubFields(std::string& out, const c4_Field& field) {
  if (field.IsRecursive()) {
    out += '^';
    return;
  }
  for (int i = 0; i < field.NumSubFields(); ++i) {
    if (i > 0) out += ',';
    AppendField(out, field.SubField(i), false);
  }
}

void AppendField(std::string& out, const c4_Field& field, bool anonymous) {
  out += anonymous ? "?" : field.Name().Text();
  if (field.Type() == c4_Property::kView) {
    out += '[';
    AppendSubFields(out, field);
    out += ']';
  } else {
    out += ':';
    out += field.Type();
  }
}

c4_String ToString(const std::string& text) {
  return c4_String(text.data(), (int)text.size());
}

}  // namespace

c4_Field::c4_Field(const char*& text, c4_Field* parent)
    : _type(c4_Property::kString), _indirect(this) {
  Parse(text, parent, nullptr, 0);
}

c4_Field::c4_Field(const char*& text, c4_Field* parent, const char** error, int depth)
    : _type(c4_Property::kString), _indirect(this) {
  Parse(text, parent, error, depth);
}

void c4_Field::Parse(const char*& text, c4_Field* parent, const char** error, int depth) {
  size_t n = std::strcspn(text, kNameDelimiters);
  const char* colon = (const char*)std::memchr(text, ':', n);
  if (colon != nullptr) {
    _name = c4_String(text, (int)(colon - text));
    // The character after the colon lies within the span or is its delimiter (or NUL).
    _type = (char)(colon[1] & kUpperCaseMask);
  } else {
    _name = c4_String(text, (int)n);
  }
  text += n;

  if (*text != '[') {
    if (!IsKnownType(_type)) Note(error, "unknown type letter");
    return;
  }
  ++text;
  _type = c4_Property::kView;
  if (*text == '^') {
    ++text;
    // With no enclosing field a recursive mark refers to nothing: the field keeps its own
    // (empty) list instead, and a validating parse rejects it.
    if (parent != nullptr)
      _indirect = parent;
    else
      Note(error, "recursive subview without an enclosing subview");
    if (*text != ']' && *text != 0) Note(error, "recursive subview with subfields");
  }
  if (*text == ']') {
    ++text;
    return;
  }
  if (depth >= kMaxDepth) {
    // Too deep to follow: stop here, leaving the rest of the text unparsed.
    Note(error, "subviews nested too deeply");
    return;
  }
  while (*text != 0) {
    _subFields.Add(new c4_Field(text, this, error, depth + 1));
    char separator = *text;
    if (separator == 0) break;  // an unterminated list ends with the text
    ++text;
    if (separator == ']') break;
    if (separator != ',') {
      Note(error, "unexpected character after a field");
      break;
    }
  }
}

c4_Field::~c4_Field() {
  // A recursive field borrows its parent's list, so only its own array is ever deleted.
  for (int i = 0; i < _subFields.GetSize(); ++i) {
    c4_Field* sub = (c4_Field*)_subFields.GetAt(i);
    if (sub != this) delete sub;
  }
}

void c4_Field::FollowType(char type) {
  if (type == Type()) return;
  _type = type;
  if (type == c4_Property::kView) return;
  for (int i = 0; i < _subFields.GetSize(); ++i) delete (c4_Field*)_subFields.GetAt(i);
  _subFields.SetSize(0);
  _indirect = this;
}

c4_Field* c4_Field::ParseStructure(const char* text, const char** error) {
  const char* reason = nullptr;
  std::string wrapped = std::string("[") + (text != nullptr ? text : "") + "]";
  const char* cursor = wrapped.c_str();
  c4_Field* root = new c4_Field(cursor, nullptr, &reason, 0);
  if (reason == nullptr && *cursor != 0) reason = "unbalanced brackets";
  if (reason == nullptr) reason = root->Check();
  if (reason != nullptr) {
    delete root;
    root = nullptr;
  }
  if (error != nullptr) *error = reason;
  return root;
}

const char* c4_Field::Check() const {
  if (Type() != c4_Property::kView) return IsKnownType(_type) ? nullptr : "unknown type letter";
  if (IsRecursive()) return nullptr;  // its subfields are checked with the enclosing field
  int count = NumSubFields();
  for (int i = 0; i < count; ++i) {
    const c4_Field& sub = SubField(i);
    // Property ids match names without regard to case, so names must differ that way too.
    for (int j = 0; j < i; ++j)
      if (SubField(j).Name().CompareNoCase(sub.Name()) == 0) return "duplicate property name";
    if (const char* reason = sub.Check()) return reason;
  }
  return nullptr;
}

c4_String c4_Field::Description(bool anonymous) const {
  std::string out;
  AppendField(out, *this, anonymous);
  return ToString(out);
}

c4_String c4_Field::DescribeSubFields(bool) const {
  std::string out;
  AppendSubFields(out, *this);
  return ToString(out);
}
