// The custom view framework: the defaults of c4_CustomViewer, the sequence that hosts a
// viewer (c4_CustomSeq) with its per-column handler, in which the c4_View constructor of
// custom.h wraps a viewer.
#include "tabula/views/custom_seq.h"

#include "tabula/core/memory_seq.h"

// ---- c4_CustomViewer: a viewer that only reads, and cannot narrow searches.

c4_CustomViewer::~c4_CustomViewer() {}

int c4_CustomViewer::Lookup(c4_Cursor, int& count) {
  count = GetSize();
  return 0;
}

bool c4_CustomViewer::SetItem(int, int, const c4_Bytes&) {
  return false;
}

bool c4_CustomViewer::InsertRows(int, c4_Cursor, int) {
  return false;
}

bool c4_CustomViewer::RemoveRows(int, int) {
  return false;
}

// ---- c4_CustomSeq

const char* const c4_CustomSeq::kRefusedInsert = "the computed view refused to insert rows";
const char* const c4_CustomSeq::kRefusedRemove = "the computed view refused to remove rows";
const char* const c4_CustomSeq::kRefusedSet = "the computed view refused to set a value";
const char* const c4_CustomSeq::kRefusedMove = "a computed view cannot move rows";

c4_CustomSeq::c4_CustomSeq(c4_CustomViewer* viewer)
    : c4_HandlerSeq(nullptr), _viewer(viewer), _inited(false) {
  // While not ready the sequence reports no rows, so adding the columns fills in nothing.
  c4_View layout = _viewer->GetTemplate();
  for (int i = 0; i < layout.NumProperties(); ++i) PropIndex(layout.NthProperty(i));
  _inited = true;
}

c4_CustomSeq::~c4_CustomSeq() {
  delete _viewer;
}

int c4_CustomSeq::NumRows() const {
  return _inited ? _viewer->GetSize() : 0;
}

bool c4_CustomSeq::RestrictSearch(c4_Cursor cursor, int& pos, int& count) {
  if (count <= 0) {
    count = 0;
    return false;
  }
  int n;
  int start = _viewer->Lookup(cursor, n);
  if (start < 0) return true;
  if (n <= 0) {
    count = 0;
    return false;
  }
  if (pos < start) {
    count -= start - pos;
    pos = start;
  }
  if (start + n < pos + count) count = start + n - pos;
  if (count > 0) return true;
  count = 0;
  return false;
}

// Row changes are the viewer's to make or refuse; a refusal is left on the sequence for the
// caller (c4_View::Failure). The views derived from a computed view are not told (they are
// rebuilt by whoever changes the rows).
void c4_CustomSeq::InsertAt(int index, c4_Cursor newElem, int count) {
  if (!_viewer->InsertRows(index, newElem, count)) MarkFailed(kRefusedInsert);
}

void c4_CustomSeq::RemoveAt(int index, int count) {
  if (!_viewer->RemoveRows(index, count)) MarkFailed(kRefusedRemove);
}

// A viewer has no operation that moves a row.
void c4_CustomSeq::Move(int, int) {
  MarkFailed(kRefusedMove);
}

c4_Handler* c4_CustomSeq::CreateHandler(const c4_Property& prop) {
  return new c4_CustomHandler(prop, *this);
}

bool c4_CustomSeq::DoGet(int row, int column, c4_Bytes& buffer) {
  return _viewer->GetItem(row, column, buffer);
}

void c4_CustomSeq::DoSet(int row, int column, const c4_Bytes& buffer) {
  if (!_viewer->SetItem(row, column, buffer)) MarkFailed(kRefusedSet);
}

// ---- c4_CustomHandler

c4_CustomHandler::c4_CustomHandler(const c4_Property& prop, c4_CustomSeq& seq)
    : c4_Handler(prop), _seq(seq) {}

int c4_CustomHandler::Column() const {
  return _seq.PropIndex(PropId());
}

int c4_CustomHandler::ItemSize(int index) {
  c4_Bytes& buffer = _seq.Buffer();
  return _seq.DoGet(index, Column(), buffer) ? buffer.Size() : 0;
}

const void* c4_CustomHandler::Get(int index, int& length) {
  c4_Bytes& buffer = _seq.Buffer();
  if (!_seq.DoGet(index, Column(), buffer)) ClearBytes(buffer);
  length = buffer.Size();
  return buffer.Contents();
}

void c4_CustomHandler::Set(int index, const c4_Bytes& buffer) {
  _seq.DoSet(index, Column(), buffer);
}

void c4_CustomHandler::Insert(int, const c4_Bytes&, int) {}

void c4_CustomHandler::Remove(int, int) {}

// ---- the sequence of a c4_View over a viewer

c4_Sequence* f4_CreateCustomSeq(c4_CustomViewer* viewer) {
  return viewer != nullptr ? new c4_CustomSeq(viewer) : f4_CreateMemorySeq();
}
