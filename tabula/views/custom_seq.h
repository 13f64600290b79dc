// c4_CustomSeq and c4_CustomHandler: the sequence that hosts a c4_CustomViewer and makes
// its computed rows an ordinary view. The sequence has one c4_CustomHandler per column of
// the viewer's template; every cell read or write goes through the viewer, and row
// insertions and removals are offered to it. No values are kept here.
#ifndef TABULA_VIEWS_CUSTOM_SEQ_H_
#define TABULA_VIEWS_CUSTOM_SEQ_H_

#include "tabula/core/handler.h"
#include "tabula/store/handler_seq.h"
#include "tabula/views/custom.h"

class c4_CustomSeq : public c4_HandlerSeq {
 public:
  // Takes ownership of viewer.
  explicit c4_CustomSeq(c4_CustomViewer* viewer);

  // The failures (c4_View::Failure) a refused change leaves behind.
  static const char* const kRefusedInsert;
  static const char* const kRefusedRemove;
  static const char* const kRefusedSet;
  static const char* const kRefusedMove;

  int NumRows() const override;
  bool RestrictSearch(c4_Cursor cursor, int& pos, int& count) override;
  void InsertAt(int index, c4_Cursor newElem, int count = 1) override;
  void RemoveAt(int index, int count = 1) override;
  void Move(int from, int to) override;
  c4_Handler* CreateHandler(const c4_Property& prop) override;

  bool DoGet(int row, int column, c4_Bytes& buffer);
  void DoSet(int row, int column, const c4_Bytes& buffer);

 protected:
  ~c4_CustomSeq() override;

 private:
  c4_CustomViewer* _viewer;
  bool _inited;
};

class c4_CustomHandler : public c4_Handler {
 public:
  c4_CustomHandler(const c4_Property& prop, c4_CustomSeq& seq);

  int ItemSize(int index) override;
  // The value lives in the sequence's shared buffer until the next read through it.
  const void* Get(int index, int& length) override;
  void Set(int index, const c4_Bytes& buffer) override;
  // Row changes go through the sequence, which offers them to the viewer.
  void Insert(int index, const c4_Bytes& buffer, int count) override;
  void Remove(int index, int count) override;

 private:
  int Column() const;

  c4_CustomSeq& _seq;
};

#endif  // TABULA_VIEWS_CUSTOM_SEQ_H_
