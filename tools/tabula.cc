// tabula: a command-line look inside Tabula datafiles, for installer authors and for
// checking datafiles from outside the engine's own tests.
//
//   tabula dump FILE    the storage as canonical JSON on standard output
//   tabula write FILE   a new datafile from that JSON on standard input (one commit)
//   tabula info FILE    where the datafile lies in FILE, its byte order, root walk and
//                       free areas
//
// Exit status: 0 on success, 1 when a file or the input cannot be read or written (the
// reason on standard error), 2 for bad usage.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "tabula/store/allocator.h"
#include "tabula/store/filemark.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tools/json.h"

namespace {

const int kExitFailure = 1;
const int kExitUsage = 2;

const char kUsage[] =
    "usage: tabula dump FILE     print the storage in FILE as JSON\n"
    "       tabula write FILE    write JSON from standard input to FILE as a new datafile\n"
    "       tabula info FILE     show where the datafile lies in FILE and its free areas\n"
    "       tabula --help        show this text\n"
    "\n"
    "The JSON form is {\"description\": \"<structure>\", \"views\": {\"<view>\": [<row>, ...]}}\n"
    "with views in the order of the description and each row an array of its values:\n"
    "I and L as integers, F and D as numbers (\"NaN\", \"Infinity\", \"-Infinity\" as strings),\n"
    "S as strings ({\"hex\": ...} when not UTF-8), B as {\"hex\": \"<hex>\"}, V as arrays of "
    "rows.\n"
    "FILE may be another file with a datafile appended to it.\n";

// A failure with its message; the first one is the one reported.
struct Failure {
  std::string message;
  bool Set(const std::string& text) {
    if (message.empty()) message = text;
    return false;
  }
};

int Fail(const std::string& message) {
  std::cerr << "tabula: " << message << "\n";
  return kExitFailure;
}

// Opens FILE read-only as a storage; false with the reason when it holds no usable
// datafile.
bool OpenForReading(const char* path, c4_Storage& storage, std::string& reason) {
  FILE* probe = fopen(path, "rb");
  if (probe == nullptr) {
    reason = std::string(path) + ": " + strerror(errno);
    return false;
  }
  fclose(probe);
  storage = c4_Storage(path, c4_Storage::kReadOnly);
  switch (storage.LoadState()) {
    case c4_Persist::kLoaded:
      return true;
    case c4_Persist::kDamaged:
      reason = std::string(path) + ": damaged datafile: " + storage.Damage();
      return false;
    default:
      reason = std::string(path) + ": not a Tabula datafile";
      return false;
  }
}

// --- dump -------------------------------------------------------------------------------

// Values travel as the raw bytes of their type: integers and floats in native byte order,
// text with its terminating zero, a subview as a pointer to its sequence.
template <typename T>
T As(const c4_Bytes& bytes) {
  T value = T();
  if (bytes.Size() >= (int)sizeof value) memcpy(&value, bytes.Contents(), sizeof value);
  return value;
}

c4_View Subview(c4_View& view, int row, int column) {
  c4_Bytes bytes;
  view.GetItem(row, column, bytes);
  return c4_View(As<c4_Sequence*>(bytes));
}

void AppendView(std::string& out, c4_View view);

void AppendValue(std::string& out, c4_View& view, int row, int column) {
  c4_Bytes bytes;
  char type = view.NthProperty(column).Type();
  if (type != 'V') view.GetItem(row, column, bytes);
  switch (type) {
    case 'I':
      out += std::to_string(As<t4_i32>(bytes));
      break;
    case 'L':
      out += std::to_string((long long)As<t4_i64>(bytes));
      break;
    case 'F':
      out += JsonFloat(As<float>(bytes));
      break;
    case 'D':
      out += JsonDouble(As<double>(bytes));
      break;
    case 'S': {
      std::string text((const char*)bytes.Contents(),
                       strnlen((const char*)bytes.Contents(), bytes.Size()));
      if (!JsonAppendString(out, text))
        out += "{\"hex\": \"" + JsonHex(text.data(), text.size()) + "\"}";
      break;
    }
    case 'B':
      out += "{\"hex\": \"" + JsonHex(bytes.Contents(), (size_t)bytes.Size()) + "\"}";
      break;
    case 'V':
      AppendView(out, Subview(view, row, column));
      break;
    default:
      out += "null";
  }
}

void AppendView(std::string& out, c4_View view) {
  out += "[";
  for (int r = 0; r < view.GetSize(); ++r) {
    out += r > 0 ? ", [" : "[";
    for (int c = 0; c < view.NumProperties(); ++c) {
      if (c > 0) out += ", ";
      AppendValue(out, view, r, c);
    }
    out += "]";
  }
  out += "]";
}

int Dump(const char* path) {
  c4_Storage storage;
  std::string reason;
  if (!OpenForReading(path, storage, reason)) return Fail(reason);
  std::string out = "{\"description\": ";
  // Names are JSON strings; a structure whose names are not UTF-8 has no JSON form.
  const std::string notText = std::string(path) + ": the structure's names are not UTF-8 text";
  if (!JsonAppendString(out, storage.Description())) return Fail(notText);
  out += ", \"views\": {";
  int shown = 0;
  for (int c = 0; c < storage.NumProperties(); ++c) {
    const char* name = storage.NthProperty(c).Name();
    if (storage.Description(name) == nullptr) continue;
    out += shown++ > 0 ? ", " : "";
    if (!JsonAppendString(out, name)) return Fail(notText);
    out += ": ";
    AppendView(out, (c4_View)storage.View(name));
  }
  out += "}}\n";
  // Parts of a datafile are read on first use: damage found there is reported too.
  if (storage.Damage() != nullptr)
    return Fail(std::string(path) + ": damaged datafile: " + storage.Damage());
  fwrite(out.data(), 1, out.size(), stdout);
  return fflush(stdout) == 0 ? 0 : Fail("cannot write the output");
}

// --- write ------------------------------------------------------------------------------

bool FillView(c4_View view, const JsonValue& rows, const std::string& where, Failure& f);

bool HexValue(const JsonValue& value, std::string& bytes) {
  const JsonValue* hex = value.kind == JsonValue::kObject ? value.Find("hex") : nullptr;
  return hex != nullptr && value.members.size() == 1 && hex->kind == JsonValue::kString &&
         JsonUnhex(hex->text, bytes);
}

template <typename T>
c4_Bytes Raw(T value) {
  return c4_Bytes(&value, sizeof value, true);
}

bool SetValue(c4_View& view, int row, int column, const JsonValue& value, const std::string& where,
              Failure& f) {
  const char type = view.NthProperty(column).Type();
  const std::string bad = where + ": not a valid " + type + " value";
  long long integer;
  float single;
  double real;
  std::string bytes;
  switch (type) {
    case 'I':
      if (!JsonToInteger(value, INT32_MIN, INT32_MAX, integer)) return f.Set(bad);
      view.SetItem(row, column, Raw((t4_i32)integer));
      return true;
    case 'L':
      if (!JsonToInteger(value, LLONG_MIN, LLONG_MAX, integer)) return f.Set(bad);
      view.SetItem(row, column, Raw((t4_i64)integer));
      return true;
    case 'F':
      if (!JsonToFloat(value, single)) return f.Set(bad);
      view.SetItem(row, column, Raw(single));
      return true;
    case 'D':
      if (!JsonToDouble(value, real)) return f.Set(bad);
      view.SetItem(row, column, Raw(real));
      return true;
    case 'S':
      if (value.kind == JsonValue::kString)
        bytes = value.text;
      else if (!HexValue(value, bytes))
        return f.Set(bad);
      if (bytes.find('\0') != std::string::npos) return f.Set(where + ": text holds a zero byte");
      view.SetItem(row, column, c4_Bytes(bytes.c_str(), (int)bytes.size() + 1));
      return true;
    case 'B':
      if (!HexValue(value, bytes)) return f.Set(bad);
      view.SetItem(row, column, c4_Bytes(bytes.data(), (int)bytes.size()));
      return true;
    case 'V':
      return FillView(Subview(view, row, column), value, where, f);
  }
  return f.Set(bad);
}

bool FillView(c4_View view, const JsonValue& rows, const std::string& where, Failure& f) {
  if (rows.kind != JsonValue::kArray) return f.Set(where + ": expected an array of rows");
  view.SetSize((int)rows.items.size());
  for (size_t r = 0; r < rows.items.size(); ++r) {
    const JsonValue& row = rows.items[r];
    const std::string at = where + " row " + std::to_string(r);
    if (row.kind != JsonValue::kArray || (int)row.items.size() != view.NumProperties())
      return f.Set(at + ": expected an array of " + std::to_string(view.NumProperties()) +
                   " values");
    for (int c = 0; c < view.NumProperties(); ++c)
      if (!SetValue(view, (int)r, c, row.items[c], at + " " + view.NthProperty(c).Name(), f))
        return false;
  }
  return true;
}

bool ReadAll(FILE* in, std::string& text) {
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
  return !ferror(in);
}

bool FillStorage(c4_Storage& storage, const JsonValue& doc, Failure& f) {
  const JsonValue* desc = doc.Find("description");
  const JsonValue* views = doc.Find("views");
  if (doc.kind != JsonValue::kObject || desc == nullptr || desc->kind != JsonValue::kString ||
      views == nullptr || views->kind != JsonValue::kObject)
    return f.Set("input: expected {\"description\": \"...\", \"views\": {...}}");
  if (!storage.SetStructure(desc->text.c_str()))
    return f.Set("input: bad structure description \"" + desc->text + "\"");
  for (const auto& member : views->members) {
    const char* name = member.first.c_str();
    if (storage.Description(name) == nullptr)
      return f.Set("input: view \"" + member.first + "\" is not in the description");
    if (!FillView((c4_View)storage.View(name), member.second, "view " + member.first, f))
      return false;
  }
  return true;
}

int Write(const char* path) {
  std::string text;
  if (!ReadAll(stdin, text)) return Fail("cannot read standard input");
  JsonValue doc;
  std::string error;
  if (!JsonParse(text, doc, error)) return Fail("input: " + error);

  // Written next to FILE and renamed over it, so FILE is never left half written.
  std::string temp = std::string(path) + ".tabula-XXXXXX";
  int fd = mkstemp(&temp[0]);
  if (fd < 0) return Fail(std::string(path) + ": " + strerror(errno));
  close(fd);
  Failure f;
  bool ok;
  {
    c4_Storage storage(temp.c_str(), c4_Storage::kReadWrite);
    ok = FillStorage(storage, doc, f) && (storage.Commit() || f.Set("cannot write the datafile"));
  }
  if (ok && rename(temp.c_str(), path) != 0) ok = f.Set(std::string(path) + ": " + strerror(errno));
  if (!ok) {
    unlink(temp.c_str());
    return Fail(f.message);
  }
  return 0;
}

// --- info -------------------------------------------------------------------------------

int Info(const char* path) {
  c4_FileStrategy* strategy = new c4_FileStrategy;
  strategy->DataOpen(path, c4_Storage::kReadOnly);
  if (!strategy->IsValid()) {
    delete strategy;
    return Fail(std::string(path) + ": " + strerror(errno));
  }
  const t4_i32 size = strategy->FileSize();
  const t4_i32 end = strategy->EndOfData();
  if (end < 0) {
    delete strategy;
    return Fail(std::string(path) + ": not a Tabula datafile");
  }
  // Loaded like a read-write storage, so the free space is worked out; it is never
  // committed (and the file is open read-only).
  c4_Storage storage(*strategy, true, c4_Storage::kReadWrite);
  c4_Persist* persist = storage.Persist();
  persist->LoadEverything();
  const t4_i32 base = strategy->_baseOffset;
  const bool older = strategy->_rootLen < 0;

  std::ostringstream out;
  out << "file size:      " << size << "\n"
      << "datafile start: " << base << "\n"
      << "datafile end:   " << end << "\n"
      << "flipped:        " << (strategy->_bytesFlipped ? "yes (LJ)" : "no (JL)") << "\n"
      << "format:         " << (older ? "older" : "current") << "\n"
      << "root walk:      at " << strategy->_rootPos << " (file offset "
      << base + strategy->_rootPos << ")";
  if (!older) out << ", " << strategy->_rootLen << " bytes";
  out << "\n";

  const c4_Allocator* space = persist->Allocator();
  const t4_i32 dataEnd = end - base - (older ? 0 : 2 * c4_FileMark::kSize);
  int areas = 0;
  t4_i32 bytes = 0;
  std::ostringstream list;
  for (int i = 2; space != nullptr && i + 2 < space->GetSize(); i += 2) {
    t4_i32 from = std::max(space->GetAt(i), (t4_i32)c4_FileMark::kSize);
    t4_i32 to = std::min(space->GetAt(i + 1), dataEnd);
    if (from >= to) continue;
    ++areas;
    bytes += to - from;
    list << "  " << from << "-" << to << " (" << to - from << " bytes)\n";
  }
  out << "free areas:     " << areas << ", " << bytes << " bytes\n" << list.str();
  std::cout << out.str();
  if (storage.Damage() != nullptr)
    return Fail(std::string(path) + ": damaged datafile: " + storage.Damage());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  struct Command {
    const char* name;
    int (*run)(const char*);
  } commands[] = {{"dump", Dump}, {"write", Write}, {"info", Info}};
  if (argc == 3)
    for (const Command& c : commands)
      if (strcmp(argv[1], c.name) == 0) return c.run(argv[2]);
  std::cerr << kUsage;
  return kExitUsage;
}
