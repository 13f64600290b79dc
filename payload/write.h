// What wrap (wrap.cc) and update (update.cc) share: the tree a payload is written from, made
// ready for writing, and the piece and pack store (store.cc) that puts files' bytes into
// rows, small files into packs and large ones into pieces.
#ifndef PAYLOAD_WRITE_H_
#define PAYLOAD_WRITE_H_

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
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
