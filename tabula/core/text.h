// The form of text in S cells, which every program that reads or writes them shares, and
// the conversions to and from it.
//
// Stored text is UTF-8 up to its terminating NUL. Two byte sequences that UTF-8 itself does
// not allow have a fixed meaning in it:
//   C0 80                         a NUL character, which as a byte would end the text. The
//                                 Tcl layer stores a NUL of a script's string this way (it
//                                 is Tcl's own spelling of it), so such text round-trips.
//   ED A0-AF xx  ED B0-BF xx      a character beyond U+FFFF as a surrogate pair of three
//                                 bytes each: how older versions of the Tcl layer stored
//                                 such characters. Readers take it as that character; the
//                                 engine's writers no longer make it (they write the four
//                                 UTF-8 bytes).
// Tcl 8.6 holds its strings in that same form (pairs and C0 80), so the Tcl layer converts
// the pairs at its boundary and leaves C0 80 alone. A C++ program that wants plain UTF-8
// (NUL bytes and all) converts with f4_TextToUtf8 and f4_Utf8ToText.
#ifndef TABULA_CORE_TEXT_H_
#define TABULA_CORE_TEXT_H_

#include <cstddef>
#include <string>

// Whether text holds a character beyond U+FFFF as its four UTF-8 bytes: what
// f4_SplitFourByteChars changes. A quick scan (ASCII is skipped 8 bytes at a time).
bool f4_HasFourByteChars(const char* text, size_t length);
// Whether text holds a surrogate pair: what f4_JoinSurrogatePairs changes.
bool f4_HasSurrogatePairs(const char* text, size_t length);

// Appends text to out with every character beyond U+FFFF written as its surrogate pair
// (six bytes for four). Everything else is copied as it is.
void f4_SplitFourByteChars(const char* text, size_t length, std::string& out);
// Appends text to out with every surrogate pair written as its character's four UTF-8
// bytes. Lone surrogates, and everything else, are copied as they are.
void f4_JoinSurrogatePairs(const char* text, size_t length, std::string& out);

// Stored text (length bytes, without its NUL) as plain UTF-8: pairs joined, and each C0 80
// as a NUL byte. Other bytes are copied as they are, so text that was not UTF-8 stays so.
std::string f4_TextToUtf8(const char* text, size_t length);
// Plain UTF-8, NUL bytes allowed, as stored text: each NUL as C0 80 (and any pair joined).
// The result holds no NUL byte.
std::string f4_Utf8ToText(const char* bytes, size_t length);

#endif  // TABULA_CORE_TEXT_H_
