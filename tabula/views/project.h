// c4_ProjectSeq: the rows of a base sequence with a subset or a reordering of its
// properties. It keeps a column map to the base's handlers and shares the base's rows, so
// it copies nothing and passes every change of the base on unchanged.
#ifndef TABULA_VIEWS_PROJECT_H_
#define TABULA_VIEWS_PROJECT_H_

#include "tabula/core/derived.h"

class c4_ProjectSeq : public c4_DerivedSeq {
 public:
  // The properties of in, in order, that the base has and removed (when not null) lacks;
  // with reorder, followed by the base's other properties in base order.
  c4_ProjectSeq(c4_Sequence& seq, c4_Sequence& in, bool reorder, c4_Sequence* removed);

  int NumHandlers() const override;
  c4_Handler& NthHandler(int column) const override;
  const c4_Sequence* HandlerContext(int column) const override;
  int AddHandler(c4_Handler* handler) override;
  int ItemSize(int index, int propId) override;
  bool Get(int index, int propId, c4_Bytes& buffer) override;
  void Set(int index, const c4_Property& prop, const c4_Bytes& buffer) override;
  // Row changes go to the base as a whole, so the columns this projection hides keep
  // as many rows as the others.
  void InsertAt(int index, c4_Cursor newElem, int count = 1) override;
  void RemoveAt(int index, int count = 1) override;
  void Move(int from, int to) override;
  void SetAt(int index, c4_Cursor newElem) override;

 protected:
  ~c4_ProjectSeq() override;

 private:
  // The base column behind a column of this projection.
  int BaseColumn(int column) const;

  c4_DWordArray _colMap;
  bool _frozen;    // made without reordering or removal: shows exactly the mapped columns
  int _omitCount;  // requested properties left out because they were to be removed
  int _baseCount;  // the base's column count when the projection was made
  int _maxColumn;  // the highest base column in the map, -1 when none
};

c4_Sequence* f4_CreateProject(c4_Sequence& seq, c4_Sequence& in, bool reorder,
                              c4_Sequence* removed = nullptr);

#endif  // TABULA_VIEWS_PROJECT_H_
