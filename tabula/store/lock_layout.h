// The byte ranges of a datafile's locks, shared by both file strategies (strategy_posix.cc
// and strategy_win32.cc; the protocol is described there and in docs/commit-protocol.md).
// Readers hold shared locks at the top of the 32-bit file positions and beyond them, where
// no datafile has bytes: the datafile's positions are 32-bit, and c4_FileStrategy never
// writes past INT32_MAX. Only the writer's own range differs between the two systems.
#ifndef TABULA_STORE_LOCK_LAYOUT_H_
#define TABULA_STORE_LOCK_LAYOUT_H_

#include <cstdint>

#include "tabula/store/strategy.h"

namespace c4_LockLayout {

// Held shared by a reader while it opens or rolls back (the opening byte), and from its
// open to its close (the presence byte).
constexpr int64_t kReaderLockByte = INT32_MAX;
constexpr int64_t kReaderPresenceByte = kReaderLockByte - 1;
// A version's lock in the reader table starts at kVersionTable + its walk position times
// kWalkSpacing and is as long as its walk (one byte for an older-format datafile, whose
// walk is at least a few bytes long otherwise), so that a writer learns both from it.
// A walk is shorter than kWalkSpacing: the locks of two versions never touch.
constexpr int64_t kVersionTable = (int64_t)1 << 32;
constexpr int64_t kWalkSpacing = (int64_t)1 << 24;
constexpr int64_t kVersionTableEnd = kVersionTable + ((int64_t)1 << 31) * kWalkSpacing;

struct Range {
  int64_t start;
  int64_t length;
};

inline Range LockOfVersion(const c4_Strategy::Version& version) {
  return {kVersionTable + version.walk * kWalkSpacing,
          version.walkLen > 0 ? (int64_t)version.walkLen : 1};
}

// The version a lock found in the table stands for: false for a lock of another shape than
// a reader's (not at a version's place, or too long), found within [from, to).
inline bool VersionOfLock(const Range& lock, int64_t from, int64_t to,
                          c4_Strategy::Version* version) {
  const int64_t end = lock.start + lock.length;
  if (lock.start < from || lock.length <= 0 || end > to || lock.length >= kWalkSpacing ||
      (lock.start - kVersionTable) % kWalkSpacing != 0)
    return false;
  *version = {(lock.start - kVersionTable) / kWalkSpacing,
              lock.length > 1 ? (t4_i32)lock.length : -1};
  return true;
}

}  // namespace c4_LockLayout

#endif  // TABULA_STORE_LOCK_LAYOUT_H_
