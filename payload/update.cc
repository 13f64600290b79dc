// `tabula update`: an installer's payload brought in line with a folder in place, so that a
// crash or a failure at any point leaves an installer that starts (the layout is described in
// payload.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "payload/installer_seal.h"
#include "payload/operations.h"
#include "payload/update_file.h"
#include "payload/write.h"

namespace payload {

namespace {

// --- update ------------------------------------------------------------------------------

// Whether the file of file row `row` of directory row `dir` in original holds exactly the
// bytes of file (read back and compared piece by piece): equal sizes and CRC-32s do not make
// equal files, and a CRC-32 is easily matched on purpose. bytes holds file's bytes when they
// are loaded; else they are read from its path a piece at a time. original is a read-only
// copy of the payload as it was before the update: reading through the storage being updated
// would make its commit write those columns again.
bool SameBytes(PayloadReader& original, int dir, int row, const SourceFile& file,
               const SourceBytes* bytes) {
  std::string error;
  const int fd = bytes != nullptr ? -1 : OpenSource(file, error);
  if (bytes == nullptr && fd < 0) return false;
  const size_t size = bytes != nullptr ? bytes->size() : (size_t)file.size;
  std::vector<char> buffer;
  size_t at = 0;
  const std::string problem = original.ReadFile(dir, row, [&](const unsigned char* data, size_t n) {
    if (n > size - at) return false;
    if (bytes != nullptr) {
      if (memcmp(bytes->data() + at, data, n) != 0) return false;
    } else {
      if (buffer.size() < n) buffer.resize(n);
      if (!ReadFull(fd, buffer.data(), n) || memcmp(buffer.data(), data, n) != 0) return false;
    }
    at += n;
    return true;
  });
  if (fd >= 0) close(fd);
  return problem.empty() && at == size;
}

// Whether file's path names a large file, stored in pieces and never loaded whole.
bool IsLarge(const SourceFile& file) {
  return file.link.empty() && !file.path.empty() && file.size > kPieceSize;
}

// Where each regular file of tree (but the boot script) will lie in the payload once
// SyncPayload has run, as pointers into tree in that order: the directories the payload has
// keep their rows and new ones follow in tree order; in a directory, the rows of files it has
// keep their order and new files follow in tree order. Removed rows change no one's order.
// Each file comes with its payload path. placed holds what CompareFiles found of each.
std::vector<std::pair<std::string, SourceFile*>> PayloadOrder(PayloadReader& original,
                                                              SourceTree& tree,
                                                              const PlacedFiles& placed) {
  std::vector<std::tuple<int64_t, int64_t, std::string, SourceFile*>> order;
  for (size_t d = 0; d < tree.dirs.size(); ++d) {
    SourceDir& dir = tree.dirs[d];
    const int row = original.FindDir(dir.path);
    const int64_t dirKey = row >= 0 ? row : (int64_t)original.DirCount() + (int64_t)d;
    const bool root = dir.parent < 0;
    for (size_t f = root ? 1 : 0; f < dir.files.size(); ++f) {
      SourceFile& file = dir.files[f];
      if (!file.link.empty()) continue;
      std::string path = JoinPath(dir.path, file.name);
      const int held = row >= 0 ? placed.at(path).heldRow : -1;
      order.emplace_back(dirKey, held >= 0 ? (int64_t)held : ((int64_t)1 << 32) + (int64_t)f,
                         std::move(path), &file);
    }
  }
  std::sort(order.begin(), order.end());
  std::vector<std::pair<std::string, SourceFile*>> files;
  for (auto& entry : order) files.emplace_back(std::move(std::get<2>(entry)), std::get<3>(entry));
  return files;
}

// Decides, as wrap does, which rows hold bytes and which name another: going through the
// files in payload order, the first of a hard-link group is what the others' hard names, and
// a file whose bytes an earlier row holds names that row in same; the others hold their own
// (kept when the row holds them already, else stored anew). So every hard and same names an
// earlier row, and identical bytes are stored once. rowSame holds the same column of the rows
// whose bytes stay. Rewrites each file's hard to the group's first in payload order.
bool PlanShared(PayloadReader& original, SourceTree& tree,
                const std::map<std::string, std::string>& rowSame, PlacedFiles& placed,
                std::string& error) {
  // The files that will hold bytes of their own.
  SharedBytes holders;
  // Payload path -> the path of the row that will hold its bytes (its own for a holder).
  std::map<std::string, std::string> holderOf;
  // Holders whose rows stay as they are.
  std::set<std::string> kept;
  // A hard-link group (the path of its first file as scanned) -> its first in payload order.
  std::map<std::string, std::pair<std::string, const SourceFile*>> firstOf;
  for (const auto& [path, file] : PayloadOrder(original, tree, placed)) {
    Placed& at = placed.at(path);
    const auto had = rowSame.find(path);
    const std::string* wasSame = at.same && had != rowSame.end() ? &had->second : nullptr;
    const auto first =
        firstOf.emplace(file->hard.empty() ? path : file->hard, std::make_pair(path, file));
    std::string holder;
    if (!first.second) {
      const auto& [toPath, to] = first.first->second;
      if (to->size != file->size || placed.at(toPath).crc != at.crc) {
        error = file->path + ": changed while the folder was read";
        return false;
      }
      file->hard = toPath;
      holder = holderOf.at(toPath);
    } else {
      file->hard.clear();
      if (wasSame != nullptr && !wasSame->empty() && kept.count(*wasSame) != 0) {
        // Its row names a row that keeps its bytes, which are these (CompareFiles read them).
        holder = *wasSame;
      } else if (!file->path.empty() && holders.FindSameOnDisk(path, *file, at.crc)) {
        holder = holders.holder;
      }
    }
    if (!holder.empty()) {
      at.store = false;
      at.shares = wasSame != nullptr && *wasSame == holder ? "" : holder;
      holderOf[path] = holder;
    } else {
      at.store = !(wasSame != nullptr && wasSame->empty());
      at.shares.clear();
      if (!at.store) kept.insert(path);
      holders.Add(*file, path, (t4_i32)file->size, at.crc);
      holderOf[path] = path;
    }
  }
  return true;
}

// The first pass of an update: finds which regular files of tree the payload holds as they
// are (equal size, CRC-32 and bytes at the same path) and which must be stored anew, and
// which rows name others (PlanShared). It reads the payload through original only (its rows
// and their bytes); the update closes that afterwards, so that its commits may use again the
// space that the payload no longer needs.
bool CompareFiles(const Props& p, PayloadReader& original, SourceTree& tree, PlacedFiles& placed,
                  std::string& error) {
  // The same column of the rows whose bytes stay: path -> the holder they name, or "".
  std::map<std::string, std::string> rowSame;
  for (const SourceDir& dir : tree.dirs) {
    for (size_t f = 0; f < dir.files.size(); ++f) {
      const SourceFile& file = dir.files[f];
      if (!file.link.empty()) continue;
      const std::string path = JoinPath(dir.path, file.name);
      Placed& at = placed[path];
      SourceBytes bytes;
      if (IsLarge(file) ? !FileCrc(file, at.crc, error) : !bytes.Load(file, error)) return false;
      if (!IsLarge(file)) at.crc = Crc32(bytes.data(), bytes.size());
      // The boot script counts as held only in the root's row 0, where it is kept.
      const bool boot = dir.parent < 0 && f == 0;
      int d, row;
      if (!original.FindFile(path, d, row)) row = -1;
      at.heldRow = row;
      if (row >= 0 && (!boot || (d == 0 && row == 0))) {
        const c4_RowRef held = original.Files(d)[row];
        at.same = p.size(held) == (t4_i32)file.size && p.crc(held) == (t4_i64)at.crc &&
                  *(const char*)p.link(held) == 0 &&
                  SameBytes(original, d, row, file, IsLarge(file) ? nullptr : &bytes);
        if (at.same) rowSame[path] = (const char*)p.same(held);
      }
      at.store = !at.same;
    }
  }
  return PlanShared(original, tree, rowSame, placed, error);
}

// Stores the bytes of file (at payload path) where no file row refers to them yet, as at
// records: a small file that wrap would pack goes into the open pack, any other into pieces
// of its own. stored(n) is told of each stored length.
bool StoreAside(const Props& p, c4_View pieces, PackWriter& packs, const SourceFile& file,
                bool root, bool compress, const std::function<bool(int64_t)>& stored, Placed& at,
                std::string& error) {
  if (IsLarge(file)) return StorePieces(p, pieces, file, at.crc, compress, stored, at.piece, error);
  SourceBytes bytes;
  if (!bytes.Load(file, error)) return false;
  if (Crc32(bytes.data(), bytes.size()) != at.crc) {
    error = file.path + ": changed while the folder was read";
    return false;
  }
  if (bytes.size() == 0) return true;
  if (compress && PackWriter::Wanted(file, root))
    return stored(packs.Add(bytes, at.pack, at.offset));
  at.piece = pieces.GetSize() + 1;
  const std::string held((const char*)bytes.data(), bytes.size());
  return stored(StorePack(p, pieces[pieces.Add(c4_Row())], held, compress && !file.plain));
}

// The second pass of an update, before any row changes: stores the bytes of the files that
// CompareFiles marked (all but the boot script, which the last pass stores) into new packs
// and pieces that no row refers to yet. commit() is called whenever CommitEvery() bytes of
// them are held in memory, so memory stays bounded whatever the number and the sizes of the
// changed files; each such commit leaves the old payload as it was, with packs and pieces
// nobody reads.
bool StoreChangedFiles(const Props& p, PayloadReader& reader, const SourceTree& tree, bool compress,
                       const std::function<bool()>& commit, PlacedFiles& placed,
                       std::string& error) {
  c4_View pieces = reader.storage().View("pieces");
  PackWriter packs(p, reader.storage().View("packs"));
  int64_t pending = 0;
  const int64_t commitEvery = CommitEvery();
  const auto account = [&](int64_t stored) {
    pending += stored;
    if (pending < commitEvery) return true;
    pending = 0;
    return commit();
  };
  // The files to store, each with its placement, for the progress shown and the work.
  std::vector<std::tuple<const SourceFile*, bool, Placed*>> work;
  int64_t bytes = 0;
  for (const SourceDir& dir : tree.dirs) {
    const bool root = dir.parent < 0;
    for (size_t f = root ? 1 : 0; f < dir.files.size(); ++f) {
      const SourceFile& file = dir.files[f];
      if (!file.link.empty()) continue;
      Placed& at = placed.at(JoinPath(dir.path, file.name));
      if (!at.store) continue;
      work.emplace_back(&file, root, &at);
      bytes += file.size;
    }
  }
  Progress progress("update", (int)work.size(), bytes);
  for (const auto& [file, root, at] : work) {
    if (!StoreAside(p, pieces, packs, *file, root, compress, account, *at, error)) return false;
    progress.Step(file->size);
  }
  progress.Done();
  return account(packs.Close());
}

// The installer's file opened for writing its mark, closed with this.
struct MarkFile {
  int fd = -1;
  bool Open(const std::string& path, std::string& error) {
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) error = Errno(path);
    return fd >= 0;
  }
  ~MarkFile() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

namespace {

// One update of an installer, in the steps Update takes: what it was asked, what it found,
// and what it holds open while it changes the file.
struct UpdateRun {
  explicit UpdateRun(const UpdateOptions& options)
      : exe(options.exe), src(options.src), library(options.library),
        signFile(options.signFile), reproducible(options.reproducible), scan(options.scan) {}

  const std::string exe, src, library, signFile;
  const bool reproducible;
  ScanOptions scan;
  struct stat st;
  std::string error;
  vessel::SealKeys keys;
  SourceTree tree;
  PayloadFileStrategy strategy;
  const Props p;
  vessel::InstallerMark mark;
  std::vector<std::string> problems;
  PlacedFiles placed;
  MarkFile markFile;
  struct stat before;
  uint64_t payloadEnd = 0;
  UndoLog undo;
  bool wasSigned = false;

  int CheckBeforeChanging();
  int CheckInstallerAsItIs(PayloadReader& original);
  int BeginUndo();
  int Change();
  int DropSignature(PayloadReader& reader, const std::function<int(const std::string&)>& failed);
  bool CommitAside(PayloadReader& reader);
  int CommitAndSeal(PayloadReader& reader, const std::function<int(const std::string&)>& failed);
};

// Everything that can refuse the update, settled before the first byte changes; -1 when
// the update can go ahead, else the exit status.
int UpdateRun::CheckBeforeChanging() {
  // Opening read-write would create a missing file.
  if (stat(exe.c_str(), &st) != 0) return Fail(Errno(exe));
  if (!S_ISREG(st.st_mode)) return Fail(exe + ": not a regular file");

  // Everything that can refuse the update is settled before the first byte changes: the
  // keys, the installer (the whole start-up check, signature included), the folder, and
  // how the files compare. A refusal leaves the installer as it was.
  if (!ReadSealKeys(signFile, "", keys, error)) return Fail(error);
  scan.skipDev = st.st_dev;
  scan.skipIno = st.st_ino;
  if (!ScanAndCheck(src, scan, tree)) return kExitFailure;

  // Mode 1: the commit places changed data in space the current version does not use and
  // makes it current with the one write of its commit tail, so a crash at any point leaves
  // the old payload or the new one. Freed space is used again by later updates. It holds
  // the writer lock from here to the end, a failed update's repair included.
  // Another writer (an update running already) is named as such, not as an I/O error.
  if (!strategy.DataOpen(exe.c_str(), c4_Storage::kReadWrite))
    return Fail(strategy.OpenFailure() != nullptr ? exe + ": " + strategy.OpenFailure()
                                                  : Errno(exe));
  // The payload as it is, read-only: checked before anything changes, and compared with
  // the folder's files (see SameBytes).
  auto original = std::make_unique<PayloadReader>(p);
  const int refused = CheckInstallerAsItIs(*original);
  if (refused >= 0) return refused;
  const bool bundle = !original->tcllib().empty();
  if (bundle && original->tcllib() != kBundledTclLibrary)
    return Fail(exe + ": the bundled Tcl library is in a place this tool does not know");
  int64_t bootTime = 0;
  if (!BootTime(tree, reproducible, bootTime, error) ||
      !PrepareTree(tree, bundle, library, bootTime, error) ||
      !CompareFiles(p, *original, tree, placed, error))
    return Fail(error);
  // A reader open on the installer, this one too, makes every commit append rather than use
  // freed space again (docs/commit-protocol.md); from here on nothing reads the old payload.
  original.reset();
  return -1;
}

// The installer's payload, mark and keys as they are, checked through original; -1 when
// they allow the update, else the exit status.
int UpdateRun::CheckInstallerAsItIs(PayloadReader& original) {
  if (!original.Open(exe, error)) return Fail(error);
  // Decision: an update does not convert a payload of the first format in place; a new wrap
  // gives modes, links and shared bytes that the old one never recorded.
  if (original.format() != kPayloadFormat)
    return Fail(exe + ": its payload has format " + std::to_string(original.format()) +
                ", which update does not change; wrap the folder into a new installer");
  if (!ReadInstallerMark(exe, mark, error)) return Fail(error);
  if (CarriesAuthenticode(exe, mark.payloadOffset)) return Fail(exe + kAuthenticodeRefusal);
  {
    vessel::CheckScope scope;
    scope.runtime = true;  // sealed again below: damage must not be blessed
    const std::string problem = vessel::CheckInstaller(exe, mark, scope);
    if (!problem.empty())
      return Fail(exe + ": " + problem + "; the installer was not changed (wrap it again)");
  }
  // An installer that trusts a key is signed again only with that key.
  if (keys.sign && (mark.flags & vessel::kMarkTrusted) != 0) {
    keys.trust = true;
    memcpy(keys.trustKey, mark.trustKey, sizeof keys.trustKey);
  }
  const std::string keyProblem = vessel::SealKeysProblem(keys);
  if (!keyProblem.empty()) return Fail(exe + ": " + keyProblem + "; the installer was not changed");

  original.IndexDirs(problems);
  if (!problems.empty()) return Fail(exe + ": the payload is damaged: " + problems[0]);
  return -1;
}

// Opens the installer for its mark and starts the undo log; -1 when done, else the exit
// status.
int UpdateRun::BeginUndo() {
  if (!markFile.Open(exe, error)) return Fail(error);
  if (fstat(markFile.fd, &before) != 0) return Fail(Errno(exe));
  payloadEnd = mark.payloadOffset + mark.payloadLength;
  // The mark and what follows the payload (a signature) change first, outside the commits.
  if (!undo.Begin(exe, markFile.fd, (uint64_t)before.st_size, error) ||
      !undo.Save(mark.markOffset, vessel::kMarkSize) ||
      !undo.Save(payloadEnd, (uint64_t)before.st_size))
    return Fail(error.empty()
                    ? exe + ": cannot keep a copy of what the update changes: " + strerror(errno)
                    : error);
  strategy.SetUndo(&undo);
  return -1;
}

// Changes the installer; a failure puts every byte back.
int UpdateRun::Change() {
  // From here on a failure puts every byte back. The storage goes first: the file may be
  // cut shorter than what it maps.
  PayloadReader reader(p);
  const auto failed = [&](const std::string& why) {
    reader.storage() = c4_Storage();
    strategy.SetUndo(nullptr);
    strategy.Unmap();
    std::string restoreError;
    if (undo.Restore(restoreError)) return Fail(why + "; the installer is unchanged");
    return Fail(why + "; putting the installer back failed too (" + restoreError +
                "): it may be damaged, wrap it again");
  };
  const int dropped = DropSignature(reader, failed);
  if (dropped >= 0) return dropped;
  const t4_i32 sizeBefore = strategy.FileSize();

  // The new bytes of changed files are committed first, in commits of their own, so that
  // memory stays bounded: no row refers to them yet, so each such commit leaves the old
  // payload with packs and pieces nobody reads (the final commit's ReleasePacks empties what
  // stays unused, also after an update cut short); the final commit then changes rows only.
  // Each is announced in the mark as pending and then taken as its current payload, so a cut
  // at any point leaves the installer a payload its mark accepts.
  const auto commitAside = [&]() { return CommitAside(reader); };
  if (!StoreChangedFiles(p, reader, tree, !reader.store(), commitAside, placed, error))
    return failed(error);

  UpdateCounts counts;
  if (!SyncPayload(p, reader, tree, placed, counts, error)) return failed(error);
  const int sealed = CommitAndSeal(reader, failed);
  if (sealed >= 0) return sealed;
  const t4_i32 sizeAfter = strategy.FileSize();
  printf(
      "%s: files: %d changed, %d added, %d removed, %d unchanged; directories: %d added, "
      "%d removed\n",
      exe.c_str(), counts.changed, counts.added, counts.removed, counts.unchanged, counts.dirsAdded,
      counts.dirsRemoved);
  printf("%s: wrote %lld bytes in %ld writes; size %d -> %d bytes\n", exe.c_str(),
         (long long)strategy.BytesWritten(), strategy.Writes(), sizeBefore, sizeAfter);
  return 0;
}

// Drops a signature before the commits (they append after the payload) and opens reader
// over the installer; -1 when done, else the exit status.
int UpdateRun::DropSignature(PayloadReader& reader,
                             const std::function<int(const std::string&)>& failed) {
  // A signature goes before the commits (they append after the payload); the seal signs
  // again when a key is given, else a note says it was dropped.
  wasSigned = (mark.flags & vessel::kMarkSigned) != 0;
  if (wasSigned) {
    mark.flags &= ~(vessel::kMarkSigned | vessel::kMarkTrusted);
    mark.signatureLength = 0;
    memset(mark.trustKey, 0, sizeof mark.trustKey);
    if (!vessel::WriteInstallerMark(markFile.fd, mark, error)) return failed(exe + ": " + error);
    // Nothing maps the file while it is cut.
    strategy.Unmap();
    const bool cut = ftruncate(markFile.fd, (off_t)payloadEnd) == 0;
    const int cutErrno = errno;
    strategy.Map();
    if (!cut) return failed(exe + ": " + strerror(cutErrno));
  }
  if (!reader.Open(exe, error, &strategy)) return failed(error);
  reader.IndexDirs(problems);
  if (!problems.empty()) return failed(exe + ": the payload is damaged: " + problems[0]);
  return -1;
}

// One commit of new bytes aside, announced in the mark as pending and then taken as its
// current payload.
bool UpdateRun::CommitAside(PayloadReader& reader) {
  vessel::PayloadMetaSum(reader.storage(), mark.pendingSum);
  mark.flags |= vessel::kMarkPending;
  uint64_t base = 0, end = 0;
  std::string why;
  if (!vessel::WriteInstallerMark(markFile.fd, mark, why) || !reader.storage().Commit() ||
      !vessel::DatafileExtent(exe, base, end, why) || base != mark.payloadOffset) {
    error = exe + ": cannot write the new payload" + (why.empty() ? "" : " (" + why + ")");
    return false;
  }
  memcpy(mark.metaSum, mark.pendingSum, sizeof mark.metaSum);
  mark.payloadLength = end - base;
  // The sum of the payload's bytes is the old payload's: this one is summed by the seal
  // (summing it after every such commit would read the payload once per commit).
  memset(mark.payloadSum, 0, sizeof mark.payloadSum);
  if (vessel::WriteInstallerMark(markFile.fd, mark, why)) return true;
  error = exe + ": " + why;
  return false;
}

// The final commit, announced in the mark, and the seal; -1 when done, else the exit status.
int UpdateRun::CommitAndSeal(PayloadReader& reader,
                             const std::function<int(const std::string&)>& failed) {
  // The mark announces the payload about to be committed, so that the installer starts
  // with either payload if the update is cut short.
  vessel::PayloadMetaSum(reader.storage(), mark.pendingSum);
  mark.flags |= vessel::kMarkPending;
  if (!vessel::WriteInstallerMark(markFile.fd, mark, error)) return failed(exe + ": " + error);
  if (!reader.storage().Commit()) return failed(exe + ": cannot write the new payload");
  // The seal writes the signature after the payload, which may lie within the old file.
  uint64_t base = 0, end = 0;
  if (!vessel::DatafileExtent(exe, base, end, error)) return failed(error);
  if (!undo.Save(end, (uint64_t)before.st_size))
    return failed(exe + ": cannot keep a copy of what the update changes: " + strerror(errno));
  if (!vessel::SealInstaller(exe, markFile.fd, mark.markOffset, keys, error))
    return failed(exe + ": " + error);
  if (wasSigned && !keys.sign)
    fprintf(stderr, "tabula: %s: the signature was dropped (give --sign KEYFILE to sign again)\n",
            exe.c_str());
  return -1;
}

}  // namespace

int UpdateInstaller(const UpdateOptions& options) {
  UpdateRun run(options);
  int status = run.CheckBeforeChanging();
  if (status < 0) status = run.BeginUndo();
  return status < 0 ? run.Change() : status;
}

}  // namespace payload
