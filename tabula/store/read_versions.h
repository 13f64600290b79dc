// c4_ReadVersions: what the writer of a datafile (read-write mode) knows of the versions
// that readers may still be reading, so that a commit reuses the space of old versions
// while readers are open, yet never space that a reader's version uses.
//
// Readers name the version they read by the absolute position of its root walk, with the
// walk's length, through the reader table of the strategy (c4_Strategy::HoldVersion; the
// locks are in strategy.cc). The writer remembers, for the version on file and for each
// older one since, its walk position and the areas it uses. At the start of each commit
// it asks which versions readers hold, and keeps in use, besides the version on file,
// every version that a reader holds. A version no reader holds is forgotten for good: a
// reader that opens later reads the version on file.
//
// Why a walk position names one version: a commit places its new root walk in space that
// the version on file and every version readers hold leave free, so no two versions that
// readers hold at the same time share it. A version the writer does not know (one older
// than the version it found on file when it opened) is learnt from the file: a reader
// holds it, so every writer left it intact, and loading the datafile as that version made
// it (c4_Strategy::VersionView) shows what it uses.
//
// A reader that is opening holds no version lock yet. It took the opening byte after the
// writer's last look that found none opening, so it reads a version the writer put on
// file since, and the writer forgets none of those while a reader is opening. A reader of
// an older build holds the opening byte alone, for as long as it is open, and is kept
// safe the same way.
//
// Commits append, reusing nothing before the end of the datafile, where a reader's
// version cannot be told: a reader is opening before the writer's first look that found
// none (or after it had to forget versions), a reader holds a version that cannot be
// learnt (an older-format datafile, or one that does not load), or the table holds a lock
// of another shape than a reader's.
#ifndef TABULA_STORE_READ_VERSIONS_H_
#define TABULA_STORE_READ_VERSIONS_H_

#include <cstdint>
#include <vector>

#include "tabula/store/allocator.h"
#include "tabula/store/strategy.h"

class c4_ReadVersions {
 public:
  // Older versions remembered at most (they pile up only while commits find readers
  // opening); beyond this the oldest are forgotten, and learnt again if still held.
  static constexpr int kMaxOlder = 64;

  c4_ReadVersions();

  // The version whose walk lies at that absolute position (-1: no datafile) was loaded
  // from the file; strategy tells whether a reader is opening.
  void Loaded(c4_Strategy& strategy, int64_t walk);
  // A commit starts; onFile holds the free space of the version on file (everything else
  // is what that version uses).
  void BeginCommit(const c4_Allocator& onFile);
  // For the commit over a datafile that ends at end (> 0, relative): marks in use in space,
  // the free space of the version on file, what the versions readers hold use, or all of
  // [1, end) when a reader's version cannot be told. True when it could tell.
  bool Reserve(c4_Strategy& strategy, c4_Allocator& space, t4_i32 end);
  // The commit is about to make the version whose walk lies at that absolute position the
  // one on file (its commit tail is written next): the version on file before it becomes
  // an older one.
  void Switching(int64_t walk);

  // The older versions remembered (for tests and diagnostics).
  int OlderCount() const { return (int)_older.size(); }

 private:
  // The areas a version uses, below limit: the complement of its free space.
  static std::vector<c4_Allocator::Area> UsedAreas(const c4_Allocator& space, t4_i32 limit);
  bool Knows(int64_t walk) const;
  // Loads a version a reader holds that this writer does not know, and remembers what it
  // uses; false when it cannot be loaded.
  bool Learn(c4_Strategy& strategy, const c4_Strategy::Version& version);

  struct Version {
    int64_t walk;
    std::vector<c4_Allocator::Area> used;
  };
  std::vector<Version> _older;
  // Walks of held versions that could not be learnt (until they are let go).
  std::vector<int64_t> _unlearnable;
  // The version on file: its walk and, from BeginCommit until Switching, what it uses.
  int64_t _onFile;
  std::vector<c4_Allocator::Area> _onFileUsed;
  bool _begun;
  bool _loaded;
  // Whether a look since the load found no reader opening, and nothing was forgotten
  // since: every version a reader that is opening may read is then remembered.
  bool _sinceNoneOpening;
};

#endif  // TABULA_STORE_READ_VERSIONS_H_
