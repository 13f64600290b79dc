// Installer payloads: a folder of scripts and files carried as a Tabula datafile at the end
// of a copy of the runtime. This header is the one place that describes their layout; the
// `tabula` subcommands wrap, ls, cat, unwrap, verify and update (payload.cc) write and read
// it, and the generated boot script (payload_boot.tcl) serves it to the installer as a
// read-only file system.
//
// Layout (structure "payload[format:I,store:I,tcllib:S,sum:L],dirs[name:S,parent:I,
// mtime:L,sum:L,files[name:S,contents:B,size:I,mtime:L,exec:I,crc:L]]"):
//
//   payload   one row describing the payload as a whole:
//     format    kPayloadFormat; readers refuse other values.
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
//     files     the directory's files, one row each:
//       name      a single path component: not empty, not "." or "..", no "/" and valid
//                 UTF-8. Unique among the files and subdirectories of its directory.
//       contents  the bytes, in the zlib format (RFC 1950, as `zlib decompress` reads it)
//                 when that is smaller than the bytes themselves, else as they are.
//       size      the uncompressed length. A file is stored compressed exactly when size
//                 differs from the length of contents (the runtime's boot relies on this).
//       mtime     modification time, seconds since the epoch.
//       exec      1 when the file is executable.
//       crc       zlib's CRC-32 of the uncompressed bytes (0 to 2^32 - 1).
//
// Index checksums guard everything but the bytes of the files (which their crc guards), so
// that a damaged name, size, time or flag is found as well: a directory's sum is the CRC-32
// of "name\0size\0mtime\0exec\0crc\n" for each of its file rows in order, numbers in
// decimal; the payload's sum the CRC-32 of "format\0store\0tcllib\n" for the payload row
// followed by "name\0parent\0mtime\0sum\n" for each directory row in order. Names count as their UTF-8 bytes.
//
// The root's file row 0 is the generated boot.tcl (always compressed, so that damage to it
// fails zlib's own check instead of running altered code); the runtime boots the first row
// whose name matches boot.tcl in any letter case, which is therefore always this one.
// main.tcl at the root is the installer's entry point.
//
// Sizes: a datafile addresses its bytes with signed 32-bit positions, so no file of 2 GB or
// more can be carried (`size` is an I as well), and the whole installer must stay below
// 2 GB.
#ifndef TOOLS_PAYLOAD_H_
#define TOOLS_PAYLOAD_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The structure every payload is written with.
extern const char kPayloadStructure[];
const int kPayloadFormat = 1;
// Where wrap bundles the Tcl script library (unless --host-tcl), relative to the payload's
// root, and the Tcl modules that come with it: Tcl looks for modules in tcl8/8.6 beside the
// library's own directory, so they live in .vessel/tcl8/8.6. The whole .vessel directory at the root
// is reserved when the library is bundled.
const char kBundleRoot[] = ".vessel";
const char kBundledTclLibrary[] = ".vessel/tcl8.6";
const char kBundledTclModules[] = ".vessel/tcl8/8.6";

// One file of a payload about to be written: where its bytes come from (a path on disk, or
// the bytes themselves for generated files).
struct SourceFile {
  std::string name;
  std::string path;  // empty when data holds the bytes
  std::string data;
  int64_t size = 0;
  int64_t mtime = 0;
  bool exec = false;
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
  std::vector<SourceFile> files;
};

// A whole payload about to be written: dirs[0] is the root, parents before children.
struct SourceTree {
  std::vector<SourceDir> dirs;
  int64_t bytes = 0;  // the sum of all file sizes, for progress and the 2 GB check
};

// Whether text is valid UTF-8 (strictly: no overlong forms, surrogates or code points above
// U+10FFFF).
bool IsUtf8(const std::string& text);

// Whether name can name a file or directory of a payload: a single path component (not
// empty, not "." or "..", no "/") in valid UTF-8.
bool IsPayloadName(const std::string& name);

// Reads the folder at root into tree: every directory, every regular file (symbolic links
// are followed; a link that leads back into the path above it is an error), with names,
// sizes, modification times and the executable flag. Files whose device and inode equal
// skip (the output being written, when it lies inside the folder) are left out. Fails with
// the reason for anything it cannot take: unreadable entries, names that are not UTF-8,
// files that are not regular files or directories (devices, FIFOs, sockets), files of
// 2 GB or more.
bool ScanSourceFolder(const std::string& root, dev_t skipDev, ino_t skipIno, SourceTree& tree,
                      std::string& error);

// Adds the Tcl script library found in libraryDir (Debian's /usr/share/tcltk/tcl8.6 by
// default) to tree under kBundledTclLibrary, and its Tcl modules (libraryDir/tcl8) under
// kBundledTclModules. Fails when the folder holds no init.tcl, or when the tree already has
// a kBundleRoot directory at its root.
bool BundleTclLibrary(const std::string& libraryDir, SourceTree& tree, std::string& error);

// The default place of the Tcl script library that wrap bundles.
extern const char kDefaultTclLibrary[];

// Whether name is one of the payload subcommands (wrap, ls, cat, unwrap, verify, update).
bool IsPayloadCommand(const char* name);
// Runs a payload subcommand; argv[0] is its name. Returns the exit status: 0 on success,
// 1 on failure (the reason on standard error), 2 for bad usage.
int RunPayloadCommand(int argc, char** argv);

// The usage lines of the payload subcommands, for the tool's help text.
extern const char kPayloadUsage[];

#endif  // TOOLS_PAYLOAD_H_
