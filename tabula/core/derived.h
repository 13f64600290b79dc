// c4_DerivedSeq: a sequence over a parent that maps rows one to one and passes every
// change of the parent on to its own dependents. Filters, sorts and projections build on it.
#ifndef TABULA_CORE_DERIVED_H_
#define TABULA_CORE_DERIVED_H_

#include "tabula/core/sequence.h"

class c4_DerivedSeq : public c4_Sequence {
 public:
  int RemapIndex(int index, const c4_Sequence* seq) const override;
  int NumRows() const override;
  int NumHandlers() const override;
  c4_Handler& NthHandler(int column) const override;
  const c4_Sequence* HandlerContext(int column) const override;
  int AddHandler(c4_Handler* handler) override;
  c4_Handler* CreateHandler(const c4_Property& prop) override;
  void SetNumRows(int count) override;
  c4_Notifier* PreChange(c4_Notifier& nf) override;

 protected:
  explicit c4_DerivedSeq(c4_Sequence& parent);
  ~c4_DerivedSeq() override;

  c4_Sequence& _seq;
};

#endif  // TABULA_CORE_DERIVED_H_
