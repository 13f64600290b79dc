// The JSON form of a storage, as `tabula dump` prints it and `tabula write` reads it:
//
//   {"description": "<structure>", "views": {"<view>": [<row>, ...], ...}}
//
// with the views in the order of the description and each row an array of its values:
// I and L as integers, F and D as numbers ("NaN", "Infinity", "-Infinity" as strings),
// S as strings, B as {"hex": "<hex>"}, V as arrays of rows. Text is read in its stored form
// (tabula/core/text.h): C0 80 is a NUL ("\u0000"), and a surrogate pair an older version
// stored is its character; text that is not UTF-8 even so is {"hex": ...}. Written strings
// store a NUL as C0 80; hex is stored as it is, and must hold no zero byte.
// Kept apart from the tool's file handling so that the fuzz harness can check that the
// two directions agree.
#ifndef TOOLS_STORAGE_JSON_H_
#define TOOLS_STORAGE_JSON_H_

#include <cstdio>
#include <string>

#include "tabula/store/storage.h"
#include "tools/json.h"

// Writes the JSON form of storage to out as it is made, so memory stays bounded however
// large the output grows. False, with the reason in error, when the structure's names are
// not UTF-8 (checked before anything goes out) or a write to out failed.
bool StorageToJson(c4_Storage& storage, FILE* out, std::string& error);

// Checks a structure description for writing: true when the engine accepts it, it reads
// back as the very same text, and every top-level field is a view (the JSON form has
// nothing else). Otherwise false, with the reason in error; for a text the engine would
// quietly complete or normalise ("v[a:I", "v[a:i]") the reason shows the text it would
// read back as.
bool CheckStructure(const std::string& description, std::string& error);

// Gives an empty storage the structure and rows of a parsed document. False, with the
// first fault in error (what was expected, the byte of the input where the faulty value
// starts, and where it lies in the data); the storage is then to be discarded.
bool StorageFromJson(c4_Storage& storage, const JsonValue& doc, std::string& error);

#endif  // TOOLS_STORAGE_JSON_H_
