// The versions readers may still read, as the writer of a datafile tracks them (see
// read_versions.h; the design is in docs/commit-protocol.md, "The reader table").
#include "tabula/store/read_versions.h"

#include <algorithm>
#include <climits>

#include "tabula/store/filemark.h"
#include "tabula/store/persist.h"
#include "tabula/store/storage.h"

c4_ReadVersions::c4_ReadVersions()
    : _onFile(-1), _begun(false), _loaded(false), _sinceNoneOpening(false) {}

std::vector<c4_Allocator::Area> c4_ReadVersions::UsedAreas(const c4_Allocator& space,
                                                           t4_i32 limit) {
  std::vector<c4_Allocator::Area> used;
  t4_i32 from = 1;  // byte 0 is never free, nor ever allocated
  for (c4_Allocator::Area area : space.FreeAreas()) {
    if (area.start > from) used.push_back({from, std::min(area.start, limit)});
    from = std::max(from, area.end);
    if (from >= limit) break;
  }
  const t4_i32 end = std::min(space.AllocationLimit(), limit);
  if (end > from) used.push_back({from, end});
  used.erase(std::remove_if(used.begin(), used.end(),
                            [](const c4_Allocator::Area& a) { return a.end <= a.start; }),
             used.end());
  return used;
}

bool c4_ReadVersions::Knows(int64_t walk) const {
  return walk == _onFile || std::any_of(_older.begin(), _older.end(),
                                        [walk](const Version& v) { return v.walk == walk; });
}

void c4_ReadVersions::Loaded(c4_Strategy& strategy, int64_t walk) {
  // The writer's own version, loaded again by a rollback, changes nothing. Any other (the
  // first load, or a file that changed under the writer) starts afresh: a reader that is
  // opening now may read a version the writer never saw.
  if (walk == _onFile && _loaded) return;
  _loaded = true;
  _older.clear();
  _onFile = walk;
  _begun = false;
  std::vector<c4_Strategy::Version> held;
  bool opening = true;
  _sinceNoneOpening = strategy.HeldVersions(held, opening) && !opening;
}

void c4_ReadVersions::BeginCommit(const c4_Allocator& onFile) {
  _onFileUsed = UsedAreas(onFile, INT32_MAX);
  _begun = true;
}

bool c4_ReadVersions::Learn(c4_Strategy& strategy, const c4_Strategy::Version& version) {
  c4_Strategy* view = strategy.VersionView(version);
  if (view == nullptr) return false;
  const t4_i32 size = view->FileSize() - 2 * c4_FileMark::kSize;  // the file, without the tails
  c4_Storage storage(*view, true, c4_Storage::kReadWrite);        // never committed
  c4_Persist* persist = storage.Persist();
  if (persist->State() != c4_Persist::kLoaded ||
      (int64_t)view->BaseOffset() + view->RootPos() != version.walk)
    return false;
  persist->LoadEverything();  // every column of the version, in nested views too
  if (persist->IsDamaged() || persist->Allocator() == nullptr) return false;
  _older.push_back({version.walk, UsedAreas(*persist->Allocator(), size - view->BaseOffset())});
  return true;
}

bool c4_ReadVersions::Reserve(c4_Strategy& strategy, c4_Allocator& space, t4_i32 end) {
  std::vector<c4_Strategy::Version> held;
  bool opening = true;
  bool told = strategy.HeldVersions(held, opening);
  if (told && !opening) {
    // No reader is opening: a version no reader holds is read by no one, and never will
    // be again (a reader that opens later reads the version on file).
    auto isHeld = [&held](int64_t walk) {
      return std::binary_search(held.begin(), held.end(), c4_Strategy::Version{walk, 0},
                                [](const c4_Strategy::Version& a, const c4_Strategy::Version& b) {
                                  return a.walk < b.walk;
                                });
    };
    _older.erase(std::remove_if(_older.begin(), _older.end(),
                                [&](const Version& v) { return !isHeld(v.walk); }),
                 _older.end());
    _unlearnable.erase(std::remove_if(_unlearnable.begin(), _unlearnable.end(),
                                      [&](int64_t walk) { return !isHeld(walk); }),
                       _unlearnable.end());
    _sinceNoneOpening = true;
  }
  // A reader that is opening took the opening byte after the last look that found none:
  // it reads one of the versions on file since, which are all remembered (none is
  // forgotten while a reader is opening). Before such a look it may read any version.
  if (told && opening && !_sinceNoneOpening) told = false;
  if (told) {
    for (const c4_Strategy::Version& version : held) {
      if (Knows(version.walk)) continue;
      const bool tried =
          std::find(_unlearnable.begin(), _unlearnable.end(), version.walk) != _unlearnable.end();
      if (tried || !Learn(strategy, version)) {
        if (!tried) _unlearnable.push_back(version.walk);
        told = false;
      }
    }
  }
  if (!told) {
    space.Initialize();
    space.Occupy(1, end - 1);
    return false;
  }
  for (const Version& version : _older)
    for (const c4_Allocator::Area& area : version.used)
      space.Occupy(area.start, area.end - area.start);
  return true;
}

void c4_ReadVersions::Switching(int64_t walk) {
  // Without BeginCommit what the old version uses is not known: it is not remembered, and
  // is learnt from the file should a reader hold it (one opening it is not seen).
  if (_onFile >= 0 && _begun) _older.push_back({_onFile, std::move(_onFileUsed)});
  if (_onFile >= 0 && !_begun) _sinceNoneOpening = false;
  _onFileUsed.clear();
  _begun = false;
  _onFile = walk;
  if ((int)_older.size() > kMaxOlder) {
    // Forgotten: learnt again if a reader holds one, but a reader opening one is not seen.
    _older.erase(_older.begin(), _older.end() - kMaxOlder);
    _sinceNoneOpening = false;
  }
}
