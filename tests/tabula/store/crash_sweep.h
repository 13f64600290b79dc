// Shared by the crash sweep's writer (crash_sweep_writer.cc, a child process that changes
// and commits a storage until it is killed) and its parent test (crash_sweep_test.cc): the
// ways a sweep opens its files, the digest that names one version of a storage, and the
// lines of the log through which the writer tells the parent what it committed.
#ifndef TESTS_TABULA_STORE_CRASH_SWEEP_H_
#define TESTS_TABULA_STORE_CRASH_SWEEP_H_

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tabula/core/bytes.h"
#include "tabula/core/property.h"
#include "tabula/core/view.h"
#include "tabula/store/storage.h"

// How a writer opens its datafile. Without aside the datafile itself is opened in `mode`
// and committed. With aside the datafile is opened read-only and never changes: commits go
// to an aside store (the datafile's path + ".aside") opened in `mode`, which is committed
// after each commit of the main storage.
struct CrashSweepConfig {
  const char* name;
  int mode;
  bool aside;
};

inline const std::vector<CrashSweepConfig>& CrashSweepConfigs() {
  static const std::vector<CrashSweepConfig> configs = {
      {"rw", c4_Storage::kReadWrite, false},
      {"extend", c4_Storage::kExtend, false},
      {"aside-rw", c4_Storage::kReadWrite, true},
      {"aside-extend", c4_Storage::kExtend, true},
  };
  return configs;
}

inline const CrashSweepConfig* FindCrashSweepConfig(const std::string& name) {
  for (const CrashSweepConfig& config : CrashSweepConfigs())
    if (name == config.name) return &config;
  return nullptr;
}

// What a writer's log says: whole lines only, a torn last line is dropped.
struct CrashSweepLog {
  bool opened = false;
  uint64_t open = 0;
  int done = 0;       // the last commit that finished
  uint64_t last = 0;  // its digest (the open digest when none finished)
  int begun = 0;      // the last commit that started
  uint64_t inFlight = 0;
  std::string error;

  void Parse(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (error.empty() && std::getline(lines, line)) {
      if (lines.eof()) break;  // no newline: torn by the kill
      std::istringstream words(line);
      std::string word, hex;
      int n = 0;
      words >> word;
      if (word != "open") words >> n;
      words >> hex;
      const uint64_t digest = strtoull(hex.c_str(), nullptr, 16);
      if (word == "open" && !opened) {
        opened = true;
        open = last = digest;
      } else if (word == "begin" && opened && n == done + 1 && begun == done) {
        begun = n;
        inFlight = digest;
      } else if (word == "done" && n == begun && n == done + 1 && digest == inFlight) {
        done = n;
        last = digest;
      } else {
        error = "unexpected log line: " + line;
      }
    }
  }
};

// One open version of a sweep's files: the storage to read and change, and its aside store.
class CrashSweepStorage {
 public:
  // readOnly opens everything in mode 0, as a reader that must not change the files.
  CrashSweepStorage(const CrashSweepConfig& config, const std::string& path, bool readOnly) {
    const int mode = readOnly ? (int)c4_Storage::kReadOnly : config.mode;
    if (config.aside) {
      _aside.reset(new c4_Storage((path + ".aside").c_str(), mode));
      _main.reset(new c4_Storage(path.c_str(), c4_Storage::kReadOnly));
      _main->SetAside(*_aside);
    } else {
      _main.reset(new c4_Storage(path.c_str(), mode));
    }
  }
  ~CrashSweepStorage() {
    _main.reset();  // before the aside store its diffs live in
    _aside.reset();
  }

  c4_Storage& Main() { return *_main; }

  // Commits the main storage, and the aside store that received its changes.
  bool Commit() { return _main->Commit() && (_aside == nullptr || _aside->Commit()); }

  // A description of what is wrong with the loaded files, or empty.
  std::string Damage() const {
    std::string out;
    for (c4_Storage* st : {_aside.get(), _main.get()}) {
      if (st == nullptr) continue;
      if (st->LoadState() == c4_Persist::kDamaged || st->LoadState() == c4_Persist::kUnreadable)
        out += "load state " + std::to_string((int)st->LoadState()) + "; ";
      if (st->Damage() != nullptr) out += std::string(st->Damage()) + "; ";
    }
    return out;
  }

 private:
  std::unique_ptr<c4_Storage> _aside;
  std::unique_ptr<c4_Storage> _main;
};

// One column of a structure description: its name, type letter and, for a subview, the
// columns of the nested rows.
struct CrashSweepField {
  std::string name;
  char type = 'S';
  std::vector<CrashSweepField> sub;
};

// Parses a description list such as "a:I,s:S,n[x:I,t[y:L]]" from text on, up to the end or
// the `]` that closes it (text is left just past the list).
inline std::vector<CrashSweepField> ParseCrashSweepFields(const char*& text) {
  std::vector<CrashSweepField> fields;
  while (*text != 0 && *text != ']') {
    CrashSweepField field;
    while (*text != 0 && strchr(":[],", *text) == nullptr) field.name += *text++;
    if (*text == ':') {
      ++text;
      if (*text != 0) field.type = *text++;
    } else if (*text == '[') {
      ++text;
      field.type = 'V';
      field.sub = ParseCrashSweepFields(text);
      if (*text == ']') ++text;
    }
    fields.push_back(field);
    if (*text == ',') ++text;
  }
  return fields;
}

inline std::vector<CrashSweepField> ParseCrashSweepFields(const std::string& description) {
  const char* text = description.c_str();
  return ParseCrashSweepFields(text);
}

// A 64-bit FNV-1a hash over a canonical walk of a storage: its structure description, then
// every row and cell of every view the structure names, nested views included. Each value
// is hashed with its length, so no two walks run together. Two versions of a storage have
// the same digest when they hold the same data (up to hash collisions).
class CrashSweepDigest {
 public:
  static uint64_t Of(c4_Storage& storage) {
    CrashSweepDigest digest;
    const std::string description = storage.Description();
    digest.Add(description);
    for (const CrashSweepField& view : ParseCrashSweepFields(description)) {
      digest.Add(view.name);
      digest.AddView(storage.View(view.name.c_str()), view.sub);
    }
    return digest._hash;
  }

 private:
  void AddRaw(const void* data, size_t size) {
    const unsigned char* p = (const unsigned char*)data;
    for (size_t i = 0; i < size; ++i) _hash = (_hash ^ p[i]) * 1099511628211ull;
  }
  void AddNumber(uint64_t n) { AddRaw(&n, sizeof n); }
  void Add(const void* data, size_t size) {
    AddNumber(size);
    AddRaw(data, size);
  }
  void Add(const std::string& text) { Add(text.data(), text.size()); }

  void AddView(c4_View view, const std::vector<CrashSweepField>& fields) {
    AddNumber((uint64_t)view.GetSize());
    for (int r = 0; r < view.GetSize(); ++r)
      for (const CrashSweepField& field : fields) AddCell(view, r, field);
  }

  void AddCell(c4_View& view, int row, const CrashSweepField& field) {
    if (field.type == 'V') {
      AddView(c4_ViewProp(field.name.c_str())(view[row]), field.sub);
      return;
    }
    const int column = view.FindPropIndexByName(field.name.c_str());
    if (column < 0) {
      Add("<missing column>", 16);
      return;
    }
    c4_Bytes value;
    view.GetItem(row, column, value);
    std::string bytes((const char*)value.Contents(), (size_t)value.Size());
    // An empty value stands for the type's cleared value: numbers are zero-filled to their
    // width, and text is hashed without its terminating NUL.
    const size_t width = field.type == 'I' || field.type == 'F'   ? 4
                         : field.type == 'L' || field.type == 'D' ? 8
                                                                  : 0;
    if (bytes.size() < width) bytes.resize(width, '\0');
    if (field.type == 'S' && !bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    Add(bytes);
  }

  uint64_t _hash = 14695981039346656037ull;
};

// The writer's log: one line per event, written with a single write(2) to a file opened
// with O_APPEND, so a killed writer leaves whole lines and at most a torn last one (which
// has no newline and is ignored). Digests are 16 hex digits.
//   open <digest>         the files as the writer found them
//   begin <n> <digest>    commit n is about to start; digest of the version it writes
//   done <n> <digest>     commit n finished; digest of the storage after it
inline std::string CrashSweepHex(uint64_t digest) {
  char text[17];
  snprintf(text, sizeof text, "%016llx", (unsigned long long)digest);
  return text;
}

#endif  // TESTS_TABULA_STORE_CRASH_SWEEP_H_
