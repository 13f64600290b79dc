// Helpers of the datafile tests: an in-memory stream, a file strategy that records (and
// can refuse) its writes and flushes, one that keeps a journal of its writes and barriers,
// and a canonical text of a storage's contents for comparing versions.
#ifndef TESTS_TABULA_STORE_DATAFILE_UTIL_H_
#define TESTS_TABULA_STORE_DATAFILE_UTIL_H_

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tabula/core/handler.h"
#include "tabula/core/sequence.h"
#include "tabula/core/view.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"

// A stream over a string: reads consume it from the front, writes append.
class StringStream : public c4_Stream {
 public:
  explicit StringStream(std::string data = std::string()) : _data(std::move(data)) {}
  int Read(void* buffer, int length) override {
    int n = (int)std::min<size_t>((size_t)length, _data.size() - _pos);
    memcpy(buffer, _data.data() + _pos, (size_t)n);
    _pos += (size_t)n;
    return n;
  }
  bool Write(const void* buffer, int length) override {
    _data.append((const char*)buffer, (size_t)length);
    return true;
  }
  const std::string& Data() const { return _data; }

 private:
  std::string _data;
  size_t _pos = 0;
};

// A file strategy that logs every write ("W<pos>:<length>") and flush ("F<limit>"), and
// fails every operation after the first `budget` ones (a negative budget never fails),
// as a process stopped at that point would leave the file.
class RecordingStrategy : public c4_FileStrategy {
 public:
  explicit RecordingStrategy(int budget = -1) : _budget(budget) {}

  void DataWrite(t4_i32 pos, const void* buffer, int length) override {
    if (!Allowed()) return;
    _log.push_back("W" + std::to_string(pos) + ":" + std::to_string(length));
    _written += length;
    c4_FileStrategy::DataWrite(pos, buffer, length);
  }
  void DataCommit(t4_i32 limit) override {
    if (!Allowed()) return;
    _log.push_back("F" + std::to_string(limit));
    c4_FileStrategy::DataCommit(limit);
  }

  std::string Log() const {
    std::string out;
    for (const std::string& entry : _log) out += (out.empty() ? "" : " ") + entry;
    return out;
  }
  int Operations() const { return (int)_log.size(); }
  long long BytesWritten() const { return _written; }
  void ClearLog() {
    _log.clear();
    _written = 0;
  }
  void SetBudget(int budget) { _budget = budget; }

 private:
  bool Allowed() {
    if (_budget == 0) {
      NoteFailure();
      return false;
    }
    if (_budget > 0) --_budget;
    return true;
  }

  int _budget;
  std::vector<std::string> _log;
  long long _written = 0;
};

// A file strategy that keeps a journal of its writes (at absolute file positions) and its
// barriers. It does not sync for real: the journal is what matters, and the tests stay
// fast.
class JournalStrategy : public c4_FileStrategy {
 public:
  struct Op {
    bool barrier;
    int64_t pos;
    std::string bytes;
  };

  // ignoreBarriers models a commit without them, as commits were before: nothing orders
  // the writes on their way to the disk.
  explicit JournalStrategy(bool ignoreBarriers = false) : _ignoreBarriers(ignoreBarriers) {
    SetSync(false);
  }

  void DataWrite(t4_i32 pos, const void* buffer, int length) override {
    _ops.push_back({false, (int64_t)BaseOffset() + pos, std::string((const char*)buffer, length)});
    c4_FileStrategy::DataWrite(pos, buffer, length);
  }
  void DataSync() override {
    if (!_ignoreBarriers) _ops.push_back({true, 0, std::string()});
    c4_FileStrategy::DataSync();
  }

  const std::vector<Op>& Ops() const { return _ops; }

 private:
  bool _ignoreBarriers;
  std::vector<Op> _ops;
};

// A value as hex; long values as their size and a hash, to keep failure messages short.
inline std::string ValueText(const c4_Bytes& value) {
  const int kLongValue = 32;
  char text[40];
  if (value.Size() > kLongValue) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (int i = 0; i < value.Size(); ++i) hash = (hash ^ value.Contents()[i]) * 16777619u;
    snprintf(text, sizeof text, "<%d bytes %08x>", value.Size(), hash);
    return text;
  }
  std::string out;
  for (int i = 0; i < value.Size(); ++i) {
    snprintf(text, sizeof text, "%02x", value.Contents()[i]);
    out += text;
  }
  return out;
}

// All values of a view as text, row by row, nested views in brackets: two versions of a
// storage are the same when these texts are.
inline std::string DumpView(const c4_View& view) {
  std::string out;
  c4_View v = view;
  for (int r = 0; r < v.GetSize(); ++r) {
    out += "(";
    for (int c = 0; c < v.NumProperties(); ++c) {
      const c4_Property& prop = v.NthProperty(c);
      out += c > 0 ? "," : "";
      out += prop.Name();
      out += "=";
      c4_Bytes value;
      if (prop.Type() == 'V') {
        c4_ViewProp sub(prop.Name());
        out += "[" + DumpView(sub(v[r])) + "]";
        continue;
      }
      v.GetItem(r, c, value);
      out += ValueText(value);
    }
    out += ")";
  }
  return out;
}

// The structure and every value of the views a storage's structure names (views dropped
// from it may linger in memory until the next commit).
inline std::string DumpStorage(c4_Storage& storage) {
  std::string out = std::string(storage.Description()) + " ";
  for (int c = 0; c < storage.NumProperties(); ++c) {
    const char* name = storage.NthProperty(c).Name();
    if (storage.Description(name) == nullptr) continue;
    c4_View view = storage.View(name);
    out += std::string(name) + "=[" + DumpView(view) + "]";
  }
  return out;
}

inline std::string Hex(const std::string& bytes) {
  std::string out;
  char hex[3];
  for (unsigned char c : bytes) {
    snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

// A datafile of v[a:I,s:S] written whole (as an older writer left it: tails wherever the
// data ended), exactly `size` bytes long; empty when no text length gives that size.
inline std::string DatafileOfSize(size_t size) {
  for (int length = (int)size - 64; length < (int)size; ++length) {
    c4_Storage storage;
    c4_View v = storage.GetAs("v[a:I,s:S]");
    c4_Row row;
    c4_IntProp("a")(row) = 5;
    c4_StringProp("s")(row) = std::string((size_t)length, 'x').c_str();
    v.Add(row);
    StringStream out;
    if (storage.SaveTo(out) && out.Data().size() == size) return out.Data();
  }
  return "";
}

#endif  // TESTS_TABULA_STORE_DATAFILE_UTIL_H_
