// Test-only sequence and handler kept in std::vector, so the shared sequence and
// reference logic of the core can be exercised without the store's column formats.
// The handler behaves like the real ones where the core depends on it: small results
// (up to 8 bytes) come back in one buffer that the next read overwrites, and a row may
// keep its value "in a memo column" so partial byte access takes the memo path.
#ifndef TESTS_TABULA_CORE_MEMORY_SEQ_H_
#define TESTS_TABULA_CORE_MEMORY_SEQ_H_

#include <string>
#include <vector>

#include "tabula/core/handler.h"
#include "tabula/core/sequence.h"

namespace testing_core {

class VectorHandler : public c4_Handler {
 public:
  explicit VectorHandler(const c4_Property& prop) : c4_Handler(prop) {}

  int ItemSize(int index) override { return (int)values[index].size(); }

  const void* Get(int index, int& length) override {
    const std::string& v = values[index];
    length = (int)v.size();
    if (v.size() > 8) return v.data();
    small = v;  // shared by every small read of this handler, like the real formats
    return small.data();
  }

  void Set(int index, const c4_Bytes& buffer) override {
    ++sets;
    values[index] = Str(buffer);
  }

  void Insert(int index, const c4_Bytes& buffer, int count) override {
    ++inserts;
    values.insert(values.begin() + index, count, Str(buffer));
    memo.insert(memo.begin() + index, count, false);
  }

  void Remove(int index, int count) override {
    values.erase(values.begin() + index, values.begin() + index + count);
    memo.erase(memo.begin() + index, memo.begin() + index + count);
  }

  bool FetchMemo(int index, t4_i32 offset, int length, c4_Bytes& buffer) override {
    if (!memo[index]) return false;
    ++memoCalls;
    buffer = c4_Bytes(values[index].data() + offset, length, true);
    return true;
  }

  bool EditMemo(int index, t4_i32 pos, t4_i32 diff, t4_i32 offset, const c4_Bytes& bytes) override {
    if (!memo[index]) return false;
    ++memoCalls;
    std::string& v = values[index];
    if (diff < 0) v.erase(pos, -diff);
    if (diff > 0) v.insert(pos, diff, '\0');
    v.replace(offset, bytes.Size(), Str(bytes));
    return true;
  }

  static std::string Str(const c4_Bytes& b) {
    return std::string((const char*)b.Contents(), b.Size());
  }

  std::vector<std::string> values;
  std::vector<bool> memo;
  std::string small;
  int sets = 0;
  int inserts = 0;
  int memoCalls = 0;
};

class VectorSeq : public c4_Sequence {
 public:
  int NumRows() const override { return rows; }
  void SetNumRows(int count) override { rows = count; }
  int NumHandlers() const override { return (int)handlers.size(); }
  c4_Handler& NthHandler(int column) const override { return *handlers[column]; }
  const c4_Sequence* HandlerContext(int) const override { return this; }
  int AddHandler(c4_Handler* handler) override {
    handlers.push_back((VectorHandler*)handler);
    return (int)handlers.size() - 1;
  }
  c4_Handler* CreateHandler(const c4_Property& prop) override { return new VectorHandler(prop); }

  VectorHandler& Column(int column) { return *handlers[column]; }
  // The column's values, one string per row.
  std::vector<std::string> Values(int column) const { return handlers[column]->values; }

  int rows = 0;
  std::vector<VectorHandler*> handlers;

 protected:
  ~VectorSeq() override {
    for (VectorHandler* h : handlers) delete h;
  }
};

// Holds one reference to a sequence for the duration of a test.
template <class Seq>
class Held {
 public:
  explicit Held(Seq* seq) : _seq(seq) { _seq->IncRef(); }
  ~Held() { _seq->DecRef(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Seq* operator->() const { return _seq; }
  Seq& operator*() const { return *_seq; }

 private:
  Seq* _seq;
};

}  // namespace testing_core

#endif  // TESTS_TABULA_CORE_MEMORY_SEQ_H_
