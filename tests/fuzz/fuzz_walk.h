// Shared by the fuzz harnesses: reads what a storage or view holds, every type through its
// own typed reference as a client would, nested views recursively, and folds all of it into
// a digest. Two storages with the same digest read the same, which lets a harness check
// that a save and a reload (or a commit and a reopen) kept the data.
//
// The walk is bounded (rows sampled from both ends of a view, limited nesting, a cell
// budget) so that a small input naming millions of rows cannot turn one run into a hang
// the fuzzer would report.
#ifndef TESTS_FUZZ_FUZZ_WALK_H_
#define TESTS_FUZZ_FUZZ_WALK_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "tabula/core/bytes.h"
#include "tabula/core/property.h"
#include "tabula/core/view.h"
#include "tabula/store/storage.h"

namespace fuzz {

// How deep nested views are followed, how many rows are read from each end of a view, and
// how many cells one walk reads at most.
const int kMaxDepth = 6;
const int kEndRows = 48;
const long kCellBudget = 20000;

class Walker {
 public:
  uint64_t Digest() const { return _digest; }

  void Storage(c4_Storage& storage) {
    Text(storage.Description());
    View(storage, 0);
  }

  void View(const c4_View& view, int depth) {
    c4_View v = view;
    const int rows = v.GetSize();
    Number(rows);
    Text(v.Description());
    for (int r = 0; r < rows && _budget > 0; ++r) {
      if (r == kEndRows && rows > 2 * kEndRows) r = rows - kEndRows;  // skip the middle
      for (int c = 0; c < v.NumProperties() && _budget > 0; ++c) Cell(v, r, c, depth);
    }
  }

 private:
  void Cell(c4_View& v, int r, int c, int depth) {
    --_budget;
    const c4_Property& prop = v.NthProperty(c);
    c4_Reference ref = prop(v[r]);
    // The size of a number cell tells the width of its column, which a save may narrow;
    // only the size of text and bytes is part of the value.
    if (prop.Type() == c4_Property::kString || prop.Type() == c4_Property::kBytes)
      Number(ref.GetSize());
    else
      ref.GetSize();
    switch (prop.Type()) {
      case c4_Property::kInt:
        Number((t4_i32)c4_IntRef(ref));
        break;
      case c4_Property::kLong:
        Number((int64_t)c4_LongRef(ref));
        break;
      case c4_Property::kFloat:
        Real(c4_FloatRef(ref));
        break;
      case c4_Property::kDouble:
        Real(c4_DoubleRef(ref));
        break;
      case c4_Property::kString:
        Text(c4_StringRef(ref));
        break;
      case c4_Property::kBytes: {
        c4_BytesRef bytes(ref);
        Raw((c4_Bytes)bytes);
        Raw(bytes.Access(1, 3));  // a part, as memo channels read values
        break;
      }
      case c4_Property::kView:
        if (depth < kMaxDepth) View(c4_ViewRef(ref), depth + 1);
        break;
    }
    c4_Bytes raw;  // the untyped path too: every byte it hands out must be readable
    if (v.GetItem(r, c, raw) && prop.Type() != c4_Property::kView) Raw(raw);
  }

  void Mix(const void* data, size_t size) {
    const unsigned char* p = (const unsigned char*)data;
    for (size_t i = 0; i < size; ++i) _digest = (_digest ^ p[i]) * 1099511628211ull;  // FNV-1a
  }
  void Number(int64_t value) { Mix(&value, sizeof value); }
  void Real(double value) { Mix(&value, sizeof value); }
  void Text(const char* text) {
    if (text != nullptr) Mix(text, strlen(text) + 1);
  }
  void Raw(const c4_Bytes& bytes) {
    Number(bytes.Size());
    Mix(bytes.Contents(), (size_t)bytes.Size());
  }

  uint64_t _digest = 14695981039346656037ull;
  long _budget = kCellBudget;
};

// Writes a value made from seed into one cell through its typed reference and reports
// whether it reads back the same. Some seeds give long text and bytes, which are kept
// apart from the short ones on file. Subview cells are left to the caller.
inline bool SetCell(c4_View& view, int row, int column, int seed) {
  const c4_Property& prop = view.NthProperty(column);
  c4_Reference ref = prop(view[row]);
  const std::string text(seed % 5 == 4 ? 300 : seed % 9, (char)('a' + column % 26));
  switch (prop.Type()) {
    case c4_Property::kInt: {
      // Row numbers of a large view make large seeds: computed wide and wrapped to 32
      // bits on purpose, as an int product would overflow.
      const t4_i32 value = (t4_i32)(uint32_t)((int64_t)seed * (seed % 3 == 0 ? 100000 : 3) - 7);
      c4_IntRef{ref} = value;
      return (t4_i32)c4_IntRef(ref) == value;
    }
    case c4_Property::kLong: {
      const int64_t value = (int64_t)(((uint64_t)seed << 35) - (uint64_t)seed);  // wraps too
      c4_LongRef{ref} = value;
      return (int64_t)c4_LongRef(ref) == value;
    }
    case c4_Property::kFloat:
      c4_FloatRef{ref} = seed / 4.0;  // exact in a float
      return (double)c4_FloatRef(ref) == seed / 4.0;
    case c4_Property::kDouble:
      c4_DoubleRef{ref} = -seed / 3.0;
      return (double)c4_DoubleRef(ref) == -seed / 3.0;
    case c4_Property::kString:
      c4_StringRef{ref} = text.c_str();
      return text == (const char*)c4_StringRef(ref);
    case c4_Property::kBytes: {
      const std::string blob = text + '\0' + (char)seed;
      c4_BytesRef{ref} = c4_Bytes(blob.data(), (int)blob.size());
      const c4_Bytes back = c4_BytesRef(ref);
      return std::string((const char*)back.Contents(), (size_t)back.Size()) == blob;
    }
  }
  return true;
}

inline uint64_t DigestOf(c4_Storage& storage) {
  Walker walker;
  walker.Storage(storage);
  return walker.Digest();
}

}  // namespace fuzz

#endif  // TESTS_FUZZ_FUZZ_WALK_H_
