// Text between Tcl and the cells (text.cc). Tcl 8.6 holds a character beyond U+FFFF as a
// surrogate pair of three bytes each, where stored text has its four UTF-8 bytes
// (tabula/core/text.h); a NUL is C0 80 in both. Every place where the tb:: layer turns a Tcl
// string into stored text (a value, a criterion, a property name) or stored text into a Tcl
// string goes through here, so that Tcl, C++ programs and the `tabula` tool read the same
// characters. Only text that holds such a character is copied.
#ifndef TCL_TEXT_H_
#define TCL_TEXT_H_

#include <tcl.h>

#include <string>

// A Tcl string (length bytes) in the stored form: text and length stay when nothing needs
// converting; otherwise the converted text goes into copy (NUL-terminated), and text and
// length then name it.
void Tb_ToStoredText(const char*& text, int& length, std::string& copy);
// Stored text in Tcl's form, the same way. Both forms are accepted: text that older
// versions stored with surrogate pairs is Tcl's form already and stays as it is.
void Tb_ToTclText(const char*& text, int& length, std::string& copy);

// A Tcl string in the stored form (Tb_ToStoredText), NUL-terminated, valid while the Tcl
// string and this object live unchanged.
class TbStoredText {
 public:
  TbStoredText(const char* text, int length);
  explicit TbStoredText(Tcl_Obj* obj);
  TbStoredText(const TbStoredText&) = delete;
  TbStoredText& operator=(const TbStoredText&) = delete;

  const char* Text() const { return _text; }
  int Length() const { return _length; }

 private:
  const char* _text;
  int _length;
  std::string _copy;
};

// A new Tcl string of stored text (length bytes; -1: up to its NUL), in Tcl's form.
Tcl_Obj* Tb_NewTextObj(const char* text, int length = -1);
// Sets obj (unshared) to that Tcl string.
void Tb_SetTextObj(Tcl_Obj* obj, const char* text, int length);

#endif  // TCL_TEXT_H_
