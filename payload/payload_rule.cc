// The structural rule of installer payloads (see payload_rule.h), shared by the runtime and
// the `tabula` tool.
#include "payload/payload_rule.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "tabula/store/storage.h"
#include "payload/payload.h"

// Storage description of the current layout: a single payload row, dirs with nested files rows,
// and pack and piece rows. PayloadLayoutFormat compares stored view descriptions with the ones
// this yields.
const char kPayloadStructure[] =
    "payload[format:I,store:I,tcllib:S,sum:L],"
    "dirs[name:S,parent:I,mtime:L,sum:L,mode:I,files[name:S,contents:B,size:I,mtime:L,exec:I,"
    "crc:L,mode:I,link:S,same:S,hard:S,pack:I,offset:I,piece:I]],packs[contents:B,size:I,"
    "crc:L],pieces[contents:B,size:I,crc:L]";

// The format 1 layout: files carry no mode, link, same, hard, pack, offset or piece columns, and
// there are no packs or pieces views.
const char kPayloadStructureV1[] =
    "payload[format:I,store:I,tcllib:S,sum:L],"
    "dirs[name:S,parent:I,mtime:L,sum:L,files[name:S,contents:B,size:I,mtime:L,exec:I,crc:L]]";

namespace vessel {

namespace {

// A name of the tree: a subdirectory (dir row) or a file (file row) of directory parent.
// Names lie in one buffer, so the index costs a few words per row besides the name bytes.
struct Entry {
  // The dirs row of the containing directory; 0 is the root.
  int parent;
  // For a directory, its dirs row; for a file, its row in the parent's files view.
  int row;
  uint32_t offset;
  uint32_t length;
  // Directories and files share one index, so this tells them apart.
  bool dir;
};

// Run calls the stages in a fixed order, each using state from the ones before. CheckDirs fills
// _parent, _valid, _depth and _pathLength. CheckStores fills _packSize. IndexNames builds _entries
// for the hard and same lookups in CheckFiles. Once _limit problems are held, each stage stops.
class Checker {
 public:
  Checker(c4_Storage& storage, std::vector<std::string>& problems, size_t limit,
          const std::vector<int64_t>* filesSums)
      : _storage(storage), _problems(problems), _limit(limit), _filesSums(filesSums) {}

  void Run();

 private:
  // Adds a problem; false once the limit is reached (the caller stops).
  bool Add(const std::string& problem) {
    // With a limit of 0 nothing is ever added, and Add always returns false.
    if (!Full()) _problems.push_back(problem);
    return !Full();
  }
  bool Full() const { return _problems.size() >= _limit; }
  std::string_view NameOf(const Entry& e) const {
    return std::string_view(_names).substr(e.offset, e.length);
  }
  // The path of a sound directory row ("" for the root), built for a message or a link's
  // depth: at most kMaxPayloadPath bytes.
  std::string DirPath(int row) const;
  // How a directory row is named in a message.
  std::string DirLabel(int row) const {
    return _valid[row] ? DirPath(row) + "/" : "directory row " + std::to_string(row);
  }
  std::string FilePath(int dir, const std::string& name) const {
    return dir == 0 ? name : DirPath(dir) + "/" + name;
  }
  // The entry named name in directory parent, or nullptr.
  const Entry* Find(int parent, std::string_view name) const;
  // The file at a payload path (relative to the root), or nullptr.
  const Entry* FindFilePath(const std::string& path) const;
  int FindDirPath(const std::string& path) const;
  bool CheckDirs();
  void IndexNames();
  void CheckFiles();
  void CheckFile(int dir, int row, const c4_RowRef& file, const std::string& name);
  void CheckStores();
  void CheckSums();

  c4_Storage& _storage;
  std::vector<std::string>& _problems;
  size_t _limit;
  // When given and holding one value per directory row, these replace recomputing each directory's
  // sum.
  const std::vector<int64_t>* _filesSums;  // PayloadFilesSum of each directory, or null
  PayloadProps _p;
  int _format = 0;
  c4_View _dirs, _about;
  std::vector<int> _parent;
  std::vector<int> _depth;
  std::vector<uint32_t> _pathLength;
  std::vector<bool> _valid;
  std::string _names;
  std::vector<Entry> _entries;  // sorted by (parent, name)
  // Row counts of the packs and pieces views; both stay 0 in format 1.
  int _packs = 0, _pieces = 0;
  // The recorded size of each pack row; pack number n is at n − 1.
  std::vector<int32_t> _packSize;
};

// Same walk as the reader's DirPath: up through _parent, then joined from the top. The root gives
// "".
std::string Checker::DirPath(int row) const {
  std::vector<int> chain;
  for (int r = row; r > 0; r = _parent[r]) chain.push_back(r);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += (const char*)_p.name(_dirs[*it]);
  }
  return path;
}

const Entry* Checker::Find(int parent, std::string_view name) const {
  // Orders by parent, then by name bytes through string_view comparison, matching the sort in
  // IndexNames.
  auto less = [this](const Entry& e, const std::pair<int, std::string_view>& key) {
    return e.parent != key.first ? e.parent < key.first : NameOf(e) < key.second;
  };
  auto it = std::lower_bound(_entries.begin(), _entries.end(), std::make_pair(parent, name), less);
  if (it == _entries.end() || it->parent != parent || NameOf(*it) != name) return nullptr;
  return &*it;
}

// Every component but the last must be a directory, and the last must be a file. A leading slash
// or "//" gives an empty component, which is never found.
const Entry* Checker::FindFilePath(const std::string& path) const {
  int dir = 0;
  std::string_view rest(path);
  for (;;) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    const Entry* e = Find(dir, rest.substr(0, slash));
    if (e == nullptr || !e->dir) return nullptr;
    dir = e->row;
    rest.remove_prefix(slash + 1);
  }
  const Entry* e = Find(dir, rest);
  return e != nullptr && !e->dir ? e : nullptr;
}

// "" gives the root. "a/" gives a's row, because the loop ends once the rest is empty.
int Checker::FindDirPath(const std::string& path) const {
  int dir = 0;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const Entry* e = Find(dir, rest.substr(0, slash));
    if (e == nullptr || !e->dir) return -1;
    dir = e->row;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return dir;
}

// The directory rows: a root, parents before children, single-component names, paths
// within kMaxPayloadPath. A row that breaks this is reported and left out with everything
// below it.
bool Checker::CheckDirs() {
  const int n = _dirs.GetSize();
  // The && false makes CheckDirs return false whether or not the message fit, so Run stops.
  if (n == 0) return Add("the payload has no root directory") && false;
  _parent.assign(n, -1);
  _depth.assign(n, 0);
  _pathLength.assign(n, 0);
  _valid.assign(n, false);
  // A bad row 0 is reported, but it is still treated as the sound root.
  if (_p.parent(_dirs[0]) != -1 || *(const char*)_p.name(_dirs[0]) != 0)
    if (!Add("directory row 0 is not a root (it has a name or a parent)")) return false;
  _valid[0] = true;
  for (int i = 1; i < n; ++i) {
    const int parent = _p.parent(_dirs[i]);
    const std::string name = (const char*)_p.name(_dirs[i]);
    const std::string label = "directory row " + std::to_string(i);
    if (parent < 0 || parent >= i) {
      // A parent after its child is how a cycle could be made: never followed.
      if (!Add(label + ": its parent link " + std::to_string(parent) +
               " does not name an earlier row"))
        return false;
      continue;
    }
    _parent[i] = parent;
    if (!IsPayloadName(name)) {
      if (!Add(label + ": the name \"" + name + "\" is not a single path component")) return false;
      continue;
    }
    // Parents come before children, so a child of a left-out row is left out here without a
    // message of its own.
    if (!_valid[parent]) continue;
    const size_t length = (parent == 0 ? 0 : _pathLength[parent] + 1) + name.size();
    if (length > kMaxPayloadPath) {
      // The name is cut to 64 bytes in the message, so an overlong path does not make an overlong
      // message.
      if (!Add(DirLabel(parent) + name.substr(0, 64) + "...: the path is longer than " +
               std::to_string(kMaxPayloadPath) + " bytes"))
        return false;
      continue;
    }
    if (_format != kPayloadFormatV1) {
      const int mode = _p.mode(_dirs[i]);
      // A mode may hold only permission and special bits, from 0 to 07777. A bad mode is reported,
      // but the row stays sound.
      if ((mode < 0 || mode > 07777) &&
          !Add(DirPath(parent) + (parent == 0 ? "" : "/") + name + "/: its mode " +
               std::to_string(mode) + " is not one of 0 to 07777"))
        return false;
    }
    _pathLength[i] = (uint32_t)length;
    _depth[i] = _depth[parent] + 1;
    _valid[i] = true;
  }
  // The root's mode is checked after the other rows; it too must be from 0 to 07777.
  if (_format != kPayloadFormatV1) {
    const int mode = _p.mode(_dirs[0]);
    if ((mode < 0 || mode > 07777) &&
        !Add("/: its mode " + std::to_string(mode) + " is not one of 0 to 07777"))
      return false;
  }
  return true;
}

// Every name of every sound directory, sorted by (parent, name); a name used twice in one
// directory (files and subdirectories share their names) is a problem.
void Checker::IndexNames() {
  const int n = _dirs.GetSize();
  // Each name is appended to the shared buffer, and the entry records its offset and length.
  auto add = [this](int parent, int row, const char* name, bool dir) {
    const size_t length = strlen(name);
    _entries.push_back(Entry{parent, row, (uint32_t)_names.size(), (uint32_t)length, dir});
    _names.append(name, length);
  };
  // Directories are added before files. After the stable sort, a directory comes first among
  // entries with the same name, so Find returns the directory, and FindFilePath then gives
  // nullptr.
  for (int d = 1; d < n; ++d)
    if (_valid[d]) add(_parent[d], d, (const char*)_p.name(_dirs[d]), true);
  for (int d = 0; d < n; ++d) {
    if (!_valid[d]) continue;
    c4_View files = _p.files(_dirs[d]);
    for (int f = 0; f < files.GetSize(); ++f) add(d, f, (const char*)_p.name(files[f]), false);
  }
  std::stable_sort(_entries.begin(), _entries.end(), [this](const Entry& a, const Entry& b) {
    return a.parent != b.parent ? a.parent < b.parent : NameOf(a) < NameOf(b);
  });
  // After sorting, repeats are adjacent. Three uses of one name give two messages.
  for (size_t i = 1; i < _entries.size() && !Full(); ++i) {
    const Entry& a = _entries[i - 1];
    const Entry& b = _entries[i];
    if (a.parent != b.parent || NameOf(a) != NameOf(b)) continue;
    const std::string path = FilePath(b.parent, std::string(NameOf(b)));
    // Two directories are listed twice. Any pairing that includes a file is a name used twice.
    if (a.dir && b.dir)
      Add(path + "/: the directory is listed twice");
    else
      Add(path + ": the name is used twice in its directory");
  }
}

// Checks one file row. A name or path-length problem ends the check. After that a link returns
// early, a hard link is checked and the checks go on, and then same, piece, pack and offset each
// rule out the ones after them.
void Checker::CheckFile(int dir, int row, const c4_RowRef& file, const std::string& name) {
  if (!IsPayloadName(name)) {
    Add((dir == 0 ? "" : DirPath(dir) + "/: ") + "the file name \"" + name +
        "\" is not a single path component");
    return;
  }
  const size_t length = (dir == 0 ? 0 : _pathLength[dir] + 1) + name.size();
  if (length > kMaxPayloadPath) {
    Add(DirLabel(dir) + name.substr(0, 64) + "...: the path is longer than " +
        std::to_string(kMaxPayloadPath) + " bytes");
    return;
  }
  // The file's path, for a problem's message only: made for every file, it would cost the
  // depth of the tree each time.
  const auto relative = [&]() { return FilePath(dir, name); };
  const t4_i32 size = _p.size(file);
  const t4_i64 crc = _p.crc(file);
  const int exec = _p.exec(file);
  if (exec != 0 && exec != 1) Add(relative() + ": its executable flag is neither 0 nor 1");
  if (size < 0) Add(relative() + ": its recorded size is negative");
  // A recorded checksum must fit an unsigned 32-bit CRC: 0 to 0xFFFFFFFF.
  if (crc < 0 || crc > 0xFFFFFFFFLL) Add(relative() + ": its recorded checksum is out of range");
  // Format 1 rows have no further columns to check.
  if (_format == kPayloadFormatV1) return;

  const int mode = _p.mode(file);
  if (mode < 0 || mode > 07777) {
    Add(relative() + ": its mode " + std::to_string(mode) + " is not one of 0 to 07777");
  } else if (exec != ((mode & 0111) != 0 ? 1 : 0)) {
    Add(relative() + ": its executable flag does not match its mode");
  }
  const std::string link = (const char*)_p.link(file);
  const std::string same = (const char*)_p.same(file), hard = (const char*)_p.hard(file);
  const int stored = _p.contents(file).GetSize();
  const int pack = _p.pack(file), offset = _p.offset(file), piece = _p.piece(file);
  if (!link.empty()) {
    if (stored != 0 || size != 0 || crc != 0 || !same.empty() || !hard.empty() || pack != 0 ||
        offset != 0 || piece != 0)
      Add(relative() + ": a symbolic link that holds bytes or names a file");
    // A link in "a/b" (depth 2) may climb at most two "..".
    if (!IsInnerLinkTarget(link, _depth[dir]))
      Add(relative() + ": a symbolic link that leaves the tree (to \"" + link + "\")");
    return;
  }
  if (!hard.empty()) {
    const Entry* first = FindFilePath(hard);
    if (first == nullptr) {
      Add(relative() + ": a hard link to \"" + hard + "\", which is not in the payload");
    } else {
      // first->parent picks the dirs row, and first->row picks the row in that directory's files
      // view.
      const c4_RowRef target = c4_View(_p.files(_dirs[first->parent]))[first->row];
      if (*(const char*)_p.link(target) != 0 || _p.size(target) != size || _p.crc(target) != crc)
        Add(relative() + ": a hard link to \"" + hard +
            "\", which is not a file of the same bytes");
      else if (first->parent > dir || (first->parent == dir && first->row >= row))
        Add(relative() + ": a hard link to \"" + hard + "\", which does not come before it");
    }
  }
  if (!same.empty()) {
    if (stored != 0 || pack != 0 || offset != 0 || piece != 0)
      Add(relative() + ": it holds bytes of its own besides naming the file that holds them");
    const Entry* holder = FindFilePath(same);
    if (holder == nullptr) {
      Add(relative() + ": its bytes are those of \"" + same + "\", which is not in the payload");
      return;
    }
    const c4_RowRef target = c4_View(_p.files(_dirs[holder->parent]))[holder->row];
    // Only one level is allowed: the holder must hold bytes of its own, not name another file or
    // be a link.
    if (*(const char*)_p.same(target) != 0 || *(const char*)_p.link(target) != 0)
      Add(relative() + ": its bytes are those of \"" + same +
          "\", which holds no bytes of its own");
    else if (_p.size(target) != size || _p.crc(target) != crc)
      Add(relative() + ": its bytes are those of \"" + same + "\", whose size or checksum differs");
    return;
  }
  if (piece != 0) {
    const int64_t count = PieceCount(size);
    if (stored != 0 || pack != 0 || offset != 0)
      Add(relative() + ": it holds bytes of its own besides its pieces");
    else if (piece < 1 || size <= 0 || (int64_t)piece - 1 + count > _pieces)
      Add(relative() + ": its pieces are not in the payload");
    return;
  }
  if (pack != 0) {
    if (stored != 0) {
      Add(relative() + ": it holds bytes of its own besides its pack's");
    } else if (pack < 1 || pack > _packs) {
      Add(relative() + ": its pack " + std::to_string(pack) + " is not in the payload");
    } else if (offset < 0 || size < 0 || (int64_t)offset + size > _packSize[pack - 1]) {
      Add(relative() + ": it lies outside its pack");
    }
    return;
  }
  // A file whose bytes are its own contents must carry no offset.
  if (offset != 0) Add(relative() + ": it has an offset but no pack");
}

void Checker::CheckFiles() {
  bool hasMain = false;
  for (int d = 0; d < _dirs.GetSize() && !Full(); ++d) {
    if (!_valid[d]) continue;
    c4_View files = _p.files(_dirs[d]);
    for (int f = 0; f < files.GetSize() && !Full(); ++f) {
      const std::string name = (const char*)_p.name(files[f]);
      // main.tcl counts only in the root directory.
      hasMain = hasMain || (d == 0 && name == "main.tcl");
      CheckFile(d, f, files[f], name);
    }
  }
  if (Full()) return;
  c4_View root = _p.files(_dirs[0]);
  // boot.tcl must be the root's first file row.
  if (root.GetSize() == 0 || std::string((const char*)_p.name(root[0])) != "boot.tcl")
    Add("boot.tcl is not the first file of the root directory");
  else if (_p.size(root[0]) == _p.contents(root[0]).GetSize())
    Add("boot.tcl: stored without compression, so damage to it would go unseen");
  if (!hasMain) Add("main.tcl: missing from the root directory");
  const std::string tcllib = (const char*)_p.tcllib(_about[0]);
  // tcllib is a directory path from the root and must resolve to a sound directory.
  if (!tcllib.empty() && FindDirPath(tcllib) < 0)
    Add(tcllib + "/: the bundled Tcl library is missing");
}

// The packs and pieces rows: sizes a pack or piece can have, checksums in range.
void Checker::CheckStores() {
  if (_format == kPayloadFormatV1) return;
  for (const char* kind : {"pack", "piece"}) {
    const bool packs = std::string(kind) == "pack";
    c4_View view = _storage.View(packs ? "packs" : "pieces");
    const int limit = packs ? kPackSize : kPieceSize;
    for (int row = 0; row < view.GetSize(); ++row) {
      const t4_i32 size = _p.size(view[row]);
      const t4_i64 crc = _p.crc(view[row]);
      // Every pack row's size is recorded, even when out of range. Run stops once the list is
      // full, so CheckFile only reads _packSize when it covers every pack row.
      if (packs) _packSize.push_back(size);
      if (size < 0 || size > limit || crc < 0 || crc > 0xFFFFFFFFLL)
        if (!Add(std::string(kind) + " " + std::to_string(row + 1) +
                 ": larger than it can be, or its checksum out of range"))
          return;
    }
  }
}

void Checker::CheckSums() {
  // Given sums are used only when there is exactly one per directory row; otherwise each sum is
  // recomputed.
  const bool given = _filesSums != nullptr && (int)_filesSums->size() == _dirs.GetSize();
  for (int d = 0; d < _dirs.GetSize() && !Full(); ++d)
    if (_p.sum(_dirs[d]) !=
        (given ? (*_filesSums)[(size_t)d] : PayloadFilesSum(_p.files(_dirs[d]), _format)))
      Add(DirLabel(d) +
          ": the file index is damaged (a name, size, time, flag or checksum differs from "
          "what was written)");
  if (!Full() && _p.sum(_about[0]) != PayloadDirsSum(_about, _dirs, _format))
    Add("the directory index is damaged (the payload row's format, store or tcllib, or a "
        "directory's name, parent, time or checksum differs from what was written)");
}

void Checker::Run() {
  if (Full()) return;
  _format = PayloadLayoutFormat(_storage);
  if (_format == 0) {
    Add("the datafile is not an installer payload of this layout");
    return;
  }
  _about = _storage.View("payload");
  if (_about.GetSize() != 1 || _p.format(_about[0]) != _format) {
    Add("the payload's format is not one this tool knows");
    return;
  }
  _dirs = _storage.View("dirs");
  // Format 1 has no packs or pieces views, so their counts stay 0.
  if (_format != kPayloadFormatV1) {
    _packs = _storage.View("packs").GetSize();
    _pieces = _storage.View("pieces").GetSize();
  }
  // A false result from CheckDirs means no root, or the limit was reached; the later stages need
  // _valid, so they do not run.
  if (!CheckDirs() || Full()) return;
  CheckStores();
  if (Full()) return;
  IndexNames();
  if (Full()) return;
  CheckFiles();
  if (Full()) return;
  CheckSums();
}

}  // namespace

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF. Tcl and the payload's
// readers take names as UTF-8 text, so anything else could not be opened again.
bool IsUtf8(const std::string& text) {
  const unsigned char* p = (const unsigned char*)text.data();
  const unsigned char* end = p + text.size();
  while (p < end) {
    unsigned c = *p++;
    if (c < 0x80) continue;
    int more;
    unsigned min;
    // A lead byte of the form 110xxxxx starts 2 bytes, 1110xxxx starts 3, and 11110xxx starts 4. A
    // continuation byte or 0xF8 to 0xFF as a lead fails.
    if ((c & 0xE0) == 0xC0) {
      more = 1, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, min = 0x10000, c &= 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text fails.
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    p += more;
    // For example, C0 80 decodes to 0, below 0x80, so it is overlong. ED A0 80 gives 0xD800, a
    // surrogate. F4 90 80 80 gives 0x110000, above the limit.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  }
  return true;
}

bool IsPayloadName(const std::string& name) {
  // A name must be one non-empty component, not "." or "..", with no slash or NUL, and valid
  // UTF-8.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && IsUtf8(name);
}

bool IsInnerLinkTarget(const std::string& target, int depth) {
  // A NUL would cut the target short where the system reads it.
  if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos) return false;
  // A ".." may come only before any plain name, and at most depth times. At depth 2, "../../x"
  // passes, "../../../x" fails, and "a/../b" fails.
  bool named = false;  // a plain name came already
  // The <= bound lets the text after the last slash be checked; start then becomes size + 1 and
  // the loop ends.
  for (size_t start = 0; start <= target.size();) {
    size_t slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    const std::string part = target.substr(start, slash - start);
    start = slash + 1;
    // Empty parts from "//" or a trailing slash, and "." parts, leave the position unchanged.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (named || --depth < 0) return false;
    } else {
      named = true;
    }
  }
  return true;
}

int PayloadLayoutFormat(c4_Storage& storage) {
  // Tries the current format, then format 1, comparing each stored view's description with the one
  // the structure string yields.
  for (int format : {kPayloadFormat, kPayloadFormatV1}) {
    c4_Storage expected;
    expected.SetStructure(format == kPayloadFormat ? kPayloadStructure : kPayloadStructureV1);
    bool same = true;
    for (const char* view : {"payload", "dirs", "packs", "pieces"}) {
      const char* want = expected.Description(view);
      const char* have = storage.Description(view);
      // The first format has no packs.
      if (want == nullptr && have == nullptr) continue;
      // A view present on only one side, or described differently, rules out that format.
      if (want == nullptr || have == nullptr || std::string(have) != want) same = false;
    }
    if (same) return format;
  }
  return 0;
}

int64_t PayloadFilesSum(const c4_View& files, int format) {
  // Each row's fields are written as text in a fixed order. The format 1 columns come first and
  // end the row at crc. Later formats append mode, link, same, hard, pack, offset and piece, then
  // end the line. The sum is the CRC-32 of the text.
  const PayloadProps p;
  PayloadSumText text;
  const bool v1 = format == kPayloadFormatV1;
  for (int row = 0; row < files.GetSize(); ++row) {
    const c4_RowRef r = files[row];
    text.Field((const char*)p.name(r));
    text.Number((t4_i32)p.size(r));
    text.Number((t4_i64)p.mtime(r));
    text.Number((t4_i32)p.exec(r));
    text.Number((t4_i64)p.crc(r), v1 ? '\n' : '\0');
    if (v1) continue;
    text.Number((t4_i32)p.mode(r));
    text.Field((const char*)p.link(r));
    text.Field((const char*)p.same(r));
    text.Field((const char*)p.hard(r));
    text.Number((t4_i32)p.pack(r));
    text.Number((t4_i32)p.offset(r));
    text.Number((t4_i32)p.piece(r), '\n');
  }
  return text.Value();
}

// From format 2 on, the payload row comes first: its format, store flag and library place
// decide how everything else is read, so they must not change unseen. Format 1 sums leave
// it out, as they were written.
int64_t PayloadDirsSum(const c4_View& about, const c4_View& dirs, int format) {
  const PayloadProps p;
  PayloadSumText text;
  const bool v1 = format == kPayloadFormatV1;
  // From format 2 on, the format, store flag and tcllib are written first, as a line of their own.
  if (!v1 && about.GetSize() > 0) {
    text.Number((t4_i32)p.format(about[0]));
    text.Number((t4_i32)p.store(about[0]));
    text.Field((const char*)p.tcllib(about[0]), '\n');
  }
  for (int row = 0; row < dirs.GetSize(); ++row) {
    text.Field((const char*)p.name(dirs[row]));
    text.Number((t4_i32)p.parent(dirs[row]));
    text.Number((t4_i64)p.mtime(dirs[row]));
    text.Number((t4_i64)p.sum(dirs[row]), v1 ? '\n' : '\0');
    if (!v1) text.Number((t4_i32)p.mode(dirs[row]), '\n');
  }
  return text.Value();
}

// The text is buffered and fed into the running CRC once the buffer holds kPiece bytes or more.
// Because crc32 chains, the result equals the CRC over the whole text at once.
void PayloadSumText::Field(const char* text, size_t size, char end) {
  _text.append(text, size);
  _text.push_back(end);
  if (_text.size() >= kPiece) Flush();
}

void PayloadSumText::Field(const char* text, char end) {
  Field(text, strlen(text), end);
}

void PayloadSumText::Number(int64_t value, char end) {
  // 24 characters hold any int64 in decimal, which needs at most 20 including the sign.
  char digits[24];
  const std::to_chars_result made = std::to_chars(digits, digits + sizeof digits, value);
  Field(digits, (size_t)(made.ptr - digits), end);
}

// Flushes what remains. The CRC is returned as its unsigned 32-bit value, so it is never negative.
int64_t PayloadSumText::Value() {
  Flush();
  return (int64_t)(uint32_t)_crc;
}

void PayloadSumText::Flush() {
  _crc = crc32(_crc, (const Bytef*)_text.data(), (uInt)_text.size());
  _text.clear();
}

void PayloadRuleProblems(c4_Storage& storage, std::vector<std::string>& problems, size_t limit,
                         const std::vector<int64_t>* filesSums) {
  Checker(storage, problems, limit, filesSums).Run();
}

std::string PayloadRuleProblem(c4_Storage& storage, const std::vector<int64_t>* filesSums) {
  std::vector<std::string> problems;
  // With a limit of 1 the checker stops at the first problem; "" means the payload kept every
  // rule.
  PayloadRuleProblems(storage, problems, 1, filesSums);
  return problems.empty() ? std::string() : problems[0];
}

}  // namespace vessel
