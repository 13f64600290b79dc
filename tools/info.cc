// `tabula info FILE`: where the datafile lies in FILE, its byte order, root walk and free
// areas.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "tabula/store/allocator.h"
#include "tabula/store/filemark.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tools/cli.h"

namespace cli {

int Info(int argc, char** argv) {
  if (argc != 2) return Usage(argv[0]);
  const char* path = argv[1];
  c4_FileStrategy* strategy = new c4_FileStrategy;
  strategy->DataOpen(path, c4_Storage::kReadOnly);
  if (!strategy->IsValid()) {
    delete strategy;
    return Fail(std::string(path) + ": " + strerror(errno));
  }
  const t4_i32 size = strategy->FileSize();
  const t4_i32 end = strategy->EndOfData();
  if (end < 0) {
    delete strategy;
    return Fail(std::string(path) + ": not a Tabula datafile");
  }
  // Loaded like a read-write storage, so the free space is worked out; it is never
  // committed (and the file is open read-only).
  c4_Storage storage(*strategy, true, c4_Storage::kReadWrite);
  c4_Persist* persist = storage.Persist();
  persist->LoadEverything();
  const t4_i32 base = strategy->BaseOffset();
  const bool older = strategy->RootLen() < 0;

  std::ostringstream out;
  out << "file size:      " << size << "\n"
      << "datafile start: " << base << "\n"
      << "datafile end:   " << end << "\n"
      << "flipped:        " << (strategy->BytesFlipped() ? "yes (LJ)" : "no (JL)") << "\n"
      << "format:         " << (older ? "older" : "current") << "\n"
      << "root walk:      at " << strategy->RootPos() << " (file offset "
      << base + strategy->RootPos() << ")";
  if (!older) out << ", " << strategy->RootLen() << " bytes";
  out << "\n";

  const c4_Allocator none;  // a persist that tracks no free space lists none
  const c4_Allocator& space = persist->Allocator() != nullptr ? *persist->Allocator() : none;
  const t4_i32 dataEnd = end - base - (older ? 0 : 2 * c4_FileMark::kSize);
  int areas = 0;
  t4_i32 bytes = 0;
  std::ostringstream list;
  for (c4_Allocator::Area area : space.FreeAreas()) {
    t4_i32 from = std::max(area.start, (t4_i32)c4_FileMark::kSize);
    t4_i32 to = std::min(area.end, dataEnd);
    if (from >= to) continue;
    ++areas;
    bytes += to - from;
    list << "  " << from << "-" << to << " (" << to - from << " bytes)\n";
  }
  out << "free areas:     " << areas << ", " << bytes << " bytes\n" << list.str();
  std::cout << out.str();
  if (storage.Damage() != nullptr)
    return Fail(std::string(path) + ": damaged datafile: " + storage.Damage());
  return 0;
}

}  // namespace cli
