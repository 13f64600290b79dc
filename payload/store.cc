// The piece and pack store of wrap and update (write.h): files' bytes into rows, identical
// files and hard links stored once, small files gathered into packs, large ones read and
// stored a piece at a time, and a whole tree written as a payload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "payload/write.h"

namespace payload {

namespace {

// A wrap or update commits whenever this much new data is held in memory, so memory stays
// bounded. Decision: 32 MB keeps an update's peak well under 128 MB (bench/
// payload_stream_bench.sh) for the cost of one more commit, a few writes and syncs, per 32 MB.
const int64_t kCommitEvery = 32 << 20;
// Test hook: commit whenever this many bytes are held instead, so that tests see the commits
// of large files with small ones.
const char kCommitEveryEnv[] = "TABULA_TEST_COMMIT_EVERY";

}  // namespace

int CountFiles(const SourceTree& tree) {
  int n = 0;
  for (const SourceDir& dir : tree.dirs) n += (int)dir.files.size();
  return n;
}

// kCommitEvery, or the test hook's value when it is set.
int64_t CommitEvery() {
  const char* bytes = getenv(kCommitEveryEnv);
  return bytes != nullptr && atoll(bytes) > 0 ? atoll(bytes) : kCommitEvery;
}

// Opens the regular file of file for reading, checking that it still has the size it was
// scanned with; -1 with the reason otherwise.
int OpenSource(const SourceFile& file, std::string& error) {
  const int fd = open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    error = file.path + ": cannot read the file: " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_size != file.size) {
    error = file.path + ": changed while the folder was read";
    close(fd);
    return -1;
  }
  return fd;
}

// The CRC-32 of a file on disk, read in pieces.
bool FileCrc(const SourceFile& file, uint32_t& crc, std::string& error) {
  const int fd = OpenSource(file, error);
  if (fd < 0) return false;
  std::unique_ptr<char[]> buffer(new char[kReadPiece]);
  uLong sum = crc32(0, Z_NULL, 0);
  for (int64_t left = file.size; left > 0;) {
    const size_t n = (size_t)std::min<int64_t>(left, kReadPiece);
    if (!ReadFull(fd, buffer.get(), n)) {
      error = file.path + ": changed while it was read";
      close(fd);
      return false;
    }
    sum = crc32(sum, (const Bytef*)buffer.get(), (uInt)n);
    left -= (int64_t)n;
  }
  close(fd);
  crc = (uint32_t)sum;
  return true;
}

bool SameBytesOnDisk(const std::string& a, const std::string& b) {
  // O_NONBLOCK: an entry replaced by a FIFO since the scan must not hang the tool.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  const int fa = open(a.c_str(), flags), fb = open(b.c_str(), flags);
  bool same = fa >= 0 && fb >= 0;
  std::unique_ptr<char[]> ba(new char[kReadPiece]), bb(new char[kReadPiece]);
  while (same) {
    const ssize_t na = read(fa, ba.get(), kReadPiece);
    if (na <= 0) {
      same = na == 0 && read(fb, bb.get(), 1) == 0;
      break;
    }
    same = ReadFull(fb, bb.get(), (size_t)na) && memcmp(ba.get(), bb.get(), (size_t)na) == 0;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

// Stores the bytes of a file of more than kPieceSize bytes, whose CRC-32 is crc, into new
// rows of pieces, reading it a piece at a time, and sets first to the row of its first piece
// plus 1 (the value of its piece column); stored(n) is told of each piece's stored length and
// may commit (false stops with error set). No file row refers to the pieces yet.
bool StorePieces(const Props& p, c4_View pieces, const SourceFile& file, uint32_t crc,
                 bool compress, const std::function<bool(int64_t)>& stored, int& first,
                 std::string& error) {
  assert(file.size > kPieceSize);
  const int fd = OpenSource(file, error);
  if (fd < 0) return false;
  first = pieces.GetSize() + 1;
  std::string buffer;
  uLong sum = crc32(0, Z_NULL, 0);
  bool ok = true;
  for (int64_t left = file.size; ok && left > 0;) {
    const size_t n = (size_t)std::min<int64_t>(left, kPieceSize);
    buffer.resize(n);
    if (!ReadFull(fd, &buffer[0], n)) {
      error = file.path + ": changed while it was read";
      ok = false;
      break;
    }
    sum = crc32(sum, (const Bytef*)buffer.data(), (uInt)n);
    left -= (int64_t)n;
    ok = stored(StorePack(p, pieces[pieces.Add(c4_Row())], buffer, compress));
  }
  close(fd);
  if (ok && (uint32_t)sum != crc) {
    error = file.path + ": changed while it was read";
    ok = false;
  }
  return ok;
}

// Makes row the file row of file (CRC-32 crc) whose bytes are in the pieces from first on.
void StorePiecedRow(const Props& p, const c4_RowRef& row, const SourceFile& file, uint32_t crc,
                    int first) {
  StoreReference(p, row, file, "", (t4_i32)file.size, crc);
  p.piece(row) = first;
}

bool WriteTree(const Props& p, c4_Storage& storage, const SourceTree& tree, bool compress,
               bool packSmall, const std::string& tcllib, int64_t limit, int64_t& storedTotal,
               std::string& error) {
  storage.SetStructure(kPayloadStructure);
  c4_View about = storage.View("payload");
  about.SetSize(1);
  p.format(about[0]) = kPayloadFormat;
  p.store(about[0]) = compress ? 0 : 1;
  p.tcllib(about[0]) = tcllib.c_str();

  Progress progress("wrap", CountFiles(tree), tree.bytes);
  c4_View dirs = storage.View("dirs");
  dirs.SetSize((int)tree.dirs.size());
  int64_t pending = 0;
  storedTotal = 0;
  SharedBytes shared;
  PackWriter packs(p, storage.View("packs"));
  c4_View pieces = storage.View("pieces");
  // Counts stored bytes, committing whenever commitEvery of them are held in memory.
  const int64_t commitEvery = CommitEvery();
  const auto account = [&](int64_t stored) {
    storedTotal += stored;
    pending += stored;
    if (storedTotal > limit) {
      error = "the installer would reach 2 GB, more than a datafile can address";
      return false;
    }
    if (pending >= commitEvery) {
      if (!storage.Commit()) {
        error = "cannot write the installer";
        return false;
      }
      pending = 0;
    }
    return true;
  };
  for (size_t d = 0; d < tree.dirs.size(); ++d) {
    const SourceDir& dir = tree.dirs[d];
    p.name(dirs[(int)d]) = dir.name.c_str();
    p.parent(dirs[(int)d]) = dir.parent;
    p.mtime(dirs[(int)d]) = dir.mtime;
    p.mode(dirs[(int)d]) = dir.mode;
    c4_View files = p.files(dirs[(int)d]);
    files.SetSize((int)dir.files.size());
    for (size_t f = 0; f < dir.files.size(); ++f) {
      const SourceFile& file = dir.files[f];
      const std::string path = JoinPath(dir.path, file.name);
      const bool boot = d == 0 && f == 0;
      int64_t stored = 0;
      SourceBytes bytes;
      if (!file.link.empty()) {
        StoreReference(p, files[(int)f], file, "", 0, 0);
      } else if (!boot && shared.FindHard(file, path)) {
        StoreReference(p, files[(int)f], file, shared.holder, shared.size, shared.crc);
      } else if (!file.path.empty() && file.size > kPieceSize) {
        // Large: never loaded whole. Checked for a copy first, then stored piece by piece.
        uint32_t crc;
        if (!FileCrc(file, crc, error)) return false;
        if (shared.FindSameOnDisk(path, file, crc)) {
          StoreReference(p, files[(int)f], file, shared.holder, shared.size, crc);
        } else {
          int first = 0;
          if (!StorePieces(p, pieces, file, crc, compress, account, first, error)) return false;
          StorePiecedRow(p, files[(int)f], file, crc, first);
          shared.Add(file, path, (t4_i32)file.size, crc);
        }
      } else {
        if (!bytes.Load(file, error)) return false;
        const uint32_t crc = Crc32(bytes.data(), bytes.size());
        if (!boot && shared.FindSame(path, bytes, crc)) {
          StoreReference(p, files[(int)f], file, shared.holder, shared.size, crc);
        } else if (!boot && compress && packSmall && PackWriter::Wanted(file, d == 0)) {
          int pack, offset;
          stored = packs.Add(bytes, pack, offset);
          StorePacked(p, files[(int)f], file, pack, offset, (t4_i32)bytes.size(), crc);
          shared.Add(file, path, (t4_i32)bytes.size(), crc);
        } else {
          // boot.tcl is always compressed: zlib's own check then guards it at boot.
          const bool pack = (compress && !file.plain) || boot;
          stored = StoreFile(p, files[(int)f], file, bytes, crc, pack);
          if (!boot) shared.Add(file, path, (t4_i32)bytes.size(), crc);
        }
      }
      if (!account(stored)) return false;
      progress.Step(file.size);
    }
  }
  if (!account(packs.Close())) return false;
  progress.Done();
  SetSums(p, about, dirs);
  if (!storage.Commit()) {
    error = "cannot write the installer";
    return false;
  }
  return true;
}

}  // namespace payload
