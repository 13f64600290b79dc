// The payload mount's handler in C: ::vessel::payloadHandler, which the payload's boot script
// (payload/payload_boot.tcl) mounts in place of its Tcl handler (::vessel::payload::Handler)
// when the runtime has it. An installer's start asks the mount a few questions (is main.tcl
// a file, open it; with a bundled Tcl library, does init.tcl exist, open it), and the Tcl
// handler's procedures cost more to compile for those few calls than the rest of the start.
//
// This handler answers the common cases, with the same results, checks and state as the
// Tcl handler, and hands every other call to it unchanged (the same words, at the same
// level), so there is one definition of everything rare:
//   - it answers stat, access and open of the root, of directories and of plain files
//     (neither links nor in a hard-link group), with names in ASCII; open of a file stored
//     plainly or compressed whole (up to the boot script's wholeLimit) or packed;
//   - whatever it finds unusual or wrong (a link, shared bytes, pieces, a name that is not
//     ASCII, a directory index or a file that fails its check, an unknown column) it does
//     not judge: the Tcl handler runs the same checks and fails with its own message. So
//     nothing this handler serves is unchecked, and nothing damaged gets another answer.
// It reads the Tcl handler's state (the directory tree `children` from the boot's index,
// the checked file indexes in `files`, the pack inflated last) and writes what it checks
// into the same variables, so that either handler builds on what the other found.
#include <zlib.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "payload/payload_internal.h"
#include "payload/payload_rule.h"
#include "shell/shell.h"
#include "tcl/workspace.h"

namespace {

// The boot script's namespace and the variables of it read here (payload_boot.tcl).
constexpr char kChildren[] = "::vessel::payload::children";
constexpr char kFiles[] = "::vessel::payload::files";
constexpr char kFilesLimit[] = "::vessel::payload::filesLimit";
constexpr char kWholeLimit[] = "::vessel::payload::wholeLimit";
constexpr char kPackRow[] = "::vessel::payload::packRow";
constexpr char kPackBytes[] = "::vessel::payload::packBytes";
constexpr char kPackLimit[] = "::vessel::payload::packLimit";
constexpr char kSeq[] = "::vessel::payload::seq";
constexpr char kTclHandler[] = "::vessel::payload::Handler";
constexpr char kMount[] = "::vessel::payload::mount";
// The storage the boot opened the executable as.
constexpr char kStorageTag[] = "exe";
// The POSIX error numbers the Tcl handler raises (Linux values, as there).
constexpr int kENOENT = 2;
constexpr int kEACCES = 13;
constexpr int kEROFS = 30;

// What a call came to: answered (code and result set), or to be handed to the Tcl handler.
enum class Outcome { kAnswered, kDefer };

// The handler's own state: whether some file of the payload is in a hard-link group (its
// stat then takes the Tcl handler's group table), found once. The payload is read-only.
struct HandlerState {
  int hardLinks = -1;  // -1 not known yet, else 0 or 1
};

bool IsAscii(const char* text) {
  for (const unsigned char* p = (const unsigned char*)text; *p != 0; ++p)
    if (*p >= 0x80) return false;
  return true;
}

// ValidPath of the boot script: plain names only, "" refused.
bool ValidPath(const char* path) {
  if (*path == 0) return false;
  const std::string rest(path);
  for (size_t from = 0;;) {
    const size_t slash = rest.find('/', from);
    if (!vessel::IsPayloadName(rest.substr(from, slash - from))) return false;
    if (slash == std::string::npos) return true;
    from = slash + 1;
  }
}

Tcl_Obj* IntObj(long long value) {
  return Tcl_NewWideIntObj((Tcl_WideInt)value);
}

// The value of a boot script variable as a number; false when it is not one.
bool IntVar(Tcl_Interp* interp, const char* name, Tcl_WideInt& value) {
  Tcl_Obj* obj = Tcl_GetVar2Ex(interp, name, nullptr, TCL_GLOBAL_ONLY);
  return obj != nullptr && Tcl_GetWideIntFromObj(nullptr, obj, &value) == TCL_OK;
}

// Evaluates the words as a command (no substitution, the caller's level).
int Call(Tcl_Interp* interp, std::initializer_list<Tcl_Obj*> words) {
  Tcl_Obj* objv[8] = {};
  int objc = 0;
  for (Tcl_Obj* word : words) {
    objv[objc] = word;
    Tcl_IncrRefCount(objv[objc++]);
  }
  const int code = Tcl_EvalObjv(interp, objc, objv, 0);
  for (int i = 0; i < objc; ++i) Tcl_DecrRefCount(objv[i]);
  return code;
}

// Fails the operation with errno number, as the Tcl handler's Posix does.
int Posix(Tcl_Interp* interp, int number) {
  return Call(interp, {Tcl_NewStringObj("::vfs::filesystem", -1),
                       Tcl_NewStringObj("posixerror", -1), Tcl_NewIntObj(number)});
}

// The payload's rows, as the storage the boot opened reads them.
class Payload {
 public:
  explicit Payload(Tcl_Interp* interp) : _interp(interp) {
    TbWorkspace* workspace = TbWorkspace::Of(interp);
    TbWorkspace::Item* item = workspace != nullptr ? workspace->Find(kStorageTag) : nullptr;
    if (item == nullptr || !item->IsOpen()) return;
    // Only the layout's own structure: a column of another type would be read through the
    // layout's properties as something else than tb::get (and the Tcl handler) reads.
    if (!HasLayout(item->_storage)) return;
    _epoch = item->_epoch;
    _payload = item->_storage.View("payload");
    _dirs = item->_storage.View("dirs");
    _packs = item->_storage.View("packs");
    _ready = true;
  }

  bool Ready() const { return _ready; }
  // False once the storage's rows went away (a script closed it from a variable trace
  // while a call ran): no row may be read after that.
  bool Alive() const { return _epoch && !_epoch->ended; }

  // The row of the directory at relative (made of names; "" for the root), or -1.
  int DirRow(const char* relative) {
    if (*relative == 0) return 0;
    Tcl_Obj* children = Tcl_GetVar2Ex(_interp, kChildren, nullptr, TCL_GLOBAL_ONLY);
    if (children == nullptr) return -1;
    int row = 0;
    const char* at = relative;
    while (true) {
      const char* slash = strchr(at, '/');
      const int length = slash != nullptr ? (int)(slash - at) : (int)strlen(at);
      Tcl_Obj* names = nullptr;
      Tcl_Obj* key = Tcl_NewIntObj(row);
      Tcl_IncrRefCount(key);
      const int found = Alive() ? Tcl_DictObjGet(nullptr, children, key, &names) : TCL_ERROR;
      Tcl_DecrRefCount(key);
      if (found != TCL_OK || names == nullptr) return -1;
      Tcl_Obj* name = Tcl_NewStringObj(at, length);
      Tcl_IncrRefCount(name);
      Tcl_Obj* child = nullptr;
      const int known = Tcl_DictObjGet(nullptr, names, name, &child);
      Tcl_DecrRefCount(name);
      if (known != TCL_OK || child == nullptr ||
          Tcl_GetIntFromObj(nullptr, child, &row) != TCL_OK || row < 0 || row >= _dirs.GetSize())
        return -1;
      if (slash == nullptr) return row;
      at = slash + 1;
    }
  }

  // The checked index of directory row dir (name -> file row), as the boot script's
  // FileIndex makes and keeps it; null when that index holds what only the Tcl handler
  // judges (links, names not in ASCII) or fails its checks.
  Tcl_Obj* FileIndex(int dir) {
    Tcl_Obj* key = Tcl_NewIntObj(dir);
    Tcl_IncrRefCount(key);
    const std::string element = Tcl_GetString(key);
    Tcl_DecrRefCount(key);
    Tcl_Obj* known = Tcl_GetVar2Ex(_interp, kFiles, element.c_str(), TCL_GLOBAL_ONLY);
    if (!Alive()) return nullptr;
    if (known != nullptr) return known;
    if (dir < 0 || dir >= _dirs.GetSize()) return nullptr;
    const int count = _p.files(_dirs[dir]).GetSize();
    c4_View files = count > 0 ? Files(dir) : c4_View();
    Tcl_Obj* subdirs = nullptr;
    Tcl_Obj* children = Tcl_GetVar2Ex(_interp, kChildren, nullptr, TCL_GLOBAL_ONLY);
    if (children == nullptr || !Alive()) return nullptr;
    Tcl_Obj* dirKey = Tcl_NewIntObj(dir);
    Tcl_IncrRefCount(dirKey);
    Tcl_DictObjGet(nullptr, children, dirKey, &subdirs);
    Tcl_DecrRefCount(dirKey);

    Tcl_Obj* index = Tcl_NewDictObj();
    Tcl_IncrRefCount(index);
    // The index checksum's text, as the boot script writes it (the layout's own column
    // types: Payload answers no other structure).
    vessel::PayloadSumText text;
    bool sound = true;
    for (int row = 0; row < count && sound; ++row) {
      c4_RowRef cells = files[row];
      // Copied at once: a value without its terminating NUL comes in the view's one
      // temporary buffer, which the next such value replaces.
      const std::string nameText = (const char*)_p.name(cells),
                        linkText = (const char*)_p.link(cells),
                        sameText = (const char*)_p.same(cells),
                        hardText = (const char*)_p.hard(cells);
      const char *name = nameText.c_str(), *link = linkText.c_str(), *same = sameText.c_str(),
                 *hard = hardText.c_str();
      // The row's line of the index checksum, as the boot script writes it.
      text.Field(name);
      text.Number((t4_i32)_p.size(cells));
      text.Number((t4_i64)_p.mtime(cells));
      text.Number((t4_i32)_p.exec(cells));
      text.Number((t4_i64)_p.crc(cells));
      text.Number((t4_i32)_p.mode(cells));
      text.Field(link);
      text.Field(same);
      text.Field(hard);
      text.Number((t4_i32)_p.pack(cells));
      text.Number((t4_i32)_p.offset(cells));
      text.Number((t4_i32)_p.piece(cells), '\n');
      Tcl_Obj* nameObj = Tcl_NewStringObj(name, -1);
      Tcl_Obj* existing = nullptr;
      Tcl_Obj* subdir = nullptr;
      sound = IsAscii(name) && IsAscii(link) && IsAscii(same) && IsAscii(hard) && *link == 0 &&
              vessel::IsPayloadName(name) && (*same == 0 || ValidPath(same)) &&
              (*hard == 0 || ValidPath(hard)) &&
              Tcl_DictObjGet(nullptr, index, nameObj, &existing) == TCL_OK && existing == nullptr &&
              (subdirs == nullptr ||
               (Tcl_DictObjGet(nullptr, subdirs, nameObj, &subdir) == TCL_OK && subdir == nullptr));
      if (sound) {
        Tcl_DictObjPut(nullptr, index, nameObj, Tcl_NewIntObj(row));
      } else {
        Tcl_DecrRefCount(Tcl_NewListObj(1, &nameObj));  // frees nameObj
      }
    }
    if (!sound || text.Value() != (t4_i64)_p.sum(_dirs[dir])) {
      Tcl_DecrRefCount(index);
      return nullptr;
    }
    // Kept as FileIndex keeps it: at most filesLimit directories at a time.
    Tcl_WideInt limit = 0;
    int size = 0;
    if (IntVar(_interp, kFilesLimit, limit) &&
        Tcl_EvalEx(_interp, "array size ::vessel::payload::files", -1, 0) == TCL_OK &&
        Tcl_GetIntFromObj(nullptr, Tcl_GetObjResult(_interp), &size) == TCL_OK && size >= limit) {
      Tcl_EvalEx(_interp, "array unset ::vessel::payload::files", -1, 0);
    }
    Tcl_ResetResult(_interp);
    Tcl_Obj* kept = Tcl_SetVar2Ex(_interp, kFiles, element.c_str(), index, TCL_GLOBAL_ONLY);
    Tcl_DecrRefCount(index);
    return Alive() ? kept : nullptr;
  }

  // The directory tree of the boot script's Index (children: row -> its subdirectories'
  // names -> their rows), made from the directory rows and checked against the payload's
  // index checksum; false, with nothing set, when the rows hold what only the Tcl Index
  // judges (names not in ASCII) or fail its checks.
  bool Tree() {
    const int count = _dirs.GetSize();
    if (count < 1 || _payload.GetSize() != 1) return false;
    c4_RowRef payload = _payload[0];
    const char* tcllib = _p.tcllib(payload);
    if (!IsAscii(tcllib)) return false;
    vessel::PayloadSumText text;
    text.Number((t4_i32)_p.format(payload));
    text.Number((t4_i32)_p.store(payload));
    text.Field(tcllib, '\n');
    Tcl_Obj* children = Tcl_NewDictObj();
    Tcl_IncrRefCount(children);
    bool sound = true;
    for (int row = 0; row < count && sound; ++row) {
      c4_RowRef cells = _dirs[row];
      const char* name = _p.name(cells);
      const t4_i32 parent = _p.parent(cells);
      text.Field(name);
      text.Number(parent);
      text.Number((t4_i64)_p.mtime(cells));
      text.Number((t4_i64)_p.sum(cells));
      text.Number((t4_i32)_p.mode(cells), '\n');
      sound = IsAscii(name);
      if (row == 0 || !sound) continue;
      Tcl_Obj* path[2] = {Tcl_NewIntObj(parent), Tcl_NewStringObj(name, -1)};
      Tcl_Obj* names = nullptr;
      Tcl_Obj* existing = nullptr;
      Tcl_Obj* key = Tcl_NewListObj(2, path);  // holds path's objects
      Tcl_IncrRefCount(key);
      sound = parent >= 0 && parent < row && vessel::IsPayloadName(name) &&
              Tcl_DictObjGet(nullptr, children, path[0], &names) == TCL_OK &&
              (names == nullptr || (Tcl_DictObjGet(nullptr, names, path[1], &existing) == TCL_OK &&
                                    existing == nullptr)) &&
              Tcl_DictObjPutKeyList(nullptr, children, 2, path, Tcl_NewIntObj(row)) == TCL_OK;
      Tcl_DecrRefCount(key);
    }
    sound = sound && text.Value() == (t4_i64)_p.sum(payload);
    if (sound) Tcl_SetVar2Ex(_interp, kChildren, nullptr, children, TCL_GLOBAL_ONLY);
    Tcl_DecrRefCount(children);
    return sound;
  }

  c4_View Files(int dir) { return _p.files(_dirs[dir]); }
  const vessel::PayloadProps& P() const { return _p; }
  c4_View& Dirs() { return _dirs; }
  c4_View& Packs() { return _packs; }

  // Whether some file row names another in its hard column.
  bool AnyHardLink() {
    for (int dir = 0; dir < _dirs.GetSize(); ++dir) {
      // Counted without reading the files view in, as the boot script does: the storage
      // keeps every view it has read, and an empty one need not cost that.
      if (_p.files(_dirs[dir]).GetSize() == 0) continue;
      c4_View files = Files(dir);
      for (int row = 0; row < files.GetSize(); ++row)
        if (*(const char*)_p.hard(files[row]) != 0) return true;
    }
    return false;
  }

 private:
  static bool HasLayout(c4_Storage& storage) {
    static const char* const kViews[] = {"payload", "dirs", "packs", "pieces"};
    static const std::vector<std::string> wanted = [] {
      c4_Storage expected;
      expected.SetStructure(kPayloadStructure);
      std::vector<std::string> texts;
      for (const char* view : kViews) texts.push_back(expected.Description(view));
      return texts;
    }();
    for (size_t i = 0; i < wanted.size(); ++i) {
      const char* have = storage.Description(kViews[i]);
      if (have == nullptr || wanted[i] != have) return false;
    }
    return true;
  }

  Tcl_Interp* _interp;
  std::shared_ptr<TbEpoch> _epoch;
  const vessel::PayloadProps _p;
  c4_View _payload, _dirs, _packs;
  bool _ready = false;
};

// What a relative path names: a directory (dir >= 0, file < 0), a file of directory dir
// (file >= 0), or nothing (dir < 0).
struct Entry {
  int dir = -1;
  int file = -1;
};

// Find of the boot script, for paths whose directories are real directories of the payload
// and whose names are ASCII; kDefer otherwise (a link on the way, or an index only the Tcl
// handler judges).
Outcome Find(Payload& payload, const char* relative, Entry& entry) {
  if (!IsAscii(relative)) return Outcome::kDefer;
  const int row = payload.DirRow(relative);
  if (row >= 0) {
    entry.dir = row;
    return Outcome::kAnswered;
  }
  const char* slash = strrchr(relative, '/');
  const std::string parent = slash != nullptr ? std::string(relative, slash - relative) : "";
  const int dir = payload.DirRow(parent.c_str());
  // A directory missing on the way may be a link to one.
  if (dir < 0) return Outcome::kDefer;
  Tcl_Obj* index = payload.FileIndex(dir);
  if (index == nullptr) return Outcome::kDefer;
  Tcl_Obj* name = Tcl_NewStringObj(slash != nullptr ? slash + 1 : relative, -1);
  Tcl_IncrRefCount(name);
  Tcl_Obj* file = nullptr;
  const int code = Tcl_DictObjGet(nullptr, index, name, &file);
  Tcl_DecrRefCount(name);
  if (code != TCL_OK) return Outcome::kDefer;
  if (file != nullptr) {
    if (Tcl_GetIntFromObj(nullptr, file, &entry.file) != TCL_OK || entry.file < 0 ||
        entry.file >= payload.Files(dir).GetSize())
      return Outcome::kDefer;
    entry.dir = dir;
  }
  return Outcome::kAnswered;
}

// Stat of the boot script for a directory or a file that is neither a link nor in a hard-link
// group.
Outcome Stat(Tcl_Interp* interp, Payload& payload, HandlerState& state, const Entry& entry) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  auto add = [&](const char* key, Tcl_Obj* value) {
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(key, -1));
    Tcl_ListObjAppendElement(nullptr, list, value);
  };
  for (const char* key : {"dev", "uid", "gid"}) add(key, Tcl_NewIntObj(0));
  long long mtime;
  if (entry.file < 0) {
    c4_RowRef row = payload.Dirs()[entry.dir];
    mtime = (t4_i64)payload.P().mtime(row);
    add("type", Tcl_NewStringObj("directory", -1));
    add("mode", IntObj(040000 | (t4_i32)payload.P().mode(row)));
    add("nlink", Tcl_NewIntObj(2));
    add("size", Tcl_NewIntObj(0));
    add("ino", IntObj(entry.dir + 1LL));
  } else {
    if (state.hardLinks < 0) state.hardLinks = payload.AnyHardLink() ? 1 : 0;
    c4_RowRef row = payload.Files(entry.dir)[entry.file];
    if (state.hardLinks != 0 || *(const char*)payload.P().link(row) != 0) {
      Tcl_DecrRefCount(Tcl_NewListObj(1, &list));  // frees list
      return Outcome::kDefer;
    }
    mtime = (t4_i64)payload.P().mtime(row);
    add("type", Tcl_NewStringObj("file", -1));
    add("mode", IntObj(0100000 | (t4_i32)payload.P().mode(row)));
    add("nlink", Tcl_NewIntObj(1));
    add("size", IntObj((t4_i32)payload.P().size(row)));
    add("ino", IntObj(entry.file + 1LL));
  }
  for (const char* key : {"atime", "mtime", "ctime"}) add(key, IntObj(mtime));
  Tcl_SetObjResult(interp, list);
  return Outcome::kAnswered;
}

uLong Crc(const void* bytes, size_t size) {
  return crc32(crc32(0, Z_NULL, 0), (const Bytef*)bytes, (uInt)size);
}

// A channel reading bytes from memory, in the form of the boot script's MemoryChannel: a
// reflected channel (rechan), blocking, with Tcl's largest buffer. Its command is made here
// and goes with the channel.
struct MemoryFile {
  std::string bytes;
  Tcl_WideInt pos = 0;
};

int MemoryFileCmd(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  MemoryFile* file = static_cast<MemoryFile*>(data);
  const char* op = objc >= 2 ? Tcl_GetString(objv[1]) : "";
  const Tcl_WideInt size = (Tcl_WideInt)file->bytes.size();
  if (strcmp(op, "read") == 0 && objc == 4) {
    Tcl_WideInt count;
    if (Tcl_GetWideIntFromObj(interp, objv[3], &count) != TCL_OK) return TCL_ERROR;
    const Tcl_WideInt from = file->pos < size ? file->pos : size;
    const Tcl_WideInt length = count < 0 ? 0 : (count < size - from ? count : size - from);
    Tcl_SetObjResult(
        interp, Tcl_NewByteArrayObj((const unsigned char*)file->bytes.data() + from, (int)length));
    file->pos += length;
    return TCL_OK;
  }
  if (strcmp(op, "seek") == 0 && objc == 5) {
    Tcl_WideInt offset;
    int whence;
    if (Tcl_GetWideIntFromObj(interp, objv[3], &offset) != TCL_OK ||
        Tcl_GetIntFromObj(interp, objv[4], &whence) != TCL_OK)
      return TCL_ERROR;
    const Tcl_WideInt base = whence == 1 ? file->pos : whence == 2 ? size : 0;
    Tcl_WideInt target;
    const bool overflow = __builtin_add_overflow(offset, base, &target);
    if (overflow || target < 0) {
      Tcl_SetObjResult(
          interp,
          Tcl_NewStringObj(overflow ? "cannot seek that far" : "cannot seek before the start", -1));
      return TCL_ERROR;
    }
    file->pos = target;
    Tcl_SetObjResult(interp, IntObj(file->pos));
    return TCL_OK;
  }
  if (strcmp(op, "close") == 0) {
    Tcl_DeleteCommandFromToken(interp, Tcl_GetCommandFromObj(interp, objv[0]));
    return TCL_OK;
  }
  Tcl_SetObjResult(interp, Tcl_NewStringObj("payload files are read-only", -1));
  return TCL_ERROR;
}

void DeleteMemoryFile(ClientData data) {
  delete static_cast<MemoryFile*>(data);
}

// Opens a channel on bytes (moved from), named in the interpreter's result.
int OpenMemory(Tcl_Interp* interp, std::string& bytes) {
  Tcl_WideInt seq = 0;
  IntVar(interp, kSeq, seq);
  Tcl_SetVar2Ex(interp, kSeq, nullptr, IntObj(++seq), TCL_GLOBAL_ONLY);
  const std::string name = "::vessel::payload::memory" + std::to_string((long long)seq);
  MemoryFile* file = new MemoryFile;
  file->bytes.swap(bytes);
  Tcl_CreateObjCommand(interp, name.c_str(), MemoryFileCmd, file, DeleteMemoryFile);
  if (Call(interp, {Tcl_NewStringObj("::rechan", -1), Tcl_NewStringObj(name.c_str(), -1),
                    Tcl_NewIntObj(2)}) != TCL_OK) {
    Tcl_DeleteCommand(interp, name.c_str());
    return TCL_ERROR;
  }
  Tcl_Obj* channel = Tcl_GetObjResult(interp);
  Tcl_IncrRefCount(channel);
  int code =
      Call(interp, {Tcl_NewStringObj("fconfigure", -1), channel, Tcl_NewStringObj("-blocking", -1),
                    Tcl_NewIntObj(1), Tcl_NewStringObj("-buffersize", -1), Tcl_NewIntObj(1048576)});
  if (code == TCL_OK) Tcl_SetObjResult(interp, channel);
  Tcl_DecrRefCount(channel);
  return code;
}

// PackedBytes of the boot script, keeping its pack inflated last in the same variables.
bool PackedBytes(Tcl_Interp* interp, Payload& payload, int pack, int offset, int size, uLong crc,
                 std::string& out) {
  Tcl_WideInt packRow = 0, packLimit = 0;
  if (!IntVar(interp, kPackRow, packRow) || !IntVar(interp, kPackLimit, packLimit) ||
      !payload.Alive())
    return false;
  if (pack != packRow) {
    if (pack < 1 || pack > payload.Packs().GetSize()) return false;
    c4_RowRef row = payload.Packs()[pack - 1];
    const t4_i32 packSize = payload.P().size(row);
    const t4_i64 packCrc = payload.P().crc(row);
    if (packSize < 0 || packSize > packLimit) return false;
    std::string bytes;
    if (!payload::CheckedPayloadBytes(payload.P().contents(row), packSize, packCrc, bytes))
      return false;
    Tcl_SetVar2Ex(interp, kPackBytes, nullptr,
                  Tcl_NewByteArrayObj((const unsigned char*)bytes.data(), (int)bytes.size()),
                  TCL_GLOBAL_ONLY);
    Tcl_SetVar2Ex(interp, kPackRow, nullptr, Tcl_NewIntObj(pack), TCL_GLOBAL_ONLY);
  }
  Tcl_Obj* packBytes = Tcl_GetVar2Ex(interp, kPackBytes, nullptr, TCL_GLOBAL_ONLY);
  if (packBytes == nullptr) return false;
  int length = 0;
  const unsigned char* bytes = Tcl_GetByteArrayFromObj(packBytes, &length);
  if (offset < 0 || size < 0 || (long long)offset + size > length) return false;
  out.assign((const char*)bytes + offset, (size_t)size);
  return Crc(out.data(), out.size()) == crc;
}

// Open of the boot script for a file that is no link, holds its own bytes and is not in
// pieces: stored plainly (up to wholeLimit bytes), compressed whole or packed.
Outcome Open(Tcl_Interp* interp, Payload& payload, const Entry& entry, int& code) {
  Tcl_WideInt wholeLimit = 0;
  if (!IntVar(interp, kWholeLimit, wholeLimit) || !payload.Alive()) return Outcome::kDefer;
  c4_RowRef row = payload.Files(entry.dir)[entry.file];
  if (*(const char*)payload.P().link(row) != 0 || *(const char*)payload.P().same(row) != 0 ||
      (t4_i32)payload.P().piece(row) != 0)
    return Outcome::kDefer;
  const t4_i32 size = payload.P().size(row);
  const uLong crc = (uLong)(t4_i64)payload.P().crc(row);
  const t4_i32 pack = payload.P().pack(row);
  std::string bytes;
  if (pack != 0) {
    if (!PackedBytes(interp, payload, pack, payload.P().offset(row), size, crc, bytes))
      return Outcome::kDefer;
    code = OpenMemory(interp, bytes);
    return Outcome::kAnswered;
  }
  if (size < 0 || size > wholeLimit) return Outcome::kDefer;
  const c4_BytesRef stored = payload.P().contents(row);
  if (stored.GetSize() == size) {
    // Stored plainly: the memo channel on the stored bytes, as the Tcl handler gives it.
    if (!payload::ReadPayloadBytes(stored, size, (t4_i64)crc).empty()) return Outcome::kDefer;
    const std::string cursor =
        "exe.dirs!" + std::to_string(entry.dir) + ".files!" + std::to_string(entry.file);
    code = Call(interp, {Tcl_NewStringObj("::tb::channel", -1),
                         Tcl_NewStringObj(cursor.c_str(), -1), Tcl_NewStringObj("contents", -1)});
    return Outcome::kAnswered;
  }
  if (!payload::CheckedPayloadBytes(stored, size, (t4_i64)crc, bytes)) return Outcome::kDefer;
  code = OpenMemory(interp, bytes);
  return Outcome::kAnswered;
}

// The operation of a call, when this handler answers it; kDefer for the Tcl handler.
Outcome Answer(Tcl_Interp* interp, HandlerState& state, int objc, Tcl_Obj* const objv[],
               int& code) {
  const char* command = Tcl_GetString(objv[1]);
  const bool stat = strcmp(command, "stat") == 0;
  const bool access = strcmp(command, "access") == 0;
  const bool open = strcmp(command, "open") == 0;
  if (!stat && !access && !open) return Outcome::kDefer;
  Payload payload(interp);
  if (!payload.Ready()) return Outcome::kDefer;
  Entry entry;
  if (Find(payload, Tcl_GetString(objv[3]), entry) == Outcome::kDefer) return Outcome::kDefer;
  code = TCL_OK;
  if (entry.dir < 0) {
    if (open && objc >= 6) {
      // A write is refused before a missing file is, as the Tcl handler does.
      const char* mode = Tcl_GetString(objv[5]);
      if (strcmp(mode, "") != 0 && strcmp(mode, "r") != 0 && strcmp(mode, "rb") != 0)
        return Outcome::kDefer;
    }
    code = Posix(interp, kENOENT);
    return Outcome::kAnswered;
  }
  if (stat) return Stat(interp, payload, state, entry);
  if (entry.file >= 0) {
    c4_RowRef row = payload.Files(entry.dir)[entry.file];
    if (*(const char*)payload.P().link(row) != 0) return Outcome::kDefer;
  }
  if (access) {
    int mode;
    if (objc != 6 || Tcl_GetIntFromObj(nullptr, objv[5], &mode) != TCL_OK) return Outcome::kDefer;
    if (mode & 2) {
      code = Posix(interp, kEROFS);
    } else if ((mode & 1) && entry.file >= 0 &&
               (t4_i32)payload.P().exec(payload.Files(entry.dir)[entry.file]) == 0) {
      code = Posix(interp, kEACCES);
    } else {
      Tcl_ResetResult(interp);
    }
    return Outcome::kAnswered;
  }
  // open: mode (and permissions); a directory, or a mode that writes, for the Tcl handler.
  if (objc < 6 || objc > 7 || entry.file < 0) return Outcome::kDefer;
  const char* mode = Tcl_GetString(objv[5]);
  if (strcmp(mode, "") != 0 && strcmp(mode, "r") != 0 && strcmp(mode, "rb") != 0)
    return Outcome::kDefer;
  return Open(interp, payload, entry, code);
}

// ::vessel::payloadHandler command root relative actualpath ?arg ...?
int PayloadHandlerCmd(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  int code = TCL_OK;
  if (objc >= 5 &&
      Answer(interp, *static_cast<HandlerState*>(data), objc, objv, code) == Outcome::kAnswered)
    return code;
  // Everything else, with the same words, by the Tcl handler.
  Tcl_Obj** words = (Tcl_Obj**)Tcl_Alloc(sizeof(Tcl_Obj*) * objc);
  words[0] = Tcl_NewStringObj(kTclHandler, -1);
  Tcl_IncrRefCount(words[0]);
  for (int i = 1; i < objc; ++i) words[i] = objv[i];
  code = Tcl_EvalObjv(interp, objc, words, 0);
  Tcl_DecrRefCount(words[0]);
  Tcl_Free((char*)words);
  return code;
}

// ::vessel::payloadListing path: the boot script's Listing of the payload directory at path
// (a path in the mount): {names files}, the names of its files and subdirectories, and for
// each file the stat the mount gives it plus `row {dir row}`. An install lists every folder
// of its payload this way, and a stat made in Tcl for each file was most of the walk's time.
// An empty result leaves the call to the Tcl Listing: a path that is not a plain directory of
// the payload (it says what is wrong), and a directory holding links or an index only the Tcl
// handler judges, or a payload with hard-link groups (their stat takes its group table).
int PayloadListingCmd(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "path");
    return TCL_ERROR;
  }
  HandlerState& state = *static_cast<HandlerState*>(data);
  Tcl_ResetResult(interp);
  Payload payload(interp);
  Tcl_Obj* mountObj = Tcl_GetVar2Ex(interp, kMount, nullptr, TCL_GLOBAL_ONLY);
  if (!payload.Ready() || mountObj == nullptr) return TCL_OK;
  const std::string mount = Tcl_GetString(mountObj);
  const std::string path = Tcl_GetString(objv[1]);
  std::string relative;
  if (path != mount) {
    if (path.compare(0, mount.size() + 1, mount + "/") != 0) return TCL_OK;
    relative = path.substr(mount.size() + 1);
  }
  if (relative.find('\0') != std::string::npos || !IsAscii(relative.c_str())) return TCL_OK;
  const int dir = payload.DirRow(relative.c_str());
  if (dir < 0 || dir >= payload.Dirs().GetSize()) return TCL_OK;
  Tcl_Obj* index = payload.FileIndex(dir);
  if (index == nullptr) return TCL_OK;
  Tcl_IncrRefCount(index);
  if (state.hardLinks < 0) state.hardLinks = payload.AnyHardLink() ? 1 : 0;
  c4_View files = payload.Files(dir);
  Tcl_Obj* names = Tcl_NewListObj(0, nullptr);
  Tcl_Obj* stats = Tcl_NewDictObj();
  Tcl_Obj* result = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(result);
  bool sound = state.hardLinks == 0;
  Tcl_DictSearch search;
  Tcl_Obj *name, *rowObj;
  int done = 0;
  const bool searching =
      sound && Tcl_DictObjFirst(nullptr, index, &search, &name, &rowObj, &done) == TCL_OK;
  sound = searching;
  for (; sound && !done; Tcl_DictObjNext(&search, &name, &rowObj, &done)) {
    Entry entry;
    entry.dir = dir;
    // A row the index names must be one of the directory's files (the index is a
    // variable of the boot script, which a script can change).
    if (Tcl_GetIntFromObj(nullptr, rowObj, &entry.file) != TCL_OK || entry.file < 0 ||
        entry.file >= files.GetSize() || *(const char*)payload.P().link(files[entry.file]) != 0 ||
        Stat(interp, payload, state, entry) != Outcome::kAnswered) {
      sound = false;
      break;
    }
    Tcl_Obj* stat = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(stat);
    Tcl_ResetResult(interp);
    Tcl_Obj* where[2] = {Tcl_NewIntObj(dir), Tcl_NewIntObj(entry.file)};
    Tcl_ListObjAppendElement(nullptr, stat, Tcl_NewStringObj("row", -1));
    Tcl_ListObjAppendElement(nullptr, stat, Tcl_NewListObj(2, where));
    Tcl_ListObjAppendElement(nullptr, names, name);
    Tcl_DictObjPut(nullptr, stats, name, stat);
    Tcl_DecrRefCount(stat);
  }
  if (searching) Tcl_DictObjDone(&search);
  Tcl_DecrRefCount(index);
  Tcl_ResetResult(interp);
  if (sound) {
    // The subdirectories' names follow the files', as the Tcl Listing gives them.
    Tcl_Obj* children = Tcl_GetVar2Ex(interp, kChildren, nullptr, TCL_GLOBAL_ONLY);
    Tcl_Obj* subdirs = nullptr;
    Tcl_Obj* dirKey = Tcl_NewIntObj(dir);
    Tcl_IncrRefCount(dirKey);
    if (children != nullptr && Tcl_DictObjGet(nullptr, children, dirKey, &subdirs) == TCL_OK &&
        subdirs != nullptr) {
      Tcl_DictSearch walk;
      Tcl_Obj *subdir, *value;
      int end = 0;
      if (Tcl_DictObjFirst(nullptr, subdirs, &walk, &subdir, &value, &end) == TCL_OK) {
        for (; !end; Tcl_DictObjNext(&walk, &subdir, &value, &end))
          Tcl_ListObjAppendElement(nullptr, names, subdir);
        Tcl_DictObjDone(&walk);
      } else {
        sound = false;
      }
    }
    Tcl_DecrRefCount(dirKey);
  }
  if (sound) {
    Tcl_ListObjAppendElement(nullptr, result, names);
    Tcl_ListObjAppendElement(nullptr, result, stats);
    Tcl_SetObjResult(interp, result);
  } else {
    Tcl_DecrRefCount(Tcl_NewListObj(1, &names));  // frees names
    Tcl_DecrRefCount(Tcl_NewListObj(1, &stats));  // frees stats
  }
  Tcl_DecrRefCount(result);
  return TCL_OK;
}

// ::vessel::payloadTree: makes the boot script's directory tree (its Index) here; 1 when
// done, 0 when the Tcl Index is to make it (and say what is wrong).
int PayloadTreeCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 1) {
    Tcl_WrongNumArgs(interp, 1, objv, nullptr);
    return TCL_ERROR;
  }
  Payload payload(interp);
  Tcl_SetObjResult(interp, Tcl_NewBooleanObj(payload.Ready() && payload.Tree()));
  return TCL_OK;
}

// ::vessel::payloadFiles dir: the boot script's FileIndex dir, made here when this handler
// can, else by FileIndex itself.
int PayloadFilesCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  int dir;
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "dir");
    return TCL_ERROR;
  }
  Payload payload(interp);
  Tcl_Obj* index = nullptr;
  if (payload.Ready() && Tcl_GetIntFromObj(nullptr, objv[1], &dir) == TCL_OK)
    index = payload.FileIndex(dir);
  if (index != nullptr) {
    Tcl_SetObjResult(interp, index);
    return TCL_OK;
  }
  return Call(interp, {Tcl_NewStringObj("::vessel::payload::FileIndex", -1), objv[1]});
}

void DeleteHandlerState(ClientData data) {
  delete static_cast<HandlerState*>(data);
}

}  // namespace

void Vessel_CreatePayloadHandler(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "::vessel::payloadHandler", PayloadHandlerCmd, new HandlerState,
                       DeleteHandlerState);
  // A state of its own: either command may be deleted without the other.
  Tcl_CreateObjCommand(interp, "::vessel::payloadListing", PayloadListingCmd, new HandlerState,
                       DeleteHandlerState);
  Tcl_CreateObjCommand(interp, "::vessel::payloadTree", PayloadTreeCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "::vessel::payloadFiles", PayloadFilesCmd, nullptr, nullptr);
}
