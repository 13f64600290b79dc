// Package "installer": the installer front end that a payload's main.tcl loads with
// `package require installer`. The front end itself is a Tcl script (installer.tcl, compiled
// in as bytes); this file evaluates it and adds `installer::System`, the few file system
// and signal calls that an atomic install needs and Tcl has no command for. Those differ by
// system (installer_system.h: installer_system_posix.cc, installer_system_win32.cc); what
// is here is the same everywhere: the command's table, and files made straight from the
// payload the boot opened (extractin).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "payload/payload_internal.h"
#include "payload/windows_names.h"
#include "shell/installer_readahead.h"
#include "shell/installer_script.h"  // generated: kInstallerScript, kInstallerScriptSize
#include "shell/installer_system.h"
#include "shell/shell.h"
#include "tcl/workspace.h"

const char kInstallerVersion[] = "1.0";

namespace {

// --- files copied straight out of the payload ----------------------------------------------

// The packs inflated last: the entry of the storage each came from (by serial), its row plus
// 1, and its bytes. Files are packed in payload order (a folder's files, then its
// subfolders') while the walk goes by name, into a subfolder between two of its parent's
// files, so the pack of each folder on the path being walked is wanted again: a few packs
// are kept, the least recently used given up first (at most kKeptPacks x 256 KB).
struct PackCache {
  int serial = 0;
  int pack = 0;
  unsigned long used = 0;
  std::string bytes;
};
constexpr size_t kKeptPacks = 16;
std::vector<PackCache> g_packs;
unsigned long g_packUses = 0;
// The packs and rows an install is about to want, inflated ahead on a worker thread
// (readahead).
installer_readahead::Readahead g_readahead;
using installer_readahead::Holder;

// The bytes of file row `row` of directory row `dir` of the open payload entry, checked as the
// payload's file system checks them at open: size bytes at data, which stay valid until the
// next call (in scratch or in a pack kept); false for anything else: damage, a link, bytes
// shared with another row or kept in more than one piece, a file larger than a piece. Such
// a file is left to the mount, which reads it in pieces or refuses it with the name of its
// damage.
// The files view of directory row `dir` of exe into files, when file row `row` of it holds
// bytes of its own in one piece no larger than a piece (what HeldFileBytes reads); false for
// anything else.
bool OwnBytesRow(TbWorkspace::Item& exe, int dir, int row, c4_View& files) {
  static const vessel::PayloadProps p;
  c4_View dirs = exe._storage.View("dirs");
  if (dir < 0 || dir >= dirs.GetSize()) return false;
  files = p.files(dirs[dir]);
  if (row < 0 || row >= files.GetSize()) return false;
  const c4_RowRef file = files[row];
  const t4_i32 size = p.size(file);
  return size >= 0 && size <= kPieceSize && c4_String(p.link(file)).IsEmpty() &&
         c4_String(p.same(file)).IsEmpty() && (t4_i32)p.piece(file) == 0;
}

bool HeldFileBytes(TbWorkspace::Item& exe, int dir, int row, std::string& scratch,
                   const char*& data, size_t& length) {
  static const vessel::PayloadProps p;
  c4_View files;
  if (!OwnBytesRow(exe, dir, row, files)) return false;
  const c4_RowRef file = files[row];
  const t4_i32 size = p.size(file);
  const t4_i64 crc = p.crc(file);
  const int pack = p.pack(file);
  if (pack == 0) {
    // Inflated ahead, and checked against this row's size and CRC-32, when the plan held it.
    scratch.clear();
    if (!g_readahead.Take(exe._serial, {dir, row}, size, crc, scratch) ||
        scratch.size() != static_cast<size_t>(size)) {
      scratch.clear();
      if (!payload::CheckedPayloadBytes(p.contents(file), size, crc, scratch)) return false;
    }
    data = scratch.data();
    length = scratch.size();
    return true;
  }
  const t4_i32 offset = p.offset(file);
  PackCache* held = nullptr;
  for (PackCache& kept : g_packs)
    if (kept.pack == pack && kept.serial == exe._serial) held = &kept;
  if (held == nullptr) {
    c4_View packs = exe._storage.View("packs");
    if (pack < 1 || pack > packs.GetSize()) return false;
    const c4_RowRef packRow = packs[pack - 1];
    const t4_i32 packSize = p.size(packRow);
    PackCache fresh;
    if (packSize < 0 || packSize > kPackSize) return false;
    // Inflated ahead when the plan held it; else (or when the worker could not vouch for
    // it) here, where damage is found again and the file left to the mount.
    if (!g_readahead.Take(exe._serial, {Holder::kPackRows, pack}, packSize, p.crc(packRow),
                          fresh.bytes) &&
        !payload::CheckedPayloadBytes(p.contents(packRow), packSize, p.crc(packRow), fresh.bytes))
      return false;
    fresh.pack = pack;
    fresh.serial = exe._serial;
    if (g_packs.size() < kKeptPacks) {
      g_packs.push_back(std::move(fresh));
      held = &g_packs.back();
    } else {
      held = &*std::min_element(
          g_packs.begin(), g_packs.end(),
          [](const PackCache& a, const PackCache& b) { return a.used < b.used; });
      *held = std::move(fresh);
    }
  }
  held->used = ++g_packUses;
  if (offset < 0 || (int64_t)offset + size > (int64_t)held->bytes.size()) return false;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(held->bytes.data()) + offset;
  if ((t4_i64)payload::Crc32(bytes, static_cast<size_t>(size)) != crc) return false;
  data = reinterpret_cast<const char*>(bytes);
  length = static_cast<size_t>(size);
  return true;
}

// extractin STAGE ITEMS: for each item {name dir row mode mtime} in order, the file NAME
// made in the staging folder from file row ROW of directory row DIR of the payload the boot
// opened (storage exe, the bytes its checks covered, never the executable opened again),
// as writein would make it. Returns how many items were done: it stops before the first
// one it does not do (a stop signal noted, a file it leaves to the mount, a name or a
// system call refused), which the caller then makes the usual way, with its messages.
int ExtractInOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  Tcl_Obj** items;
  int count;
  if (Tcl_ListObjGetElements(interp, args[1], &count, &items) != TCL_OK) return TCL_ERROR;
  TbWorkspace* workspace = TbWorkspace::Of(interp);
  TbWorkspace::Item* exe = workspace != nullptr ? workspace->Find("exe") : nullptr;
  int done = 0;
  std::string scratch;
  const char* data = nullptr;
  size_t length = 0;
  for (; exe != nullptr && exe->IsOpen() && done < count && !installer_system::StopNoted();
       ++done) {
    Tcl_Obj** item;
    int fields, dir, row, mode;
    Tcl_WideInt mtime;
    if (Tcl_ListObjGetElements(interp, items[done], &fields, &item) != TCL_OK) return TCL_ERROR;
    if (fields != 5) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad item \"%s\": must be {name dir row mode "
                                             "mtime}",
                                             Tcl_GetString(items[done])));
      return TCL_ERROR;
    }
    if (Tcl_GetIntFromObj(interp, item[1], &dir) != TCL_OK ||
        Tcl_GetIntFromObj(interp, item[2], &row) != TCL_OK ||
        Tcl_GetIntFromObj(interp, item[3], &mode) != TCL_OK ||
        Tcl_GetWideIntFromObj(interp, item[4], &mtime) != TCL_OK)
      return TCL_ERROR;
    if (!HeldFileBytes(*exe, dir, row, scratch, data, length) ||
        !installer_system::WriteNewFileIn(interp, args[0], item[0], data, length, mode, mtime))
      break;
  }
  Tcl_SetObjResult(interp, Tcl_NewIntObj(done));
  return TCL_OK;
}

// The row that holds the bytes of file row `row` of directory row `dir` of exe, when
// HeldFileBytes would read them: the file row itself or its pack. False for anything else.
bool HolderOf(TbWorkspace::Item& exe, int dir, int row, Holder& holder) {
  static const vessel::PayloadProps p;
  c4_View files;
  if (!OwnBytesRow(exe, dir, row, files)) return false;
  const int pack = p.pack(files[row]);
  holder = pack == 0 ? Holder{dir, row} : Holder{Holder::kPackRows, pack};
  return true;
}

// The stored form of what holder holds in exe, for the worker; false when it is none to
// read ahead.
bool LoadStored(TbWorkspace::Item& exe, const Holder& holder,
                installer_readahead::StoredBytes& out) {
  static const vessel::PayloadProps p;
  c4_View rows;
  t4_i32 limit = kPieceSize;
  if (holder.dir == Holder::kPackRows) {
    rows = exe._storage.View("packs");
    limit = kPackSize;
  } else {
    c4_View dirs = exe._storage.View("dirs");
    if (holder.dir < 0 || holder.dir >= dirs.GetSize()) return false;
    rows = p.files(dirs[holder.dir]);
  }
  const int index = holder.dir == Holder::kPackRows ? holder.row - 1 : holder.row;
  if (index < 0 || index >= rows.GetSize()) return false;
  const c4_RowRef row = rows[index];
  const t4_i32 size = p.size(row);
  const c4_BytesRef contents = p.contents(row);
  const int stored = contents.GetSize();
  // Compressed bytes are rarely larger than they were; twice as large is damage.
  if (size < 0 || size > limit || stored < 0 || stored > 2 * limit) return false;
  const c4_Bytes bytes = contents.Access(0, stored);
  if (bytes.Size() != stored) return false;
  out.stored.assign(reinterpret_cast<const char*>(bytes.Contents()), (size_t)stored);
  out.size = size;
  out.crc = p.crc(row);
  return true;
}

// readahead ROWS: the files that extractin is about to make, each {dir row} as in its items,
// in the order it will make them. Their packs (and the rows of files stored alone) are
// inflated ahead, in the order first wanted, on a worker thread, a few at a time; an empty
// list ends that. What the plan says changes no outcome: extractin checks and uses only
// what it asks for, and what was not inflated ahead it inflates itself.
int ReadaheadOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  Tcl_Obj** rows;
  int count;
  if (Tcl_ListObjGetElements(interp, args[0], &count, &rows) != TCL_OK) return TCL_ERROR;
  g_readahead.Stop();
  TbWorkspace* workspace = TbWorkspace::Of(interp);
  TbWorkspace::Item* exe = workspace != nullptr ? workspace->Find("exe") : nullptr;
  if (count == 0 || exe == nullptr || !exe->IsOpen()) return TCL_OK;
  std::vector<Holder> plan;
  // Which packs are planned: a damaged row may name any number, so only real ones count.
  std::vector<bool> planned((size_t)exe->_storage.View("packs").GetSize() + 1);
  for (int i = 0; i < count; ++i) {
    Tcl_Obj** pair;
    int fields, dir, row;
    if (Tcl_ListObjGetElements(interp, rows[i], &fields, &pair) != TCL_OK) return TCL_ERROR;
    if (fields != 2) {
      Tcl_SetObjResult(interp,
                       Tcl_ObjPrintf("bad row \"%s\": must be {dir row}", Tcl_GetString(rows[i])));
      return TCL_ERROR;
    }
    if (Tcl_GetIntFromObj(interp, pair[0], &dir) != TCL_OK ||
        Tcl_GetIntFromObj(interp, pair[1], &row) != TCL_OK)
      return TCL_ERROR;
    Holder holder;
    if (!HolderOf(*exe, dir, row, holder)) continue;
    if (holder.dir == Holder::kPackRows) {
      const size_t pack = (size_t)holder.row;
      if (holder.row < 1 || pack >= planned.size() || planned[pack]) continue;
      planned[pack] = true;
    }
    plan.push_back(holder);
  }
  // The packs kept from before would be wanted before the plan's and cut it short.
  g_packs.clear();
  if (plan.empty()) return TCL_OK;
  g_readahead.Start(exe->_serial, std::move(plan),
                    [exe](const Holder& holder, installer_readahead::StoredBytes& out) {
                      return LoadStored(*exe, holder, out);
                    });
  return TCL_OK;
}

// Appends text to out as it may go to a terminal: control characters (C0, DEL and C1) as
// \xNN, as the front end's Printable writes them. Returns how many characters it appended.
int AppendPrintable(const char* text, int length, std::string& out) {
  int characters = 0;
  for (const char* at = text; at < text + length; ++characters) {
    Tcl_UniChar c = 0;
    const int n = Tcl_UtfToUniChar(at, &c);
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
      out += escaped;
      characters += 3;
    } else {
      out.append(at, static_cast<size_t>(n));
    }
    at += n;
  }
  return characters;
}

// receipt CHANNEL ENTRIES: writes to CHANNEL a receipt line for each file of ENTRIES (the
// front end's Walk: {parent name type mode size ...}, folders before what they hold), in
// their order: its path relative to the root, printable, padded to 40 characters, and its
// size in 10. Paths are made on the way, as Visit makes them: only those of the open
// folders are held, and the lines go out a batch at a time.
int ReceiptOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  int mode;
  Tcl_Channel channel = Tcl_GetChannel(interp, Tcl_GetString(args[0]), &mode);
  if (channel == nullptr) return TCL_ERROR;
  if (!(mode & TCL_WRITABLE)) {
    Tcl_SetObjResult(
        interp, Tcl_ObjPrintf("channel \"%s\" wasn't opened for writing", Tcl_GetString(args[0])));
    return TCL_ERROR;
  }
  // A private copy of the list: the channel's writes may run a script (a reflected channel,
  // a transform) that changes the internal form of ENTRIES, which would free its elements'
  // array under this walk.
  struct Held {
    Tcl_Obj* list;
    ~Held() { Tcl_DecrRefCount(list); }
  } held{Tcl_DuplicateObj(args[1])};
  Tcl_IncrRefCount(held.list);
  Tcl_Obj** entries;
  int count;
  if (Tcl_ListObjGetElements(interp, held.list, &count, &entries) != TCL_OK) return TCL_ERROR;
  struct OpenFolder {
    int index;
    std::string path;
  };
  std::vector<OpenFolder> open;
  std::string lines, path;
  auto flush = [&]() {
    if (lines.empty() || Tcl_WriteChars(channel, lines.data(), (int)lines.size()) >= 0) {
      lines.clear();
      return true;
    }
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("error writing \"%s\": %s", Tcl_GetString(args[0]),
                                           Tcl_PosixError(interp)));
    return false;
  };
  for (int index = 0; index < count; ++index) {
    Tcl_Obj** fields;
    int n, parent;
    if (Tcl_ListObjGetElements(interp, entries[index], &n, &fields) != TCL_OK) return TCL_ERROR;
    if (n < 5) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad entry \"%s\"", Tcl_GetString(entries[index])));
      return TCL_ERROR;
    }
    if (Tcl_GetIntFromObj(interp, fields[0], &parent) != TCL_OK) return TCL_ERROR;
    while (!open.empty() && open.back().index != parent) open.pop_back();
    int nameLength;
    const char* name = Tcl_GetStringFromObj(fields[1], &nameLength);
    path = open.empty() ? std::string() : open.back().path + "/";
    path.append(name, static_cast<size_t>(nameLength));
    const char* type = Tcl_GetString(fields[2]);
    if (strcmp(type, "dir") == 0) {
      open.push_back({index, path});
      continue;
    }
    if (strcmp(type, "file") != 0) continue;
    Tcl_WideInt size;
    if (Tcl_GetWideIntFromObj(interp, fields[4], &size) != TCL_OK) return TCL_ERROR;
    const int shown = AppendPrintable(path.data(), static_cast<int>(path.size()), lines);
    if (shown < 40) lines.append(static_cast<size_t>(40 - shown), ' ');
    char number[32];
    snprintf(number, sizeof number, " %10lld\n", static_cast<long long>(size));
    lines += number;
    if (lines.size() >= 65536 && !flush()) return TCL_ERROR;
  }
  if (!flush()) return TCL_ERROR;
  return TCL_OK;
}

}  // namespace

bool installer_system::NameInsideStage(const std::string& text, const char* forbidden) {
  if (text == ".") return true;
  if (text.empty() || text[0] == '/' || text.find_first_of(forbidden) != std::string::npos)
    return false;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace {

// windowsname NAME: why Windows cannot name a file NAME, or "" when it can (windows_names.h).
int WindowsNameOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  const std::string problem = vessel::WindowsNameProblem(Tcl_GetString(args[0]));
  Tcl_SetObjResult(interp, Tcl_NewStringObj(problem.c_str(), -1));
  return TCL_OK;
}

// windowscasekey NAME: the key under which Windows takes two names for one (windows_names.h),
// the one wrap's check uses.
int WindowsCaseKeyOp(Tcl_Interp* interp, Tcl_Obj* const args[]) {
  const std::string key = vessel::WindowsCaseKey(Tcl_GetString(args[0]));
  Tcl_SetObjResult(interp, Tcl_NewStringObj(key.c_str(), static_cast<int>(key.size())));
  return TCL_OK;
}

struct SystemOp {
  const char* name;  // first: Tcl_GetIndexFromObjStruct reads it
  installer_system::Op run;
  int count;              // how many arguments it takes
  const char* arguments;  // their names, for the wrong-number-of-arguments message
};

namespace S = installer_system;

// clang-format off
const SystemOp kSystemOps[] = {
    {"rename", S::RenameOp, 2, "from to"},
    {"exchange", S::ExchangeOp, 2, "a b"},
    {"stage", S::StageOp, 2, "parent prefix"},
    {"hold", S::HoldOp, 1, "dir"},
    {"removetree", S::RemoveTreeOp, 1, "dir"},
    {"removestale", S::RemoveStaleOp, 2, "parent prefix"},
    {"mkdirin", S::MkdirInOp, 2, "stage name"},
    {"createin", S::CreateInOp, 2, "stage name"},
    {"writein", S::WriteInOp, 5, "stage name bytes mode mtime"},
    {"extractin", ExtractInOp, 2, "stage items"},
    {"readahead", ReadaheadOp, 1, "rows"},
    {"receipt", ReceiptOp, 2, "channel entries"},
    {"symlinkin", S::SymlinkInOp, 3, "stage target name"},
    {"linkin", S::LinkInOp, 3, "stage existing name"},
    {"chmodin", S::ChmodInOp, 3, "stage name mode"},
    {"timein", S::TimeInOp, 3, "stage name mtime"},
    {"catchsignals", S::CatchSignalsOp, 0, ""},
    {"releasesignals", S::ReleaseSignalsOp, 0, ""},
    {"caughtsignal", S::CaughtSignalOp, 0, ""},
    {"resignal", S::ResignalOp, 0, ""},
    {"windowsname", WindowsNameOp, 1, "name"},
    {"windowscasekey", WindowsCaseKeyOp, 1, "name"},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

// installer::System OPERATION ARG...: one of kSystemOps. Returns an empty result,
// or TCL_ERROR with the reason and a POSIX error code when the system call fails.
int SystemCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "operation ?arg ...?");
    return TCL_ERROR;
  }
  int index;
  if (Tcl_GetIndexFromObjStruct(interp, objv[1], kSystemOps, sizeof(SystemOp), "operation", 0,
                                &index) != TCL_OK) {
    return TCL_ERROR;
  }
  const SystemOp& op = kSystemOps[index];
  if (objc != 2 + op.count) {
    Tcl_WrongNumArgs(interp, 2, objv, op.arguments);
    return TCL_ERROR;
  }
  return op.run(interp, objv + 2);
}

}  // namespace

int Installer_Init(Tcl_Interp* interp) {
  if (Tcl_EvalEx(interp, reinterpret_cast<const char*>(kInstallerScript),
                 static_cast<int>(kInstallerScriptSize), TCL_EVAL_GLOBAL) != TCL_OK) {
    return TCL_ERROR;
  }
  Tcl_CreateObjCommand(interp, "::installer::System", SystemCmd, nullptr, nullptr);
  return Tcl_PkgProvide(interp, "installer", kInstallerVersion);
}
