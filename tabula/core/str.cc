// c4_String: a string in one heap block [share count, length byte, text, NUL], shared by
// up to kMaxShares values. Short names and descriptions dominate, so the length fits one
// byte; longer texts mark it kLongLength and measure the rest with strlen.
#include "tabula/core/str.h"

#include <cctype>
#include <cstring>

#include "tabula/core/check.h"

namespace {

const int kCountPos = 0;   // share count, unsigned byte
const int kLengthPos = 1;  // length byte
const int kTextPos = 2;    // first text byte
const int kMaxShares = 255;
const int kLongLength = 255;  // length byte value for texts of 255 bytes or more

// The block shared by all empty strings. It is never counted nor freed, so any number of
// values may share it.
unsigned char* EmptyBlock() {
  static unsigned char block[kTextPos + 1] = {0, 0, 0};
  return block;
}

// A private block for length bytes, text left for the caller to fill (NUL set).
unsigned char* NewBlock(int length) {
  if (length < 0) length = 0;
  unsigned char* block = new unsigned char[kTextPos + length + 1];
  block[kCountPos] = 1;
  block[kLengthPos] = (unsigned char)(length < kLongLength ? length : kLongLength);
  block[kTextPos + length] = 0;
  return block;
}

// A null argument where a C string is expected is taken as "", never dereferenced.
const char* Safe(const char* text) {
  return text ? text : "";
}

}  // namespace

// Every constructor and assignment checks the block it ends up with, and the destructor the
// block it lets go, before the count drops (check.h): one byte and one length each.
c4_String::c4_String() : _value(EmptyBlock()) {}

c4_String::c4_String(const char* text) : _value(nullptr) {
  Init(text, text ? (int)strlen(text) : 0);
  TB_CHECK_VALID(*this);
}

c4_String::c4_String(char ch, int count) : _value(NewBlock(count)) {
  if (count > 0) memset(_value + kTextPos, ch, count);
  TB_CHECK_VALID(*this);
}

c4_String::c4_String(const void* text, int length) : _value(nullptr) {
  Init(text, length);
  TB_CHECK_VALID(*this);
}

c4_String::c4_String(const c4_String& other) : _value(nullptr) {
  if (other._value == EmptyBlock()) {
    _value = other._value;
  } else if (other._value[kCountPos] < kMaxShares) {
    _value = other._value;
    ++_value[kCountPos];
  } else {
    Init(other.Text(), other.GetLength());
  }
  TB_CHECK_VALID(*this);
}

c4_String::~c4_String() {
  TB_CHECK_VALID(*this);
  if (_value != EmptyBlock() && --_value[kCountPos] == 0) delete[] _value;
}

c4_String& c4_String::operator=(const c4_String& other) {
  c4_String share(other);  // the new block first, so self-assignment keeps its block alive
  unsigned char* temp = _value;
  _value = share._value;
  share._value = temp;  // released by share's destructor
  TB_CHECK_VALID(*this);
  return *this;
}

void c4_String::Init(const void* text, int length) {
  if (text == nullptr || length <= 0) {
    _value = EmptyBlock();
    return;
  }
  _value = NewBlock(length);
  memcpy(_value + kTextPos, text, length);
}

void c4_String::AssertValid() const {
  const char* const kClass = "c4_String";
  f4_Invariant(_value != nullptr, kClass, "no block");
  if (_value == EmptyBlock()) {
    f4_Invariant(_value[kCountPos] == 0 && _value[kLengthPos] == 0 && _value[kTextPos] == 0, kClass,
                 "the shared empty block was written to");
    return;
  }
  f4_Invariant(_value[kCountPos] >= 1, kClass, "a block in use has a share count of 0");
  // kMaxShares is the largest value of the count byte, so only 0 can be out of range; a
  // count that wrapped past it reads as 0 too.
  const int length = _value[kLengthPos];
  if (length < kLongLength)
    f4_Invariant(_value[kTextPos + length] == 0, kClass, "the text does not end at its length",
                 length);
}

int c4_String::FullLength() const {
  return kLongLength + (int)strlen(Text() + kLongLength);
}

int c4_String::GetLength() const {
  int length = _value[kLengthPos];
  return length < kLongLength ? length : FullLength();
}

c4_String operator+(const c4_String& a, const c4_String& b) {
  int n1 = a.GetLength();
  int n2 = b.GetLength();
  c4_String result;
  result._value = NewBlock(n1 + n2);  // the empty block it replaces is never counted
  memcpy(result._value + kTextPos, a.Text(), n1);
  memcpy(result._value + kTextPos + n1, b.Text(), n2);
  TB_CHECK_VALID(result);
  return result;
}

// A negative first is taken as 0: reading before the text would leave the block.
c4_String c4_String::Mid(int first, int count) const {
  int length = GetLength();
  if (first < 0) first = 0;
  if (first >= length) return c4_String();
  if (count > length - first) count = length - first;
  if (first == 0 && count == length) return *this;
  return c4_String(Text() + first, count);
}

c4_String c4_String::Left(int count) const {
  if (count >= GetLength()) return *this;
  return c4_String(Text(), count);
}

c4_String c4_String::Right(int count) const {
  int length = GetLength();
  if (count >= length) return *this;
  if (count <= 0) return c4_String();
  return c4_String(Text() + length - count, count);
}

bool operator==(const c4_String& a, const c4_String& b) {
  if (a._value == b._value) return true;
  int length = a.GetLength();
  return length == b.GetLength() && memcmp(a.Text(), b.Text(), length) == 0;
}

int c4_String::Compare(const char* text) const {
  return text == Text() ? 0 : strcmp(Text(), Safe(text));
}

// Bytes compare unsigned after the C library's tolower, as glibc's strcasecmp does; MinGW's
// strcasecmp compares bytes above 0x7F as negative, which ordered UTF-8 text before ASCII
// and made a binary search over a view sorted on Linux miss its rows.
int c4_String::CompareNoCase(const char* text) const {
  if (text == Text()) return 0;
  const unsigned char* a = (const unsigned char*)Text();
  const unsigned char* b = (const unsigned char*)Safe(text);
  for (;; ++a, ++b) {
    const int c1 = std::tolower(*a), c2 = std::tolower(*b);
    if (c1 != c2) return c1 - c2;
    if (c1 == 0) return 0;
  }
}

namespace {
int PositionIn(const char* text, const char* found) {
  return found ? (int)(found - text) : -1;
}
}  // namespace

int c4_String::Find(char ch) const {
  return PositionIn(Text(), strchr(Text(), ch));
}

int c4_String::ReverseFind(char ch) const {
  return PositionIn(Text(), strrchr(Text(), ch));
}

int c4_String::FindOneOf(const char* set) const {
  return PositionIn(Text(), strpbrk(Text(), Safe(set)));
}

int c4_String::Find(const char* sub) const {
  return PositionIn(Text(), strstr(Text(), Safe(sub)));
}

c4_String c4_String::SpanIncluding(const char* set) const {
  return Left((int)strspn(Text(), Safe(set)));
}

c4_String c4_String::SpanExcluding(const char* set) const {
  return Left((int)strcspn(Text(), Safe(set)));
}
