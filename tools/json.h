// A small JSON reader and the writing helpers of the `tabula` tool. Numbers keep their
// source text, so that 64-bit integers and floats are converted by the column type they
// are stored in, never through an intermediate double.
#ifndef TOOLS_JSON_H_
#define TOOLS_JSON_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = kNull;
  bool boolean = false;
  std::string text;  // a number's source text, or a string's decoded UTF-8 bytes
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in source order, names distinct
  size_t offset = 0;  // where the value starts in the input, for messages about it

  // The member of that name, or null when absent (or when this is no object).
  const JsonValue* Find(const std::string& name) const;
};

// Parses one JSON text (surrounding white space allowed). On failure returns false and
// sets error to what was expected at the byte where parsing stopped, and that byte's
// offset ("expected a value at byte 5"). An object that names a member twice is refused
// (the message names it). Nesting is limited so that hostile input cannot exhaust the
// stack.
bool JsonParse(const std::string& input, JsonValue& out, std::string& error);

// Appends bytes as a JSON string. Returns false (appending nothing) when the bytes are not
// valid UTF-8, so the caller can choose another representation.
bool JsonAppendString(std::string& out, const std::string& bytes);

// Lower-case hex of the bytes, and its inverse (false on odd length or a non-hex digit).
std::string JsonHex(const void* data, size_t length);
bool JsonUnhex(const std::string& hex, std::string& bytes);

// The shortest decimal text that reads back to the same value; non-finite values give the
// strings "NaN", "Infinity" and "-Infinity" (quoted, since JSON has no such numbers).
std::string JsonFloat(float value);
std::string JsonDouble(double value);
// The inverse of the two above for a number or one of those strings; false when the value
// is neither, or the number is malformed.
bool JsonToFloat(const JsonValue& value, float& out);
bool JsonToDouble(const JsonValue& value, double& out);
// A JSON integer within [low, high]; false for fractions, exponents and out-of-range values.
bool JsonToInteger(const JsonValue& value, long long low, long long high, long long& out);

#endif  // TOOLS_JSON_H_
