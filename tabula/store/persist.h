// c4_Persist ties a storage's root handler sequence to its strategy: it hands columns the
// file image, registers the space they occupy, and (with the datafile work) drives loads,
// commits and the commit-aside store.
#ifndef TABULA_STORE_PERSIST_H_
#define TABULA_STORE_PERSIST_H_

#include "tabula/core/bytes.h"

class c4_Column;
class c4_HandlerSeq;
class c4_Strategy;

class c4_Persist {
 public:
  c4_Persist(c4_Strategy& strategy, bool owned, int mode);
  ~c4_Persist();
  c4_Persist(const c4_Persist&) = delete;
  c4_Persist& operator=(const c4_Persist&) = delete;

  c4_Strategy& Strategy() const { return _strategy; }
  int Mode() const { return _mode; }

  // Marks [pos, pos + len) of the datafile as in use by a loaded column.
  void OccupySpace(t4_i32 pos, t4_i32 len);

  // Commit-aside: the original position of diff number id, or -1 when no such diff is
  // known; and replaying that diff onto a column set up from it.
  t4_i32 LookupAside(int id);
  void ApplyAside(int id, c4_Column& column);

 private:
  c4_Strategy& _strategy;
  bool _owned;
  int _mode;
};

#endif  // TABULA_STORE_PERSIST_H_
