// tabula: a command-line look inside Tabula datafiles, for installer authors and for
// checking datafiles from outside the engine's own tests.
//
//   tabula dump FILE    the storage as canonical JSON on standard output, streamed (memory
//                       stays bounded however large the output)
//   tabula write FILE   a new datafile from that JSON on standard input, written whole
//                       beside FILE, synced, renamed over it, and its directory synced
//   tabula info FILE    where the datafile lies in FILE, its byte order, root walk and
//                       free areas
//
// Exit status: 0 on success, 1 when a file or the input cannot be read or written (the
// reason on standard error), 2 for bad usage.
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tabula/store/allocator.h"
#include "tabula/store/filemark.h"
#include "tabula/core/sequence.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tools/json.h"
#include "tools/payload.h"

namespace {

const int kExitFailure = 1;
const int kExitUsage = 2;

const char kUsage[] =
    "usage: tabula dump FILE     print the storage in FILE as JSON\n"
    "       tabula write FILE    write JSON from standard input to FILE as a new datafile\n"
    "       tabula info FILE     show where the datafile lies in FILE and its free areas\n"
    "       tabula wrap|ls|cat|unwrap|verify|update ...\n"
    "                            build and inspect installers (tabula wrap --help)\n"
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

// The JSON goes out as it is made, through a buffer of its own, so memory stays bounded
// however large the output grows (a small datafile can name millions of cleared cells).
// After the first failed write nothing more is written.
class JsonOut {
 public:
  void Put(const char* text, size_t length) {
    _buffer.append(text, length);
    if (_buffer.size() >= kChunk) Flush();
  }
  void Put(const std::string& text) { Put(text.data(), text.size()); }
  void Put(const char* text) { Put(text, strlen(text)); }
  template <typename T>
  void PutInteger(T value) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    Put(digits, (size_t)(end.ptr - digits));
  }
  bool Failed() const { return _failed; }
  // Writes what is buffered; false once any write failed.
  bool Finish() {
    Flush();
    if (fflush(stdout) != 0) _failed = true;
    return !_failed;
  }

 private:
  static const size_t kChunk = 1 << 16;

  void Flush() {
    if (!_failed && !_buffer.empty() &&
        fwrite(_buffer.data(), 1, _buffer.size(), stdout) != _buffer.size())
      _failed = true;
    _buffer.clear();
  }

  std::string _buffer;
  bool _failed = false;
};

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

// A numeric cell through the typed read, without a byte buffer.
template <typename T>
T Scalar(c4_View& view, int row, int column) {
  T value;
  view.Sequence()->GetScalar(row, view.NthProperty(column).GetId(), &value, sizeof value);
  return value;
}

void PutView(JsonOut& out, c4_View view);

void PutHex(JsonOut& out, const void* data, size_t length) {
  out.Put("{\"hex\": \"");
  out.Put(JsonHex(data, length));
  out.Put("\"}");
}

void PutValue(JsonOut& out, c4_View& view, int row, int column) {
  const c4_Property& prop = view.NthProperty(column);
  switch (prop.Type()) {
    case 'I':
      out.PutInteger(Scalar<t4_i32>(view, row, column));
      return;
    case 'L':
      out.PutInteger((long long)Scalar<t4_i64>(view, row, column));
      return;
    case 'F':
      out.Put(JsonFloat(Scalar<float>(view, row, column)));
      return;
    case 'D':
      out.Put(JsonDouble(Scalar<double>(view, row, column)));
      return;
    case 'V':
      // A row without a subview is shown without making one (one per row would cost
      // memory the datafile never asked for).
      if (view.Sequence()->ItemSize(row, prop.GetId()) <= 0) {
        out.Put("[]");
      } else {
        PutView(out, Subview(view, row, column));
      }
      return;
    default:
      break;
  }
  c4_Bytes bytes;
  view.GetItem(row, column, bytes);
  if (prop.Type() == 'S') {
    const char* text = (const char*)bytes.Contents();
    const std::string value(text, strnlen(text, (size_t)bytes.Size()));
    std::string quoted;
    if (JsonAppendString(quoted, value)) {
      out.Put(quoted);
    } else {
      PutHex(out, value.data(), value.size());
    }
  } else if (prop.Type() == 'B') {
    PutHex(out, bytes.Contents(), (size_t)bytes.Size());
  } else {
    out.Put("null");
  }
}

// Nesting is bounded by the engine (c4_FormatV::kMaxNesting), and so is this recursion.
void PutView(JsonOut& out, c4_View view) {
  out.Put("[");
  const int columns = view.NumProperties();
  for (int r = 0; r < view.GetSize() && !out.Failed(); ++r) {
    out.Put(r > 0 ? ", [" : "[");
    for (int c = 0; c < columns; ++c) {
      if (c > 0) out.Put(", ");
      PutValue(out, view, r, c);
    }
    out.Put("]");
  }
  out.Put("]");
}

int Dump(const char* path) {
  c4_Storage storage;
  std::string reason;
  if (!OpenForReading(path, storage, reason)) return Fail(reason);
  const std::string damaged = std::string(path) + ": damaged datafile: ";
  // Every structure is read and every column location checked before the first byte goes
  // out, so damage does not leave half a document behind.
  storage.Persist()->LoadEverything();
  if (storage.Damage() != nullptr) return Fail(damaged + storage.Damage());

  // Names are JSON strings; a structure whose names are not UTF-8 has no JSON form.
  const std::string notText = std::string(path) + ": the structure's names are not UTF-8 text";
  std::string head = "{\"description\": ";
  if (!JsonAppendString(head, storage.Description())) return Fail(notText);
  std::vector<std::pair<std::string, std::string>> views;  // name, quoted name
  for (int c = 0; c < storage.NumProperties(); ++c) {
    const char* name = storage.NthProperty(c).Name();
    if (storage.Description(name) == nullptr) continue;
    std::string quoted;
    if (!JsonAppendString(quoted, name)) return Fail(notText);
    views.emplace_back(name, quoted);
  }

  JsonOut out;
  out.Put(head);
  out.Put(", \"views\": {");
  for (size_t i = 0; i < views.size() && !out.Failed(); ++i) {
    if (i > 0) out.Put(", ");
    out.Put(views[i].second);
    out.Put(": ");
    PutView(out, (c4_View)storage.View(views[i].first.c_str()));
  }
  out.Put("}}\n");
  const bool written = out.Finish();
  // Damage can still show while values are read (a file changed under the reader).
  if (storage.Damage() != nullptr) return Fail(damaged + storage.Damage());
  return written ? 0 : Fail("cannot write the output");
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

// The directory that holds path ("." for a bare name).
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The mode a new file at path gets: an existing file's own, else what the umask leaves of
// 0666, as for any file a program creates (mkstemp alone would leave 0600).
mode_t ModeFor(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0) return st.st_mode & 07777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Makes the rename that put a file into dir survive a crash of the system. A file system
// that cannot sync directories (EINVAL) has nothing to do.
bool SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0 || errno == EINVAL;
  close(fd);
  return ok;
}

// Writes storage as a complete datafile into a new file beside path, syncs it, renames it
// over path and syncs the directory: path is never left half written, and once this
// returns true the new file survives a power loss.
bool WriteDatafile(c4_Storage& storage, const char* path, Failure& f) {
  const std::string where = std::string(path) + ": ";
  std::string temp = std::string(path) + ".tabula-XXXXXX";
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) return f.Set(where + strerror(errno));
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    close(fd);
    unlink(temp.c_str());
    return f.Set(where + strerror(errno));
  }
  // Saved as a stream, an empty storage is a datafile too (a commit would write nothing).
  c4_FileStream stream(file, false);
  bool ok = storage.SaveTo(stream) || f.Set("cannot write the datafile");
  ok = ok && (fflush(file) == 0 || f.Set(where + strerror(errno)));
  ok = ok && (fchmod(fd, ModeFor(path)) == 0 || f.Set(where + strerror(errno)));
  ok = ok && (fsync(fd) == 0 || f.Set(where + strerror(errno)));
  if (fclose(file) != 0 && ok) ok = f.Set(where + strerror(errno));
  ok = ok && (rename(temp.c_str(), path) == 0 || f.Set(where + strerror(errno)));
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  const std::string dir = DirectoryOf(path);
  return SyncDirectory(dir) || f.Set(dir + ": cannot sync the directory: " + strerror(errno));
}

int Write(const char* path) {
  std::string text;
  if (!ReadAll(stdin, text)) return Fail("cannot read standard input");
  JsonValue doc;
  std::string error;
  if (!JsonParse(text, doc, error)) return Fail("input: " + error);
  text = std::string();  // the document holds everything from here on

  Failure f;
  c4_Storage storage;  // in memory until it is written whole
  if (!FillStorage(storage, doc, f)) return Fail(f.message);
  doc = JsonValue();
  return WriteDatafile(storage, path, f) ? 0 : Fail(f.message);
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
  if (argc >= 2 && IsPayloadCommand(argv[1])) return RunPayloadCommand(argc - 1, argv + 1);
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
