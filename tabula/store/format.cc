// The column formats: how each type of value is kept in columns and read back from the
// column references of a stored structure. This file holds what the formats share, the
// number formats (I, L, F, D) and the factory that picks a format for a property; the
// bytes and string formats are in format_bytes.cc, the subview format in
// format_subview.cc, and what each format writes into a commit in format_commit.cc.
#include "tabula/store/format.h"

#include <cstring>

#include "tabula/store/handler_seq.h"

// ---------------------------------------------------------------------------------------

c4_FormatHandler::c4_FormatHandler(const c4_Property& prop, c4_HandlerSeq& owner)
    : c4_Handler(prop), _owner(owner) {}

c4_FormatHandler::~c4_FormatHandler() {}

bool c4_FormatHandler::IsPersistent() const {
  return _owner.Persist() != nullptr;
}

// --- integers, longs, floats, doubles --------------------------------------------------

c4_FormatX::c4_FormatX(const c4_Property& prop, c4_HandlerSeq& owner, int width)
    : c4_FormatHandler(prop, owner), _data(owner.Persist(), width), _width(width) {}

c4_FormatX::~c4_FormatX() {}

void c4_FormatX::Define(int rows, c4_ReadCursor* ptr) {
  if (ptr == nullptr) {
    _data.SetLocation(0, 0);
  } else if (!_data.PullLocation(*ptr) || _data.ColSize() < 0 ||
             (rows > 0 && c4_ColOfInts::CalcAccessWidth(rows, _data.ColSize()) < 0)) {
    // No width fits this size for this many rows: the bytes cannot be these values.
    ptr->damaged = true;
    _data.SetLocation(0, 0);
  }
  _data.SetRowCount(rows);
}

void c4_FormatX::FlipBytes() {
  _data.FlipBytes();
}

int c4_FormatX::ItemSize(int index) {
  return _data.ItemSize(index);
}

const void* c4_FormatX::Get(int index, int& length) {
  return _data.Get(index, length);
}

void c4_FormatX::GetScalarBytes(int index, void* dest, int size) {
  int length = 0;
  const void* data = _data.Get(index, length);
  f4_CopyScalar(data, length, dest, size);
}

const c4_Bytes& c4_FormatX::Widen(const c4_Bytes& buffer, c4_Bytes& scratch) const {
  if (buffer.Size() >= _width) return buffer;
  t4_byte* p = scratch.SetBufferClear(_width);
  if (buffer.Size() > 0) std::memcpy(p, buffer.Contents(), buffer.Size());
  return scratch;
}

void c4_FormatX::Set(int index, const c4_Bytes& buffer) {
  c4_Bytes scratch;
  _data.Set(index, Widen(buffer, scratch));
}

void c4_FormatX::Insert(int index, const c4_Bytes& buffer, int count) {
  c4_Bytes scratch;
  _data.Insert(index, Widen(buffer, scratch), count);
}

void c4_FormatX::Remove(int index, int count) {
  _data.Remove(index, count);
}

void c4_FormatX::Unmapped() {
  // Only stored columns can point into a file image.
  if (IsPersistent()) _data.ReleaseImage();
}

// Eight bytes per value, whatever the values are.
static const int kWideBytes = 8;

c4_Format64::c4_Format64(const c4_Property& prop, c4_HandlerSeq& owner)
    : c4_FormatX(prop, owner, kWideBytes) {
  _data.SetAccessWidth(kWideBytes * 8);
}

void c4_Format64::Define(int rows, c4_ReadCursor* ptr) {
  if (ptr == nullptr) {
    _data.SetLocation(0, 0);
    FitRows(rows, false);
    return;
  }
  if (!_data.PullLocation(*ptr)) {
    ptr->damaged = true;
    _data.SetLocation(0, 0);
  }
  if (!FitRows(rows, true)) ptr->damaged = true;
}

bool c4_Format64::FitRows(int rows, bool stored) {
  // A stored 64-bit column holds exactly eight bytes per row; a column stored empty is
  // read as zeros. Read from a datafile, those zeros take no memory: a datafile's rows are
  // bounded by its size only as far as they hold values, and eight bytes a row for each
  // of many empty columns would cost far more than the file holds.
  const bool fits = _data.ColSize() == 0 || _data.ColSize() == (t4_i64)rows * kWideBytes;
  if (!fits) _data.SetLocation(0, 0);
  if (_data.ColSize() == 0 && rows > 0 && !(fits && stored))
    _data.InsertData(0, rows * kWideBytes, true);
  _data.SetRowCount(rows);
  _data.SetAccessWidth(kWideBytes * 8);
  return fits;
}

// --- factory -----------------------------------------------------

namespace {

typedef c4_Handler* (*tCreate)(const c4_Property&, c4_HandlerSeq&);

template <typename T>
c4_Handler* Create(const c4_Property& prop, c4_HandlerSeq& seq) {
  return new T(prop, seq);
}

struct FormatEntry {
  char type;
  tCreate create;
};

const FormatEntry kFormats[] = {
    {c4_Property::kInt, Create<c4_FormatX>},   {c4_Property::kLong, Create<c4_FormatL>},
    {c4_Property::kFloat, Create<c4_FormatF>}, {c4_Property::kDouble, Create<c4_FormatD>},
    {c4_Property::kBytes, Create<c4_FormatB>}, {c4_Property::kString, Create<c4_FormatS>},
    {c4_Property::kView, Create<c4_FormatV>},
};

const FormatEntry* FindFormat(char type) {
  for (const FormatEntry& entry : kFormats)
    if (entry.type == type) return &entry;
  return nullptr;
}

}  // namespace

c4_Handler* f4_CreateFormat(const c4_Property& prop, c4_HandlerSeq& seq) {
  const FormatEntry* entry = FindFormat(prop.Type());
  return entry != nullptr ? entry->create(prop, seq) : nullptr;
}
