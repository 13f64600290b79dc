// Free-space bookkeeping of a datafile (see allocator.h). Occupy and Release accept any
// range, also one that overlaps several free areas or used space: a damaged datafile may
// name overlapping columns, and a free list that kept part of a used column free would let
// a later commit overwrite data the version on file still needs.
#include "tabula/store/allocator.h"

#include <algorithm>

#include "tabula/core/check.h"

// Each change ends with a check of the layout of allocator.h (check.h). A load or a commit
// changes the list once per column, and the list may hold kMaxEntries entries, so a long
// list is checked at the pace check.h sets.

void c4_Allocator::Initialize(t4_i32 first) {
  SetSize(0);
  Add(0);  // the empty sentinel area
  Add(0);
  Add(first > 0 ? first : kOpenEnd);
  Add(kOpenEnd);
  TB_CHECK_VALID_SIZED(*this, GetSize());
}

int c4_Allocator::Locate(t4_i32 pos) const {
  int lo = 0;
  int hi = GetSize();
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    t4_i32 v = GetAt(mid);
    if (v < pos)
      lo = mid + 1;
    else if (v > pos)
      hi = mid;
    else
      return mid;
  }
  return lo;
}

t4_i32 c4_Allocator::Allocate(t4_i32 length) {
  for (int i = 2; i + 1 < GetSize(); i += 2) {
    t4_i32 start = GetAt(i);
    if (GetAt(i + 1) - start >= length) {
      // An area used up goes, but the open-ended one stays, empty, as the last pair.
      if (GetAt(i + 1) - start == length && GetAt(i + 1) != kOpenEnd)
        RemoveAt(i, 2);
      else
        SetAt(i, start + length);
      TB_CHECK_VALID_SIZED(*this, GetSize());
      return start;
    }
  }
  return kNoPlace;
}

void c4_Allocator::Occupy(t4_i32 pos, t4_i32 length) {
  if (length <= 0 || pos >= kOpenEnd) return;
  // Nothing lies beyond kOpenEnd (a range near it must not wrap around).
  const t4_i32 end = (t4_i32)std::min<int64_t>((int64_t)pos + length, kOpenEnd);
  int i = Locate(pos);
  if (i & 1) {
    // pos lies inside the area ending at entry i, or at that end.
    if (GetAt(i) > end) {
      InsertPair(i, pos, end);  // split the area around the range
      return;
    }
    if (GetAt(i) > pos) SetAt(i, pos);  // the area now ends where the range starts
    ++i;
  }
  i = std::max(i, 2);  // never touch the sentinel
  // Every further area that starts inside the range loses its overlap with it.
  while (i + 1 < GetSize() && GetAt(i) < end) {
    if (GetAt(i + 1) > end) {
      SetAt(i, end);
      break;
    }
    RemoveAt(i, 2);
  }
  // A range up to the open end leaves nothing free there: the last pair stays the open
  // one, empty, as after Initialize(0).
  if (GetAt(GetSize() - 1) != kOpenEnd) {
    Add(kOpenEnd);
    Add(kOpenEnd);
  }
  TB_CHECK_VALID_SIZED(*this, GetSize());
}

void c4_Allocator::Release(t4_i32 pos, t4_i32 length) {
  pos = std::max(pos, (t4_i32)1);  // byte 0 (the header) is never free
  if (length <= 0 || pos >= kOpenEnd) return;
  const t4_i32 end = (t4_i32)std::min<int64_t>((int64_t)pos + length, kOpenEnd);
  // First area that overlaps or touches the range, then the first one beyond it.
  int first = Locate(pos) & ~1;
  int last = first;
  while (last + 1 < GetSize() && GetAt(last) <= end) last += 2;
  if (first == last) {
    InsertPair(first, pos, end);
    return;
  }
  t4_i32 from = std::min(pos, GetAt(first));
  t4_i32 to = std::max(end, GetAt(last - 1));
  RemoveAt(first + 1, last - first - 2);  // keep the first start and the last end
  SetAt(first, from);
  SetAt(first + 1, to);
  TB_CHECK_VALID_SIZED(*this, GetSize());
}

void c4_Allocator::InsertPair(int index, t4_i32 from, t4_i32 to) {
  if (index < GetSize() && to >= GetAt(index)) return;  // would overlap what follows
  InsertAt(index, from);
  InsertAt(index + 1, to);
  if (GetSize() > kMaxEntries) ReduceFrags(kReduceGoal, kReduceHigh, kReduceLow);
  TB_CHECK_VALID_SIZED(*this, GetSize());
}

t4_i32 c4_Allocator::ReduceFrags(int goal, int high, int low) {
  int limitIndex = GetSize() - 2;
  t4_i32 given = 0;
  for (int shift = high; shift >= low; --shift) {
    t4_i32 threshold = AllocationLimit() >> shift;
    if (threshold == 0) continue;
    // Compact in place: keep the sentinel, areas longer than threshold, the last pair.
    int out = 2;
    for (int i = 2; i < limitIndex; i += 2) {
      t4_i32 len = GetAt(i + 1) - GetAt(i);
      if (len > threshold) {
        SetAt(out++, GetAt(i));
        SetAt(out++, GetAt(i + 1));
      } else {
        given += len;
      }
    }
    t4_i32 limit = GetAt(limitIndex);
    SetAt(out, limit);
    SetAt(out + 1, kOpenEnd);
    SetSize(out + 2);
    limitIndex = out;
    if (GetSize() < goal) break;
  }
  TB_CHECK_VALID_SIZED(*this, GetSize());
  return given;
}

void c4_Allocator::AssertValid() const {
  const char* const kClass = "c4_Allocator";
  const int n = GetSize();
  f4_Invariant(n >= 4 && n % 2 == 0, kClass,
               "entries do not form a sentinel, areas and an open end", n);
  f4_Invariant(GetAt(0) == 0 && GetAt(1) == 0, kClass, "the first pair is not the empty sentinel");
  f4_Invariant(GetAt(n - 1) == kOpenEnd, kClass, "the last area does not run to the open end");
  for (int i = 1; i + 1 < n; ++i) {
    // The last pair is the open-ended area, empty when nothing is free at the end.
    const bool ascends = i == n - 2 ? GetAt(i) <= GetAt(i + 1) : GetAt(i) < GetAt(i + 1);
    f4_Invariant(ascends, kClass, "free areas are not strictly ascending", i);
  }
}

t4_i32 c4_Allocator::FreeCounts(t4_i32* bytes) const {
  t4_i32 total = 0;
  int areas = 0;
  for (int i = 2; i + 2 < GetSize(); i += 2) {
    total += GetAt(i + 1) - GetAt(i);
    ++areas;
  }
  if (bytes) *bytes = total;
  return areas;
}
