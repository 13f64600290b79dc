// The positional viewers: computed views whose rows are parent rows picked by position
// (slice, remap), combined row by row (product, pair, concatenation), or relabelled
// (rename). Each keeps its parent and argument views alive and computes every cell on
// demand; rows and cells that the parents no longer have read as cleared values.
#ifndef TABULA_VIEWS_POSITIONAL_H_
#define TABULA_VIEWS_POSITIONAL_H_

#include "tabula/views/custom.h"

// A viewer whose columns are fixed when it is made and whose cells each live in one cell
// of an underlying view. The hosting sequence takes its first columns from the template,
// in order, so a column index names a template property; Source says where that cell
// lives, and reads (and, for a writable viewer, writes) go there.
class c4_TemplateViewer : public c4_CustomViewer {
 public:
  explicit c4_TemplateViewer(bool writable) : _writable(writable) {}

  c4_View GetTemplate() override { return _template; }
  bool GetItem(int row, int column, c4_Bytes& buffer) override;
  // Writes only where the underlying view has the column, with the template's type.
  bool SetItem(int row, int column, const c4_Bytes& buffer) override;

 protected:
  // The cell behind (row, column), row not negative: the sequence and row it lives in,
  // and the property to read there. False when there is none; it then reads as the
  // cleared value.
  struct Cell {
    c4_Sequence* seq;
    int row;
    const c4_Property* prop;
  };
  virtual bool Source(int row, int column, Cell& cell);
  // Fills cell with row of seq in prop; false when prop is null or row negative.
  static bool CellAt(c4_Sequence& seq, int row, const c4_Property* prop, Cell& cell);

  // The property of column, or null for a column the template lacks (one added to the
  // hosting sequence later, which the viewer has no values for).
  const c4_Property* ColumnProp(int column) const;

  c4_View _template;

 private:
  bool _writable;
};

// Every step-th parent row from first up to (not including) limit, or up to the parent's
// current end when limit is negative; a negative step gives the same rows in reverse.
class c4_SliceViewer : public c4_TemplateViewer {
 public:
  c4_SliceViewer(c4_Sequence& seq, int first, int limit, int step);

  int GetSize() override;
  bool InsertRows(int position, c4_Cursor value, int count = 1) override;
  bool RemoveRows(int position, int count = 1) override;

 protected:
  bool Source(int row, int column, Cell& cell) override;

 private:
  c4_View _parent;
  int _first;
  int _limit;
  int _step;
};

// A viewer over a parent and an argument view. Its template is the parent's columns,
// followed by those of the argument's columns that the parent lacks when asked; the
// parent supplies the first, the argument the rest.
class c4_BinaryViewer : public c4_TemplateViewer {
 protected:
  c4_BinaryViewer(c4_Sequence& seq, const c4_View& argument, bool writable, bool argumentColumns);

  // The sequence that supplies column.
  c4_Sequence& Side(int column) const;

  c4_View _parent;
  c4_View _argument;
  int _parentColumns;
};

// Each parent row combined with every row of the argument. Read-only.
class c4_ProductViewer : public c4_BinaryViewer {
 public:
  c4_ProductViewer(c4_Sequence& seq, const c4_View& view);

  int GetSize() override;

 protected:
  bool Source(int row, int column, Cell& cell) override;
};

// The parent rows whose indices the map view's first (integer) property lists.
class c4_RemapWithViewer : public c4_TemplateViewer {
 public:
  c4_RemapWithViewer(c4_Sequence& seq, const c4_View& map);

  int GetSize() override;

 protected:
  bool Source(int row, int column, Cell& cell) override;

 private:
  c4_View _parent;
  c4_View _map;
};

// The parent's columns and the argument's side by side, row r with row r.
class c4_PairViewer : public c4_BinaryViewer {
 public:
  c4_PairViewer(c4_Sequence& seq, const c4_View& view);

  int GetSize() override;
  bool InsertRows(int position, c4_Cursor value, int count = 1) override;
  bool RemoveRows(int position, int count = 1) override;

 protected:
  bool Source(int row, int column, Cell& cell) override;
};

// The parent's rows followed by the argument's, in the parent's columns.
class c4_ConcatViewer : public c4_BinaryViewer {
 public:
  c4_ConcatViewer(c4_Sequence& seq, const c4_View& view);

  int GetSize() override;

 protected:
  bool Source(int row, int column, Cell& cell) override;
};

// The parent with one property presented under another name.
class c4_RenameViewer : public c4_TemplateViewer {
 public:
  c4_RenameViewer(c4_Sequence& seq, const c4_Property& oldProp, const c4_Property& newProp);

  int GetSize() override;

 protected:
  bool Source(int row, int column, Cell& cell) override;

 private:
  c4_View _parent;
  c4_Property _source;  // the parent's property that is renamed
  int _renamed;         // its column, -1 when nothing is renamed
  bool _typeClash;      // the new name's type differs: its values would be misread
};

c4_CustomViewer* f4_CustSlice(c4_Sequence& seq, int first, int limit, int step);
c4_CustomViewer* f4_CustProduct(c4_Sequence& seq, const c4_View& view);
c4_CustomViewer* f4_CustRemapWith(c4_Sequence& seq, const c4_View& view);
c4_CustomViewer* f4_CustPair(c4_Sequence& seq, const c4_View& view);
c4_CustomViewer* f4_CustConcat(c4_Sequence& seq, const c4_View& view);
c4_CustomViewer* f4_CustRename(c4_Sequence& seq, const c4_Property& oldProp,
                               const c4_Property& newProp);

#endif  // TABULA_VIEWS_POSITIONAL_H_
