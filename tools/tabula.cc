// tabula: a command-line look inside Tabula datafiles, for installer authors and for
// checking datafiles from outside the engine's own tests.
//
//   tabula dump FILE    the storage as canonical JSON on standard output, streamed (memory
//                       stays bounded however large the output)
//   tabula write FILE   a new datafile from that JSON on standard input, written whole
//                       beside FILE, synced, renamed over it, and its directory synced
//   tabula info FILE    where the datafile lies in FILE, its byte order, root walk and
//                       free areas
//
// Exit status: 0 on success, 1 when a file or the input cannot be read or written (the
// reason on standard error), 2 for bad usage.
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tabula/store/allocator.h"
#include "tabula/store/filemark.h"
#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tools/json.h"
#include "tools/storage_json.h"
#include "payload/payload.h"
#include "payload/payload_internal.h"

namespace {

const int kExitFailure = 1;
const int kExitUsage = 2;

const char kUsage[] =
    "usage: tabula dump FILE     print the storage in FILE as JSON\n"
    "       tabula write FILE    write JSON from standard input to FILE as a new datafile\n"
    "       tabula info FILE     show where the datafile lies in FILE and its free areas\n"
    "       tabula wrap|ls|cat|unwrap|verify|update|keygen|sign ...\n"
    "                            build and inspect installers (tabula wrap --help)\n"
    "       tabula --help        show this text\n"
    "\n"
    "The JSON form is {\"description\": \"<structure>\", \"views\": {\"<view>\": [<row>, ...]}}\n"
    "with views in the order of the description and each row an array of its values:\n"
    "I and L as integers, F and D as numbers (\"NaN\", \"Infinity\", \"-Infinity\" as strings),\n"
    "S as strings ({\"hex\": ...} when not UTF-8), B as {\"hex\": \"<hex>\"}, V as arrays of "
    "rows.\n"
    "FILE may be another file with a datafile appended to it.\n";

// A failure with its message; the first one is the one reported.
struct Failure {
  std::string message;
  bool Set(const std::string& text) {
    if (message.empty()) message = text;
    return false;
  }
};

int Fail(const std::string& message) {
  std::cerr << "tabula: " << message << "\n";
  return kExitFailure;
}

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

// --- dump -------------------------------------------------------------------------------

int Dump(const char* path) {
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

// --- write ------------------------------------------------------------------------------

bool ReadAll(FILE* in, std::string& text) {
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
  return !ferror(in);
}

// The directory that holds path ("." for a bare name).
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Gives the new file fd what a file written at target would keep or get: a replaced file's
// owner and mode (written as root, a user's datafile stays the user's), else the mode the
// umask leaves of 0666, as for any file a program creates (mkstemp alone leaves 0600).
bool TakeOverOwnerAndMode(int fd, const std::string& target, const std::string& where, Failure& f) {
  struct stat st;
  mode_t mode;
  if (stat(target.c_str(), &st) == 0) {
    // The owner goes first, since changing it clears set-id bits. Only a privileged user
    // can give a file away; anyone else's new file stays theirs, as for any file they write.
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
      return f.Set(where + strerror(errno));
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  return fchmod(fd, mode) == 0 || f.Set(where + strerror(errno));
}

// Makes the rename that put a file into dir survive a crash of the system. A file system
// that cannot sync directories (EINVAL) has nothing to do.
bool SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0 || errno == EINVAL;
  close(fd);
  return ok;
}

// A write-only stream straight to a descriptor, buffered here and handed to the kernel
// with write(2), never through stdio. Every byte of the new file then passes through a
// write call that the process makes itself, so a test that counts (or stops) the calls
// that change files sees each one; stdio would hand its buffer on from inside the C
// library, out of sight.
class DescriptorStream : public c4_Stream {
 public:
  // A stream writing to fd from its current position (fd is not closed with it).
  explicit DescriptorStream(int fd) : _fd(fd) { _buffer.reserve(kBufferSize); }

  // Reads nothing: the stream only writes.
  int Read(void*, int) override { return 0; }

  // Buffers length bytes, handing full buffers (and pieces as large as one) to the kernel;
  // false, keeping the errno in Error(), once any write has failed.
  bool Write(const void* data, int length) override {
    if (_error != 0 || length < 0) return false;
    if (_buffer.size() + (size_t)length > kBufferSize && !Flush()) return false;
    if ((size_t)length >= kBufferSize) return WriteAll((const char*)data, (size_t)length);
    _buffer.insert(_buffer.end(), (const char*)data, (const char*)data + length);
    return true;
  }

  // Hands what is buffered to the kernel; false (the errno in Error()) when it fails.
  bool Flush() {
    if (_error == 0 && !_buffer.empty() && WriteAll(_buffer.data(), _buffer.size()))
      _buffer.clear();
    return _error == 0;
  }

  // The errno of the first failed write, 0 when none failed.
  int Error() const { return _error; }

 private:
  static constexpr size_t kBufferSize = 65536;

  bool WriteAll(const char* data, size_t length) {
    errno = 0;
    if (payload::WriteAll(_fd, (const unsigned char*)data, length)) return true;
    // A write that took nothing leaves errno as it was: 0 here.
    _error = errno != 0 ? errno : EIO;
    return false;
  }

  int _fd;
  std::vector<char> _buffer;
  int _error = 0;
};

// Writes storage as a complete datafile into a new file beside path, syncs it, renames it
// over path and syncs the directory: path is never left half written, and once this
// returns true the new file survives a power loss.
bool WriteDatafile(c4_Storage& storage, const char* path, Failure& f) {
  const std::string where = std::string(path) + ": ";
  std::string target = path;
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    // A link is followed: the file it names is replaced, and the link stays a link.
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return f.Set(where + strerror(errno));
    target = resolved;
    free(resolved);
  }
  // Only a regular file is replaced: renaming over a device or a pipe would put a plain
  // file in its place.
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return f.Set(where + "not a regular file");
  std::string temp = target + ".tabula-XXXXXX";
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) return f.Set(where + strerror(errno));
  // Saved as a stream, an empty storage is a datafile too (a commit would write nothing).
  DescriptorStream stream(fd);
  bool ok = (storage.SaveTo(stream) && stream.Flush()) ||
            f.Set(stream.Error() != 0 ? where + strerror(stream.Error())
                                      : std::string("cannot write the datafile"));
  ok = ok && TakeOverOwnerAndMode(fd, target, where, f);
  ok = ok && (fsync(fd) == 0 || f.Set(where + strerror(errno)));
  if (close(fd) != 0 && ok) ok = f.Set(where + strerror(errno));
  const char* refused = nullptr;
  ok = ok &&
       (f4_RenameOverDatafile(temp.c_str(), target.c_str(), &refused) || f.Set(where + refused));
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  const std::string dir = DirectoryOf(target);
  return SyncDirectory(dir) || f.Set(dir + ": cannot sync the directory: " + strerror(errno));
}

int Write(const char* path) {
  std::string text;
  if (!ReadAll(stdin, text)) return Fail("cannot read standard input");
  JsonValue doc;
  std::string error;
  if (!JsonParse(text, doc, error)) return Fail("input: " + error);
  text = std::string();  // the document holds everything from here on

  Failure f;
  c4_Storage storage;  // in memory until it is written whole
  if (!StorageFromJson(storage, doc, error)) return Fail("input: " + error);
  doc = JsonValue();
  return WriteDatafile(storage, path, f) ? 0 : Fail(f.message);
}

// --- info -------------------------------------------------------------------------------

int Info(const char* path) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  if (argc >= 2 && IsPayloadCommand(argv[1])) return RunPayloadCommand(argc - 1, argv + 1);
  struct Command {
    const char* name;
    int (*run)(const char*);
  } commands[] = {{"dump", Dump}, {"write", Write}, {"info", Info}};
  if (argc == 3)
    for (const Command& c : commands)
      if (strcmp(argv[1], c.name) == 0) return c.run(argv[2]);
  std::cerr << kUsage;
  return kExitUsage;
}
