// c4_CustomViewer: the interface of computed views. A viewer reports its columns (a
// template view), its row count and the value of any cell; wrapping it in a c4_View (which
// hosts it in a custom sequence) makes it an ordinary view that can be read, searched,
// sorted and derived from again.
#ifndef TABULA_VIEWS_CUSTOM_H_
#define TABULA_VIEWS_CUSTOM_H_

#include "tabula/core/view.h"

class c4_CustomViewer {
 public:
  c4_CustomViewer() = default;
  virtual ~c4_CustomViewer();
  c4_CustomViewer(const c4_CustomViewer&) = delete;
  c4_CustomViewer& operator=(const c4_CustomViewer&) = delete;

  // An empty view with the viewer's properties, in column order (asked once).
  virtual c4_View GetTemplate() = 0;
  // The current number of rows.
  virtual int GetSize() = 0;
  // The first row that can match the key row at cursor, with the candidate count; -1 when
  // the viewer cannot narrow the search.
  virtual int Lookup(c4_Cursor key, int& count);
  // The value of a cell into buffer; false reads as the type's cleared value.
  virtual bool GetItem(int row, int column, c4_Bytes& buffer) = 0;
  // Stores a cell value, inserts count copies of a row at position, removes count rows;
  // each returns false when refused (the defaults refuse: a read-only viewer).
  virtual bool SetItem(int row, int column, const c4_Bytes& buffer);
  virtual bool InsertRows(int position, c4_Cursor value, int count = 1);
  virtual bool RemoveRows(int position, int count = 1);

  // The same, with a row reference for the cursor.
  int Lookup(const c4_RowRef& key, int& count) { return Lookup(&key, count); }
  bool InsertRows(int position, const c4_RowRef& value, int count = 1) {
    return InsertRows(position, &value, count);
  }
};

// A new sequence hosting viewer (which it then owns), or a new empty in-memory one for null.
c4_Sequence* f4_CreateCustomSeq(c4_CustomViewer* viewer);

// The c4_View constructor declared in core/view.h: a view on f4_CreateCustomSeq(viewer).
inline c4_View::c4_View(c4_CustomViewer* viewer) : _seq(f4_CreateCustomSeq(viewer)) {
  IncSeqRef();
}

#endif  // TABULA_VIEWS_CUSTOM_H_
