// Conversions between the spellings of characters beyond U+FFFF (four UTF-8 bytes, or a
// surrogate pair of three bytes each) and of NUL (C0 80) in text; see text.h. Text crosses
// the Tcl layer's boundary on every read of a cell, so the scans that decide whether
// anything needs converting are cheap and the conversions copy only when they must.
#include "tabula/core/text.h"

#include <cstdint>
#include <cstring>

namespace {

// The sequence that stands for a NUL character in stored text.
const char kNul[] = "\xC0\x80";

bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The length of the valid four-byte sequence at p (n bytes left): 4, or 0 when there is
// none (a lead byte F0 to F4, three continuation bytes, no overlong form, at most
// U+10FFFF).
size_t FourByteAt(const unsigned char* p, size_t n) {
  if (n < 4 || p[0] < 0xF0 || p[0] > 0xF4) return 0;
  const unsigned char low = p[0] == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = p[0] == 0xF4 ? 0x8F : 0xBF;
  if (p[1] < low || p[1] > high) return 0;
  return IsContinuation(p[2]) && IsContinuation(p[3]) ? 4 : 0;
}

// Whether the six bytes at p (n bytes left) are a high surrogate followed by a low one,
// each in three bytes.
bool PairAt(const unsigned char* p, size_t n) {
  return n >= 6 && p[0] == 0xED && p[1] >= 0xA0 && p[1] <= 0xAF && IsContinuation(p[2]) &&
         p[3] == 0xED && p[4] >= 0xB0 && p[4] <= 0xBF && IsContinuation(p[5]);
}

// The three bytes of a surrogate (0xD800 to 0xDFFF).
void AppendSurrogate(unsigned unit, std::string& out) {
  const char bytes[3] = {(char)0xED, (char)(0x80 | ((unit >> 6) & 0x3F)),
                         (char)(0x80 | (unit & 0x3F))};
  out.append(bytes, 3);
}

}  // namespace

bool f4_HasFourByteChars(const char* text, size_t length) {
  const unsigned char* p = (const unsigned char*)text;
  for (size_t i = 0; i < length;) {
    // Plain ASCII, the most common text by far, is passed over a word at a time.
    uint64_t word;
    if (i + 8 <= length) {
      memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] >= 0xF0 && FourByteAt(p + i, length - i) != 0) return true;
    ++i;
  }
  return false;
}

bool f4_HasSurrogatePairs(const char* text, size_t length) {
  const unsigned char* p = (const unsigned char*)text;
  const unsigned char* end = p + length;
  while (p < end) {
    p = (const unsigned char*)memchr(p, 0xED, (size_t)(end - p));
    if (p == nullptr) return false;
    if (PairAt(p, (size_t)(end - p))) return true;
    ++p;
  }
  return false;
}

void f4_SplitFourByteChars(const char* text, size_t length, std::string& out) {
  const unsigned char* p = (const unsigned char*)text;
  out.reserve(out.size() + length + length / 2);
  size_t from = 0;  // the first byte not yet copied
  for (size_t i = 0; i < length;) {
    if (p[i] < 0xF0 || FourByteAt(p + i, length - i) == 0) {
      ++i;
      continue;
    }
    out.append(text + from, i - from);
    const unsigned code = (unsigned)(p[i] & 0x07) << 18 | (unsigned)(p[i + 1] & 0x3F) << 12 |
                          (unsigned)(p[i + 2] & 0x3F) << 6 | (unsigned)(p[i + 3] & 0x3F);
    AppendSurrogate(0xD800 + ((code - 0x10000) >> 10), out);
    AppendSurrogate(0xDC00 + ((code - 0x10000) & 0x3FF), out);
    i += 4;
    from = i;
  }
  out.append(text + from, length - from);
}

void f4_JoinSurrogatePairs(const char* text, size_t length, std::string& out) {
  const unsigned char* p = (const unsigned char*)text;
  out.reserve(out.size() + length);
  size_t from = 0;
  for (size_t i = 0; i < length;) {
    if (p[i] != 0xED || !PairAt(p + i, length - i)) {
      ++i;
      continue;
    }
    out.append(text + from, i - from);
    const unsigned high = (unsigned)(p[i + 1] & 0x0F) << 6 | (unsigned)(p[i + 2] & 0x3F);
    const unsigned low = (unsigned)(p[i + 4] & 0x0F) << 6 | (unsigned)(p[i + 5] & 0x3F);
    const unsigned code = 0x10000 + (high << 10 | low);
    const char bytes[4] = {(char)(0xF0 | (code >> 18)), (char)(0x80 | ((code >> 12) & 0x3F)),
                           (char)(0x80 | ((code >> 6) & 0x3F)), (char)(0x80 | (code & 0x3F))};
    out.append(bytes, 4);
    i += 6;
    from = i;
  }
  out.append(text + from, length - from);
}

std::string f4_TextToUtf8(const char* text, size_t length) {
  std::string joined;
  f4_JoinSurrogatePairs(text, length, joined);
  std::string out;
  out.reserve(joined.size());
  for (size_t i = 0; i < joined.size(); ++i) {
    if (joined.compare(i, 2, kNul) == 0) {
      out += '\0';
      ++i;
    } else {
      out += joined[i];
    }
  }
  return out;
}

std::string f4_Utf8ToText(const char* bytes, size_t length) {
  std::string joined;
  f4_JoinSurrogatePairs(bytes, length, joined);
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '\0')
      out += kNul;
    else
      out += c;
  }
  return out;
}
