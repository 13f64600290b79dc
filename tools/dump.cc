// `tabula dump FILE`: the storage in FILE as canonical JSON on standard output, streamed
// (memory stays bounded however large the output).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tabula/store/storage.h"
#include "tools/cli.h"
#include "tools/storage_json.h"

namespace cli {

namespace {

// Opens FILE read-only as a storage; false with the reason when it holds no usable
// datafile.
bool OpenForReading(const char* path, c4_Storage& storage, std::string& reason) {
  FILE* probe = fopen(path, "rb");
  if (probe == nullptr) {
    reason = std::string(path) + ": " + strerror(errno);
    return false;
  }
  fclose(probe);
  storage = c4_Storage(path, c4_Storage::kReadOnly);
  switch (storage.LoadState()) {
    case c4_Persist::kLoaded:
    case c4_Persist::kRecovered:
      return true;
    case c4_Persist::kDamaged:
      reason = std::string(path) + ": damaged datafile: " + storage.Damage();
      return false;
    default:
      reason = std::string(path) + ": not a Tabula datafile";
      return false;
  }
}

}  // namespace

int Dump(int argc, char** argv) {
  if (argc != 2) return Usage(argv[0]);
  const char* path = argv[1];
  c4_Storage storage;
  std::string reason;
  if (!OpenForReading(path, storage, reason)) return Fail(reason);
  const std::string damaged = std::string(path) + ": damaged datafile: ";
  // Every structure is read and every column location checked before the first byte goes
  // out, so damage does not leave half a document behind.
  storage.Persist()->LoadEverything();
  if (storage.Damage() != nullptr) return Fail(damaged + storage.Damage());

  std::string error;
  const bool written = StorageToJson(storage, stdout, error);
  // Damage can still show while values are read (a file changed under the reader).
  if (storage.Damage() != nullptr) return Fail(damaged + storage.Damage());
  if (written) return 0;
  return Fail(ferror(stdout) ? error : std::string(path) + ": " + error);
}

}  // namespace cli
