// c4_Field: the parsed form of a structure description such as
// "people[name:S,age:I,kids[^]]". A field is a name, a type letter and, for a subview, a
// list of subfields; a recursive subview ("^") borrows the subfields of its enclosing
// field. Handler sequences define their stored columns from the subfields of one field.
#ifndef TABULA_STORE_FIELD_H_
#define TABULA_STORE_FIELD_H_

#include "tabula/core/array.h"
#include "tabula/core/property.h"
#include "tabula/core/str.h"

class c4_Field {
 public:
  // Parses one field at text and advances text past it. Parsing never passes the
  // terminating NUL: brackets still open there count as closed. This constructor accepts
  // any text; use ParseStructure where the text comes from outside.
  explicit c4_Field(const char*& text, c4_Field* parent = nullptr);
  ~c4_Field();
  c4_Field(const c4_Field&) = delete;
  c4_Field& operator=(const c4_Field&) = delete;

  // Parses a storage's structure, the list of its top-level views written without the
  // outer brackets (e.g. "a[x:I],b[y:S]"), into a new root field owned by the caller.
  // Returns null, with a short reason in *error when error is given, for an unknown type
  // letter, a name used twice at one level, a "^" with no enclosing subview, a "^"
  // followed by subfields, or text left over after the last bracket.
  static c4_Field* ParseStructure(const char* text, const char** error = nullptr);

  // The first reason this tree could not define stored columns (unknown type letter,
  // duplicate name at one level), or null when it can.
  const char* Check() const;

  int NumSubFields() const { return _indirect->_subFields.GetSize(); }
  c4_Field& SubField(int index) const { return *(c4_Field*)_indirect->_subFields.GetAt(index); }
  bool IsRecursive() const { return _indirect != this; }

  const c4_String& Name() const { return _name; }
  // The type letter, with the older spelling M read as B.
  char Type() const { return _type == kOldBytesType ? c4_Property::kBytes : _type; }
  // The type letter as written (M stays M); older datafiles need it.
  char OrigType() const { return _type; }

  c4_String Description(bool anonymous = false) const;
  c4_String DescribeSubFields(bool anonymous = false) const;

  // The older spelling of the bytes type letter.
  static const char kOldBytesType = 'M';
  // Subviews nest at most this deep in a description; deeper lists are not parsed, so a
  // hostile text cannot exhaust the stack.
  static const int kMaxDepth = 200;

 private:
  friend class c4_HandlerSeq;
  // Makes this field describe a column of the given type (a handler sequence keeps a
  // column's type when a description renames it to another letter); a field that is no
  // subview has no subfields.
  void FollowType(char type);

  c4_Field(const char*& text, c4_Field* parent, const char** error, int depth);
  void Parse(const char*& text, c4_Field* parent, const char** error, int depth);

  c4_PtrArray _subFields;
  c4_String _name;
  char _type;
  c4_Field* _indirect;
};

#endif  // TABULA_STORE_FIELD_H_
