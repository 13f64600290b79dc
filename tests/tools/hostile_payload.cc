// Writes a hostile copy of a sound installer: one mutation of its payload rows, chosen by
// name, with every sum made valid again (the index checksums and the mark), as anyone can
// do with an unsigned installer. The installer must carry a folder app/ with a folder
// app/sub/ (the suites wrap such a tree).
//
//   hostile_payload CASE INSTALLER OUTPUT CANARY
//
// CANARY is a host file that no payload may reach: cases that name a host path name it
// (absolutely, or relatively from the folder of OUTPUT, where the installer's file system
// is mounted). `hostile_payload list` prints the cases.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "payload/installer_mark.h"
#include "payload/payload_internal.h"

namespace {

using payload::Props;

const Props p;

struct Context {
  c4_View about;
  c4_View dirs;
  c4_View packs;
  std::string canary;          // absolute path of the host file
  std::string canaryRelative;  // the same from the payload's root, through ".."
  std::string canaryBytes;
};

int Die(const std::string& message) {
  fprintf(stderr, "hostile_payload: %s\n", message.c_str());
  return 1;
}

uint32_t Crc(const std::string& bytes) {
  return (uint32_t)crc32(0, (const Bytef*)bytes.data(), (uInt)bytes.size());
}

// The row of the directory at path ("" for the root), or -1.
int FindDir(Context& c, const std::string& path) {
  int row = 0;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    int found = -1;
    for (int d = 0; d < c.dirs.GetSize() && found < 0; ++d)
      if (p.parent(c.dirs[d]) == row && part == (const char*)p.name(c.dirs[d])) found = d;
    if (found < 0) return -1;
    row = found;
  }
  return row;
}

int AddDir(Context& c, int parent, const std::string& name, int mode = 0755) {
  c4_Row row;
  p.name(row) = name.c_str();
  p.parent(row) = parent;
  p.mtime(row) = 1500000000;
  p.mode(row) = mode;
  return c.dirs.Add(row);
}

c4_Row FileRow(const std::string& name, int mode) {
  c4_Row row;
  p.name(row) = name.c_str();
  p.mtime(row) = 1500000000;
  p.mode(row) = mode;
  p.exec(row) = (mode & 0111) != 0 ? 1 : 0;
  return row;
}

// A regular file holding bytes as they are (not compressed: size equals their length).
void AddFile(Context& c, int dir, const std::string& name, const std::string& bytes,
             int mode = 0644) {
  c4_Row row = FileRow(name, mode);
  p.contents(row) = c4_Bytes(bytes.data(), (int)bytes.size());
  p.size(row) = (t4_i32)bytes.size();
  p.crc(row) = (t4_i64)Crc(bytes);
  c4_View(p.files(c.dirs[dir])).Add(row);
}

void AddLink(Context& c, int dir, const std::string& name, const std::string& target) {
  c4_Row row = FileRow(name, 0777);
  p.link(row) = target.c_str();
  c4_View(p.files(c.dirs[dir])).Add(row);
}

// A file whose bytes another row, at payload path `same`, is said to hold; or a hard link
// to the file at `hard`. Size and crc are the canary's, as a forger who knows it would set.
void AddReference(Context& c, int dir, const std::string& name, const std::string& same,
                  const std::string& hard) {
  c4_Row row = FileRow(name, 0644);
  p.same(row) = same.c_str();
  p.hard(row) = hard.c_str();
  p.size(row) = (t4_i32)c.canaryBytes.size();
  p.crc(row) = (t4_i64)Crc(c.canaryBytes);
  c4_View(p.files(c.dirs[dir])).Add(row);
}

// The zlib stream of `count` zero bytes, made in pieces so that it never holds them all.
std::string DeflatedZeros(int64_t count) {
  z_stream z;
  memset(&z, 0, sizeof z);
  deflateInit(&z, 9);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const int64_t chunk = count < (int64_t)zeros.size() ? count : (int64_t)zeros.size();
    count -= chunk;
    flush = count == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = (Bytef*)zeros.data();
    z.avail_in = (uInt)chunk;
    do {
      z.next_out = (Bytef*)buffer;
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// What a bomb inflates to: far more than any bound on memory.
const int64_t kBombBytes = 320ll << 20;
// What a bomb's row records.
const int kBombRecorded = 1024;

using Mutation = std::function<void(Context&, int app, int sub)>;

const std::vector<std::pair<std::string, Mutation>>& Mutations() {
  static const std::vector<std::pair<std::string, Mutation>> mutations = {
      // Names that are no single path component.
      {"name-dotdot", [](Context& c, int app, int) { AddFile(c, app, "../escape", "escaped\n"); }},
      {"name-absolute",
       [](Context& c, int app, int) {
         AddFile(c, app, c.canary.substr(0, c.canary.rfind('/')) + "/abs-escape", "escaped\n");
       }},
      {"name-empty", [](Context& c, int app, int) { AddFile(c, app, "", "empty name\n"); }},
      {"name-dot", [](Context& c, int app, int) { AddFile(c, app, ".", "dot\n"); }},
      {"name-slash", [](Context& c, int app, int) { AddFile(c, app, "a/b", "slash\n"); }},
      {"dir-dotdot",
       [](Context& c, int app, int) { AddFile(c, AddDir(c, app, ".."), "escape", "escaped\n"); }},
      {"dir-empty",
       [](Context& c, int app, int) { AddFile(c, AddDir(c, app, ""), "escape", "escaped\n"); }},
      // A name twice in one folder: two files, a file and a folder, a link and a folder
      // (writing into the folder would go where the link leads).
      {"dup-file",
       [](Context& c, int app, int) {
         AddFile(c, app, "dup", "first\n");
         AddFile(c, app, "dup", "second\n");
       }},
      {"dup-file-dir", [](Context& c, int app, int) { AddFile(c, app, "sub", "a file\n"); }},
      {"dup-link-dir",
       [](Context& c, int app, int) {
         const std::string host = c.canary.substr(0, c.canary.rfind('/'));
         AddLink(c, app, "through", host);
         AddFile(c, AddDir(c, app, "through"), "escape", "escaped\n");
       }},
      // Links leading out: above the root, absolute, and chains of links each of which looks
      // harmless alone.
      {"link-up", [](Context& c, int, int sub) { AddLink(c, sub, "out", "../../../x"); }},
      // Out of app/ (what the front end installs) but not out of the payload: the tools
      // take it, an install or an extract must not.
      {"link-out-of-app", [](Context& c, int, int sub) { AddLink(c, sub, "out", "../../x"); }},
      {"link-host", [](Context& c, int app, int) { AddLink(c, app, "host", c.canary); }},
      {"link-etc", [](Context& c, int app, int) { AddLink(c, app, "passwd", "/etc/passwd"); }},
      {"link-chain",
       [](Context& c, int app, int sub) {
         AddLink(c, sub, "up", "..");
         AddLink(c, app, "b", "sub/up");
         AddLink(c, app, "a", "b/..");
       }},
      {"link-chain-up",
       [](Context& c, int, int sub) {
         AddLink(c, sub, "up", "..");
         AddLink(c, sub, "out", "up/../..");
       }},
      // Hard links to a host file, above the root, and to a link.
      {"hard-host", [](Context& c, int app, int) { AddReference(c, app, "hard", "", c.canary); }},
      {"hard-dotdot",
       [](Context& c, int app, int) { AddReference(c, app, "hard", "", c.canaryRelative); }},
      {"hard-link",
       [](Context& c, int app, int) {
         AddLink(c, app, "lnk", "sub");
         AddReference(c, app, "hard", "", "app/lnk");
       }},
      // Shared bytes said to lie in a host file.
      {"same-host", [](Context& c, int app, int) { AddReference(c, app, "same", c.canary, ""); }},
      {"same-dotdot",
       [](Context& c, int app, int) { AddReference(c, app, "same", c.canaryRelative, ""); }},
      // A setuid program and a setgid folder: sound, but their bits must be dropped.
      {"setid",
       [](Context& c, int app, int) {
         AddFile(c, app, "suid", "#!/bin/sh\necho suid\n", 04755);
         AddFile(c, AddDir(c, app, "sgid", 02775), "inside", "in a setgid folder\n");
       }},
      // Large in structure: 1,000 nested folders with 20,000 at the bottom (sound), 20,000
      // nested folders (paths no system call takes), and 300,000 folders side by side.
      {"deep",
       [](Context& c, int app, int) {
         int parent = app;
         for (int i = 0; i < 1000; ++i) parent = AddDir(c, parent, "d");
         for (int i = 0; i < 20000; ++i) AddDir(c, parent, "n" + std::to_string(i));
       }},
      {"nested",
       [](Context& c, int app, int) {
         int parent = app;
         for (int i = 0; i < 20000; ++i) parent = AddDir(c, parent, "d");
       }},
      {"wide",
       [](Context& c, int app, int) {
         for (int i = 0; i < 300000; ++i) AddDir(c, app, "n" + std::to_string(i));
       }},
      // Rows that record 1 KB whose bytes inflate to hundreds of megabytes: a file's
      // contents, and a pack that a small file lies in.
      {"bomb",
       [](Context& c, int app, int) {
         c4_Row row = FileRow("bomb", 0644);
         const std::string bytes = DeflatedZeros(kBombBytes);
         p.contents(row) = c4_Bytes(bytes.data(), (int)bytes.size());
         p.size(row) = kBombRecorded;
         p.crc(row) = (t4_i64)Crc(std::string(kBombRecorded, '\0'));
         c4_View(p.files(c.dirs[app])).Add(row);
       }},
      {"bomb-pack",
       [](Context& c, int app, int) {
         c4_Row pack;
         const std::string bytes = DeflatedZeros(kBombBytes);
         p.contents(pack) = c4_Bytes(bytes.data(), (int)bytes.size());
         p.size(pack) = kBombRecorded;
         p.crc(pack) = (t4_i64)Crc(std::string(kBombRecorded, '\0'));
         const int packRow = c.packs.Add(pack);
         c4_Row row = FileRow("packed", 0644);
         p.pack(row) = packRow + 1;
         p.offset(row) = 0;
         p.size(row) = 100;
         p.crc(row) = (t4_i64)Crc(std::string(100, '\0'));
         c4_View(p.files(c.dirs[app])).Add(row);
       }},
      // Terminal control sequences in names and a link's target: sound, but never to be
      // printed as they are.
      {"escape",
       [](Context& c, int app, int) {
         AddFile(c, app, "evil\x1b[2J\nname", "escape\n");
         AddLink(c, app, "evil-link", "evil\x1b[2J\nname");
         AddFile(c, AddDir(c, app, "dir\x1b]0;title\x1b\\"), "inside", "in\n");
       }},
  };
  return mutations;
}

bool ReadWhole(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  bytes = s.str();
  return true;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::string bytes;
  if (!ReadWhole(from, bytes)) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), (std::streamsize)bytes.size());
  out.close();
  return out.good() && chmod(to.c_str(), 0755) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "list") == 0) {
    for (const auto& m : Mutations()) printf("%s\n", m.first.c_str());
    return 0;
  }
  if (argc != 5) return Die("usage: hostile_payload CASE INSTALLER OUTPUT CANARY | list");
  const std::string name = argv[1], input = argv[2], output = argv[3];
  const Mutation* mutation = nullptr;
  for (const auto& m : Mutations())
    if (m.first == name) mutation = &m.second;
  if (mutation == nullptr) return Die("no case " + name);

  Context c;
  c.canary = argv[4];
  const std::string folder = output.substr(0, output.rfind('/') + 1);
  if (c.canary.compare(0, folder.size(), folder) != 0)
    return Die("the canary must lie in the folder of the output");
  c.canaryRelative = "../" + c.canary.substr(folder.size());
  if (!ReadWhole(c.canary, c.canaryBytes)) return Die("cannot read " + c.canary);
  if (!CopyFile(input, output)) return Die("cannot copy " + input + " to " + output);

  {
    c4_Storage storage(output.c_str(), c4_Storage::kReadWrite);
    if (storage.LoadState() != c4_Persist::kLoaded) return Die(output + ": no payload");
    c.about = storage.View("payload");
    c.dirs = storage.View("dirs");
    c.packs = storage.View("packs");
    const int app = FindDir(c, "app"), sub = FindDir(c, "app/sub");
    if (app < 0 || sub < 0) return Die(input + ": carries no app/sub folder");
    (*mutation)(c, app, sub);
    payload::SetSums(p, c.about, c.dirs);
    if (!storage.Commit()) return Die(output + ": cannot commit");
  }

  // The mark: found by its magic, then filled in for the payload the file now carries.
  std::string bytes, error;
  if (!ReadWhole(output, bytes)) return Die("cannot read " + output);
  size_t markOffset = 0;
  if (!vessel::FindMarkBlock((const unsigned char*)bytes.data(), bytes.size(), markOffset, error))
    return Die(output + ": " + error);
  const int fd = open(output.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Die("cannot open " + output);
  const vessel::SealKeys keys;
  const bool sealed = vessel::SealInstaller(output, fd, markOffset, keys, error);
  close(fd);
  if (!sealed) return Die(output + ": " + error);
  return 0;
}
