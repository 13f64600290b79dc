// The `tabula` subcommands for installer payloads: wrap a folder into a copy of the runtime,
// list, extract and check what an installer carries, and bring its payload in line with a
// folder in place. The layout they write and read is described in payload.h; this file holds
// what the subcommands share (payload_internal.h) and their dispatch.
#include "payload/payload.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "payload/installer_mark.h"
#include "tabula/store/strategy.h"
#include "payload/installer_seal.h"
#include "payload/payload_internal.h"

const char kPayloadUsage[] =
    "       tabula wrap SRC_DIR -o OUT [--runtime PATH] [--store] [--force]\n"
    "                   [--host-tcl | --bundle-tcl] [--tcl-library DIR]\n"
    "                   [--sign KEYFILE [--trust PUBKEY]] [--exclude PATTERN]...\n"
    "                   [--follow-links] [--keep-setid] [--reproducible] [--per-file]\n"
    "                            build an installer: the runtime followed by SRC_DIR's files,\n"
    "                            links and permission bits, with Tcl's script library unless\n"
    "                            --host-tcl. --exclude leaves out the paths\n"
    "                            (relative to SRC_DIR) that match a glob pattern; links that\n"
    "                            leave SRC_DIR are refused unless --follow-links carries\n"
    "                            what they point at; setuid and setgid bits are dropped\n"
    "                            unless --keep-setid; --reproducible (or SOURCE_DATE_EPOCH)\n"
    "                            makes wraps of one tree byte-identical; small files are\n"
    "                            compressed together in packs unless --per-file\n"
    "       tabula ls EXE        list the files an installer carries\n"
    "       tabula cat EXE PATH  write one of them to standard output\n"
    "       tabula unwrap EXE DIR [--keep-setid]\n"
    "                            extract them into DIR (new or empty), without setuid and\n"
    "                            setgid bits unless --keep-setid\n"
    "       tabula verify EXE [--key PUBKEY]\n"
    "                            check the runtime part, every file and the payload's\n"
    "                            structure (and that it is signed with PUBKEY)\n"
    "       tabula update EXE SRC_DIR [--tcl-library DIR] [--sign KEYFILE]\n"
    "                   [--exclude PATTERN]... [--follow-links] [--keep-setid] [--reproducible]\n"
    "                            bring the payload in line with SRC_DIR, in place\n"
    "       tabula keygen KEYFILE\n"
    "                            make a key pair: KEYFILE (secret) and KEYFILE.pub\n"
    "       tabula sign EXE KEYFILE\n"
    "                            sign an installer\n";

namespace payload {

namespace {

// Pieces in which inflated bytes are made.
const int kInflatePiece = 1 << 18;

// The zlib format of size bytes, or false when that would not be smaller than the bytes.
bool Deflate(const unsigned char* data, size_t size, std::string& out) {
  // The zlib format alone (header and checksum) takes 6 bytes.
  if (size <= 8) return false;
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  out.resize(size - 1);
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = (uInt)size;
  zs.next_out = (Bytef*)&out[0];
  zs.avail_out = (uInt)out.size();
  const bool fits = deflate(&zs, Z_FINISH) == Z_STREAM_END;
  out.resize(fits ? zs.total_out : 0);
  deflateEnd(&zs);
  return fits;
}

}  // namespace

std::string Printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    // A character of UTF-8 text is kept whole.
    size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    if (c >= 0x80 && (i + length > text.size() || !IsUtf8(text.substr(i, length)))) length = 0;
    if (length > 1 || (length == 1 && c >= 0x20 && c != 0x7F)) {
      out.append(text, i, length);
      i += length;
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
      ++i;
    }
  }
  return out;
}

int Fail(const std::string& message) {
  fprintf(stderr, "tabula: %s\n", Printable(message).c_str());
  return kExitFailure;
}

int Usage(const char* problem) {
  if (problem != nullptr) fprintf(stderr, "tabula: %s\n", problem);
  fprintf(stderr, "usage:\n%s", kPayloadUsage);
  return kExitUsage;
}

std::string Errno(const std::string& path) {
  return path + ": " + strerror(errno);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

bool ReadFull(int fd, char* data, size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, data, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    n -= (size_t)got;
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= (size_t)w;
  }
  return true;
}

t4_i64 FilesSum(const Props&, const c4_View& files, int format) {
  return vessel::PayloadFilesSum(files, format);
}

t4_i64 DirsSum(const Props&, const c4_View& about, const c4_View& dirs, int format) {
  return vessel::PayloadDirsSum(about, dirs, format);
}

void SetSums(const Props& p, c4_View& about, c4_View& dirs) {
  for (int row = 0; row < dirs.GetSize(); ++row) {
    const t4_i64 sum = FilesSum(p, p.files(dirs[row]));
    if (p.sum(dirs[row]) != sum) p.sum(dirs[row]) = sum;
  }
  const t4_i64 sum = DirsSum(p, about, dirs);
  if (p.sum(about[0]) != sum) p.sum(about[0]) = sum;
}

SourceBytes::~SourceBytes() {
  if (_mapping != nullptr) munmap(_mapping, _size);
}

bool SourceBytes::Load(const SourceFile& file, std::string& error) {
  if (file.path.empty()) {
    _data = (const unsigned char*)file.data.data();
    _size = file.data.size();
    return true;
  }
  const int fd = open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    error = file.path + ": cannot read the file: " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  bool ok = true;
  if (!S_ISREG(st.st_mode)) {
    error = file.path + ": not a regular file";
    ok = false;
  } else if (st.st_size > kMaxFileSize) {
    error = file.path + ": files of 2 GB or more cannot be carried";
    ok = false;
  } else if (st.st_size > 0) {
    void* image = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (image == MAP_FAILED) {
      error = file.path + ": cannot read the file: " + strerror(errno);
      ok = false;
    } else {
      _mapping = image;
      _data = (const unsigned char*)image;
      _size = (size_t)st.st_size;
    }
  }
  close(fd);
  return ok;
}

uint32_t Crc32(const unsigned char* data, size_t size) {
  uLong crc = crc32(0, Z_NULL, 0);
  while (size > 0) {
    const uInt piece = (uInt)std::min<size_t>(size, 1u << 30);
    crc = crc32(crc, data, piece);
    data += piece;
    size -= piece;
  }
  return (uint32_t)crc;
}

int64_t StoreFile(const Props& p, const c4_RowRef& row, const SourceFile& file,
                  const SourceBytes& bytes, uint32_t crc, bool compress) {
  std::string packed;
  const bool packedOk = compress && Deflate(bytes.data(), bytes.size(), packed);
  const c4_Bytes value = packedOk ? c4_Bytes(packed.data(), (int)packed.size())
                                  : c4_Bytes(bytes.data(), (int)bytes.size());
  p.name(row) = file.name.c_str();
  p.contents(row) = value;
  p.size(row) = (t4_i32)bytes.size();
  p.mtime(row) = file.mtime;
  p.exec(row) = (file.mode & 0111) != 0 ? 1 : 0;
  p.crc(row) = (t4_i64)crc;
  p.mode(row) = file.mode;
  p.link(row) = "";
  p.same(row) = "";
  p.hard(row) = file.hard.c_str();
  p.pack(row) = 0;
  p.offset(row) = 0;
  p.piece(row) = 0;
  return value.Size();
}

int64_t StoreReference(const Props& p, const c4_RowRef& row, const SourceFile& file,
                       const std::string& same, t4_i32 size, uint32_t crc) {
  assert(file.link.empty() || same.empty());
  p.name(row) = file.name.c_str();
  p.contents(row) = c4_Bytes();
  p.size(row) = file.link.empty() ? size : 0;
  p.mtime(row) = file.mtime;
  p.exec(row) = (file.mode & 0111) != 0 ? 1 : 0;
  p.crc(row) = file.link.empty() ? (t4_i64)crc : 0;
  p.mode(row) = file.mode;
  p.link(row) = file.link.c_str();
  p.same(row) = same.c_str();
  p.hard(row) = file.hard.c_str();
  p.pack(row) = 0;
  p.offset(row) = 0;
  p.piece(row) = 0;
  return 0;
}

void StorePacked(const Props& p, const c4_RowRef& row, const SourceFile& file, int pack, int offset,
                 t4_i32 size, uint32_t crc) {
  StoreReference(p, row, file, "", size, crc);
  p.pack(row) = pack;
  p.offset(row) = offset;
}

int64_t StorePack(const Props& p, const c4_RowRef& row, const std::string& bytes, bool compress) {
  std::string packed;
  const bool packedOk =
      compress && Deflate((const unsigned char*)bytes.data(), bytes.size(), packed);
  const std::string& stored = packedOk ? packed : bytes;
  p.contents(row) = c4_Bytes(stored.data(), (int)stored.size());
  p.size(row) = (t4_i32)bytes.size();
  p.crc(row) = (t4_i64)Crc32((const unsigned char*)bytes.data(), bytes.size());
  return (int64_t)stored.size();
}

namespace {

// Why no datafile is found at the end of the file at path. The datafile is looked for from
// the file's end, so bytes appended after an installer hide it just as a cut-short download
// does: the installer's mark, found by its magic, tells the two apart.
std::string MissingPayloadReason(const std::string& path) {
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
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (data == MAP_FAILED) return generic;
  size_t at = 0;
  std::string ignored;
  vessel::InstallerMark mark;
  std::string reason = generic;
  if (vessel::FindMarkBlock((const unsigned char*)data, size, at, ignored) &&
      vessel::DecodeMark((const unsigned char*)data + at, mark) &&
      (mark.flags & vessel::kMarkFilled) != 0) {
    const uint64_t end = mark.payloadOffset + mark.payloadLength + mark.signatureLength;
    if (size < end)
      reason = "is truncated: it has " + std::to_string(size) + " bytes, its installer mark " +
               "records " + std::to_string(end) + " (a truncated download looks like this)";
    else if (size > end)
      reason = std::to_string(size - end) + " bytes at offset " + std::to_string(end) +
               " follow the end of the installer and hide its payload";
  }
  munmap(data, size);
  return reason;
}

}  // namespace

bool PayloadReader::Open(const std::string& path, std::string& error, c4_Strategy* strategy) {
  if (access(path.c_str(), R_OK) != 0) {
    error = Errno(path);
    return false;
  }
  _storage = strategy != nullptr ? c4_Storage(*strategy, false, c4_Storage::kReadWrite)
                                 : c4_Storage(path.c_str(), c4_Storage::kReadOnly);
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
  _format = vessel::PayloadLayoutFormat(_storage);
  if (_format == 0) {
    error = path + ": carries a datafile that is not an installer payload of this layout";
    return false;
  }
  _dirs = _storage.View("dirs");
  c4_View about = _storage.View("payload");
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

void PayloadReader::IndexDirs(std::vector<std::string>& problems) {
  const int n = _dirs.GetSize();
  _parent.assign(n, -1);
  _depth.assign(n, 0);
  _valid.assign(n, false);
  _bundle.assign(n, false);
  _names.clear();
  _dirIndex.clear();
  _fileIndex.clear();
  _filesIndexed = false;
  if (n == 0) {
    problems.push_back("the payload has no root directory");
    return;
  }
  if (_p.parent(_dirs[0]) != -1 || *(const char*)_p.name(_dirs[0]) != 0)
    problems.push_back("directory row 0 is not a root (it has a name or a parent)");
  _valid[0] = true;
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
    _parent[i] = parent;
    if (!IsPayloadName(name)) {
      problems.push_back(label + ": the name \"" + name + "\" is not a single path component");
      continue;
    }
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
    if (a.parent == b.parent &&
        _names.compare(a.offset, a.length, _names, b.offset, b.length) == 0 && _valid[a.parent]) {
      _valid[b.row] = false;
      problems.push_back(JoinPath(DirPath(b.parent), _names.substr(b.offset, b.length)) +
                         "/: the directory is listed twice");
    }
  }
  for (int i = 1; i < n; ++i)
    if (_valid[i] && !_valid[_parent[i]]) _valid[i] = false;
  for (int i = 1; i < n; ++i) {
    if (!_valid[i]) continue;
    const int parent = _parent[i];
    _depth[i] = _depth[parent] + 1;
    _bundle[i] = !_tcllib.empty() &&
                 (parent == 0 ? std::string((const char*)_p.name(_dirs[i])) == kBundleRoot
                              : _bundle[parent]);
  }
  _dirIndex.erase(std::remove_if(_dirIndex.begin(), _dirIndex.end(),
                                 [this](const Entry& e) { return !_valid[e.row]; }),
                  _dirIndex.end());
}

std::string PayloadReader::DirPath(int row) const {
  std::vector<int> chain;
  for (int r = row; r > 0; r = _parent[r]) chain.push_back(r);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    path = JoinPath(path, (const char*)_p.name(_dirs[*it]));
  return path;
}

const PayloadReader::Entry* PayloadReader::Find(const std::vector<Entry>& index, int parent,
                                                const char* name, size_t length) const {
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

int PayloadReader::FindDir(const std::string& path) const {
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
  if (_format == kPayloadFormatV1) return _p.exec(row) ? 0755 : 0644;
  return _p.mode(row);
}

int PayloadReader::DirMode(int row) const {
  return _format == kPayloadFormatV1 ? 0755 : (int)_p.mode(_dirs[row]);
}

std::string PayloadReader::LinkOf(const c4_RowRef& row) const {
  return _format == kPayloadFormatV1 ? std::string() : std::string((const char*)_p.link(row));
}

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
  const int d = slash == std::string::npos ? 0 : FindDir(path.substr(0, slash));
  if (d < 0) return false;
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const Entry* e = Find(_fileIndex, d, path.data() + start, path.size() - start);
  if (e == nullptr) return false;
  dir = e->parent;
  file = e->row;
  return true;
}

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
  if (*(const char*)_p.same(holder) != 0 || *(const char*)_p.link(holder) != 0)
    return "its bytes are those of \"" + same + "\", which holds no bytes of its own";
  if (_p.size(holder) != _p.size(row) || _p.crc(holder) != _p.crc(row))
    return "its bytes are those of \"" + same + "\", whose size or checksum differs";
  return ReadOwn(holder, sink);
}

std::string PayloadReader::ReadPieces(const c4_RowRef& row, const Sink& sink) {
  if (_p.contents(row).GetSize() != 0 || _p.pack(row) != 0)
    return "it holds bytes of its own besides its pieces";
  c4_View pieces = _storage.View("pieces");
  const int first = _p.piece(row) - 1;
  const t4_i32 size = _p.size(row);
  const int count = PieceCount(size);
  if (first < 0 || size <= 0 || first > pieces.GetSize() - count)
    return "its pieces are not in the payload";
  uLong crc = crc32(0, Z_NULL, 0);
  const Sink summing = [&crc, &sink](const unsigned char* data, size_t n) {
    crc = crc32(crc, data, (uInt)n);
    return !sink || sink(data, n);
  };
  for (int i = 0; i < count; ++i) {
    const c4_RowRef piece = pieces[first + i];
    const t4_i32 wanted = std::min<t4_i32>(kPieceSize, size - i * kPieceSize);
    if (_p.size(piece) != wanted)
      return "its piece " + std::to_string(i + 1) + " has the wrong size";
    const std::string problem = ReadPayloadFile(_p, piece, summing);
    if (problem == kSinkFailed) return problem;
    if (!problem.empty()) return "its piece " + std::to_string(i + 1) + " is damaged: " + problem;
  }
  if ((t4_i64)crc != _p.crc(row)) return "its checksum does not match";
  return "";
}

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
  if (offset < 0 || size < 0 || (int64_t)offset + size > (int64_t)_packBytes.size())
    return "it lies outside its pack";
  const unsigned char* data = (const unsigned char*)_packBytes.data() + offset;
  if ((t4_i64)Crc32(data, (size_t)size) != _p.crc(row)) return "its checksum does not match";
  if (sink && size > 0 && !sink(data, (size_t)size)) return kSinkFailed;
  return "";
}

const char kSinkFailed[] = "cannot write its bytes";

namespace {

// The bytes of a file stored as they are, in pieces, into crc and sink.
std::string ReadStored(const c4_BytesRef& contents, t4_i32 size, uLong& crc, const Sink& sink) {
  for (t4_i32 offset = 0; offset < size; offset += kReadPiece) {
    const int length = std::min(kReadPiece, size - offset);
    const c4_Bytes piece = contents.Access(offset, length);
    if (piece.Size() != length) return "its stored bytes cannot be read";
    crc = crc32(crc, piece.Contents(), (uInt)length);
    if (sink && !sink(piece.Contents(), (size_t)length)) return kSinkFailed;
  }
  return "";
}

// The bytes of a file stored compressed, inflated piece by piece into crc and sink: exactly
// size bytes, from exactly the stored bytes.
std::string ReadInflated(const c4_BytesRef& contents, t4_i32 size, uLong& crc, const Sink& sink) {
  const int stored = contents.GetSize();
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return "cannot start inflating it";
  std::unique_ptr<unsigned char[]> out(new unsigned char[kInflatePiece]);
  std::string problem;
  c4_Bytes piece;
  t4_i32 offset = 0;
  int64_t made = 0;
  for (bool ended = false; !ended && problem.empty();) {
    if (zs.avail_in == 0) {
      if (offset >= stored) {
        problem = "its compressed data ends early";
        break;
      }
      const int length = std::min(kReadPiece, stored - offset);
      piece = contents.Access(offset, length);
      if (piece.Size() != length) {
        problem = "its stored bytes cannot be read";
        break;
      }
      offset += length;
      zs.next_in = const_cast<Bytef*>(piece.Contents());
      zs.avail_in = (uInt)length;
    }
    zs.next_out = out.get();
    zs.avail_out = kInflatePiece;
    const int code = inflate(&zs, Z_NO_FLUSH);
    ended = code == Z_STREAM_END;
    if (!ended && code != Z_OK && !(code == Z_BUF_ERROR && zs.avail_in == 0)) {
      problem = std::string("its compressed data is damaged (zlib: ") +
                (zs.msg != nullptr ? zs.msg : zError(code)) + ")";
      break;
    }
    const size_t n = kInflatePiece - zs.avail_out;
    made += (int64_t)n;
    crc = crc32(crc, out.get(), (uInt)n);
    if (made > size) {
      problem = "it inflates to more bytes than its recorded size";
    } else if (sink && n > 0 && !sink(out.get(), n)) {
      problem = kSinkFailed;
    }
  }
  const bool trailing = zs.avail_in > 0 || offset < stored;
  inflateEnd(&zs);
  if (!problem.empty()) return problem;
  if (trailing) return "bytes follow its compressed data";
  if (made != size) return "it inflates to fewer bytes than its recorded size";
  return "";
}

}  // namespace

std::string ReadPayloadFile(const Props& p, const c4_RowRef& row, const Sink& sink) {
  return ReadPayloadBytes(p.contents(row), p.size(row), p.crc(row), sink);
}

std::string ReadPayloadBytes(const c4_BytesRef& contents, t4_i32 size, t4_i64 wanted,
                             const Sink& sink) {
  if (size < 0) return "its recorded size is negative";
  if (wanted < 0 || wanted > 0xFFFFFFFFLL) return "its recorded checksum is out of range";
  uLong crc = crc32(0, Z_NULL, 0);
  // Stored compressed exactly when the stored length differs from the size.
  const std::string problem = contents.GetSize() == size ? ReadStored(contents, size, crc, sink)
                                                         : ReadInflated(contents, size, crc, sink);
  if (!problem.empty()) return problem;
  if ((t4_i64)crc != wanted) return "its checksum does not match";
  return "";
}

}  // namespace payload

namespace {

struct PayloadCommand {
  const char* name;
  int (*run)(int, char**);
};

const PayloadCommand kCommands[] = {
    {"wrap", payload::Wrap},     {"ls", payload::List},       {"cat", payload::Cat},
    {"unwrap", payload::Unwrap}, {"verify", payload::Verify}, {"update", payload::Update},
    {"keygen", payload::Keygen}, {"sign", payload::Sign},
};

}  // namespace

bool IsPayloadCommand(const char* name) {
  for (const PayloadCommand& command : kCommands)
    if (strcmp(name, command.name) == 0) return true;
  return false;
}

int RunPayloadCommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      printf("usage:\n%s", kPayloadUsage);
      return 0;
    }
  for (const PayloadCommand& command : kCommands)
    if (strcmp(argv[0], command.name) == 0) return command.run(argc, argv);
  return payload::Usage();
}
