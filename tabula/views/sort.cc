// c4_SortSeq: the keyed sort that orders the row map on values read once per row, the
// row-by-row merge sort it falls back on (which defines the order), and the single-row
// moves that keep that order as the base changes.
#include "tabula/views/sort.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "tabula/core/array.h"
#include "tabula/core/check.h"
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

// --- the keyed sort ----------------------------------------------------------------------
//
// A sort mostly decides on values that fit in a number. The keyed sort reads a sort column
// once per row into a 64-bit key whose unsigned order is the order of the type comparison,
// sorts the rows on (key, base row), and reads the next column only for the runs of rows
// whose keys are equal. With the base row as the last key every pair of rows has one order,
// which the row-by-row merge sort finds too: the two give the same result, and the same
// width (the deepest column that decides between two neighbours of the result).
//
// It gives up, and the caller sorts row by row, where keys cannot reproduce that order: a
// NaN compares as "after" on both sides, so the order it gets depends on which comparisons
// a sort makes; subviews compare as whole views; and a C library whose case folding does
// not map every byte to a byte (with only NUL to NUL) folds text differently.

namespace {

// Bytes of text (or of a bytes value) in a key; the key's low byte holds the length up
// to kLongValue, which marks a value that goes on after the prefix.
const int kKeyPrefix = 7;
const int kLongValue = kKeyPrefix + 1;

// One row of a keyed sort, with the key of the column being sorted on. The key is kept
// in two halves so that a row takes 12 bytes.
struct KeyedRow {
  uint32_t high;
  uint32_t low;
  t4_i32 row;

  uint64_t Key() const { return (uint64_t)high << 32 | low; }
  void SetKey(uint64_t key) {
    high = (uint32_t)(key >> 32);
    low = (uint32_t)key;
  }
};

bool KeyedBefore(const KeyedRow& a, const KeyedRow& b) {
  uint64_t ka = a.Key(), kb = b.Key();
  return ka < kb || (ka == kb && a.row < b.row);
}

// Sorts [begin, end), rows in ascending base order, on (key, base row). A large range is
// first distributed in place into buckets on the 16 highest bits in which its keys differ,
// which leaves std::sort the small buckets: far fewer comparisons for the same order.
void SortKeyed(KeyedRow* begin, KeyedRow* end) {
  const int kRadixBits = 16;
  const size_t kRadixMin = (size_t)1 << 12;
  const size_t n = (size_t)(end - begin);
  if (n < kRadixMin) {
    std::sort(begin, end, KeyedBefore);
    return;
  }
  const uint64_t first = begin->Key();
  uint64_t differ = 0;
  for (const KeyedRow* r = begin; r < end; ++r) differ |= r->Key() ^ first;
  if (differ == 0) return;  // one key: base order is the order
  const int shift = std::max(0, 63 - __builtin_clzll(differ) - (kRadixBits - 1));
  const uint64_t mask = ((uint64_t)1 << kRadixBits) - 1;
  auto bucket = [&](const KeyedRow& r) { return (size_t)((r.Key() >> shift) & mask); };

  std::vector<uint32_t> start(((size_t)1 << kRadixBits) + 1), next;
  for (const KeyedRow* r = begin; r < end; ++r) ++start[bucket(*r) + 1];
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  next.assign(start.begin(), start.end() - 1);
  for (size_t b = 0; b + 1 < start.size(); ++b) {
    while (next[b] < start[b + 1]) {
      KeyedRow moving = begin[next[b]];
      for (size_t to = bucket(moving); to != b; to = bucket(moving))
        std::swap(moving, begin[next[to]++]);
      begin[next[b]++] = moving;
    }
  }
  for (size_t b = 0; b + 1 < start.size(); ++b)
    if (start[b + 1] - start[b] > 1) std::sort(begin + start[b], begin + start[b + 1], KeyedBefore);
}

// Reads T from the front of a value, zero-padding a short one, as the type comparison does.
template <typename T>
T ValueIn(const c4_Bytes& data) {
  T value;
  memset(&value, 0, sizeof value);
  memcpy(&value, data.Contents(), std::min<size_t>(sizeof value, (size_t)data.Size()));
  return value;
}

uint64_t IntegerKey(t4_i64 value) {
  return (uint64_t)value ^ (uint64_t)1 << 63;
}

// The key of a number that is not a NaN: equal numbers (0 and -0 too) get equal keys.
uint64_t RealKey(double value) {
  if (value == 0) value = 0;
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits >> 63 ? ~bits : bits | (uint64_t)1 << 63;
}

// The length of a value as its type compares it: text ends at its first NUL.
int ComparedLength(const c4_Bytes& data, bool text) {
  if (!text) return data.Size();
  const void* nul = memchr(data.Contents(), 0, (size_t)data.Size());
  return nul != nullptr ? (int)((const t4_byte*)nul - data.Contents()) : data.Size();
}

// The first kKeyPrefix bytes of a value (case folded through fold when not null), most
// significant first and zero-padded, and its length up to kLongValue in the low byte. A
// value that ends within the prefix sorts before every longer one that starts with it.
uint64_t PrefixKey(const t4_byte* p, int n, const t4_byte* fold) {
  uint64_t key = 0;
  for (int i = 0; i < n && i < kKeyPrefix; ++i)
    key |= (uint64_t)(fold != nullptr ? fold[p[i]] : p[i]) << (8 * (7 - i));
  return key | (uint64_t)std::min(n, kLongValue);
}

// The rows of a sort in the order of their keys, column by column (see above). Rows whose
// text or bytes share the prefix of a key and go on after it are ordered on the next bytes
// of their values, read again in turn; rows that share more than kKeyedDepth bytes are
// ordered by comparing their values, fetched per comparison, which needs no memory for
// values of any length.
class KeyedSort {
 public:
  struct Column {
    c4_Handler* handler;
    const c4_Sequence* context;
    char type;
    bool descending;
  };

  KeyedSort(c4_Sequence& seq, std::vector<Column> columns)
      : _seq(seq), _columns(std::move(columns)), _width(-1) {
    _folds = true;
    for (int c = 0; c < 256; ++c) {
      int f = std::tolower(c);
      _folds = _folds && f >= 0 && f <= 255 && (f == 0) == (c == 0);
      _fold[c] = (t4_byte)f;
    }
  }

  // Orders rows[0, n), which hold base rows in ascending order; false when it gave up.
  bool Sort(KeyedRow* rows, int n) { return SortRange(rows, rows + n, 0, 0); }
  // The deepest column that decided between two neighbours, the column count when two
  // rows were equal in every column.
  int Width() const { return _width; }

 private:
  static const int kKeyedDepth = 256;

  static bool IsText(const Column& col) {
    return col.type == c4_Property::kString || col.type == c4_Property::kBytes;
  }
  bool Supported(const Column& col) const {
    switch (col.type) {
      case c4_Property::kInt:
      case c4_Property::kLong:
      case c4_Property::kFloat:
      case c4_Property::kDouble:
      case c4_Property::kBytes:
        return true;
      case c4_Property::kString:
        return _folds;
      default:
        return false;
    }
  }
  // Whether rows with this key (of a text column) share the prefix and both go on.
  static bool GoesOn(const Column& col, uint64_t key) {
    return IsText(col) && ((col.descending ? ~key : key) & 0xff) == kLongValue;
  }

  // Orders [begin, end): rows in ascending base order, equal in the columns before column
  // and, when offset is not 0, in the first offset bytes of their values in column.
  bool SortRange(KeyedRow* begin, KeyedRow* end, int column, int offset) {
    if (end - begin < 2) return true;
    if (column >= (int)_columns.size()) {  // equal in every column: base order stays
      _width = column;
      return true;
    }
    _width = std::max(_width, column);
    const Column& col = _columns[column];
    if (!Supported(col)) return false;
    for (;;) {
      if (offset > kKeyedDepth) return SortByComparing(begin, end, column, offset);
      if (!FillKeys(begin, end, col, offset)) return false;
      SortKeyed(begin, end);
      // Rows that all go on alike: on to their next bytes without a level of recursion.
      if (begin->Key() != (end - 1)->Key() || !GoesOn(col, begin->Key())) break;
      offset += kKeyPrefix;
    }

    for (KeyedRow* run = begin; run < end;) {
      const uint64_t key = run->Key();
      KeyedRow* next = run + 1;
      while (next < end && next->Key() == key) ++next;
      if (next - run > 1) {
        bool done = GoesOn(col, key) ? SortRange(run, next, column, offset + kKeyPrefix)
                                     : SortRange(run, next, column + 1, 0);
        if (!done) return false;
      }
      run = next;
    }
    return true;
  }

  // The value of row in col, and the length its type compares.
  int Fetch(const Column& col, t4_i32 row, c4_Bytes& data) {
    col.handler->GetBytes(_seq.RemapIndex(row, col.context), data);
    return ComparedLength(data, col.type == c4_Property::kString);
  }

  bool FillKeys(KeyedRow* begin, KeyedRow* end, const Column& col, int offset) {
    const t4_byte* fold = col.type == c4_Property::kString ? _fold : nullptr;
    c4_Bytes data;
    for (KeyedRow* r = begin; r < end; ++r) {
      uint64_t key;
      switch (col.type) {
        case c4_Property::kInt:
        case c4_Property::kLong:
        case c4_Property::kFloat:
        case c4_Property::kDouble: {
          col.handler->GetBytes(_seq.RemapIndex(r->row, col.context), data);
          if (col.type == c4_Property::kInt || col.type == c4_Property::kLong) {
            key = IntegerKey(col.type == c4_Property::kInt ? ValueIn<t4_i32>(data)
                                                           : ValueIn<t4_i64>(data));
            break;
          }
          double value =
              col.type == c4_Property::kFloat ? ValueIn<float>(data) : ValueIn<double>(data);
          if (std::isnan(value)) return false;
          key = RealKey(value);
          break;
        }
        default: {
          // Only rows whose values go on past offset get here with an offset.
          int n = std::max(Fetch(col, r->row, data) - offset, 0);
          key = PrefixKey(data.Contents() + (n > 0 ? offset : 0), n, fold);
          break;
        }
      }
      r->SetKey(col.descending ? ~key : key);
    }
    return true;
  }

  // Orders [begin, end), whose values in column share their first offset bytes, by
  // comparing the rest of the values of two rows at a time.
  bool SortByComparing(KeyedRow* begin, KeyedRow* end, int column, int offset) {
    const Column& col = _columns[column];
    const bool text = col.type == c4_Property::kString;
    c4_Bytes first, second;
    auto compare = [&](const KeyedRow& a, const KeyedRow& b) {
      // A private copy: reading the second value may reuse the buffer of the first.
      int na = Fetch(col, a.row, first) - offset;
      first = c4_Bytes(first.Contents(), first.Size(), true);
      int nb = Fetch(col, b.row, second) - offset;
      int f = 0;
      for (int i = 0; f == 0 && i < na && i < nb; ++i) {
        t4_byte c1 = first.Contents()[offset + i], c2 = second.Contents()[offset + i];
        f = text ? _fold[c1] - _fold[c2] : c1 - c2;
      }
      if (f == 0) f = na < nb ? -1 : na > nb ? +1 : 0;
      return col.descending ? -f : f;
    };
    std::sort(begin, end, [&](const KeyedRow& a, const KeyedRow& b) {
      int f = compare(a, b);
      return f < 0 || (f == 0 && a.row < b.row);
    });
    for (KeyedRow* run = begin; run < end;) {
      KeyedRow* next = run + 1;
      while (next < end && compare(*run, *next) == 0) ++next;
      if (!SortRange(run, next, column + 1, 0)) return false;
      run = next;
    }
    return true;
  }

  c4_Sequence& _seq;
  std::vector<Column> _columns;
  t4_byte _fold[256];
  bool _folds;  // whether _fold maps text as the type comparison does
  int _width;
};

}  // namespace

bool c4_SortSeq::keyedSort = true;

bool c4_SortSeq::SortOnKeys() {
  // The keyed rows are laid out in the row map, whose length in bytes is an int: a base too
  // large for that is sorted row by row instead.
  if ((int64_t)_rowMap.GetSize() * (int64_t)sizeof(KeyedRow) > INT32_MAX) return false;
  std::vector<KeyedSort::Column> columns;
  for (int i = 0; i < NumHandlers(); ++i) {
    c4_Handler& h = _seq.NthHandler(i);
    columns.push_back({&h, _seq.HandlerContext(i), h.Property().Type(), IsDescending(i)});
  }
  KeyedSort sorter(_seq, std::move(columns));
  const int rows = _rowMap.GetSize();
  // The keyed rows are laid out in the row map's own memory, grown to hold them, and the
  // sorted rows are packed back to its front: the map and a copy of it are never held side
  // by side (for a million rows, 12 MB at the peak instead of 16). Going from the last row
  // down, each keyed row overwrites only entries already moved.
  _revMap.SetSize(0);
  static_assert(sizeof(KeyedRow) == 3 * sizeof(t4_i32), "a keyed row takes three map entries");
  _rowMap.SetSize(3 * rows);
  t4_byte* memory = (t4_byte*)&_rowMap.ElementAt(0);
  KeyedRow* keyed = (KeyedRow*)memory;
  for (int i = rows - 1; i >= 0; --i) {
    t4_i32 row;
    memcpy(&row, memory + sizeof(t4_i32) * i, sizeof row);
    new (keyed + i) KeyedRow{0, 0, row};
  }
  bool sorted = sorter.Sort(keyed, rows);
  // Given up, the map goes back to base order: where comparisons disagree with each
  // other, the row-by-row sort's result depends on the order it starts from.
  if (!sorted)
    std::sort(keyed, keyed + rows,
              [](const KeyedRow& a, const KeyedRow& b) { return a.row < b.row; });
  // Entry i is written where keyed rows before i + 1 lay, which were read already.
  for (int i = 0; i < rows; ++i) {
    const t4_i32 row = keyed[i].row;
    memcpy(memory + sizeof(t4_i32) * i, &row, sizeof row);
  }
  _rowMap.SetSize(rows);
  if (!sorted) return false;
  _width = std::max(_width, sorter.Width());
  return true;
}

void c4_SortSeq::SortColumn::CacheValues(const c4_Sequence& seq, int rows) {
  switch (handler->Property().Type()) {
    case c4_Property::kInt:
      Fill<t4_i32>(ints, *handler, seq, context, rows);
      break;
    case c4_Property::kLong:
      Fill<t4_i64>(ints, *handler, seq, context, rows);
      break;
    case c4_Property::kFloat:
      Fill<float>(reals, *handler, seq, context, rows);
      break;
    case c4_Property::kDouble:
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
  if (rows > 1 && keyedSort && SortOnKeys()) {
    FixupReverseMap();
  } else if (rows > 1) {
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
  TB_CHECK_VALID(*this);
}

void c4_SortSeq::AssertValid() const {
  CheckMaps("c4_SortSeq");
  f4_Invariant(_rowMap.GetSize() == _seq.NumRows(), "c4_SortSeq",
               "the row map does not hold every base row", _rowMap.GetSize());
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
  int index = nf.Index();
  switch (nf.Type()) {
    case c4_Notifier::kSet:
      // A column beyond every one a comparison needed cannot change the order.
      if (_seq.PropIndex(nf.PropId()) > _width) return;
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
        if (_rowMap.GetAt(k) >= index) _rowMap.ElementAt(k) += nf.Count();
      // The inserted rows are copies of one row with consecutive base indices, so they
      // sort next to each other.
      if (nf.Count() > 0) {
        int pos = StablePos(index);
        _rowMap.InsertAt(pos, 0, nf.Count());
        for (int k = 0; k < nf.Count(); ++k) _rowMap.SetAt(pos + k, index + k);
      }
      FixupReverseMap();
      break;
    }
    case c4_Notifier::kRemoveAt: {
      int end = index + nf.Count();
      int kept = 0;
      for (int k = 0; k < _rowMap.GetSize(); ++k) {
        int row = _rowMap.GetAt(k);
        if (row >= index && row < end) continue;
        _rowMap.SetAt(kept++, row >= end ? row - nf.Count() : row);
      }
      _rowMap.SetSize(kept);
      FixupReverseMap();
      break;
    }
    case c4_Notifier::kMove: {
      // Values stay, but base indices shift, and the moved row's place among equal rows
      // follows its new base position.
      int to = nf.Count();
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
  TB_CHECK_VALID(*this);
}

c4_Sequence* f4_CreateSort(c4_Sequence& seq, c4_Sequence* down) {
  return new c4_SortSeq(seq, down);
}
