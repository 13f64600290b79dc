// JSON reading and writing for the `tabula` tool (see json.h). The reader is strict
// RFC 8259 (UTF-8 input, no trailing commas, no comments), so a dump that reads back is a
// valid JSON document for any other consumer too.
#include "tools/json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace {

// Deeper input is refused, so that hostile input cannot exhaust the stack. A dump nests
// two levels per level of subviews, and the engine reads subviews up to 1000 levels deep:
// every dump reads back.
const int kMaxDepth = 2048;

// Length of the valid UTF-8 sequence starting at p (at most n bytes), or 0 when invalid.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
size_t Utf8Length(const unsigned char* p, size_t n) {
  if (p[0] < 0x80) return 1;
  size_t len;
  unsigned cp;
  if ((p[0] & 0xE0) == 0xC0) {
    len = 2, cp = p[0] & 0x1F;
  } else if ((p[0] & 0xF0) == 0xE0) {
    len = 3, cp = p[0] & 0x0F;
  } else if ((p[0] & 0xF8) == 0xF0) {
    len = 4, cp = p[0] & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  static const unsigned kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += (char)cp;
  } else if (cp < 0x800) {
    out += (char)(0xC0 | cp >> 6);
    out += (char)(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += (char)(0xE0 | cp >> 12);
    out += (char)(0x80 | (cp >> 6 & 0x3F));
    out += (char)(0x80 | (cp & 0x3F));
  } else {
    out += (char)(0xF0 | cp >> 18);
    out += (char)(0x80 | (cp >> 12 & 0x3F));
    out += (char)(0x80 | (cp >> 6 & 0x3F));
    out += (char)(0x80 | (cp & 0x3F));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every failure names what the parser expected at the byte where it stopped, so that a
// user can find the fault in a document of any size.
class Parser {
 public:
  explicit Parser(const std::string& input) : _in(input) {}

  bool Document(JsonValue& out, std::string& error) {
    SkipSpace();
    const bool ok =
        Value(out, 0) && (SkipSpace(), _pos == _in.size() || Fail("expected the end of the input"));
    if (!ok) {
      error = _error + " at byte " + std::to_string(_pos);
      if (_pos == _in.size()) error += ", the end of the input";
    }
    return ok;
  }

 private:
  // Objects with more members than this find duplicate names through a set, not a scan.
  static const size_t kMembersScanned = 8;

  bool Fail(const std::string& what) {
    if (_error.empty()) _error = what;
    return false;
  }
  // Fails at position at (a byte before the current one, where the faulty token starts).
  bool FailAt(size_t at, const std::string& what) {
    _pos = at;
    return Fail(what);
  }
  bool At(char c) const { return _pos < _in.size() && _in[_pos] == c; }
  void SkipSpace() {
    while (_pos < _in.size() && _in[_pos] && strchr(" \t\r\n", _in[_pos])) ++_pos;
  }
  // true, false or null; anything else that starts with their letter is no value.
  bool Literal(const char* word) {
    const size_t n = strlen(word);
    if (_in.compare(_pos, n, word) != 0) return Fail("expected a value");
    _pos += n;
    return true;
  }
  bool Value(JsonValue& out, int depth) {
    out.offset = _pos;
    if (depth > kMaxDepth) return Fail("nesting too deep");
    const char c = _pos < _in.size() ? _in[_pos] : '\0';
    switch (c) {
      case '{':
        out.kind = JsonValue::kObject;
        return Object(out, depth);
      case '[':
        out.kind = JsonValue::kArray;
        return Array(out, depth);
      case '"':
        out.kind = JsonValue::kString;
        return String(out.text);
      case 't':
        out.kind = JsonValue::kBool, out.boolean = true;
        return Literal("true");
      case 'f':
        out.kind = JsonValue::kBool, out.boolean = false;
        return Literal("false");
      case 'n':
        out.kind = JsonValue::kNull;
        return Literal("null");
      default:
        if (c != '-' && (c < '0' || c > '9')) return Fail("expected a value");
        out.kind = JsonValue::kNumber;
        return Number(out.text);
    }
  }
  // After a member or an item: a ',' continues the list, close ends it. more tells which.
  bool Separator(char close, bool& more) {
    SkipSpace();
    if (At(',')) {
      ++_pos;
      SkipSpace();
      return more = true;
    }
    if (At(close)) {
      ++_pos;
      more = false;
      return true;
    }
    return Fail(std::string("expected ',' or '") + close + "'");
  }
  bool Array(JsonValue& out, int depth) {
    ++_pos;
    SkipSpace();
    if (At(']')) return ++_pos, true;
    for (bool more = true; more;) {
      out.items.emplace_back();
      if (!Value(out.items.back(), depth + 1) || !Separator(']', more)) return false;
    }
    return true;
  }
  bool Object(JsonValue& out, int depth) {
    ++_pos;
    SkipSpace();
    if (At('}')) return ++_pos, true;
    std::unordered_set<std::string> names;  // filled once the object grows large
    for (bool more = true; more;) {
      const size_t start = _pos;
      std::string name;
      if (!At('"')) return Fail("expected a member name");
      if (!String(name)) return false;
      if (IsDuplicate(out, name, names)) {
        std::string quoted;
        JsonAppendString(quoted, name);  // the parser let only valid UTF-8 through
        return FailAt(start, "duplicate member name " + quoted);
      }
      SkipSpace();
      if (!At(':')) return Fail("expected ':'");
      ++_pos;
      SkipSpace();
      out.members.emplace_back(std::move(name), JsonValue());
      if (!Value(out.members.back().second, depth + 1) || !Separator('}', more)) return false;
    }
    return true;
  }
  // Whether the object already has a member of that name. Small objects are scanned, so
  // that the many two-member objects of a document cost no set.
  static bool IsDuplicate(const JsonValue& object, const std::string& name,
                          std::unordered_set<std::string>& names) {
    const auto& members = object.members;
    if (members.size() < kMembersScanned) {
      for (const auto& member : members)
        if (member.first == name) return true;
      return false;
    }
    if (names.empty())
      for (const auto& member : members) names.insert(member.first);
    return !names.insert(name).second;
  }
  bool Hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i, ++_pos) {
      const int d = _pos < _in.size() ? HexDigit(_in[_pos]) : -1;
      if (d < 0) return Fail("expected a hex digit");
      out = out << 4 | d;
    }
    return true;
  }
  bool String(std::string& out) {
    ++_pos;  // the opening quote
    for (;;) {
      if (_pos >= _in.size()) return Fail("expected '\"' to end the string");
      const unsigned char c = _in[_pos];
      if (c == '"') return ++_pos, true;
      if (c < 0x20)
        return Fail("expected an escape (such as \\n or \\u001f), not a control character");
      if (c != '\\') {
        const size_t len = Utf8Length((const unsigned char*)_in.data() + _pos, _in.size() - _pos);
        if (len == 0) return Fail("expected UTF-8 text");
        out.append(_in, _pos, len);
        _pos += len;
        continue;
      }
      const size_t escape = _pos++;
      const char e = _pos < _in.size() ? _in[_pos] : '\0';
      static const char kFrom[] = "\"\\/bfnrt";
      static const char kTo[] = "\"\\/\b\f\n\r\t";
      const char* hit = e ? strchr(kFrom, e) : nullptr;
      if (hit) {
        out += kTo[hit - kFrom];
        ++_pos;
        continue;
      }
      if (e != 'u') return Fail("expected an escape: one of \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u");
      ++_pos;
      unsigned cp;
      if (!Hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF)
        return FailAt(escape, "expected a character, not a lone low surrogate");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate must be followed by the escape of a low one.
        const size_t second = _pos;
        const char* kLow = "expected the escape of a low surrogate (\\udc00 to \\udfff)";
        unsigned low = 0;
        if (_in.compare(_pos, 2, "\\u") != 0) return Fail(kLow);
        _pos += 2;
        if (!Hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return FailAt(second, kLow);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      AppendUtf8(out, cp);
    }
  }
  bool Digits() {
    const size_t start = _pos;
    while (_pos < _in.size() && _in[_pos] >= '0' && _in[_pos] <= '9') ++_pos;
    return _pos > start || Fail("expected a digit");
  }
  bool Number(std::string& out) {
    const size_t start = _pos;
    if (At('-')) ++_pos;
    if (At('0')) {
      ++_pos;  // a leading zero stands alone: "01" ends after the 0
    } else if (!Digits()) {
      return false;
    }
    if (At('.') && (++_pos, !Digits())) return false;
    if (At('e') || At('E')) {
      ++_pos;
      if (At('+') || At('-')) ++_pos;
      if (!Digits()) return false;
    }
    out.assign(_in, start, _pos - start);
    return true;
  }

  const std::string& _in;
  size_t _pos = 0;
  std::string _error;
};

const char* NonFinite(double value) {
  if (std::isnan(value)) return "\"NaN\"";
  if (std::isinf(value)) return value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  return nullptr;
}

// The non-finite spellings JsonFloat/JsonDouble produce, read back.
bool NonFiniteFromString(const JsonValue& value, double& out) {
  if (value.kind != JsonValue::kString) return false;
  if (value.text == "NaN") return out = NAN, true;
  if (value.text == "Infinity") return out = INFINITY, true;
  if (value.text == "-Infinity") return out = -INFINITY, true;
  return false;
}

// Shortest "%.*g" text whose reading by parse gives back exactly the bits of value.
template <typename T>
std::string Shortest(T value, int maxDigits, T (*parse)(const char*, char**)) {
  if (const char* special = NonFinite(value)) return special;
  char text[40];
  for (int digits = 1; digits <= maxDigits; ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, (double)value);
    T back = parse(text, nullptr);
    if (memcmp(&back, &value, sizeof value) == 0) break;
  }
  return text;
}

template <typename T>
bool ToReal(const JsonValue& value, T& out, T (*parse)(const char*, char**)) {
  double special;
  if (NonFiniteFromString(value, special)) return out = (T)special, true;
  if (value.kind != JsonValue::kNumber) return false;
  out = parse(value.text.c_str(), nullptr);
  return std::isfinite(out);  // a finite text that overflows the type is refused
}

}  // namespace

const JsonValue* JsonValue::Find(const std::string& name) const {
  for (const auto& member : members)
    if (member.first == name) return &member.second;
  return nullptr;
}

bool JsonParse(const std::string& input, JsonValue& out, std::string& error) {
  out = JsonValue();
  return Parser(input).Document(out, error);
}

bool JsonAppendString(std::string& out, const std::string& bytes) {
  std::string quoted = "\"";
  const unsigned char* p = (const unsigned char*)bytes.data();
  for (size_t i = 0; i < bytes.size();) {
    unsigned char c = p[i];
    static const char kNames[] = "\"\\\b\f\n\r\t";
    static const char kEscapes[] = "\"\\bfnrt";
    const char* hit = c ? strchr(kNames, c) : nullptr;
    if (hit) {
      quoted += '\\';
      quoted += kEscapes[hit - kNames];
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      quoted += esc;
      ++i;
    } else {
      size_t len = Utf8Length(p + i, bytes.size() - i);
      if (len == 0) return false;
      quoted.append(bytes, i, len);
      i += len;
    }
  }
  out += quoted + "\"";
  return true;
}

std::string JsonHex(const void* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    unsigned char b = ((const unsigned char*)data)[i];
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool JsonUnhex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2) return false;
  bytes.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += (char)(hi << 4 | lo);
  }
  return true;
}

std::string JsonFloat(float value) {
  return Shortest<float>(value, 9, strtof);
}
std::string JsonDouble(double value) {
  return Shortest<double>(value, 17, strtod);
}
bool JsonToFloat(const JsonValue& value, float& out) {
  return ToReal<float>(value, out, strtof);
}
bool JsonToDouble(const JsonValue& value, double& out) {
  return ToReal<double>(value, out, strtod);
}

bool JsonToInteger(const JsonValue& value, long long low, long long high, long long& out) {
  if (value.kind != JsonValue::kNumber) return false;
  if (value.text.find_first_of(".eE") != std::string::npos) return false;
  errno = 0;
  out = strtoll(value.text.c_str(), nullptr, 10);
  return errno == 0 && out >= low && out <= high;
}
