// The factory of in-memory sequences and the core's own in-memory sequence (see
// memory_seq.h for why the core has one).
#include "tabula/core/memory_seq.h"

#include <cstring>

#include "tabula/core/view.h"

namespace {

// Constant-initialised, so it holds a valid value before any dynamic initialisation runs
// (the store's registration is one).
t4_MemorySeqFactory memorySeqFactory = nullptr;

}  // namespace

t4_MemorySeqFactory f4_SetMemorySeqFactory(t4_MemorySeqFactory factory) {
  t4_MemorySeqFactory old = memorySeqFactory;
  memorySeqFactory = factory;
  return old;
}

c4_Sequence* f4_CreateMemorySeq() {
  return memorySeqFactory != nullptr ? memorySeqFactory() : new c4_MemorySeq;
}

// --- c4_MemoryHandler -------------------------------------------------------------------

c4_MemoryHandler::c4_MemoryHandler(const c4_Property& prop) : c4_Handler(prop) {}

c4_MemoryHandler::~c4_MemoryHandler() {
  for (c4_Sequence* seq : _subviews)
    if (seq != nullptr) seq->DecRef();
}

void c4_MemoryHandler::Store(const c4_Bytes& buffer, std::string& value) const {
  value.assign((const char*)buffer.Contents(), buffer.Size());
  if (Property().Type() == c4_Property::kString && (value.empty() || value.back() != 0))
    value.push_back(0);
}

int c4_MemoryHandler::ItemSize(int index) {
  if (index < 0 || index >= (int)_values.size()) return 0;
  if (IsView()) return _subviews[index] != nullptr ? _subviews[index]->NumRows() : 0;
  const std::string& value = _values[index];
  // The size of a text is its length without the NUL.
  return Property().Type() == c4_Property::kString ? (int)value.size() - 1 : (int)value.size();
}

const void* c4_MemoryHandler::Get(int index, int& length) {
  if (index < 0 || index >= (int)_values.size()) {
    length = 0;
    return nullptr;
  }
  if (IsView()) {
    Subview(index);
    length = sizeof(c4_Sequence*);
    return &_subviews[index];
  }
  length = (int)_values[index].size();
  return _values[index].data();
}

void c4_MemoryHandler::Set(int index, const c4_Bytes& buffer) {
  if (index < 0 || index >= (int)_values.size()) return;
  if (!IsView()) {
    Store(buffer, _values[index]);  // in place: a row set over and over reuses its strings
    return;
  }
  c4_Sequence* source = nullptr;
  if (buffer.Size() == (int)sizeof source) memcpy(&source, buffer.Contents(), sizeof source);
  ReplaceSubview(index, source);
}

void c4_MemoryHandler::Insert(int index, const c4_Bytes& buffer, int count) {
  if (count <= 0 || index < 0 || index > (int)_values.size()) return;
  // A subview value inserted into several rows gives each row a copy of its own.
  std::string value;
  if (!IsView()) Store(buffer, value);
  _values.insert(_values.begin() + index, count, value);
  if (!IsView()) return;
  _subviews.insert(_subviews.begin() + index, count, nullptr);
  for (int i = 0; i < count; ++i) Set(index + i, buffer);
}

void c4_MemoryHandler::Remove(int index, int count) {
  if (count <= 0 || index < 0 || index + count > (int)_values.size()) return;
  _values.erase(_values.begin() + index, _values.begin() + index + count);
  if (!IsView()) return;
  for (int i = index; i < index + count; ++i)
    if (_subviews[i] != nullptr) _subviews[i]->DecRef();
  _subviews.erase(_subviews.begin() + index, _subviews.begin() + index + count);
}

bool c4_MemoryHandler::HasSubview(int index) {
  return IsView() && index >= 0 && index < (int)_subviews.size() && _subviews[index] != nullptr;
}

c4_Sequence* c4_MemoryHandler::Subview(int index) {
  if (_subviews[index] == nullptr) {
    _subviews[index] = new c4_MemorySeq;
    _subviews[index]->IncRef();
  }
  return _subviews[index];
}

void c4_MemoryHandler::ReplaceSubview(int index, c4_Sequence* source) {
  if (source != nullptr && source == _subviews[index]) return;
  c4_Sequence* copy = nullptr;
  if (source != nullptr) {
    // The copy is complete before the old subview goes: the source may live inside it.
    c4_View from(source);
    copy = new c4_MemorySeq;
    copy->IncRef();
    c4_View to(copy);
    for (int i = 0; i < from.NumProperties(); ++i) to.AddProperty(from.NthProperty(i));
    to.InsertAt(0, from);
  }
  if (_subviews[index] != nullptr) _subviews[index]->DecRef();
  _subviews[index] = copy;
}

// --- c4_MemorySeq -----------------------------------------------------------------------

c4_MemorySeq::c4_MemorySeq() : _numRows(0) {
  SetOwnsColumns();  // columns are only ever appended
}

c4_MemorySeq::~c4_MemorySeq() {
  for (c4_Handler* handler : _handlers) delete handler;
}

int c4_MemorySeq::AddHandler(c4_Handler* handler) {
  _handlers.push_back(handler);
  return (int)_handlers.size() - 1;
}

c4_Handler* c4_MemorySeq::CreateHandler(const c4_Property& prop) {
  return new c4_MemoryHandler(prop);
}
