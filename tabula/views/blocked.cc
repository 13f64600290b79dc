// The blocked view: one large logical view stored as a table of blocks of at most about a
// thousand rows, so that an insert or delete touches one block and an offset table rather
// than every row after it.
//
// The base has one row per block, each holding its block as a subview "_B"; its last row
// holds the separator block. Between data blocks i and i + 1 lies one logical row stored not
// in either block but as row i of the separator block, and offset i is the logical number of
// that separator (the last offset is the logical row count). All of this is ordinary data of
// the base, so a stored blocked view persists as it is; only the offsets are recomputed when a
// view is opened. Rows move between blocks with RelocateRows where the blocks allow it, which
// exchanges column entries instead of copying values.
//
// Rows are changed inside the blocks; the block table itself changes only when a block is
// added or dropped. A table that refuses such a change (a read-only view, a selection or
// sort of the table) is met at that point, and the view puts back what it had done:
// - an insert that needs a new block is undone and refused;
// - a removal that would drop whole blocks is refused before anything changed;
// - a merge is undone; a removal that had to merge away the separator after its block
//   rotates the next block's first row into the separator instead, and one that only
//   rebalances keeps the smaller block. Such removals are taken: the table only loses a
//   change of its own layout, and it keeps the refusal it reported.
#include <cstdint>

#include "tabula/core/array.h"
#include "tabula/core/check.h"
#include "tabula/core/sequence.h"
#include "tabula/store/handler_seq.h"
#include "tabula/store/view_store.h"
#include "tabula/views/cell_access.h"
#include "tabula/views/custom_seq.h"
#include "tabula/views/mapped.h"

namespace {

// A block that grows past this many rows is split.
const int kMaxBlock = 1000;
// Appending fills a block to this many rows before a separator starts the next one.
const int kAppendFill = 999;
// A massive insert cuts tail blocks of kTailSplit - 1 rows off a block of kMassive rows or
// more (splitting at size - kTailSplit leaves that many rows after the new separator).
const int kMassive = 2000;
const int kTailSplit = 1002;
// A block that falls below this many rows is merged with its neighbour; when a delete leaves
// the next block above this size, a separator is rotated in from it instead.
const int kMinBlock = 500;

// Moves rows between two blocks: without copying values where the blocks share a stored
// structure, else by copying the rows over and removing them.
void MoveRows(c4_View& from, int first, int count, c4_View& to, int position) {
  if (count <= 0) return;
  if (from.IsCompatibleWith(to)) {
    from.RelocateRows(first, count, to, position);
    return;
  }
  to.InsertAt(position, c4_Row(), count);
  for (int k = 0; k < count; ++k) to.SetAt(position + k, from[first + k]);
  from.RemoveAt(first, count);
}

// Whether the row counts of a block table's blocks can be told from the table alone: a
// stored or in-memory table tells them without reading the blocks (the row count of a
// subview cell is its item size), so that opening a large blocked view reads only the blocks
// it is asked for; other tables go through each block. A computed table is a handler
// sequence too, but its item sizes are those of the values it hands out (a subview's is the
// size of a sequence pointer), so it goes through the blocks.
bool CountsRowsInPlace(c4_View& base) {
  c4_Sequence* seq = base.Sequence();
  return dynamic_cast<c4_HandlerSeq*>(seq) != nullptr &&
         dynamic_cast<c4_CustomSeq*>(seq) == nullptr;
}

// The row count of block index; inPlace as CountsRowsInPlace(base) says.
int RowsOfBlock(c4_View& base, const c4_ViewProp& prop, int index, bool inPlace) {
  if (inPlace) return base.Sequence()->ItemSize(index, prop.GetId());
  return ((c4_View)prop(base[index])).GetSize();
}

}  // namespace

c4_BlockedViewer::c4_BlockedViewer(c4_Sequence& seq) : _base(&seq), _pBlock("_B"), _usable(false) {
  int col = _base.AddProperty(_pBlock);
  // A "_B" that is not a subview column cannot be read as blocks: the view stays empty.
  if (col < 0 || _base.NthProperty(col).Type() != c4_Property::kView) return;
  if (_base.GetSize() < 2) _base.SetSize(2);

  // Opening reads one row count per block and nothing else of the blocks.
  const int blocks = _base.GetSize() - 1;
  const bool inPlace = CountsRowsInPlace(_base);
  _offsets.SetSize(blocks);
  int64_t offset = -1;
  int counted = 0;
  for (; counted < blocks; ++counted) {
    offset += RowsOfBlock(_base, _pBlock, counted, inPlace) + 1;
    if (offset > INT32_MAX) break;
    _offsets.ElementAt(counted) = (t4_i32)offset;
  }
  // A block table whose separator block does not hold exactly one row between each pair of
  // data blocks (or whose rows do not fit a row number) is damaged: rather than read past a
  // block's end, the view presents no rows and refuses changes.
  if (counted != blocks || RowsOfBlock(_base, _pBlock, blocks, inPlace) != blocks - 1) {
    _offsets.SetSize(0);
    return;
  }
  _layout = Block(0).Clone();
  _usable = true;
  TB_CHECK_VALID(*this);
}

c4_BlockedViewer::~c4_BlockedViewer() = default;

c4_View c4_BlockedViewer::Block(int index) const {
  return (c4_View)_pBlock(_base[index]);
}

c4_View c4_BlockedViewer::GetTemplate() {
  return _layout.Clone();
}

int c4_BlockedViewer::GetSize() {
  return _usable ? _offsets.GetAt(Last()) : 0;
}

void c4_BlockedViewer::AssertValid() const {
  if (!_usable) return;
  const char* const kClass = "c4_BlockedViewer";
  c4_View base = _base;
  const int blocks = base.GetSize() - 1;
  f4_Invariant(_offsets.GetSize() == blocks, kClass, "the offsets are not one per data block",
               _offsets.GetSize());
  const bool inPlace = CountsRowsInPlace(base);
  int64_t offset = -1;
  for (int i = 0; i < blocks; ++i) {
    offset += RowsOfBlock(base, _pBlock, i, inPlace) + 1;
    f4_Invariant(_offsets.GetAt(i) == offset, kClass,
                 "an offset is not the logical number of its separator", i);
  }
  // With every offset right the last one is the row count; what remains is the separators.
  f4_Invariant(RowsOfBlock(base, _pBlock, blocks, inPlace) == blocks - 1, kClass,
               "the separator block does not hold one row between each two data blocks", blocks);
}

// The offsets and blocks change together; each change is checked once it is complete
// (check.h). A whole check reads one row count per block; past kCheckSpan blocks (a quarter
// of a million rows) it goes at the pace check.h sets.

int c4_BlockedViewer::Slot(int& position) {
  const int lo = f4_LowerBound(0, Last(), [&](int mid) { return _offsets.GetAt(mid) < position; });
  if (lo > 0) position -= _offsets.GetAt(lo - 1) + 1;
  return lo;
}

void c4_BlockedViewer::AddToOffsets(int from, int delta) {
  for (int i = from; i < _offsets.GetSize(); ++i) _offsets.ElementAt(i) += delta;
}

// The block and row within it that hold logical row `row`, and the property of `column`.
bool c4_BlockedViewer::Locate(int row, int column, c4_View& block, int& local, int& propId) {
  // Columns are matched by property, as every block is a view of its own.
  if (row < 0 || row >= GetSize() || column < 0 || column >= _layout.NumProperties()) return false;
  local = row;
  int i = Slot(local);
  if (_offsets.GetAt(i) == row) {  // the separator after block i
    block = Block(_base.GetSize() - 1);
    local = i;
  } else {
    block = Block(i);
  }
  propId = _layout.NthProperty(column).GetId();
  return true;
}

bool c4_BlockedViewer::GetItem(int row, int column, c4_Bytes& buffer) {
  c4_View block;
  int local, propId;
  return Locate(row, column, block, local, propId) && block.Sequence()->Get(local, propId, buffer);
}

bool c4_BlockedViewer::SetItem(int row, int column, const c4_Bytes& buffer) {
  TB_CHECK_ON_RETURN_SIZED(*this, _offsets.GetSize());
  c4_View block;
  int local, propId;
  if (!Locate(row, column, block, local, propId)) return false;
  c4_RefusalWatch watch(block);
  block.Sequence()->Set(local, _layout.NthProperty(column), buffer);
  return !watch.Refused();
}

bool c4_BlockedViewer::NewBlock(int index, c4_View& block) {
  c4_RefusalWatch watch(_base);
  _base.InsertAt(index, c4_Row());
  if (watch.Refused()) return false;
  block = Block(index);
  // A stored block has the structure of its field already; an in-memory one gets the
  // properties of the first block, so that all blocks present the same columns.
  for (int p = 0; p < _layout.NumProperties(); ++p) block.AddProperty(_layout.NthProperty(p));
  return true;
}

bool c4_BlockedViewer::Split(int block, int row) {
  c4_View from = Block(block);
  int size = from.GetSize();
  c4_View to;
  if (!NewBlock(block + 1, to)) return false;
  _offsets.InsertAt(block, _offsets.GetAt(block) - size + row);
  MoveRows(from, row + 1, size - row - 1, to, 0);
  c4_View separators = Block(_base.GetSize() - 1);
  MoveRows(from, row, 1, separators, block);
  return true;
}

bool c4_BlockedViewer::Merge(int block) {
  c4_View into = Block(block);
  c4_View next = Block(block + 1);
  c4_View separators = Block(_base.GetSize() - 1);
  t4_i32 offset = _offsets.GetAt(block);
  int own = into.GetSize(), moved = next.GetSize();
  _offsets.RemoveAt(block);
  MoveRows(separators, block, 1, into, own);
  MoveRows(next, 0, moved, into, own + 1);
  c4_RefusalWatch watch(_base);
  _base.RemoveAt(block + 1);
  if (!watch.Refused()) return true;
  // The table keeps its blocks: the rows go back where they were.
  MoveRows(into, own + 1, moved, next, 0);
  MoveRows(into, own, 1, separators, block);
  _offsets.InsertAt(block, offset);
  return false;
}

bool c4_BlockedViewer::InsertRows(int position, c4_Cursor value, int count) {
  TB_CHECK_ON_RETURN_SIZED(*this, _offsets.GetSize());
  if (!_usable) return false;
  if (count <= 0) return true;
  int size = GetSize();
  if (position < 0) position = 0;
  if (position > size) position = size;
  bool atEnd = position == size;

  c4_Row copy(*value);  // the cursor may name a row of this view, which the insert moves
  int local = position;
  int i = Slot(local);  // at a separator, this is the end of the block before it
  c4_View block = Block(i);
  c4_RefusalWatch watch(block);
  block.InsertAt(local, copy, count);
  if (watch.Refused()) return false;
  AddToOffsets(i, count);

  // A table that takes one new block takes the next: only the first split can be refused.
  bool split = true;
  bool first = true;
  while (split && block.GetSize() >= kMassive) {
    split = Split(i, block.GetSize() - kTailSplit);
    if (split) first = false;
  }
  if (split && block.GetSize() > kMaxBlock) {
    split = Split(i, atEnd ? kAppendFill : block.GetSize() / 2);
    if (split) first = false;
  }
  if (split || !first) return true;
  block.RemoveAt(local, count);
  AddToOffsets(i, -count);
  return false;
}

bool c4_BlockedViewer::RemoveRows(int position, int count) {
  TB_CHECK_ON_RETURN_SIZED(*this, _offsets.GetSize());
  if (!_usable) return false;
  int size = GetSize();
  if (position < 0 || position >= size || count <= 0) return true;
  if (count > size - position) count = size - position;

  int i = Slot(position);
  c4_View block = Block(i);
  int remaining = count;
  int overshoot = position + count - block.GetSize();

  if (overshoot > 0) {
    c4_View separators = Block(_base.GetSize() - 1);
    // Whole separators and blocks inside the range go at once, without moving their rows.
    while (i + 1 < _offsets.GetSize()) {
      int next = _offsets.GetAt(i + 1) - _offsets.GetAt(i);
      if (overshoot < next) break;
      // The block goes first: a table that refuses it refuses the first one, before
      // anything changed, and one that took a block takes the next.
      c4_RefusalWatch watch(_base);
      _base.RemoveAt(i + 1);
      if (watch.Refused()) return false;
      remaining -= next;
      overshoot -= next;
      AddToOffsets(i + 1, -next);
      _offsets.RemoveAt(i + 1);
      separators.RemoveAt(i);
    }
    if (overshoot > 1) {
      // Delete from the front of the next block; when that block stays large, one of its
      // rows becomes the new separator, which avoids a merge followed by a split.
      c4_View next = Block(i + 1);
      next.RemoveAt(0, overshoot - 1);
      remaining -= overshoot - 1;
      AddToOffsets(i + 1, -(overshoot - 1));
      if (next.GetSize() > kMinBlock) {
        separators.SetAt(i, next[0]);
        next.RemoveAt(0);
        --remaining;
        AddToOffsets(i + 1, -1);
      }
    }
    if (position + remaining > block.GetSize() && !Merge(i)) {
      // The separator after block i goes; a table that keeps its blocks has the next
      // block's first row take the separator's place instead.
      c4_View next = Block(i + 1);
      separators.SetAt(i, next[0]);
      next.RemoveAt(0);
      --remaining;
      AddToOffsets(i + 1, -1);
    }
  }

  if (remaining > 0) {
    block.RemoveAt(position, remaining);
    AddToOffsets(i, -remaining);
  }

  if (block.GetSize() < kMinBlock) {
    if (i > 0) --i;
    if (i >= Last()) return true;
    if (!Merge(i)) return true;  // a smaller block is still a sound one
    block = Block(i);
  }
  if (block.GetSize() > kMaxBlock) Split(i, block.GetSize() / 2);  // refused: a larger one
  return true;
}

c4_CustomViewer* f4_CreateBlocked(c4_Sequence& seq) {
  return new c4_BlockedViewer(seq);
}
