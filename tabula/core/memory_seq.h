// In-memory sequences: the factory every view and row of the core uses for its rows
// (f4_CreateMemorySeq), and c4_MemorySeq, the sequence it makes when no layer above has
// registered a factory of its own.
//
// Decision: the core keeps an in-memory sequence of its own, so that a program linked
// against the core alone has working views and rows (values of every type, searches,
// comparisons, subviews copied by value). The store registers its handler sequence in its
// place (store/core_services.cc) before any static object of the program is constructed,
// so a program that links the store gets the same in-memory views it always had, whose
// columns the store can commit, relocate and restructure.
#ifndef TABULA_CORE_MEMORY_SEQ_H_
#define TABULA_CORE_MEMORY_SEQ_H_

#include <string>
#include <vector>

#include "tabula/core/handler.h"
#include "tabula/core/sequence.h"

// Makes a new, empty in-memory sequence (no rows, no columns, reference count 0).
typedef c4_Sequence* (*t4_MemorySeqFactory)();

// Installs factory for f4_CreateMemorySeq and returns the one it replaces; null restores
// the core's own c4_MemorySeq. Meant to be called once, during static initialisation.
t4_MemorySeqFactory f4_SetMemorySeqFactory(t4_MemorySeqFactory factory);

// A new, empty in-memory sequence from the installed factory (c4_MemorySeq by default).
c4_Sequence* f4_CreateMemorySeq();

// One column of a c4_MemorySeq: a value per row, kept as bytes. Text values always end
// in their NUL; a subview cell holds one reference to its own sequence, which a Set
// fills with a copy of the rows given (subviews are values, never shared).
class c4_MemoryHandler : public c4_Handler {
 public:
  explicit c4_MemoryHandler(const c4_Property& prop);
  ~c4_MemoryHandler() override;

  int ItemSize(int index) override;
  const void* Get(int index, int& length) override;
  void Set(int index, const c4_Bytes& buffer) override;
  void Insert(int index, const c4_Bytes& buffer, int count) override;
  void Remove(int index, int count) override;
  bool HasSubview(int index) override;

 private:
  bool IsView() const { return Property().Type() == c4_Property::kView; }
  // Puts into value the value as stored: text with its NUL, numbers as given (buffer may
  // lie in value itself).
  void Store(const c4_Bytes& buffer, std::string& value) const;
  // The subview of row index, created empty on first use.
  c4_Sequence* Subview(int index);
  // Replaces the subview of row index by a copy of source (null: an empty one later).
  void ReplaceSubview(int index, c4_Sequence* source);

  std::vector<std::string> _values;
  std::vector<c4_Sequence*> _subviews;  // subview columns only, one counted entry per row
};

class c4_MemorySeq : public c4_Sequence {
 public:
  c4_MemorySeq();

  int NumRows() const override { return _numRows; }
  void SetNumRows(int count) override { _numRows = count; }
  int NumHandlers() const override { return (int)_handlers.size(); }
  c4_Handler& NthHandler(int column) const override { return *_handlers[column]; }
  const c4_Sequence* HandlerContext(int) const override { return this; }
  int AddHandler(c4_Handler* handler) override;
  c4_Handler* CreateHandler(const c4_Property& prop) override;

 protected:
  ~c4_MemorySeq() override;

 private:
  std::vector<c4_Handler*> _handlers;
  int _numRows;
};

#endif  // TABULA_CORE_MEMORY_SEQ_H_
