// Text between Tcl and the cells: see text.h.
#include "tcl/text.h"

#include <climits>
#include <cstring>

#include "tabula/core/text.h"

void Tb_ToStoredText(const char*& text, int& length, std::string& copy) {
  if (!f4_HasSurrogatePairs(text, (size_t)length)) return;
  copy.clear();
  f4_JoinSurrogatePairs(text, (size_t)length, copy);
  text = copy.c_str();
  length = (int)copy.size();
}

TbStoredText::TbStoredText(const char* text, int length) : _text(text), _length(length) {
  Tb_ToStoredText(_text, _length, _copy);
}

TbStoredText::TbStoredText(Tcl_Obj* obj) {
  _text = Tcl_GetStringFromObj(obj, &_length);
  Tb_ToStoredText(_text, _length, _copy);
}

void Tb_ToTclText(const char*& text, int& length, std::string& copy) {
  // Pairs take up to half as many bytes again: text so long that its Tcl form might not
  // fit a Tcl value is handed over as it is stored.
  if (length > INT_MAX / 3 * 2 || !f4_HasFourByteChars(text, (size_t)length)) return;
  copy.clear();
  f4_SplitFourByteChars(text, (size_t)length, copy);
  text = copy.c_str();
  length = (int)copy.size();
}

Tcl_Obj* Tb_NewTextObj(const char* text, int length) {
  if (length < 0) length = (int)strlen(text);
  std::string copy;
  Tb_ToTclText(text, length, copy);
  return Tcl_NewStringObj(text, length);
}

void Tb_SetTextObj(Tcl_Obj* obj, const char* text, int length) {
  std::string copy;
  Tb_ToTclText(text, length, copy);
  Tcl_SetStringObj(obj, text, length);
}
