// c4_String: a compact string kept in a shared block with an 8-bit share count. Used for
// names, structure descriptions and other short texts of the engine.
#ifndef TABULA_CORE_STR_H_
#define TABULA_CORE_STR_H_

class c4_String {
 public:
  // The empty string.
  c4_String();
  // A copy of the NUL-terminated text (null: the empty string).
  c4_String(const char* text);  // NOLINT: implicit from C strings, like the engine's users expect
  // count copies of ch.
  c4_String(char ch, int count);
  // A copy of length bytes at text (a NUL among them ends what Text() shows).
  c4_String(const void* text, int length);
  // Shares other's block (copied when the share count would overflow).
  c4_String(const c4_String& other);
  ~c4_String();

  c4_String& operator=(const c4_String& other);
  // A new string: a followed by b.
  friend c4_String operator+(const c4_String& a, const c4_String& b);

  // The text, NUL-terminated, never null; valid while this string lives unchanged.
  operator const char*() const { return (const char*)(_value + 2); }  // NOLINT
  const char* Text() const { return (const char*)(_value + 2); }
  // The byte at i (unchecked; i == GetLength() is the NUL).
  char operator[](int i) const { return Text()[i]; }

  // The length in bytes, without the NUL.
  int GetLength() const;
  bool IsEmpty() const { return GetLength() == 0; }

  // count bytes from first (clamped to the string; first < 0 counts as 0).
  c4_String Mid(int first, int count = 25000) const;
  // The first count bytes (the whole string when it is shorter).
  c4_String Left(int count) const;
  // The last count bytes (the whole string when it is shorter, empty for count <= 0).
  c4_String Right(int count) const;

  // Equal lengths and bytes.
  friend bool operator==(const c4_String& a, const c4_String& b);
  friend bool operator!=(const c4_String& a, const c4_String& b) { return !(a == b); }
  // strcmp and strcasecmp of the text with text (null compares as "").
  int Compare(const char* text) const;
  int CompareNoCase(const char* text) const;

  // The position of the first (ReverseFind: last) ch, of the first byte of set, or of
  // the first occurrence of sub; -1 when there is none (null set or sub count as "").
  int Find(char ch) const;
  int ReverseFind(char ch) const;
  int FindOneOf(const char* set) const;
  int Find(const char* sub) const;
  // The leading run of bytes that are (SpanIncluding) or are not (SpanExcluding) in set.
  c4_String SpanIncluding(const char* set) const;
  c4_String SpanExcluding(const char* set) const;

  // Share count of the block (for tests and invariants).
  int ShareCount() const { return _value[0]; }

  // Checks the block: the shared empty block unchanged (never counted), any other counted
  // from 1 to the share limit and ending its text where its length byte says. Aborts naming
  // what is broken (check.h).
  void AssertValid() const;

 private:
  friend class c4_StringTestAccess;  // tests only: reaches the block to damage it

  void Init(const void* text, int length);
  int FullLength() const;

  unsigned char* _value;
};

#endif  // TABULA_CORE_STR_H_
