// What wrap (wrap.cc) and update (update.cc) share: the tree a payload is written from, made
// ready for writing, and the piece and pack store (store.cc) that puts files' bytes into
// rows, small files into packs and large ones into pieces.
#ifndef PAYLOAD_WRITE_H_
#define PAYLOAD_WRITE_H_

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "payload/payload_internal.h"

namespace payload {

// The time the boot script is written with (see wrap.cc). False with the reason.
bool BootTime(const SourceTree& tree, bool reproducible, int64_t& mtime, std::string& error);
// Adds the bundled library (when bundle) and the boot script to a checked tree.
bool PrepareTree(SourceTree& tree, bool bundle, const std::string& library, int64_t bootTime,
                 std::string& error);
// Scans src into tree and checks its root; prints every problem, false when there is any.
bool ScanAndCheck(const std::string& src, const ScanOptions& options, SourceTree& tree);

// Progress shown on standard error while a wrap or update stores files, when that is a
// terminal.
class Progress {
 public:
  Progress(const char* verb, int files, int64_t bytes)
      : _verb(verb), _tty(isatty(STDERR_FILENO) == 1), _files(files), _bytes(bytes) {}

  void Step(int64_t bytes) {
    ++_filesDone;
    _bytesDone += bytes;
    if (!_tty) return;
    const auto now = std::chrono::steady_clock::now();
    if (_filesDone < _files && now - _shown < std::chrono::milliseconds(100)) return;
    _shown = now;
    const int percent = _bytes > 0 ? (int)(100 * _bytesDone / _bytes) : 100;
    fprintf(stderr, "\r%s: %3d%%  %d/%d files, %.1f MB", _verb, percent, _filesDone, _files,
            _bytesDone / 1048576.0);
    fflush(stderr);
    _dirty = true;
  }

  void Done() {
    if (_dirty) fprintf(stderr, "\r\033[K");
    _dirty = false;
  }

 private:
  const char* _verb;
  bool _tty;
  bool _dirty = false;
  int _files;
  int _filesDone = 0;
  int64_t _bytes;
  int64_t _bytesDone = 0;
  std::chrono::steady_clock::time_point _shown;
};


// The number of files (and links) of tree.
int CountFiles(const SourceTree& tree);
// How many stored bytes a wrap or update holds in memory before it commits.
int64_t CommitEvery();
// Opens file's path for reading (-1 with the reason when it is gone or changed).
int OpenSource(const SourceFile& file, std::string& error);
// The CRC-32 of file's bytes on disk. False with the reason.
bool FileCrc(const SourceFile& file, uint32_t& crc, std::string& error);
// Whether the files at paths a and b hold the same bytes (false when either cannot be read).
bool SameBytesOnDisk(const std::string& a, const std::string& b);

// The files a wrap or an update has stored with bytes of their own, to store every further
// copy of the same bytes (hard links, identical files) as a reference to the first.
class SharedBytes {
 public:
  // After a Find* that returned true: the payload path of the file that holds the bytes,
  // their size and CRC-32.
  std::string holder;
  t4_i32 size = 0;
  uint32_t crc = 0;

  // Whether file (at payload path) is a hard link to a file stored already.
  bool FindHard(const SourceFile& file, const std::string& path) {
    if (file.hard.empty()) return false;
    auto it = _holderOf.find(file.hard);
    if (it == _holderOf.end()) return false;
    SetFound(it->second);
    _holderOf[path] = it->second;
    return true;
  }

  // Whether a stored file has exactly the bytes of file (at payload path), compared byte for
  // byte where size and CRC-32 agree.
  bool FindSame(const std::string& path, const SourceBytes& bytes, uint32_t crc) {
    auto range = _byContent.equal_range(std::make_pair((int64_t)bytes.size(), crc));
    for (auto it = range.first; it != range.second; ++it) {
      SourceBytes other;
      std::string ignored;
      if (!other.Load(*it->second.file, ignored) || other.size() != bytes.size() ||
          memcmp(other.data(), bytes.data(), bytes.size()) != 0)
        continue;
      SetFound(it->second.held);
      _holderOf[path] = it->second.held;
      return true;
    }
    return false;
  }

  // FindSame for a file too large to be loaded: compared piece by piece from disk.
  bool FindSameOnDisk(const std::string& path, const SourceFile& file, uint32_t crc) {
    auto range = _byContent.equal_range(std::make_pair(file.size, crc));
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.file->path.empty() || !SameBytesOnDisk(file.path, it->second.file->path))
        continue;
      SetFound(it->second.held);
      _holderOf[path] = it->second.held;
      return true;
    }
    return false;
  }

  // Records that file, at payload path, was stored with bytes of its own.
  void Add(const SourceFile& file, const std::string& path, t4_i32 bytes, uint32_t sum) {
    const Held held{path, bytes, sum};
    _holderOf[path] = held;
    _byContent.emplace(std::make_pair((int64_t)bytes, sum), Candidate{&file, held});
  }

 private:
  struct Held {
    std::string path;
    t4_i32 size;
    uint32_t crc;
  };
  struct Candidate {
    const SourceFile* file;
    Held held;
  };

  void SetFound(const Held& held) {
    holder = held.path;
    size = held.size;
    crc = held.crc;
  }

  // Payload path of every stored regular file -> the file that holds its bytes.
  std::map<std::string, Held> _holderOf;
  // {size, CRC-32} -> files with bytes of their own.
  std::multimap<std::pair<int64_t, uint32_t>, Candidate> _byContent;
};

// Stores a large file into new rows of pieces; first is its piece column's value.
bool StorePieces(const Props& p, c4_View pieces, const SourceFile& file, uint32_t crc,
                 bool compress, const std::function<bool(int64_t)>& stored, int& first,
                 std::string& error);
// Makes row the file row of a file stored in pieces from first on.
void StorePiecedRow(const Props& p, const c4_RowRef& row, const SourceFile& file, uint32_t crc,
                    int first);

// Small files gathered into packs (payload.h): each file added goes into the open pack, which
// is stored as a row of packs once the next file would not fit.
class PackWriter {
 public:
  PackWriter(const Props& p, c4_View packs) : _p(p), _packs(packs) {}

  // Whether file should go into a pack: small, not empty, and not read at every start.
  static bool Wanted(const SourceFile& file, bool root) {
    return file.size > 0 && file.size < kPackMember && !file.plain &&
           !(root && file.name == kMainScript);
  }

  // Adds bytes to the open pack, first closing it when they would not fit. Sets pack (a
  // packs row plus 1) and offset to where they will lie, and returns the bytes stored for a
  // pack this closed. Only this writer adds rows to packs while it is open.
  int64_t Add(const SourceBytes& bytes, int& pack, int& offset) {
    int64_t stored = 0;
    if (_bytes.size() + bytes.size() > (size_t)kPackSize) stored = Close();
    pack = _packs.GetSize() + 1;
    offset = (int)_bytes.size();
    _bytes.append((const char*)bytes.data(), bytes.size());
    return stored;
  }

  // Stores the open pack, if it holds anything; returns its stored length.
  int64_t Close() {
    if (_bytes.empty()) return 0;
    const int row = _packs.Add(c4_Row());
    const int64_t stored = StorePack(_p, _packs[row], _bytes);
    _bytes.clear();
    return stored;
  }

 private:
  const Props& _p;
  c4_View _packs;
  std::string _bytes;
};
// Writes tree into the empty storage as a payload (compressed when compress is set, small
// files in packs when packSmall is too; tcllib as the payload row's), committing along the
// way so that memory stays bounded; limit is how many bytes the datafile may take, and
// storedTotal what it took. False with the reason.
bool WriteTree(const Props& p, c4_Storage& storage, const SourceTree& tree, bool compress,
               bool packSmall, const std::string& tcllib, int64_t limit, int64_t& storedTotal,
               std::string& error);

}  // namespace payload

#endif  // PAYLOAD_WRITE_H_
