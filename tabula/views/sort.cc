// c4_SortSeq: the merge sort that orders the row map, and the single-row moves that keep
// that order as the base changes.
#include "tabula/views/sort.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "tabula/core/array.h"
#include "tabula/core/handler.h"
#include "tabula/views/cell_access.h"
#include "tabula/views/custom_seq.h"

// One sort column while sorting: the handler with its context sequence, and the buffer
// that holds the second row's value of a comparison. The values of a numeric column are
// read once into an array instead, since a sort compares each row about log2(n) times;
// they compare as the type comparison does (equal, less, else after).
struct c4_SortSeq::SortColumn {
  c4_Handler* handler;  // null in the entry that ends the table
  const c4_Sequence* context;
  bool descending;
  // Values of a computed view live in its shared buffer and must be copied to survive the
  // read of the first row; values of stored columns stay put while nothing changes.
  bool volatileValues;
  c4_Bytes buffer;
  std::vector<int64_t> ints;  // per base row, for integer columns
  std::vector<double> reals;  // per base row, for floating-point columns

  void CacheValues(const c4_Sequence& seq, int rows);
  template <typename T>
  static int Order(T a, T b) {
    return a == b ? 0 : a < b ? -1 : +1;
  }
};

namespace {

// The value of a fixed-width cell as T, or false when it has another width.
template <typename Stored, typename T>
bool ValueAs(const c4_Bytes& data, T& value) {
  if (data.Size() != (int)sizeof(Stored)) return false;
  Stored stored;
  memcpy(&stored, data.Contents(), sizeof stored);
  value = (T)stored;
  return true;
}

// Reads column values of rows 0..rows-1 of seq; false (and an empty cache) when one of
// them does not have the type's width.
template <typename Stored, typename T>
bool Fill(std::vector<T>& cache, c4_Handler& handler, const c4_Sequence& seq,
          const c4_Sequence* context, int rows) {
  cache.resize(rows);
  c4_Bytes data;
  for (int r = 0; r < rows; ++r) {
    handler.GetBytes(seq.RemapIndex(r, context), data);
    if (!ValueAs<Stored>(data, cache[r])) {
      cache.clear();
      return false;
    }
  }
  return true;
}

}  // namespace

void c4_SortSeq::SortColumn::CacheValues(const c4_Sequence& seq, int rows) {
  switch (handler->Property().Type()) {
    case 'I':
      Fill<t4_i32>(ints, *handler, seq, context, rows);
      break;
    case 'L':
      Fill<t4_i64>(ints, *handler, seq, context, rows);
      break;
    case 'F':
      Fill<float>(reals, *handler, seq, context, rows);
      break;
    case 'D':
      Fill<double>(reals, *handler, seq, context, rows);
      break;
  }
}

c4_SortSeq::c4_SortSeq(c4_Sequence& seq, c4_Sequence* down)
    : c4_FilterSeq(seq), _info(nullptr), _width(-1) {
  // The descending list is honoured also for a base that has no rows yet, so that rows
  // added later are ordered as asked.
  int n = NumHandlers();
  t4_byte* flags = _revFlags.SetBufferClear(n);
  if (down != nullptr)
    for (int i = 0; i < n; ++i) flags[i] = down->PropIndex(NthPropId(i)) >= 0;

  int rows = _rowMap.GetSize();
  if (rows > 1) {
    std::vector<SortColumn> info(n + 1);
    for (int i = 0; i < n; ++i) {
      info[i].handler = &_seq.NthHandler(i);
      info[i].context = _seq.HandlerContext(i);
      info[i].descending = IsDescending(i);
      info[i].volatileValues = dynamic_cast<const c4_CustomSeq*>(info[i].context) != nullptr;
      info[i].CacheValues(_seq, rows);
    }
    info[n].handler = nullptr;
    _info = info.data();
    MergeSort(&_rowMap.ElementAt(0), rows);
    _info = nullptr;
    FixupReverseMap();
  }
}

c4_SortSeq::~c4_SortSeq() {}

bool c4_SortSeq::IsDescending(int column) const {
  return column >= 0 && column < _revFlags.Size() && _revFlags.Contents()[column] != 0;
}

bool c4_SortSeq::LessThan(t4_i32 a, t4_i32 b) {
  if (a == b) return false;
  SortColumn* col = _info;
  for (; col->handler != nullptr; ++col) {
    int f;
    if (!col->ints.empty()) {
      f = SortColumn::Order(col->ints[a], col->ints[b]);
    } else if (!col->reals.empty()) {
      f = SortColumn::Order(col->reals[a], col->reals[b]);
    } else {
      col->handler->GetBytes(_seq.RemapIndex(b, col->context), col->buffer, true);
      if (col->volatileValues) f4_OwnCopy(col->buffer);
      f = col->handler->Compare(_seq.RemapIndex(a, col->context), col->buffer);
    }
    if (f != 0) {
      int depth = (int)(col - _info);
      if (depth > _width) _width = depth;
      return (col->descending ? -f : f) < 0;
    }
  }
  _width = (int)(col - _info);
  return a < b;
}

bool c4_SortSeq::TestSwap(t4_i32& first, t4_i32& second) {
  if (!LessThan(second, first)) return false;
  t4_i32 t = first;
  first = second;
  second = t;
  return true;
}

// Sorts entries[0, n); scratch holds a copy of the same n entries on entry and serves as
// the merge source, so each level sorts its halves in the scratch and merges them back.
void c4_SortSeq::MergeSortThis(t4_i32* entries, int n, t4_i32* scratch) {
  switch (n) {
    case 0:
    case 1:
      return;
    case 2:
      TestSwap(entries[0], entries[1]);
      return;
    case 3:
      TestSwap(entries[0], entries[1]);
      if (TestSwap(entries[1], entries[2])) TestSwap(entries[0], entries[1]);
      return;
    case 4:
      TestSwap(entries[0], entries[1]);
      TestSwap(entries[2], entries[3]);
      TestSwap(entries[0], entries[2]);
      TestSwap(entries[1], entries[3]);
      TestSwap(entries[1], entries[2]);
      return;
  }

  int s1 = n / 2;
  int s2 = n - s1;
  t4_i32* from1 = scratch;
  t4_i32* from2 = scratch + s1;
  MergeSortThis(from1, s1, entries);
  MergeSortThis(from2, s2, entries + s1);

  t4_i32* to = entries;
  t4_i32* end1 = from1 + s1;
  t4_i32* end2 = from2 + s2;
  while (from1 < end1 && from2 < end2) *to++ = LessThan(*from1, *from2) ? *from1++ : *from2++;
  while (from1 < end1) *to++ = *from1++;
  while (from2 < end2) *to++ = *from2++;
}

void c4_SortSeq::MergeSort(t4_i32* entries, int n) {
  if (n < 2) return;
  std::vector<t4_i32> scratch(entries, entries + n);
  MergeSortThis(entries, n, scratch.data());
}

int c4_SortSeq::CompareRows(int a, int b, int& depth) const {
  int n = NumHandlers();
  c4_Bytes value;
  for (depth = 0; depth < n; ++depth) {
    c4_Handler& h = _seq.NthHandler(depth);
    const c4_Sequence* context = _seq.HandlerContext(depth);
    h.GetBytes(_seq.RemapIndex(b, context), value, true);
    f4_OwnCopy(value);
    int f = h.Compare(_seq.RemapIndex(a, context), value);
    if (f != 0) return IsDescending(depth) ? -f : f;
  }
  return 0;
}

bool c4_SortSeq::Precedes(int a, int b) const {
  int depth;
  int f = CompareRows(a, b, depth);
  return f < 0 || (f == 0 && a < b);
}

int c4_SortSeq::StablePos(int row) const {
  return f4_LowerBound(0, _rowMap.GetSize(),
                       [&](int mid) { return Precedes(_rowMap.GetAt(mid), row); });
}

int c4_SortSeq::Compare(int index, c4_Cursor cursor) const {
  int row = BaseRow(index);
  if (row < 0) return -1;
  c4_Bytes value;
  int n = NumHandlers();
  for (int i = 0; i < n; ++i) {
    c4_Handler& h = _seq.NthHandler(i);
    if (f4_ReadCell(*cursor._seq, cursor._index, h.Property(), value))
      f4_OwnCopy(value);
    else
      h.ClearBytes(value);
    int f = h.Compare(_seq.RemapIndex(row, _seq.HandlerContext(i)), value);
    if (f != 0) return IsDescending(i) ? -f : f;
  }
  return 0;
}

int c4_SortSeq::PosInMap(c4_Cursor cursor) const {
  return f4_LowerBound(0, NumRows(), [&](int mid) { return Compare(mid, cursor) < 0; });
}

c4_Notifier* c4_SortSeq::PreChange(c4_Notifier&) {
  return nullptr;
}

void c4_SortSeq::PostChange(c4_Notifier& nf) {
  int index = nf._index;
  switch (nf._type) {
    case c4_Notifier::kSet:
      // A column beyond every one a comparison needed cannot change the order.
      if (_seq.PropIndex(nf._propId) > _width) return;
      [[fallthrough]];
    case c4_Notifier::kSetAt: {
      if (index < 0 || index >= _revMap.GetSize()) return;
      int o = _revMap.GetAt(index);
      if (o < 0) return;
      int n = _rowMap.GetSize();
      bool before = o > 0 && !Precedes(_rowMap.GetAt(o - 1), index);
      bool after = o + 1 < n && !Precedes(index, _rowMap.GetAt(o + 1));
      if (before || after) {
        _rowMap.RemoveAt(o);
        _rowMap.InsertAt(StablePos(index), index);
        FixupReverseMap();
      }
      break;
    }
    case c4_Notifier::kInsertAt: {
      for (int k = 0; k < _rowMap.GetSize(); ++k)
        if (_rowMap.GetAt(k) >= index) _rowMap.ElementAt(k) += nf._count;
      // The inserted rows are copies of one row with consecutive base indices, so they
      // sort next to each other.
      if (nf._count > 0) {
        int pos = StablePos(index);
        _rowMap.InsertAt(pos, 0, nf._count);
        for (int k = 0; k < nf._count; ++k) _rowMap.SetAt(pos + k, index + k);
      }
      FixupReverseMap();
      break;
    }
    case c4_Notifier::kRemoveAt: {
      int end = index + nf._count;
      int kept = 0;
      for (int k = 0; k < _rowMap.GetSize(); ++k) {
        int row = _rowMap.GetAt(k);
        if (row >= index && row < end) continue;
        _rowMap.SetAt(kept++, row >= end ? row - nf._count : row);
      }
      _rowMap.SetSize(kept);
      FixupReverseMap();
      break;
    }
    case c4_Notifier::kMove: {
      // Values stay, but base indices shift, and the moved row's place among equal rows
      // follows its new base position.
      int to = nf._count;
      if (to == index || to == index + 1) return;
      if (RenumberForMove(index, to) >= 0) {
        int dest = to > index ? to - 1 : to;
        _rowMap.InsertAt(StablePos(dest), dest);
      }
      FixupReverseMap();
      break;
    }
    default:
      return;
  }
  _width = NumHandlers();
}

c4_Sequence* f4_CreateSort(c4_Sequence& seq, c4_Sequence* down) {
  return new c4_SortSeq(seq, down);
}
