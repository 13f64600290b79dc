// The installer operations (operations.h): wrap a folder into a copy of the runtime, list,
// extract and check what an installer carries, and bring its payload in line with a folder
// in place. The layout they write and read is described in payload.h; this file holds what
// the operations share (payload_internal.h).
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
  // The output buffer holds size - 1 bytes, so deflate reaches Z_STREAM_END only when the whole
  // stream is shorter than the input: 100 bytes keep a stream of up to 99, and a longer one ends
  // without Z_STREAM_END and is dropped, leaving out empty.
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

// Makes text fit for a terminal message. Printable ASCII and valid UTF-8 sequences of two to four
// bytes are kept. Control bytes, DEL and any byte that starts no valid sequence become \xNN, one
// byte at a time, so a newline prints as \x0a.
std::string Printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    // A character of UTF-8 text is kept whole.
    size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    // A sequence that runs past the end or fails IsUtf8 gets length 0, so only its first byte is
    // escaped and the scan resumes at the next byte. A stray continuation byte takes length 4
    // above and fails here.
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

// Messages pass through Printable because they may hold paths and names taken from a folder or a
// payload.
int Fail(const std::string& message) {
  fprintf(stderr, "tabula: %s\n", Printable(message).c_str());
  return kExitFailure;
}

// Reads errno when called, so it must follow the failing call before anything else can set errno.
std::string Errno(const std::string& path) {
  return path + ": " + strerror(errno);
}

// An empty dir stands for the root: "" and "a" give "a", while "x" and "a" give "x/a".
std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

namespace {

// Calls read or write until all n bytes are done, retrying short and interrupted calls.
// False on an error or at the end of the file.
template <typename Byte, typename Call>
bool Whole(Call call, int fd, Byte* data, size_t n) {
  // A return of 0 counts as failure: end of file on read, or nothing written on write. So ReadFull
  // is false when the file holds fewer than n bytes.
  while (n > 0) {
    const ssize_t done = call(fd, data, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    n -= (size_t)done;
  }
  return true;
}

}  // namespace

bool ReadFull(int fd, char* data, size_t n) {
  return Whole(read, fd, data, n);
}

bool WriteAll(int fd, const unsigned char* data, size_t n) {
  return Whole(write, fd, data, n);
}

t4_i64 FilesSum(const Props&, const c4_View& files, int format) {
  return vessel::PayloadFilesSum(files, format);
}

t4_i64 DirsSum(const Props&, const c4_View& about, const c4_View& dirs, int format) {
  return vessel::PayloadDirsSum(about, dirs, format);
}

// Directory sums are set first because the payload sum covers each directory row's sum. A value is
// written only when it differs, so rows already right are left untouched.
void SetSums(const Props& p, c4_View& about, c4_View& dirs) {
  for (int row = 0; row < dirs.GetSize(); ++row) {
    const t4_i64 sum = FilesSum(p, p.files(dirs[row]));
    if (p.sum(dirs[row]) != sum) p.sum(dirs[row]) = sum;
  }
  const t4_i64 sum = DirsSum(p, about, dirs);
  if (p.sum(about[0]) != sum) p.sum(about[0]) = sum;
}

// Only a mapped file is unmapped. For in-memory files, _data points into the SourceFile's data,
// which must outlive this object.
SourceBytes::~SourceBytes() {
  if (_mapping != nullptr) munmap(_mapping, _size);
}

bool SourceBytes::Load(const SourceFile& file, std::string& error) {
  if (file.path.empty()) {
    _data = (const unsigned char*)file.data.data();
    _size = file.data.size();
    return true;
  }
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO. The S_ISREG check
  // then refuses it.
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
    // zlib's crc32 takes a uInt length, so the bytes go in pieces of at most 1 GiB. Chaining the
    // value gives the same CRC as a single call.
    const uInt piece = (uInt)std::min<size_t>(size, 1u << 30);
    crc = crc32(crc, data, piece);
    data += piece;
    size -= piece;
  }
  return (uint32_t)crc;
}

// Keeps the deflated form only when Deflate made it smaller, and always records the uncompressed
// length. A 1000-byte file deflating to 300 gets 300 bytes of contents and size 1000, and that
// mismatch tells readers to inflate. Returns the stored length.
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

// Fills a row with no bytes of its own. For a symbolic link, size and crc are 0. For a file whose
// bytes another row holds, they are the holder's size and crc. The assert forbids a row being
// both. Returns 0 bytes stored.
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
  // Starts from a reference row with same empty, then records pack and offset as given.
  StoreReference(p, row, file, "", size, crc);
  p.pack(row) = pack;
  p.offset(row) = offset;
}

// Fills a packs or pieces row, since both have contents, size and crc columns. The crc always
// covers the uncompressed bytes. Returns the stored length.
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

// Both readers return this one message when the sink refuses bytes, which sets that case apart
// from damaged stored bytes.
const char kSinkFailed[] = "cannot write its bytes";

namespace {

// The bytes of a file stored as they are, in pieces, into crc and sink.
std::string ReadStored(const c4_BytesRef& contents, t4_i32 size, uLong& crc, const Sink& sink) {
  for (t4_i32 offset = 0; offset < size; offset += kReadPiece) {
    const int length = std::min(kReadPiece, size - offset);
    // Access fetches one kReadPiece slice at a time, so a large value is never held whole. A short
    // slice means the datafile could not supply it.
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
  // piece lives outside the loop because zs.next_in points into its bytes until zlib has consumed
  // them.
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
    // Z_BUF_ERROR with no input left only means zlib needs more input, which the next turn
    // supplies. Any other code but Z_OK means damage.
    if (!ended && code != Z_OK && !(code == Z_BUF_ERROR && zs.avail_in == 0)) {
      problem = std::string("its compressed data is damaged (zlib: ") +
                (zs.msg != nullptr ? zs.msg : zError(code)) + ")";
      break;
    }
    const size_t n = kInflatePiece - zs.avail_out;
    made += (int64_t)n;
    crc = crc32(crc, out.get(), (uInt)n);
    // The overrun is caught before this output reaches the sink, so the sink never receives more
    // than size bytes.
    if (made > size) {
      problem = "it inflates to more bytes than its recorded size";
    } else if (sink && n > 0 && !sink(out.get(), n)) {
      problem = kSinkFailed;
    }
  }
  // Taken before inflateEnd. Input left after Z_STREAM_END, or contents not yet read, means the
  // value holds more than one zlib stream, and it is refused.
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
  // The sink receives bytes before the checksum is compared, so after a non-empty result
  // everything it got must be discarded. An empty file reads nothing, and its CRC of no bytes, 0,
  // must equal the recorded 0.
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

// Appends the file's bytes to out. On any failure, or when fewer than size bytes arrived, out is
// cut back to its length at entry, so earlier content survives and nothing partial remains.
bool CheckedPayloadBytes(const c4_BytesRef& contents, t4_i32 size, t4_i64 crc, std::string& out) {
  const size_t start = out.size();
  const std::string problem =
      ReadPayloadBytes(contents, size, crc, [&out](const unsigned char* data, size_t n) {
        out.append(reinterpret_cast<const char*>(data), n);
        return true;
      });
  if (problem.empty() && out.size() - start == static_cast<size_t>(size)) return true;
  out.resize(start);
  return false;
}

}  // namespace payload
