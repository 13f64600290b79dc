// c4_Allocator: the free space of a datafile, so that a commit can place new and changed
// columns into holes left by earlier versions instead of always growing the file. The
// entries, read in pairs (start, end), are the free areas in ascending order; the first
// pair is an empty sentinel and the last one runs from the allocation limit to kOpenEnd.
#ifndef TABULA_STORE_ALLOCATOR_H_
#define TABULA_STORE_ALLOCATOR_H_

#include "tabula/core/array.h"

class c4_Allocator : public c4_DWordArray {
 public:
  static constexpr t4_i32 kOpenEnd = 0x7FFFFFFF;  // end of the last, open-ended free area
  // Beyond this many entries small free areas are given up (ReduceFrags) rather than
  // tracked, down to kReduceGoal entries, trying the shifts kReduceHigh..kReduceLow.
  static constexpr int kMaxEntries = 7500;
  static constexpr int kReduceGoal = 5000;
  static constexpr int kReduceHigh = 12;
  static constexpr int kReduceLow = 6;

  c4_Allocator() { Initialize(); }

  // Everything from first on is free (first 0 means nothing is); byte 0 never is.
  void Initialize(t4_i32 first = 1);

  // The answer of Allocate when no free area holds the length: positions end at kOpenEnd,
  // so near it a datafile cannot grow by that much. Byte 0 is never free, so it is never
  // a place.
  static constexpr t4_i32 kNoPlace = 0;

  // First fit; returns the start of the area now in use, or kNoPlace.
  t4_i32 Allocate(t4_i32 length);
  // Marks [pos, pos + length) in use, wherever free areas overlap it.
  void Occupy(t4_i32 pos, t4_i32 length);
  // Marks [pos, pos + length) free again, merging with touching free areas.
  void Release(t4_i32 pos, t4_i32 length);

  t4_i32 AllocationLimit() const { return GetAt(GetSize() - 2); }
  // Index of the entry equal to pos, else of the lowest entry above it: odd means pos
  // lies inside a free area (or at its end).
  int Locate(t4_i32 pos) const;
  void InsertPair(int index, t4_i32 from, t4_i32 to);
  // Gives up free areas no longer than limit >> shift; returns the bytes given up.
  t4_i32 ReduceFrags(int goal, int high, int low);

  // Checks the layout above: an even count of at least four entries, the sentinel (0, 0)
  // first, every further entry above the one before it (areas neither empty nor touching,
  // none at byte 0), and the last pair open-ended (it alone may be empty). Aborts naming
  // what is broken (check.h).
  void AssertValid() const;

  // Total free bytes below the allocation limit (for diagnostics and tests).
  t4_i32 FreeCounts(t4_i32* bytes = nullptr) const;

  // One free area, [start, end).
  struct Area {
    t4_i32 start;
    t4_i32 end;
  };
  // Walks the free areas below the allocation limit in ascending order, without the
  // empty sentinel or the open-ended area from the limit on, so that readers need not know
  // how the entries are laid out:
  //   for (c4_Allocator::Area area : allocator.FreeAreas()) ...
  // Valid while the allocator is not changed.
  class AreaIterator {
   public:
    AreaIterator(const c4_Allocator& space, int index) : _space(&space), _index(index) {}
    Area operator*() const { return {_space->GetAt(_index), _space->GetAt(_index + 1)}; }
    AreaIterator& operator++() {
      _index += 2;
      return *this;
    }
    bool operator!=(const AreaIterator& other) const { return _index != other._index; }

   private:
    const c4_Allocator* _space;
    int _index;
  };
  class Areas {
   public:
    explicit Areas(const c4_Allocator& space) : _space(space) {}
    AreaIterator begin() const { return AreaIterator(_space, 2); }
    AreaIterator end() const {
      int last = _space.GetSize() - 2;  // the open-ended area
      return AreaIterator(_space, last > 2 ? last : 2);
    }

   private:
    const c4_Allocator& _space;
  };
  Areas FreeAreas() const { return Areas(*this); }
};

#endif  // TABULA_STORE_ALLOCATOR_H_
