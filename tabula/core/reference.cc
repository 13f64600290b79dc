// c4_Reference and its typed forms: one cell, read through the sequence's Get and written
// through its Set, converted between stored bytes and a typed value. c4_BytesRef also
// reads and rewrites parts of a byte value, straight in its memo column when it has one.
#include <cstring>
#include <limits>

#include "tabula/core/handler.h"
#include "tabula/core/property.h"
#include "tabula/core/sequence.h"
#include "tabula/core/view.h"

namespace {

// Numbers are stored in native order.
template <typename T>
void WriteScalar(const c4_Reference& ref, T value) {
  ref.SetData(c4_Bytes(&value, sizeof value));
}

// An owned copy: values handed out by a handler may lie in a buffer that its next read or
// any write of the same column reuses.
c4_Bytes Private(const c4_Bytes& value) {
  return c4_Bytes(value.Contents(), value.Size(), true);
}

}  // namespace

bool c4_Reference::GetData(c4_Bytes& buffer) const {
  return _cursor._seq->Get(_cursor._index, _property.GetId(), buffer);
}

void c4_Reference::SetData(const c4_Bytes& buffer) const {
  _cursor._seq->Set(_cursor._index, _property, buffer);
}

int c4_Reference::GetSize() const {
  return _cursor._seq->ItemSize(_cursor._index, _property.GetId());
}

c4_Reference& c4_Reference::operator=(const c4_Reference& other) {
  c4_Bytes value;
  other.GetData(value);
  SetData(Private(value));  // the source may lie in the very column this write changes
  return *this;
}

bool operator==(const c4_Reference& a, const c4_Reference& b) {
  c4_Bytes va;
  bool hasA = a.GetData(va);
  va = Private(va);  // reading b may reuse the buffer that a's value lies in
  c4_Bytes vb;
  bool hasB = b.GetData(vb);
  if (!hasA) va.SetBufferClear(vb.Size());
  if (!hasB) vb.SetBufferClear(va.Size());
  return va == vb;
}

template <typename Value, typename Stored>
c4_NumRef<Value, Stored>::operator Value() const {
  Stored value;
  _cursor._seq->GetScalar(_cursor._index, _property.GetId(), &value, sizeof value);
  return value;
}

template <typename Value, typename Stored>
c4_NumRef<Value, Stored>& c4_NumRef<Value, Stored>::operator=(Value value) {
  WriteScalar(*this, (Stored)value);
  return *this;
}

template class c4_NumRef<t4_i32, t4_i32>;
template class c4_NumRef<t4_i64, t4_i64>;
template class c4_NumRef<double, float>;
template class c4_NumRef<double, double>;

c4_BytesRef::operator c4_Bytes() const {
  c4_Bytes result;
  GetData(result);
  return result;
}

c4_BytesRef& c4_BytesRef::operator=(const c4_Bytes& value) {
  SetData(value);
  return *this;
}

// Stored text ends in its NUL. A value that does not (bytes under a text property, damaged
// data) is handed out as a terminated copy in the sequence's temporary buffer, so no
// reader runs past the value.
c4_StringRef::operator const char*() const {
  c4_Bytes data;
  if (!GetData(data) || data.Size() <= 0) return "";
  const char* text = (const char*)data.Contents();
  if (text[data.Size() - 1] == 0) return text;

  c4_Bytes terminated;
  t4_byte* p = terminated.SetBuffer(data.Size() + 1);
  memcpy(p, data.Contents(), data.Size());
  p[data.Size()] = 0;
  c4_Bytes& buffer = _cursor._seq->Buffer();
  buffer.Swap(terminated);
  return (const char*)buffer.Contents();
}

// A null pointer stores the empty text rather than being dereferenced.
c4_StringRef& c4_StringRef::operator=(const char* value) {
  if (value == nullptr) value = "";
  SetData(c4_Bytes(value, (int)strlen(value) + 1));
  return *this;
}

// A value of any other size than a sequence pointer (nothing stored, damaged data) gives
// the view of a null sequence.
c4_ViewRef::operator c4_View() const {
  // Only a subview column holds sequence addresses. A column of another type under this
  // name (a datafile can name a number or bytes column where a view is asked for) reads
  // as an empty view: its bytes are never taken for an address.
  c4_Sequence& owner = *_cursor._seq;
  const int column = owner.PropIndex(_property.GetId());
  if (column < 0 || owner.NthHandler(column).Property().Type() != c4_Property::kView)
    return c4_View();
  c4_Bytes data;
  c4_Sequence* seq = nullptr;
  if (GetData(data) && data.Size() == (int)sizeof seq) memcpy(&seq, data.Contents(), sizeof seq);
  return c4_View(seq);
}

c4_ViewRef& c4_ViewRef::operator=(const c4_View& value) {
  c4_Sequence* seq = value.Sequence();
  SetData(c4_Bytes(&seq, sizeof seq));
  return *this;
}

namespace {

// The handler and handler row of a cell, for the partial byte operations that go to the
// handler directly. The row is mapped into the handler's own row numbering, as a sorted
// or filtered sequence numbers its rows differently from the handlers it uses.
struct CellHandler {
  c4_Handler* handler;
  int row;
  const c4_Sequence* owner;  // the sequence whose column the handler is
};

CellHandler FindCell(c4_Sequence& seq, int index, int propId) {
  int column = seq.PropIndex(propId);
  if (column < 0) return {nullptr, -1, nullptr};
  const c4_Sequence* owner = seq.HandlerContext(column);
  int row = seq.RemapIndex(index, owner);
  if (row < 0) return {nullptr, -1, nullptr};
  return {&seq.NthHandler(column), row, owner};
}

// How Modify changes a value of size `size`: `diff` bytes inserted (diff > 0) or removed
// (diff < 0) at `pos`, then the given bytes written at their offset.
struct Edit {
  t4_i32 pos;
  t4_i32 diff;
};

// Returns false when the new value would not fit a 32-bit size.
bool PlanEdit(t4_i32 size, t4_i32 offset, int n, int diff, Edit& edit) {
  int64_t end = (int64_t)offset + n;
  int64_t overshoot = end - size;
  int64_t change = diff;
  if (change < overshoot) change = overshoot;  // the written bytes always fit
  // Never remove past the value's end (size - end is positive whenever change < 0).
  if (change < 0 && -change > size - end) change = -(size - end);
  if (size + change > std::numeric_limits<t4_i32>::max()) return false;

  int64_t pos = end;
  if (change > 0) pos = overshoot > 0 ? size : change > n ? offset : end - change;
  edit.pos = (t4_i32)pos;
  edit.diff = (t4_i32)change;
  return true;
}

// Builds the edited value in `out`; the bytes an insertion adds and no write covers are 0.
void ApplyEdit(const c4_Bytes& value, const Edit& edit, t4_i32 offset, const c4_Bytes& bytes,
               c4_Bytes& out) {
  const t4_byte* src = value.Contents();
  int size = value.Size();
  t4_byte* dst = out.SetBufferClear(size + edit.diff);
  if (edit.pos > 0) memcpy(dst, src, edit.pos);
  int kept = edit.diff < 0 ? edit.pos - edit.diff : edit.pos;  // first source byte after the edit
  int moved = size - kept;
  if (moved > 0) memcpy(dst + edit.pos + (edit.diff > 0 ? edit.diff : 0), src + kept, moved);
  if (bytes.Size() > 0) memcpy(dst + offset, bytes.Contents(), bytes.Size());
}

}  // namespace

// A negative offset, like a range that starts past the end, gives an empty result.
c4_Bytes c4_BytesRef::Access(t4_i32 offset, int length) const {
  c4_Sequence& seq = *_cursor._seq;
  CellHandler cell = FindCell(seq, _cursor._index, _property.GetId());
  if (cell.handler == nullptr || offset < 0) return c4_Bytes();

  int size = cell.handler->ItemSize(cell.row);
  if (length == 0 || (int64_t)offset + length > size) length = (int)(size - (int64_t)offset);
  if (length <= 0) return c4_Bytes();

  c4_Bytes& buffer = seq.Buffer();
  if (cell.handler->FetchMemo(cell.row, offset, length, buffer)) return Private(buffer);

  c4_Bytes whole;
  GetData(whole);
  if (offset + length > whole.Size()) return c4_Bytes();  // the two sizes disagree: damaged
  return c4_Bytes(whole.Contents() + offset, length, true);
}

// A negative offset, or a result larger than a 32-bit size, changes nothing and reports
// false; a negative diff never removes more than the bytes after the written range.
bool c4_BytesRef::Modify(const c4_Bytes& bytes, t4_i32 offset, int diff) const {
  c4_Sequence& seq = *_cursor._seq;
  CellHandler cell = FindCell(seq, _cursor._index, _property.GetId());
  if (cell.handler == nullptr || offset < 0) return false;

  Edit edit;
  if (!PlanEdit(cell.handler->ItemSize(cell.row), offset, bytes.Size(), diff, edit)) return false;
  if (cell.handler->EditMemo(cell.row, edit.pos, edit.diff, offset, bytes)) {
    // Edited in place by the handler, past the notifiers: the change is counted by hand,
    // for the sequence the cell was reached through and the one that holds the column.
    seq.CountChange();
    if (cell.owner != &seq) const_cast<c4_Sequence*>(cell.owner)->CountChange();
    return true;
  }

  c4_Bytes whole;
  GetData(whole);
  // Plan again on the value actually read, should the handler's size have disagreed.
  if (!PlanEdit(whole.Size(), offset, bytes.Size(), diff, edit)) return false;
  c4_Bytes edited;
  ApplyEdit(whole, edit, offset, bytes, edited);
  SetData(edited);
  return true;
}
