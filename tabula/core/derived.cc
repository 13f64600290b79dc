// c4_DerivedSeq: a sequence over a parent with the same rows and columns. It depends on the
// parent from construction to destruction (holding a reference through Attach) and passes
// each change of the parent on to its own dependents unchanged. Subclasses with row maps
// (filters, sorts) override what differs.
#include "tabula/core/derived.h"

c4_DerivedSeq::c4_DerivedSeq(c4_Sequence& parent) : _seq(parent) {
  _seq.Attach(this);
}

c4_DerivedSeq::~c4_DerivedSeq() {
  _seq.Detach(this);
}

int c4_DerivedSeq::RemapIndex(int index, const c4_Sequence* seq) const {
  return seq == this ? index : _seq.RemapIndex(index, seq);
}

int c4_DerivedSeq::NumRows() const {
  return _seq.NumRows();
}

int c4_DerivedSeq::NumHandlers() const {
  return _seq.NumHandlers();
}

c4_Handler& c4_DerivedSeq::NthHandler(int column) const {
  return _seq.NthHandler(column);
}

const c4_Sequence* c4_DerivedSeq::HandlerContext(int column) const {
  return _seq.HandlerContext(column);
}

int c4_DerivedSeq::AddHandler(c4_Handler* handler) {
  return _seq.AddHandler(handler);
}

c4_Handler* c4_DerivedSeq::CreateHandler(const c4_Property& prop) {
  return _seq.CreateHandler(prop);
}

void c4_DerivedSeq::SetNumRows(int count) {
  _seq.SetNumRows(count);
}

// Rows map one to one, so the parent's change is this sequence's change, announced to its
// own dependents. A kind it does not know yields a notifier that announces nothing.
c4_Notifier* c4_DerivedSeq::PreChange(c4_Notifier& nf) {
  if (GetDependencies() == nullptr) return nullptr;

  c4_Notifier* change = new c4_Notifier(this);
  switch (nf.Type()) {
    case c4_Notifier::kSetAt:
      change->StartSetAt(nf.Index(), *nf.Cursor());
      break;
    case c4_Notifier::kInsertAt:
      change->StartInsertAt(nf.Index(), *nf.Cursor(), nf.Count());
      break;
    case c4_Notifier::kRemoveAt:
      change->StartRemoveAt(nf.Index(), nf.Count());
      break;
    case c4_Notifier::kMove:
      change->StartMove(nf.Index(), nf.Count());
      break;
    case c4_Notifier::kSet:
      change->StartSet(nf.Index(), nf.PropId(), *nf.Bytes());
      break;
    default:
      break;
  }
  return change;
}
