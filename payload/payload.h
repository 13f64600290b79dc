// Installer payloads: a folder of scripts and files carried as a Tabula datafile at the end
// of a copy of the runtime. This header is the one place that describes their layout; the
// `tabula` subcommands wrap, ls, cat, unwrap, verify and update (operations.h) write and read
// it, and the generated boot script (payload_boot.tcl) serves it to the installer as a
// read-only file system.
//
// An installer is the runtime with its installer mark filled in, the payload (a whole
// datafile, docs/datafile-format.md) appended, and for a signed one a signature block after
// it. The mark, and how to find the payload, check the runtime part and the payload's bytes,
// compute the metadata sum and verify the signature, are described byte for byte in
// payload/installer_mark.h. tests/tools/payload_reader.py is a second reader written from these
// two texts: it recomputes every sum of an installer.
//
// Layout, format 2 (structure "payload[format:I,store:I,tcllib:S,sum:L],dirs[name:S,
// parent:I,mtime:L,sum:L,mode:I,files[name:S,contents:B,size:I,mtime:L,exec:I,crc:L,mode:I,
// link:S,same:S,hard:S,pack:I,offset:I,piece:I]],packs[contents:B,size:I,crc:L],pieces[
// contents:B,size:I,crc:L]"):
//
//   payload   one row describing the payload as a whole:
//     format    kPayloadFormat (2); readers refuse other values, except that the tool still
//               lists, extracts and verifies format 1 (kPayloadFormatV1, below).
//     store     1 when it was wrapped with --store (update then stores plainly too).
//     tcllib    where a bundled Tcl script library lies, relative to the root
//               (kBundledTclLibrary), or "" when the host's library is used.
//     sum       the index checksum of the directory rows (see below).
//   dirs      one row per directory; row 0 is the root (name "", parent -1). Every other
//             row names its parent by row index, and a parent always comes before its
//             children (parent < row), so the links can form no cycle.
//     name      the directory's name: a single path component.
//     mtime     modification time, seconds since the epoch.
//     sum       the index checksum of its files view (see below).
//     mode      its permission bits (0 to 07777: rwx for owner, group and others, sticky).
//     files     the directory's files and symbolic links, one row each:
//       name      a single path component: not empty, not "." or "..", no "/" and valid
//                 UTF-8. Unique among the files and subdirectories of its directory.
//       contents  the bytes, in the zlib format (RFC 1950, as `zlib decompress` reads it)
//                 when that is smaller than the bytes themselves, else as they are. Empty
//                 for links, for files whose bytes another row holds (same) and for files
//                 in a pack.
//       size      the uncompressed length (0 for links). A file is stored compressed
//                 exactly when size differs from the length of contents (the runtime's
//                 boot relies on this).
//       mtime     modification time, seconds since the epoch.
//       exec      1 when any execute bit of mode is set (what format 1 readers look at).
//       crc       zlib's CRC-32 of the uncompressed bytes (0 to 2^32 - 1; 0 for links).
//       mode      the permission bits (0 to 07777). Setuid and setgid are kept only when
//                 the payload was wrapped with --keep-setid.
//       link      "" for a regular file; else the row is a symbolic link and this is its
//                 target, which must be an inner link target (below).
//       same      "" when contents holds the file's bytes; else the path, relative to the
//                 root, of the regular file whose row holds them (identical files are
//                 stored once). That row has its own bytes (its same is ""), the same size
//                 and the same crc; contents here is empty.
//       hard      "" unless the file is a hard link: then the path of the first file of its
//                 group, a regular file earlier in the dirs/files order, which extraction
//                 links this one to. The installer's file system gives every file of a
//                 group one inode number and the group's size as its count of links.
//       pack      0, or the row of packs plus 1 that holds the file's bytes: they are the
//                 size bytes at offset in the pack's uncompressed bytes.
//       offset    where the file's bytes begin in its pack (0 when pack is 0).
//       piece     0, or the row of pieces plus 1 where the file's bytes begin, in
//                 consecutive pieces rows each holding kPieceSize bytes of it (the last one
//                 the rest): a file of size bytes takes (size + kPieceSize - 1) / kPieceSize
//                 rows. Files of more than kPieceSize bytes are always stored so, so that
//                 neither writing nor reading such a file holds more than a piece in memory.
//                 Smaller files (not empty) may be too: update stores the new bytes of every
//                 changed file in new pieces or packs, so that it can commit them before any
//                 row refers to them.
//   packs     small files compressed together: zlib finds what one file shares with the
//             next (headers, licence texts, markup), which it cannot when each file is
//             compressed on its own. Reading a packed file inflates its pack, at most
//             kPackSize bytes, up to the file.
//     contents  the concatenated bytes of its files, compressed as a file's contents are.
//     size      their uncompressed length, at most kPackSize.
//     crc       zlib's CRC-32 of the uncompressed bytes.
//   pieces    the parts of large files, in order: contents, size and crc as in packs.
//
// The values of a file row, by kind (every other column as listed above: name, mtime,
// mode; exec is 1 exactly when mode has an execute bit):
//   kind               contents      size    crc        link    same    hard  pack offset piece
//   link               empty         0       0          target  ""      ""    0    0      0
//   bytes in the row   the bytes(*)  length  CRC-32     ""      ""      ""    0    0      0
//   empty file         empty         0       0          ""      ""      ""    0    0      0
//   in a pack          empty         length  CRC-32     ""      ""      ""    p+1  at     0
//   in pieces          empty         length  CRC-32     ""      ""      ""    0    0      q+1
//   identical bytes    empty         holder  holder's   ""      holder  ""    0    0      0
//   hard link          as one of the kinds above, but "link", with hard = the group's first
// (*) compressed or not, by the rule below. A link's mode is its own (0777 on Linux, so its
// exec is 1). The holder of identical bytes is a row of kind "bytes in the row", "in a pack"
// or "in pieces"; a hard link that is not its group's first has the kind its bytes take:
// "identical bytes" naming their holder (which may be the group's first), as wrap stores it.
//
// Compression: a zlib stream is kept exactly when it is shorter than the bytes it holds, so
// a reader inflates a contents value (of a file row, a pack or a piece) exactly when its
// size differs from its length. The tool compresses every such value but these: with --store
// none; always the generated boot.tcl, even with --store; never the bundled library's init.tcl
// (read at every start). Packs take the regular files of 1 to kPackMember - 1 bytes that are
// none of boot.tcl, main.tcl at the root and that init.tcl, unless --per-file or --store;
// files of more than kPieceSize bytes always go to pieces; update stores the new bytes of
// changed files in new packs or pieces as described at piece.
//
// Inner link targets, where a link may point: the target, split at "/", must be relative (not
// empty, not starting with "/") and hold no NUL byte; empty and "." components are skipped;
// of the rest, zero or more ".." come first, then only other names, and the ".."s number at
// most the link's depth (0 for a link in the root, 1 in a directory of the root, ...). So
// "./../x", "a//b" and "a/" are inner (at depth 1 for the first), "../sub/../x" and "a/.."
// are not: a name before ".." may itself be a link (sub -> ..), and then sub/.. is outside.
// Such a target stays inside the tree however the links along it resolve. The tool, the
// rule, the boot script and the front end apply this one rule (vessel::IsInnerLinkTarget and
// its Tcl twins); tests/tools/link_targets.txt holds the cases all of them are tested with.
//
// Index checksums guard everything but the bytes of the files (which their crc guards), so
// that a damaged name, size, time or flag is found as well: a directory's sum is zlib's
// CRC-32 of the concatenation, for each of its file rows in order, of
// "name\0size\0mtime\0exec\0crc\0mode\0link\0same\0hard\0pack\0offset\0piece\n" (\0 a zero
// byte, \n byte 0x0A); the payload's sum the CRC-32 of "format\0store\0tcllib\n" for the
// payload row (its fields decide how everything else is read) followed by
// "name\0parent\0mtime\0sum\0mode\n" for each directory row in order. Numbers are in decimal
// with a "-" when negative (the root's parent: "-1"), strings are their UTF-8 bytes. The
// packs' and pieces' sizes and crcs, like every other value but the file bytes, are covered
// by the installer mark's metadata sum.
//
// Format 1 (kPayloadStructureV1) had no packs or pieces and no mode, link, same, hard,
// pack, offset or piece columns: a file's mode was 0755 or 0644 by exec, a directory's 0755; its
// checksums end each row after crc and after sum respectively, and the payload's sum does
// not cover the payload row (the mark's metadata sum does, for installers that carry one).
//
// The root's file row 0 is the generated boot.tcl (always compressed, so that damage to it
// fails zlib's own check instead of running altered code); the runtime boots the first row
// whose name matches boot.tcl in any letter case, which is therefore always this one.
// main.tcl at the root is the installer's entry point.
//
// Sizes: a datafile addresses its bytes with signed 32-bit positions, so no file of 2 GB or
// more can be carried (`size` is an I as well), and the whole installer must stay below
// 2 GB.
#ifndef PAYLOAD_PAYLOAD_H_
#define PAYLOAD_PAYLOAD_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "payload/payload_rule.h"

// The structure every payload is written with (kPayloadStructure, in payload/payload_rule.h).
const int kPayloadFormat = 2;
// The format number of the first layout (kPayloadStructureV1), still read.
const int kPayloadFormatV1 = 1;
// Where wrap bundles the Tcl script library (unless --host-tcl), relative to the payload's
// root, and the Tcl modules that come with it: Tcl looks for modules in tcl8/8.6 beside the
// library's own directory, so they live in .vessel/tcl8/8.6. The whole .vessel directory at the
// root is reserved when the library is bundled.
const char kBundleRoot[] = ".vessel";
const char kBundledTclLibrary[] = ".vessel/tcl8.6";
const char kBundledTclModules[] = ".vessel/tcl8/8.6";
// The most uncompressed bytes a pack holds; files of kPackMember bytes or more are never
// packed. A pack's size bounds what reading one small file inflates.
const int kPackSize = 256 << 10;
const int kPackMember = 64 << 10;
// How many bytes of a large file one piece holds.
const int kPieceSize = 1 << 20;
// How many pieces rows a file of size bytes takes when stored in pieces (0 for size <= 0).
inline int PieceCount(int64_t size) {
  return size <= 0 ? 0 : (int)((size - 1) / kPieceSize) + 1;
}

// One file of a payload about to be written: where its bytes come from (a path on disk, or
// the bytes themselves for generated files).
struct SourceFile {
  std::string name;
  std::string path;  // empty when data holds the bytes
  std::string data;
  int64_t size = 0;
  int64_t mtime = 0;
  bool exec = false;
  int mode = 0644;   // permission bits, 0 to 07777
  std::string link;  // the target when this is a symbolic link kept as a link
  std::string hard;  // the payload path of the first file of its hard-link group, or ""
  // Stored as it is even where files are compressed: every start reads it, and inflating
  // costs more there than the bytes it saves.
  bool plain = false;
};

// One directory of a payload about to be written, in the order of the dirs view.
struct SourceDir {
  std::string name;
  std::string path;  // relative to the root, "" for the root
  int parent = -1;
  int64_t mtime = 0;
  int mode = 0755;  // permission bits, 0 to 07777
  std::vector<SourceFile> files;
};

// A whole payload about to be written: dirs[0] is the root, parents before children.
struct SourceTree {
  std::vector<SourceDir> dirs;
  int64_t bytes = 0;  // the sum of all file sizes, for progress and the 2 GB check
};

// IsUtf8, IsPayloadName and IsInnerLinkTarget: what may name an entry of a payload and where
// its links may lead, as the payload rule checks it.
using vessel::IsInnerLinkTarget;
using vessel::IsPayloadName;
using vessel::IsUtf8;

// How a folder is read into a tree.
struct ScanOptions {
  // The output being written, left out when it lies inside the folder (0, 0: none).
  dev_t skipDev = 0;
  ino_t skipIno = 0;
  // Symbolic links whose targets leave the tree (or are not plain relative paths, see
  // payload.h) are followed and what they point at is carried; without it they are refused.
  bool followLinks = false;
  // Setuid and setgid bits are kept; without it they are dropped.
  bool keepSetid = false;
  // Glob patterns (see ExcludeMatches): a matching file, link or directory (with all below
  // it) is left out.
  std::vector<std::string> excludes;
};

// Whether an --exclude pattern matches the entry at relative (its path from the root, names
// joined by "/", no leading "./"). The wildcards are fnmatch's: "*" any run of characters,
// "?" one, "[...]" one of a set, "\" quotes the next; "*" and "?" match a leading "." too.
//   - A pattern without "/" matches the entry's name, at any depth: "*.o" matches b.o and
//     sub/b.o, "cpp" the folder cpp and sub/cpp.
//   - A pattern with a "/" matches the whole path, and no wildcard matches a "/" there:
//     "docs/*.tmp" matches docs/a.tmp, not docs/old/a.tmp nor x/docs/a.tmp; "*/*.o" the .o
//     files one level down only. A leading "/" only anchors: "/cpp" is the top-level cpp.
// An empty pattern, "/" or one ending in "/" is refused by the scan, as a problem of the tree.
bool ExcludeMatches(const std::string& pattern, const std::string& relative);

// Reads the folder at root into tree: every directory, every regular file and every
// symbolic link (kept as a link when its target stays inside the tree, else refused or,
// with followLinks, followed), with names, sizes, modification times, permission bits and
// hard-link groups. Every problem of the folder is added to problems (unreadable entries,
// names that are not UTF-8, links leaving the tree, devices, FIFOs and sockets, files of
// 2 GB or more, loops through followed links); returns whether there was none.
bool ScanSourceFolder(const std::string& root, const ScanOptions& options, SourceTree& tree,
                      std::vector<std::string>& problems);

// Adds the Tcl script library found in libraryDir (Debian's /usr/share/tcltk/tcl8.6 by
// default) to tree under kBundledTclLibrary, and its Tcl modules (libraryDir/tcl8) under
// kBundledTclModules. Fails when the folder holds no init.tcl, or when the tree already has
// a kBundleRoot directory at its root.
bool BundleTclLibrary(const std::string& libraryDir, SourceTree& tree, std::string& error);

// The default place of the Tcl script library that wrap bundles.
extern const char kDefaultTclLibrary[];

#endif  // PAYLOAD_PAYLOAD_H_
