// The last pass of `tabula update` (update_file.h): the payload's rows brought in line with
// the folder once the changed files' bytes are stored.
#include <map>
#include <set>
#include <string>

#include "payload/update_file.h"
#include "payload/write.h"

namespace payload {

namespace {

// Sets the time, mode and hard link of an unchanged row where they differ from file's; the
// boot script (keepTime) keeps its time.
void SetChanged(const Props& p, const c4_RowRef& row, const SourceFile& file, bool keepTime) {
  if (!keepTime && p.mtime(row) != file.mtime) p.mtime(row) = file.mtime;
  const int exec = (file.mode & 0111) != 0 ? 1 : 0;
  if (p.exec(row) != exec) p.exec(row) = exec;
  if (p.mode(row) != file.mode) p.mode(row) = file.mode;
  if (file.hard != (const char*)p.hard(row)) p.hard(row) = file.hard.c_str();
}

// Brings the files view of one directory in line with dir, after StoreChangedFiles: rows of
// files that are gone are removed, the rows of changed files refer to their new bytes (an
// unchanged row is not written), new files are appended. The root keeps boot.tcl as its row
// 0; it is the one file whose bytes are stored here.
bool SyncFiles(const Props& p, c4_View files, const PlacedFiles& placed, const SourceDir& dir,
               UpdateCounts& counts, std::string& error) {
  const bool root = dir.parent < 0;
  std::set<std::string> wanted;
  for (const SourceFile& file : dir.files) wanted.insert(file.name);
  for (int row = files.GetSize() - 1; row >= 0; --row) {
    const std::string name = (const char*)p.name(files[row]);
    if (wanted.count(name) == 0 || (root && name == kBootScript && row != 0)) {
      files.RemoveAt(row);
      ++counts.removed;
    }
  }
  if (root && (files.GetSize() == 0 || std::string((const char*)p.name(files[0])) != kBootScript)) {
    // A row that cannot match any file (size -1), so the boot script is written into it.
    files.InsertAt(0, c4_Row());
    p.name(files[0]) = kBootScript;
    p.size(files[0]) = -1;
  }
  // The first row of a name, as PayloadReader::FindFile (and so CompareFiles) takes it.
  std::map<std::string, int> rowOf;
  for (int row = 0; row < files.GetSize(); ++row)
    rowOf.emplace((const char*)p.name(files[row]), row);

  for (size_t f = 0; f < dir.files.size(); ++f) {
    const SourceFile& file = dir.files[f];
    auto found = rowOf.find(file.name);
    const int row = found != rowOf.end() ? found->second : files.Add(c4_Row());
    const c4_RowRef target = files[row];
    if (!file.link.empty()) {
      if (found == rowOf.end()) {
        ++counts.added;
      } else if (file.link == (const char*)p.link(target)) {
        SetChanged(p, target, file, false);
        ++counts.unchanged;
        continue;
      } else {
        ++counts.changed;
      }
      StoreReference(p, target, file, "", 0, 0);
      continue;
    }
    const Placed& at = placed.at(JoinPath(dir.path, file.name));
    if (root && f == 0 && at.store) {
      // The boot script: small, generated, and always compressed, as wrap stores it.
      SourceBytes bytes;
      if (!bytes.Load(file, error)) return false;
      if (Crc32(bytes.data(), bytes.size()) != at.crc) {
        error = file.path + ": changed while the folder was read";
        return false;
      }
      ++(found == rowOf.end() ? counts.added : counts.changed);
      StoreFile(p, target, file, bytes, at.crc, true);
      continue;
    }
    if (found == rowOf.end())
      ++counts.added;
    else
      ++(at.same ? counts.unchanged : counts.changed);
    if (!at.shares.empty()) {
      StoreReference(p, target, file, at.shares, (t4_i32)file.size, at.crc);
    } else if (!at.store) {
      // Only what differs is set: an unchanged column is not written again. The boot script
      // keeps the time it was first written with while it stays the same.
      SetChanged(p, target, file, root && f == 0);
    } else if (at.piece != 0) {
      StorePiecedRow(p, target, file, at.crc, at.piece);
    } else if (at.pack != 0) {
      StorePacked(p, target, file, at.pack, at.offset, (t4_i32)file.size, at.crc);
    } else {
      StoreReference(p, target, file, "", 0, at.crc);
    }
  }
  return true;
}

// Empties the packs and pieces that no file row refers to any more (rows stay, so that the
// numbers of the others do not change): their space is used again by later commits.
void ReleasePacks(const Props& p, PayloadReader& reader) {
  c4_View packs = reader.storage().View("packs"), pieces = reader.storage().View("pieces");
  std::vector<bool> packUsed((size_t)packs.GetSize(), false);
  std::vector<bool> pieceUsed((size_t)pieces.GetSize(), false);
  c4_View dirs = reader.dirs();
  for (int d = 0; d < dirs.GetSize(); ++d) {
    c4_View files = p.files(dirs[d]);
    for (int f = 0; f < files.GetSize(); ++f) {
      const int pack = p.pack(files[f]), piece = p.piece(files[f]);
      if (pack >= 1 && pack <= packs.GetSize()) packUsed[(size_t)pack - 1] = true;
      const int count = piece >= 1 ? PieceCount(p.size(files[f])) : 0;
      for (int64_t i = piece - 1; i < (int64_t)piece - 1 + count && i < pieces.GetSize(); ++i)
        pieceUsed[(size_t)i] = true;
    }
  }
  for (auto [view, used] : {std::make_pair(packs, &packUsed), std::make_pair(pieces, &pieceUsed)}) {
    for (int row = 0; row < view.GetSize(); ++row) {
      if ((*used)[(size_t)row] || p.size(view[row]) == 0) continue;
      p.contents(view[row]) = c4_Bytes();
      p.size(view[row]) = 0;
      p.crc(view[row]) = 0;
    }
  }
}

}  // namespace

bool SyncPayload(const Props& p, PayloadReader& reader, const SourceTree& tree,
                 const PlacedFiles& placed, UpdateCounts& counts, std::string& error) {
  c4_View dirs = reader.dirs();
  std::map<std::string, int> wanted;
  for (size_t i = 0; i < tree.dirs.size(); ++i) wanted[tree.dirs[i].path] = (int)i;

  // Directories that are gone, from the last row up. Rows keep their order, so a parent
  // still comes before its children.
  std::vector<std::string> paths;
  for (int row = 0; row < reader.DirCount(); ++row) paths.push_back(reader.DirPath(row));
  for (int row = (int)paths.size() - 1; row > 0; --row) {
    if (wanted.count(paths[row]) == 0) {
      counts.removed += p.files(dirs[row]).GetSize();
      dirs.RemoveAt(row);
      paths.erase(paths.begin() + row);
      ++counts.dirsRemoved;
    }
  }
  // New directories go at the end in tree order, which puts parents first as well.
  std::map<std::string, int> rowOf;
  for (size_t row = 0; row < paths.size(); ++row) rowOf[paths[row]] = (int)row;
  for (const SourceDir& dir : tree.dirs) {
    if (rowOf.count(dir.path) != 0) continue;
    const int row = dirs.Add(c4_Row());
    p.name(dirs[row]) = dir.name.c_str();
    rowOf[dir.path] = row;
    ++counts.dirsAdded;
  }

  for (const SourceDir& dir : tree.dirs) {
    const int row = rowOf[dir.path];
    const int parent = dir.parent < 0 ? -1 : rowOf[tree.dirs[dir.parent].path];
    if (p.parent(dirs[row]) != parent) p.parent(dirs[row]) = parent;
    if (p.mtime(dirs[row]) != dir.mtime) p.mtime(dirs[row]) = dir.mtime;
    if (p.mode(dirs[row]) != dir.mode) p.mode(dirs[row]) = dir.mode;
    if (!SyncFiles(p, p.files(dirs[row]), placed, dir, counts, error)) return false;
  }
  ReleasePacks(p, reader);
  c4_View about = reader.storage().View("payload");
  SetSums(p, about, dirs);
  return true;
}


}  // namespace payload
