// The reader of installer payloads (PayloadReader, payload_internal.h): an installer opened
// and checked against the layout, its directory and file rows indexed by name, and a file's
// bytes found wherever they are stored (in its row, another row, a pack or pieces).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "payload/installer_mark.h"
#include "payload/payload_internal.h"
#include "tabula/store/strategy.h"

namespace payload {

namespace {

// Why no datafile is found at the end of the file at path. The datafile is looked for from
// the file's end, so bytes appended after an installer hide it just as a cut-short download
// does: the installer's mark, found by its magic, tells the two apart.
std::string MissingPayloadReason(const std::string& path) {
  // This message stands when the file cannot be opened or mapped, when no filled mark decodes, or
  // when the mark's recorded end equals the file's size, so that neither truncation nor trailing
  // bytes explain the missing datafile.
  const std::string generic =
      "carries no installer payload (no datafile at its end: a truncated download looks like "
      "this)";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return generic;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return generic;
  }
  const size_t size = (size_t)st.st_size;
  // The whole file is mapped read-only so FindMarkBlock can search it in place. The descriptor can
  // be closed at once because the mapping outlives it.
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (data == MAP_FAILED) return generic;
  size_t at = 0;
  std::string ignored;
  vessel::InstallerMark mark;
  std::string reason = generic;
  // Only a mark that decodes and has kMarkFilled set records where the installer ends. Any other
  // mark leaves the generic reason.
  if (vessel::FindMarkBlock((const unsigned char*)data, size, at, ignored) &&
      vessel::DecodeMark((const unsigned char*)data + at, mark) &&
      (mark.flags & vessel::kMarkFilled) != 0) {
    // The recorded end is the payload offset plus the payload length plus the signature length.
    // With offset 1000, payload 5000 and signature 256 it is 6256: a 6000-byte file is reported as
    // truncated, and a 6300-byte file as having 44 bytes after offset 6256.
    const uint64_t end = mark.payloadOffset + mark.payloadLength + mark.signatureLength;
    if (size < end)
      reason = "is truncated: it has " + std::to_string(size) + " bytes, its installer mark " +
               "records " + std::to_string(end) + " (a truncated download looks like this)";
    else if (size > end)
      reason = std::to_string(size - end) + " bytes at offset " + std::to_string(end) +
               " follow the end of the installer and hide its payload";
  }
  // Every path that mapped the file reaches this unmap, after the reason is built.
  munmap(data, size);
  return reason;
}

}  // namespace

// Opens path as a payload, or through strategy when one is given. On false, error holds a message
// that begins with path. On true, _format, _dirs, _store and _tcllib are set, and IndexDirs,
// FindFile and ReadFile depend on them.
bool PayloadReader::Open(const std::string& path, std::string& error, c4_Strategy* strategy) {
  // This is checked first so that an unreadable file is reported with its errno text, not as a
  // file that carries no payload.
  if (access(path.c_str(), R_OK) != 0) {
    error = Errno(path);
    return false;
  }
  // With a strategy the storage opens through it in read-write mode; without one the path opens
  // read-only.
  _storage = strategy != nullptr ? c4_Storage(*strategy, false, c4_Storage::kReadWrite)
                                 : c4_Storage(path.c_str(), c4_Storage::kReadOnly);
  // kLoaded and kRecovered both go on. Damage is reported with the storage's own description. Any
  // other state means no datafile was found, and MissingPayloadReason works out why.
  switch (_storage.LoadState()) {
    case c4_Persist::kLoaded:
    case c4_Persist::kRecovered:
      break;
    case c4_Persist::kDamaged:
      error = path + ": the installer's payload is damaged: " + _storage.Damage();
      return false;
    default:
      error = path + ": " + MissingPayloadReason(path);
      return false;
  }
  // A result of 0 means the stored view descriptions match neither known layout.
  _format = vessel::PayloadLayoutFormat(_storage);
  if (_format == 0) {
    error = path + ": carries a datafile that is not an installer payload of this layout";
    return false;
  }
  _dirs = _storage.View("dirs");
  c4_View about = _storage.View("payload");
  // Exactly one payload row must exist, and its recorded format must agree with the layout
  // detected from the structure.
  if (about.GetSize() != 1 || _p.format(about[0]) != _format) {
    error = path + ": the payload's format is not one this tool knows";
    return false;
  }
  _store = _p.store(about[0]) != 0;
  _tcllib = (const char*)_p.tcllib(about[0]);
  return true;
}

namespace {

// Orders index entries by directory row, then name (bytes), keeping rows in order.
struct EntryOrder {
  const std::string& names;
  template <class E>
  bool operator()(const E& a, const E& b) const {
    if (a.parent != b.parent) return a.parent < b.parent;
    return names.compare(a.offset, a.length, names, b.offset, b.length) < 0;
  }
};

}  // namespace

// Fills _parent, _depth, _valid and _bundle for each directory row and builds the sorted directory
// index. Every bad row adds a message to problems. Must run before FindDir, FindFile and DirPath.
void PayloadReader::IndexDirs(std::vector<std::string>& problems) {
  const int n = _dirs.GetSize();
  _parent.assign(n, -1);
  _depth.assign(n, 0);
  _valid.assign(n, false);
  _bundle.assign(n, false);
  _names.clear();
  _dirIndex.clear();
  _fileIndex.clear();
  // _names was just cleared, so offsets in an old file index would point at the wrong bytes.
  // Clearing the flag makes FindFile rebuild that index.
  _filesIndexed = false;
  if (n == 0) {
    problems.push_back("the payload has no root directory");
    return;
  }
  if (_p.parent(_dirs[0]) != -1 || *(const char*)_p.name(_dirs[0]) != 0)
    problems.push_back("directory row 0 is not a root (it has a name or a parent)");
  _valid[0] = true;
  // For example, a root child "lib" has length 3, and its child "tcl8" has 3 + 1 + 4 = 8.
  std::vector<uint32_t> length(n, 0);  // of each sound row's path
  for (int i = 1; i < n; ++i) {
    const int parent = _p.parent(_dirs[i]);
    const std::string name = (const char*)_p.name(_dirs[i]);
    const std::string label = "directory row " + std::to_string(i);
    if (parent < 0 || parent >= i) {
      // A parent after its child is how a cycle could be made: never followed.
      problems.push_back(label + ": its parent link " + std::to_string(parent) +
                         " does not name an earlier row");
      continue;
    }
    // The parent link is kept even when the name is bad, so the validity pass below can still walk
    // up from this row.
    _parent[i] = parent;
    if (!IsPayloadName(name)) {
      problems.push_back(label + ": the name \"" + name + "\" is not a single path component");
      continue;
    }
    // A child of a left-out row is left out without a message; the parent's own problem already
    // covers it.
    if (!_valid[parent]) continue;
    const size_t pathLength = (parent == 0 ? 0 : length[parent] + 1) + name.size();
    if (pathLength > vessel::kMaxPayloadPath) {
      problems.push_back(label + ": its path is longer than " +
                         std::to_string(vessel::kMaxPayloadPath) + " bytes");
      continue;
    }
    length[i] = (uint32_t)pathLength;
    _valid[i] = true;
    _dirIndex.push_back(Entry{parent, i, (uint32_t)_names.size(), (uint32_t)name.size()});
    _names += name;
  }
  // A directory listed twice under one parent: the first row of the name is the one, the
  // others are left out with all below them.
  std::stable_sort(_dirIndex.begin(), _dirIndex.end(), EntryOrder{_names});
  for (size_t i = 1; i < _dirIndex.size(); ++i) {
    const Entry& a = _dirIndex[i - 1];
    const Entry& b = _dirIndex[i];
    // Duplicates are reported only under a sound parent. A duplicate's row is marked invalid here,
    // and the pass below carries that down to its children.
    if (a.parent == b.parent &&
        _names.compare(a.offset, a.length, _names, b.offset, b.length) == 0 && _valid[a.parent]) {
      _valid[b.row] = false;
      problems.push_back(JoinPath(DirPath(b.parent), _names.substr(b.offset, b.length)) +
                         "/: the directory is listed twice");
    }
  }
  // One forward pass is enough because every sound row's parent comes earlier, so a parent's final
  // validity is known before its children are visited.
  for (int i = 1; i < n; ++i)
    if (_valid[i] && !_valid[_parent[i]]) _valid[i] = false;
  for (int i = 1; i < n; ++i) {
    if (!_valid[i]) continue;
    const int parent = _parent[i];
    _depth[i] = _depth[parent] + 1;
    // A row is in the bundle only when tcllib is set: a root child named kBundleRoot, or any row
    // below such a child.
    _bundle[i] = !_tcllib.empty() &&
                 (parent == 0 ? std::string((const char*)_p.name(_dirs[i])) == kBundleRoot
                              : _bundle[parent]);
  }
  // Entries of left-out rows are dropped, so Find and FindDir never reach them.
  _dirIndex.erase(std::remove_if(_dirIndex.begin(), _dirIndex.end(),
                                 [this](const Entry& e) { return !_valid[e.row]; }),
                  _dirIndex.end());
}

// Walks _parent up to the root, then joins the names from the top down. The root gives "".
std::string PayloadReader::DirPath(int row) const {
  std::vector<int> chain;
  for (int r = row; r > 0; r = _parent[r]) chain.push_back(r);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    path = JoinPath(path, (const char*)_p.name(_dirs[*it]));
  return path;
}

// Binary search over an index sorted by EntryOrder, comparing name bytes. When a name repeats, it
// returns the first entry, which is the earliest row.
const PayloadReader::Entry* PayloadReader::Find(const std::vector<Entry>& index, int parent,
                                                const char* name, size_t length) const {
  // lower_bound passes the element first and the key second. The int key is a placeholder, because
  // the real key is captured.
  auto less = [this, parent, name, length](const Entry& e, int) {
    if (e.parent != parent) return e.parent < parent;
    return _names.compare(e.offset, e.length, name, length) < 0;
  };
  auto it = std::lower_bound(index.begin(), index.end(), 0, less);
  if (it == index.end() || it->parent != parent ||
      _names.compare(it->offset, it->length, name, length) != 0)
    return nullptr;
  return &*it;
}

// Recomputes every directory's file sum, and then the directory sum, and compares each with the
// stored value. Every row is checked, including left-out rows, which are named by row number.
void PayloadReader::CheckSums(std::vector<std::string>& problems) {
  for (int d = 0; d < _dirs.GetSize(); ++d) {
    if (_p.sum(_dirs[d]) != FilesSum(_p, _p.files(_dirs[d]), _format))
      problems.push_back(
          (_valid[d] ? DirPath(d) + "/" : "directory row " + std::to_string(d)) +
          ": the file index is damaged (a name, size, time, flag or checksum differs from "
          "what was written)");
  }
  c4_View about = _storage.View("payload");
  if (_p.sum(about[0]) != DirsSum(_p, about, _dirs, _format))
    problems.push_back(
        "the directory index is damaged (the payload row's format, store or tcllib, or a "
        "directory's name, parent, time or checksum "
        "differs from what was written)");
}

// Resolves path one component at a time from the root. "" gives 0, and "a/" gives a's row. Any
// missing component gives -1, as do an empty component (from "//") and a leading slash.
int PayloadReader::FindDir(const std::string& path) const {
  // An empty _valid means IndexDirs has not filled the tables yet.
  if (_valid.empty()) return -1;
  int dir = 0;
  for (size_t start = 0; start < path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const Entry* e = Find(_dirIndex, dir, path.data() + start, slash - start);
    if (e == nullptr) return -1;
    dir = e->row;
    start = slash + 1;
  }
  return dir;
}

int PayloadReader::FileMode(const c4_RowRef& row) const {
  // A format 1 row has only the exec flag, so it maps to 0755 or 0644.
  if (_format == kPayloadFormatV1) return _p.exec(row) ? 0755 : 0644;
  return _p.mode(row);
}

int PayloadReader::DirMode(int row) const {
  return _format == kPayloadFormatV1 ? 0755 : (int)_p.mode(_dirs[row]);
}

std::string PayloadReader::LinkOf(const c4_RowRef& row) const {
  return _format == kPayloadFormatV1 ? std::string() : std::string((const char*)_p.link(row));
}

// On the first call the file index is built: file names are appended to _names after the directory
// names and sorted like _dirIndex. Only sound directories contribute.
bool PayloadReader::FindFile(const std::string& path, int& dir, int& file) {
  if (!_filesIndexed) {
    _filesIndexed = true;
    for (int d = 0; d < DirCount(); ++d) {
      if (!_valid[d]) continue;
      c4_View files = Files(d);
      for (int f = 0; f < files.GetSize(); ++f) {
        const char* name = (const char*)_p.name(files[f]);
        const size_t length = strlen(name);
        _fileIndex.push_back(Entry{d, f, (uint32_t)_names.size(), (uint32_t)length});
        _names.append(name, length);
      }
    }
    std::stable_sort(_fileIndex.begin(), _fileIndex.end(), EntryOrder{_names});
  }
  const size_t slash = path.rfind('/');
  // For example, "lib/tcl/init.tcl" looks for "init.tcl" in directory "lib/tcl". A path with no
  // slash is looked up in the root.
  const int d = slash == std::string::npos ? 0 : FindDir(path.substr(0, slash));
  if (d < 0) return false;
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const Entry* e = Find(_fileIndex, d, path.data() + start, path.size() - start);
  if (e == nullptr) return false;
  dir = e->parent;
  file = e->row;
  return true;
}

// Returns "" on success or a reason text. A symbolic link carries no bytes. A file that names
// another with same is read through that holder; any other file is read from its own storage.
std::string PayloadReader::ReadFile(int dir, int file, const Sink& sink) {
  const c4_RowRef row = Files(dir)[file];
  if (_format == kPayloadFormatV1) return ReadPayloadFile(_p, row, sink);
  const std::string link = (const char*)_p.link(row);
  if (!link.empty()) return "it is a symbolic link, to \"" + link + "\"";
  const std::string same = (const char*)_p.same(row);
  if (same.empty()) return ReadOwn(row, sink);
  if (_p.contents(row).GetSize() != 0 || _p.pack(row) != 0)
    return "it holds bytes of its own besides naming the file that holds them";
  int d, f;
  if (!FindFile(same, d, f))
    return "its bytes are those of \"" + same + "\", which is not in the payload";
  const c4_RowRef holder = Files(d)[f];
  // Only one level of same is followed: the holder must hold its own bytes, so neither chains nor
  // cycles are possible.
  if (*(const char*)_p.same(holder) != 0 || *(const char*)_p.link(holder) != 0)
    return "its bytes are those of \"" + same + "\", which holds no bytes of its own";
  // Size and checksum must agree, so the bytes streamed are the ones recorded for this row.
  if (_p.size(holder) != _p.size(row) || _p.crc(holder) != _p.crc(row))
    return "its bytes are those of \"" + same + "\", whose size or checksum differs";
  return ReadOwn(holder, sink);
}

std::string PayloadReader::ReadPieces(const c4_RowRef& row, const Sink& sink) {
  if (_p.contents(row).GetSize() != 0 || _p.pack(row) != 0)
    return "it holds bytes of its own besides its pieces";
  c4_View pieces = _storage.View("pieces");
  // Piece numbers in file rows start at 1, so piece 5 means row 4 of pieces. A value of 0 would
  // give -1 here.
  const int first = _p.piece(row) - 1;
  const t4_i32 size = _p.size(row);
  const int count = PieceCount(size);
  // The file's pieces are count consecutive rows. With 10 piece rows and count 3, first can be at
  // most 7, covering rows 7, 8 and 9.
  if (first < 0 || size <= 0 || first > pieces.GetSize() - count)
    return "its pieces are not in the payload";
  uLong crc = crc32(0, Z_NULL, 0);
  // Wraps the sink so the running CRC of all pieces is kept even when sink is empty.
  const Sink summing = [&crc, &sink](const unsigned char* data, size_t n) {
    crc = crc32(crc, data, (uInt)n);
    return !sink || sink(data, n);
  };
  for (int i = 0; i < count; ++i) {
    const c4_RowRef piece = pieces[first + i];
    // Each piece must hold kPieceSize bytes, except the last, which holds what is left: size −
    // (count − 1) × kPieceSize.
    const t4_i32 wanted = std::min<t4_i32>(kPieceSize, size - i * kPieceSize);
    if (_p.size(piece) != wanted)
      return "its piece " + std::to_string(i + 1) + " has the wrong size";
    const std::string problem = ReadPayloadFile(_p, piece, summing);
    // A sink refusal is passed up unchanged, so the caller can tell it apart from damage.
    if (problem == kSinkFailed) return problem;
    if (!problem.empty()) return "its piece " + std::to_string(i + 1) + " is damaged: " + problem;
  }
  // Even when every piece reads cleanly, the CRC of all the bytes in order must still equal the
  // file row's crc.
  if ((t4_i64)crc != _p.crc(row)) return "its checksum does not match";
  return "";
}

// A nonzero piece sends the read to ReadPieces. With no pack, the row's own contents are read.
// Otherwise the file is a slice of its inflated pack, which is cached.
std::string PayloadReader::ReadOwn(const c4_RowRef& row, const Sink& sink) {
  if (_p.piece(row) != 0) return ReadPieces(row, sink);
  const int pack = _p.pack(row);
  if (pack == 0) return ReadPayloadFile(_p, row, sink);
  if (_p.contents(row).GetSize() != 0) return "it holds bytes of its own besides its pack's";
  c4_View packs = _storage.View("packs");
  if (pack < 1 || pack > packs.GetSize())
    return "its pack " + std::to_string(pack) + " is not in the payload";
  if (_packRow != pack) {
    // One pack is kept inflated: files are mostly read in the order they were packed.
    _packRow = 0;
    _packBytes.clear();
    const c4_RowRef packRow = packs[pack - 1];
    const t4_i32 packSize = _p.size(packRow);
    // Bounds the size before reserve. Whether the read bytes agree with this size is not checked
    // here; the offset check below uses the actual byte count.
    if (packSize < 0 || packSize > kPackSize)
      return "its pack " + std::to_string(pack) + " is larger than a pack can be";
    std::string bytes;
    bytes.reserve((size_t)packSize);
    const std::string problem =
        ReadPayloadFile(_p, packRow, [&bytes](const unsigned char* d, size_t n) {
          bytes.append((const char*)d, n);
          return true;
        });
    if (!problem.empty()) return "its pack " + std::to_string(pack) + " is damaged: " + problem;
    _packBytes.swap(bytes);
    _packRow = pack;
  }
  const t4_i32 offset = _p.offset(row), size = _p.size(row);
  // The sum is taken in 64 bits so a large offset plus size cannot wrap.
  if (offset < 0 || size < 0 || (int64_t)offset + size > (int64_t)_packBytes.size())
    return "it lies outside its pack";
  const unsigned char* data = (const unsigned char*)_packBytes.data() + offset;
  // The slice's checksum is verified before the sink gets any byte.
  if ((t4_i64)Crc32(data, (size_t)size) != _p.crc(row)) return "its checksum does not match";
  // A zero-length file never calls the sink.
  if (sink && size > 0 && !sink(data, (size_t)size)) return kSinkFailed;
  return "";
}

}  // namespace payload
