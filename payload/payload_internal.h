// What the payload subcommands share (the layout itself is described in payload.h): the
// properties, the index checksums, storing a file into a row and reading it back with its
// checks, and an installer opened for reading. wrap.cc, update.cc and store.cc (write.h) hold wrap
// and update, payload_read.cc ls, cat, unwrap and verify.
#ifndef PAYLOAD_PAYLOAD_INTERNAL_H_
#define PAYLOAD_PAYLOAD_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "payload/payload_rule.h"
#include "tabula/store/storage.h"
#include "payload/payload.h"

namespace payload {

const int kExitFailure = 1;
const int kExitUsage = 2;

// The entry point every payload has at its root, and the boot script the tool generates.
const char kMainScript[] = "main.tcl";
const char kBootScript[] = "boot.tcl";
// Positions in a datafile are signed 32-bit.
const int64_t kMaxFileSize = INT32_MAX;
// Pieces in which stored bytes are read.
const int kReadPiece = 1 << 20;

// text with control characters and bytes that are not UTF-8 written as \xNN: names come
// from payloads, which may be hostile, and must not reach a terminal as they are.
std::string Printable(const std::string& text);
// Prints "tabula: message" (printable) on standard error and returns kExitFailure.
int Fail(const std::string& message);
// "path: " and the text of errno.
std::string Errno(const std::string& path);
// dir/name, or name in the root ("").
std::string JoinPath(const std::string& dir, const std::string& name);
// Reads exactly n bytes from fd into data, retrying short and interrupted reads; false at
// the end of the file or on an error (errno then says which, when set).
bool ReadFull(int fd, char* data, size_t n);
// Writes all n bytes of data to fd, retrying short and interrupted writes; false on an error.
bool WriteAll(int fd, const unsigned char* data, size_t n);

// The properties of the layout.
using Props = vessel::PayloadProps;

uint32_t Crc32(const unsigned char* data, size_t size);

// The index checksums of payload.h, for a payload of format: of one files view, and of the
// payload row (about) with the directory rows.
t4_i64 FilesSum(const Props& p, const c4_View& files, int format = kPayloadFormat);
t4_i64 DirsSum(const Props& p, const c4_View& about, const c4_View& dirs,
               int format = kPayloadFormat);
// Sets every index checksum to what the rows hold now (only those that differ, so an
// update does not rewrite what it did not change).
void SetSums(const Props& p, c4_View& about, c4_View& dirs);

// The bytes of a file about to be stored: mapped from disk, or held by the tree.
class SourceBytes {
 public:
  SourceBytes() = default;
  SourceBytes(const SourceBytes&) = delete;
  SourceBytes& operator=(const SourceBytes&) = delete;
  ~SourceBytes();

  // False with the reason when the file cannot be read (or is no longer a regular file
  // below 2 GB).
  bool Load(const SourceFile& file, std::string& error);
  const unsigned char* data() const { return _data; }
  size_t size() const { return _size; }

 private:
  void* _mapping = nullptr;
  const unsigned char* _data = (const unsigned char*)"";
  size_t _size = 0;
};

// Fills row with file, whose bytes are loaded and whose CRC-32 is crc: compressed when
// compress is set and that pays. Returns the stored length.
int64_t StoreFile(const Props& p, const c4_RowRef& row, const SourceFile& file,
                  const SourceBytes& bytes, uint32_t crc, bool compress);
// Fills row with file's name, time and mode and its kind: a symbolic link (file.link), or a
// file whose bytes the row of the file at payload path same holds (size and crc are its
// bytes'), with file.hard. Returns 0, the stored length.
int64_t StoreReference(const Props& p, const c4_RowRef& row, const SourceFile& file,
                       const std::string& same, t4_i32 size, uint32_t crc);
// Fills row with file, whose size bytes of CRC-32 crc lie at offset in pack (a packs row
// plus 1).
void StorePacked(const Props& p, const c4_RowRef& row, const SourceFile& file, int pack, int offset,
                 t4_i32 size, uint32_t crc);
// Fills row of the packs or pieces view with bytes (compressed when compress is set and that
// pays). Returns the stored length.
int64_t StorePack(const Props& p, const c4_RowRef& row, const std::string& bytes,
                  bool compress = true);

// Receives the uncompressed bytes of a file, piece by piece; false stops the reading.
using Sink = std::function<bool(const unsigned char*, size_t)>;

// An installer opened for reading (or, for update, read-write): the layout checked, and
// the names of the directory and file rows indexed by (directory row, name). No path is
// kept per row: memory stays O(rows + name bytes) however deep the tree, and paths are
// made when they are printed or used.
class PayloadReader {
 public:
  explicit PayloadReader(const Props& p) : _p(p) {}

  // Opens path read-only, or over strategy (not owned: it must outlive the storage, whose
  // release then leaves its file and locks open) read-write. False with the reason when it
  // holds no payload of this layout.
  bool Open(const std::string& path, std::string& error, c4_Strategy* strategy = nullptr);
  // Indexes the directory rows. Rows whose parent link or name is unsound, whose path is
  // longer than vessel::kMaxPayloadPath, or that repeat a directory are reported in problems
  // and marked invalid, together with everything below them.
  void IndexDirs(std::vector<std::string>& problems);
  // Compares the index checksums with the rows (after IndexDirs), reporting what differs.
  void CheckSums(std::vector<std::string>& problems);

  c4_Storage& storage() { return _storage; }
  c4_View& dirs() { return _dirs; }
  c4_View about() { return _storage.View("payload"); }
  // Whether a directory row and every row above it are sound (after IndexDirs).
  bool DirValid(int row) const { return _valid[row]; }
  // The path of a sound directory row, relative to the root ("" for the root).
  std::string DirPath(int row) const;
  // How many levels below the root a sound directory row lies.
  int DirDepth(int row) const { return _depth[row]; }
  int DirCount() const { return (int)_valid.size(); }
  c4_View Files(int row) const { return _p.files(_dirs[row]); }
  int format() const { return _format; }
  // The permission bits of a file row and of a directory row (format 1 kept only the
  // executable flag of files).
  int FileMode(const c4_RowRef& row) const;
  int DirMode(int row) const;
  // The link target of a file row, "" for a regular file.
  std::string LinkOf(const c4_RowRef& row) const;
  // The directory and file rows of the file at payload path (the first row of that name);
  // false when there is none.
  bool FindFile(const std::string& path, int& dir, int& file);
  // Reads the file of file row `file` of directory row `dir` as ReadPayloadFile does,
  // taking its bytes from the row that holds them when the file shares them (same). A
  // symbolic link has no bytes: that is a problem here.
  std::string ReadFile(int dir, int file, const Sink& sink = nullptr);
  // ReadFile for a row that holds its bytes: in contents or in a pack.
  std::string ReadOwn(const c4_RowRef& row, const Sink& sink = nullptr);
  // ReadOwn for a large file stored in pieces.
  std::string ReadPieces(const c4_RowRef& row, const Sink& sink);
  bool store() const { return _store; }
  const std::string& tcllib() const { return _tcllib; }
  // The row of the directory at path, or -1.
  int FindDir(const std::string& path) const;
  // Whether dir row lies in the bundled Tcl library's part of the tree.
  bool InBundle(int row) const { return _bundle[row]; }

 private:
  // A name of directory parent: a subdirectory's or a file's row, its name in _names.
  struct Entry {
    int parent;
    int row;
    uint32_t offset;
    uint32_t length;
  };
  // The entry of index (sorted by parent and name) named name in directory parent, or null.
  const Entry* Find(const std::vector<Entry>& index, int parent, const char* name,
                    size_t length) const;

  const Props& _p;
  c4_Storage _storage;
  c4_View _dirs;
  bool _store = false;
  std::string _tcllib;
  int _format = kPayloadFormat;
  std::vector<int> _parent;
  std::vector<int> _depth;
  std::vector<bool> _valid;
  std::vector<bool> _bundle;
  // Names of the sound directories' subdirectories and (made on first use) files.
  std::string _names;
  std::vector<Entry> _dirIndex;
  std::vector<Entry> _fileIndex;
  bool _filesIndexed = false;
  // The pack read last (a packs row plus 1, 0 for none) and its uncompressed bytes.
  int _packRow = 0;
  std::string _packBytes;
};

// What ReadPayloadFile returns when the sink refused.
extern const char kSinkFailed[];

// Reads the file of row (a row of a files view) and checks it: its stored bytes, their
// inflation when compressed, its size and its CRC-32. Hands the bytes to sink when one is
// given (before the checksum is known: callers that must not pass on damaged bytes read
// twice). Returns "" when the file is sound, else what is wrong with it.
std::string ReadPayloadFile(const Props& p, const c4_RowRef& row, const Sink& sink = nullptr);
// The same for stored bytes contents that must inflate (when compressed) to size bytes whose
// CRC-32 is crc.
std::string ReadPayloadBytes(const c4_BytesRef& contents, t4_i32 size, t4_i64 crc,
                             const Sink& sink = nullptr);
// Appends to out the size bytes of stored contents (inflated when compressed) when they check
// out as ReadPayloadBytes checks them; false, with out as it was, otherwise.
bool CheckedPayloadBytes(const c4_BytesRef& contents, t4_i32 size, t4_i64 crc, std::string& out);

}  // namespace payload

#endif  // PAYLOAD_PAYLOAD_INTERNAL_H_
