// c4_String: a compact string kept in a shared block with an 8-bit share count. Used for
// names, structure descriptions and other short texts of the engine.
#ifndef TABULA_CORE_STR_H_
#define TABULA_CORE_STR_H_

class c4_String {
 public:
  c4_String();
  c4_String(const char* text);  // NOLINT: implicit from C strings, like the engine's users expect
  c4_String(char ch, int count);
  c4_String(const void* text, int length);
  c4_String(const c4_String& other);
  ~c4_String();

  c4_String& operator=(const c4_String& other);
  friend c4_String operator+(const c4_String& a, const c4_String& b);

  operator const char*() const { return (const char*)(_value + 2); }  // NOLINT
  const char* Text() const { return (const char*)(_value + 2); }
  char operator[](int i) const { return Text()[i]; }

  int GetLength() const;
  bool IsEmpty() const { return GetLength() == 0; }

  c4_String Mid(int first, int count = 25000) const;
  c4_String Left(int count) const;
  c4_String Right(int count) const;

  friend bool operator==(const c4_String& a, const c4_String& b);
  friend bool operator!=(const c4_String& a, const c4_String& b) { return !(a == b); }
  int Compare(const char* text) const;
  int CompareNoCase(const char* text) const;

  int Find(char ch) const;
  int ReverseFind(char ch) const;
  int FindOneOf(const char* set) const;
  int Find(const char* sub) const;
  c4_String SpanIncluding(const char* set) const;
  c4_String SpanExcluding(const char* set) const;

  // Share count of the block (for tests and invariants).
  int ShareCount() const { return _value[0]; }

 private:
  void Init(const void* text, int length);
  int FullLength() const;

  unsigned char* _value;
};

#endif  // TABULA_CORE_STR_H_
