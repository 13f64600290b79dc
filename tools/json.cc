// JSON reading and writing for the `tabula` tool (see json.h). The reader is strict
// RFC 8259 (UTF-8 input, no trailing commas, no comments), so a dump that reads back is a
// valid JSON document for any other consumer too.
#include "tools/json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

class Parser {
 public:
  explicit Parser(const std::string& input) : _in(input) {}

  bool Document(JsonValue& out, std::string& error) {
    SkipSpace();
    bool ok = Value(out, 0) && (SkipSpace(), _pos == _in.size() || Fail("trailing text"));
    if (!ok) error = _error + " at byte " + std::to_string(_pos);
    return ok;
  }

 private:
  bool Fail(const char* what) {
    if (_error.empty()) _error = what;
    return false;
  }
  void SkipSpace() {
    while (_pos < _in.size() && _in[_pos] && strchr(" \t\r\n", _in[_pos])) ++_pos;
  }
  bool Literal(const char* word) {
    size_t n = strlen(word);
    if (_in.compare(_pos, n, word) != 0) return Fail("unknown literal");
    _pos += n;
    return true;
  }
  bool Value(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    if (_pos >= _in.size()) return Fail("unexpected end of input");
    char c = _in[_pos];
    switch (c) {
      case '{':
        out.kind = JsonValue::kObject;
        return Container('}', out, depth);
      case '[':
        out.kind = JsonValue::kArray;
        return Container(']', out, depth);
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
        out.kind = JsonValue::kNumber;
        return Number(out.text);
    }
  }
  // Arrays and objects: the same list syntax, objects with a key before each value.
  bool Container(char close, JsonValue& out, int depth) {
    ++_pos;
    SkipSpace();
    if (_pos < _in.size() && _in[_pos] == close) return ++_pos, true;
    for (;;) {
      SkipSpace();
      JsonValue* slot;
      if (close == '}') {
        std::string key;
        if (_pos >= _in.size() || _in[_pos] != '"') return Fail("expected a member name");
        if (!String(key)) return false;
        SkipSpace();
        if (_pos >= _in.size() || _in[_pos] != ':') return Fail("expected ':'");
        ++_pos;
        SkipSpace();
        out.members.emplace_back(key, JsonValue());
        slot = &out.members.back().second;
      } else {
        out.items.emplace_back();
        slot = &out.items.back();
      }
      if (!Value(*slot, depth + 1)) return false;
      SkipSpace();
      if (_pos >= _in.size()) return Fail("unexpected end of input");
      char c = _in[_pos++];
      if (c == close) return true;
      if (c != ',') return --_pos, Fail("expected ',' or the end of the list");
    }
  }
  bool Hex4(unsigned& out) {
    if (_pos + 4 > _in.size()) return Fail("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = HexDigit(_in[_pos + i]);
      if (d < 0) return Fail("bad \\u escape");
      out = out << 4 | d;
    }
    _pos += 4;
    return true;
  }
  bool String(std::string& out) {
    ++_pos;  // the opening quote
    for (;;) {
      if (_pos >= _in.size()) return Fail("unterminated string");
      unsigned char c = _in[_pos];
      if (c == '"') return ++_pos, true;
      if (c < 0x20) return Fail("control character in string");
      if (c != '\\') {
        size_t len = Utf8Length((const unsigned char*)_in.data() + _pos, _in.size() - _pos);
        if (len == 0) return Fail("invalid UTF-8");
        out.append(_in, _pos, len);
        _pos += len;
        continue;
      }
      if (++_pos >= _in.size()) return Fail("unterminated string");
      char e = _in[_pos++];
      static const char kFrom[] = "\"\\/bfnrt";
      static const char kTo[] = "\"\\/\b\f\n\r\t";
      const char* hit = e ? strchr(kFrom, e) : nullptr;
      if (hit) {
        out += kTo[hit - kFrom];
      } else if (e == 'u') {
        unsigned cp;
        if (!Hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("lone low surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low;
          if (_in.compare(_pos, 2, "\\u") != 0) return Fail("lone high surrogate");
          _pos += 2;
          if (!Hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return Fail("bad surrogate pair");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, cp);
      } else {
        return --_pos, Fail("bad escape");
      }
    }
  }
  bool Digits() {
    size_t start = _pos;
    while (_pos < _in.size() && _in[_pos] >= '0' && _in[_pos] <= '9') ++_pos;
    return _pos > start || Fail("expected a digit");
  }
  bool Number(std::string& out) {
    size_t start = _pos;
    if (_in[_pos] == '-') ++_pos;
    if (_pos < _in.size() && _in[_pos] == '0') {
      ++_pos;
    } else if (!Digits()) {
      return false;
    }
    if (_pos < _in.size() && _in[_pos] == '.' && (++_pos, !Digits())) return false;
    if (_pos < _in.size() && (_in[_pos] == 'e' || _in[_pos] == 'E')) {
      ++_pos;
      if (_pos < _in.size() && (_in[_pos] == '+' || _in[_pos] == '-')) ++_pos;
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
