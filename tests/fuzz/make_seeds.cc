// Writes the seed corpora of the fuzz harnesses into a directory: datafiles made by the
// engine itself (every column type, nested and recursive views, memo-sized values, several
// commits, an extending commit, byte-flipped, appended to another file, serialised through
// a stream, older format), structure descriptions, a few operation sequences, and
// compressed data for the zlib command. Seeds that already load let the fuzzer start from
// deep inside the format instead of having to find the header and tails by chance.
//
//   fuzz_seeds DIR    creates DIR/datafile, DIR/structure, DIR/views, DIR/tb, DIR/zlib,
//                     DIR/json, DIR/installer and DIR/payload
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>

#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tests/fuzz/fuzz_walk.h"
#include "payload/payload_rule.h"
#include "tests/shell/small_installer.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

std::string g_dir;

void Put(const std::string& folder, const std::string& name, const std::string& bytes) {
  const std::string path = g_dir + "/" + folder + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Rows in every view of the storage, values varied by row, subviews two levels down.
void Fill(c4_View view, int rows, int depth) {
  for (int r = 0; r < rows; ++r) {
    const int row = view.Add(c4_Row());
    for (int c = 0; c < view.NumProperties(); ++c) {
      fuzz::SetCell(view, row, c, r);
      const c4_Property& prop = view.NthProperty(c);
      if (prop.Type() == c4_Property::kView && depth < 2)
        Fill(c4_ViewProp(prop.Name())(view[row]), r % 3, depth + 1);
    }
  }
}

void FillAll(c4_Storage& storage, int rows) {
  for (int c = 0; c < storage.NumProperties(); ++c)
    Fill(storage.View(storage.NthProperty(c).Name()), rows, 0);
}

// A datafile of one commit with the given structure, written through a file.
std::string Committed(const char* structure, int rows, bool flipped = false,
                      const std::string& host = std::string()) {
  const std::string path = g_dir + "/scratch";
  unlink(path.c_str());
  if (!host.empty()) Put(".", "scratch", host);
  {
    c4_FileStrategy* strategy = new c4_FileStrategy;
    strategy->DataOpen(path.c_str(), c4_Storage::kReadWrite);
    strategy->SetBytesFlipped(flipped);
    c4_Storage storage(*strategy, true, c4_Storage::kReadWrite);
    storage.SetStructure(structure);
    FillAll(storage, rows);
    storage.Commit();
  }
  std::string bytes = TempDir::Read(path);
  unlink(path.c_str());
  return bytes;
}

// A datafile committed twice in the given mode, the second commit changing some values.
std::string TwoCommits(int mode) {
  const std::string path = g_dir + "/scratch";
  unlink(path.c_str());
  for (int round = 0; round < 2; ++round) {
    c4_Storage storage(path.c_str(), mode);
    if (round == 0) {
      storage.SetStructure("v[i:I,s:S,b:B],w[d:D]");
      FillAll(storage, 6);
    } else {
      c4_View v = storage.View("v");
      c4_IntProp("i")(v[1]) = 1 << 20;
      c4_StringProp("s")(v[2]) = "changed";
      v.RemoveAt(0);
    }
    storage.Commit();
  }
  std::string bytes = TempDir::Read(path);
  unlink(path.c_str());
  return bytes;
}

void DatafileSeeds() {
  Put("datafile", "flat", Committed("v[i:I,s:S]", 3));
  Put("datafile", "all-types", Committed("t[i:I,l:L,f:F,d:D,s:S,b:B]", 12));
  Put("datafile", "nested", Committed("a[n:S,sub[x:I,y:B]],b[k:L]", 5));
  Put("datafile", "recursive", Committed("tree[name:S,kids[^]]", 4));
  Put("datafile", "empty-views", Committed("e[],f[x:I]", 0));
  Put("datafile", "flipped", Committed("v[i:I,l:L,d:D,s:S]", 6, true));
  Put("datafile", "appended", Committed("v[i:I,s:S]", 3, false, std::string(64, '#')));
  Put("datafile", "two-commits", TwoCommits(c4_Storage::kReadWrite));
  Put("datafile", "extended", TwoCommits(c4_Storage::kExtend));

  c4_Storage memory;
  memory.SetStructure("s[a:I,b:S,c[d:D]]");
  FillAll(memory, 4);
  StringStream stream;
  memory.SaveTo(stream);
  Put("datafile", "serialised", stream.Data());

  // The older format: header byte 3 = 0x80 and the structure's position, no tails; at the
  // structure an unused number, the description, then row count and column locations.
  Put("datafile", "older",
      std::string("JL\x1a\x80\x0e\x00\x00\x00", 8)  // structure at 14
          + "\x06"                                  // 8: n = 6, 0 at 4 bits
          + std::string("ab\0c\0", 5)               // 9: t = "ab", "c"
          + "\x80\x8a" + "o[n:I,t:S]" + "\x82" + "\x81\x88" + "\x85\x89");
}

void StructureSeeds() {
  const char* texts[] = {
      "v[i:I,s:S]",          "a,b:i,c[d]",         "people[name:S,age:I,kids[name:S]]",
      "tree[name,kids[^]]",  "x[m:M,f:F,d:D,l:L]", "c:I[d]",
      "e[],f[g[h[i[j:B]]]]", "name:string",        "a[b:I],a[c:S]",
  };
  int k = 0;
  for (const char* text : texts) Put("structure", "s" + std::to_string(k++), text);
}

void ViewSeeds() {
  // Each operation is three bytes: target (top 3 bits) and what, then two arguments.
  Put("views", "inserts", std::string("\x00\x01\x03\x00\x02\x05\x20\x00\x03\x40\x04\x01", 12));
  Put("views", "mixed",
      std::string("\x00\x00\x03\x00\x00\x03\x02\x00\x07\x03\x01\x03\x01\x00\x00"
                  "\x21\x00\x00\x41\x03\x00\x60\x03\x05\x61\x03\x00",
                  27));
}

// Operation sequences for tb_fuzz: each operation is a command byte and argument bytes.
void TbSeeds() {
  std::string everyOp(1, '\0');
  for (int op = 0; op < 20; ++op) {
    everyOp += (char)op;
    for (int i = 0; i < 6; ++i) everyOp += (char)(op * 7 + i * 13);
  }
  Put("tb", "every-op", everyOp);
  // tb::view open and new, then subcommands and view options on the objects.
  std::string objects("\x01\x03\x06\x00\x00\x00\x03\x07\x00", 9);
  for (int i = 0; i < 24; ++i)
    objects += std::string{(char)(10 + i % 3), (char)i, (char)(i * 5), 1, 2, 3};
  Put("tb", "objects", objects);
  std::string mixed;
  unsigned seed = 7;
  for (int i = 0; i < 512; ++i) {
    seed = seed * 1103515245u + 12345u;
    mixed += (char)(seed >> 16);
  }
  Put("tb", "mixed", mixed);
}

// Inputs for zlib_fuzz, a program of operations whose choices come from the end of the
// input and whose data from its front: zlib-format and raw deflate data up front gives the
// one-shot and stream commands something that inflates.
void ZlibSeeds() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "the quick brown fox " + std::to_string(i * i) + "\n";
  for (int raw = 0; raw < 2; ++raw) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, raw ? -15 : 15, 9, Z_DEFAULT_STRATEGY);
    std::string packed(compressBound((uLong)text.size()) + 16, '\0');
    zs.next_in = (Bytef*)text.data();
    zs.avail_in = (uInt)text.size();
    zs.next_out = (Bytef*)&packed[0];
    zs.avail_out = (uInt)packed.size();
    deflate(&zs, Z_FINISH);
    packed.resize(zs.total_out);
    deflateEnd(&zs);
    for (char op = 0; op < 5; ++op)
      Put("zlib", (raw ? "raw" : "zlib") + std::to_string(op), packed + std::string(8, op));
  }
  std::string mixed;
  unsigned seed = 11;
  for (int i = 0; i < 1024; ++i) {
    seed = seed * 1103515245u + 12345u;
    mixed += (char)(seed >> 16);
  }
  Put("zlib", "mixed", mixed);
}

// Documents for json_fuzz, as `tabula write` reads them: every column type in both
// spellings of text, nested and recursive subviews, an empty storage.
void JsonSeeds() {
  Put("json", "every-type",
      "{\"description\": \"v[i:I,l:L,f:F,d:D,s:S,b:B,sub[x:I]]\", \"views\": {\"v\": "
      "[[1, -9007199254740993, 0.1, \"NaN\", \"caf\\u00e9\", {\"hex\": \"00ff\"}, [[7]]], "
      "[-2147483648, 0, \"-Infinity\", 1e300, {\"hex\": \"6162\"}, {\"hex\": \"\"}, []]]}}\n");
  Put("json", "nested",
      "{\"description\": \"tree[name:S,kids[^]],e[],w[a[b[c:D]]]\", \"views\": {\"tree\": "
      "[[\"root\", [[\"kid\", [[\"grandkid\", []]]]]]], \"w\": [[[[[[2.5]]]]]]}}");
  Put("json", "empty", "{\"description\": \"\", \"views\": {}}");
}

// Small sealed installers, unsigned and signed (with a trusted key), and signed under a PE
// runtime's Authenticode signature.
void InstallerSeeds() {
  const std::string path = g_dir + "/installer-scratch";
  vessel::SealKeys keys;
  std::string error;
  for (const char* name : {"unsigned", "signed"}) {
    unlink(path.c_str());
    if (small_installer::Write(path, keys, error)) Put("installer", name, TempDir::Read(path));
    keys.sign = keys.trust = true;
    vessel::MakeKeyPair(keys.trustKey, keys.secretKey);
  }
  // A PE runtime's installer, signed by us and then with an Authenticode-shaped signature.
  unlink(path.c_str());
  if (small_installer::Write(path, keys, error, vessel::kMarkVersion, small_installer::PeHeaders()))
    Put("installer", "authenticode",
        small_installer::AuthenticodeSigned(TempDir::Read(path),
                                            small_installer::CertificateRecord(600)));
  unlink(path.c_str());
}

// Payloads of the real layout: the small installers, and a payload datafile with a folder, a
// link, shared bytes and a hard link, every index sum right.
void PayloadSeeds() {
  for (const char* name : {"unsigned", "signed"}) {
    const std::string bytes = TempDir::Read(g_dir + "/installer/" + name);
    if (!bytes.empty()) Put("payload", std::string("installer-") + name, bytes);
  }
  const std::string path = g_dir + "/payload-scratch";
  unlink(path.c_str());
  {
    c4_Storage storage(path.c_str(), c4_Storage::kReadWrite);
    storage.SetStructure(kPayloadStructure);
    const vessel::PayloadProps p;
    c4_View about = storage.View("payload");
    about.SetSize(1);
    p.format(about[0]) = 2;
    c4_View dirs = storage.View("dirs");
    dirs.SetSize(2);
    p.parent(dirs[0]) = -1;
    p.name(dirs[1]) = "sub";
    p.parent(dirs[1]) = 0;
    const std::string text = "file bytes\n";
    struct Entry {
      int dir;
      const char* name;
      const char* bytes;
      bool compress;
      const char* link;
      const char* same;
      const char* hard;
    } entries[] = {
        {0, "boot.tcl", "# boot", true, "", "", ""},
        {0, "main.tcl", "puts hello", false, "", "", ""},
        {0, "l", nullptr, false, "sub/f", "", ""},
        {1, "f", "file bytes\n", false, "", "", ""},
        {1, "g", nullptr, false, "", "sub/f", ""},
        {1, "h", nullptr, false, "", "sub/f", "sub/f"},
        {1, "up", nullptr, false, "../main.tcl", "", ""},
    };
    for (const Entry& e : entries) {
      c4_View list = p.files(dirs[e.dir]);
      const int row = list.Add(c4_Row());
      p.name(list[row]) = e.name;
      p.mode(list[row]) = 0644;
      p.mtime(list[row]) = 1500000000;
      p.link(list[row]) = e.link;
      p.same(list[row]) = e.same;
      p.hard(list[row]) = e.hard;
      if (*e.link != 0) continue;
      const std::string bytes = e.bytes != nullptr ? e.bytes : text;
      const std::string stored = e.compress ? small_installer::Compressed(bytes) : bytes;
      if (e.bytes != nullptr)
        p.contents(list[row]) = c4_Bytes(stored.data(), (int)stored.size());
      p.size(list[row]) = (int)bytes.size();
      p.crc(list[row]) = (t4_i64)crc32(0, (const Bytef*)bytes.data(), (uInt)bytes.size());
    }
    for (int d = 0; d < 2; ++d) {
      p.mode(dirs[d]) = 0755;
      p.mtime(dirs[d]) = 1500000000;
      p.sum(dirs[d]) = vessel::PayloadFilesSum(p.files(dirs[d]), 2);
    }
    p.sum(about[0]) = vessel::PayloadDirsSum(about, dirs, 2);
    storage.Commit();
  }
  Put("payload", "tree", TempDir::Read(path));
  unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  g_dir = argv[1];
  for (const char* folder :
       {"", "/datafile", "/structure", "/views", "/tb", "/zlib", "/json", "/installer", "/payload"})
    mkdir((g_dir + folder).c_str(), 0755);
  DatafileSeeds();
  StructureSeeds();
  ViewSeeds();
  TbSeeds();
  ZlibSeeds();
  JsonSeeds();
  InstallerSeeds();
  PayloadSeeds();
  return 0;
}
