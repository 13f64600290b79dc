// A program of the payload library alone, linked against every member of
// libvessel_payload.a, the engine, zlib and libsodium, and nothing of tcl/, shell/ or tools/
// (see tests/CMakeLists.txt): the link fails if any part of the payload library refers to
// the runtime, the command layer or the tool. It then does what the library is for, on its
// own: writes a payload from a tree (a packed file, a file stored twice, a file in pieces, a
// link), checks it against the payload rule, reads every file back through the reader, and
// seals and checks an installer mark's block.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "payload/installer_mark.h"
#include "payload/payload.h"
#include "payload/payload_internal.h"
#include "payload/write.h"
#include "payload/payload_rule.h"
#include "tabula/store/storage.h"
#include "tests/tabula/layers/check.h"

namespace {

SourceFile Generated(const std::string& name, const std::string& data, int mode = 0644) {
  SourceFile file;
  file.name = name;
  file.data = data;
  file.size = (int64_t)data.size();
  file.mtime = 1700000000;
  file.mode = mode;
  file.exec = (mode & 0111) != 0;
  return file;
}

// A tree of generated files, and one large file read from disk (at largePath).
SourceTree SmallTree(const std::string& large, const std::string& largePath) {
  SourceTree tree;
  SourceDir root;
  root.mtime = 1700000000;
  root.files.push_back(Generated("boot.tcl", std::string(200, '#') + "\n"));
  root.files.push_back(Generated("main.tcl", "puts hello\n", 0755));
  root.files.push_back(Generated("copy.tcl", "puts hello\n"));
  SourceFile link = Generated("link", "");
  link.link = "sub/big.bin";
  root.files.push_back(link);
  tree.dirs.push_back(root);
  SourceDir sub;
  sub.name = "sub";
  sub.path = "sub";
  sub.parent = 0;
  sub.mtime = 1700000000;
  SourceFile big = Generated("big.bin", "");
  big.path = largePath;
  big.size = (int64_t)large.size();
  sub.files.push_back(big);
  tree.dirs.push_back(sub);
  for (const SourceDir& dir : tree.dirs)
    for (const SourceFile& file : dir.files) tree.bytes += file.size;
  return tree;
}

// Writes the tree into a datafile at path and reads every file back.
void WriteAndReadBack(const std::string& path) {
  std::string large(kPieceSize + 12345, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = (char)(i * 7 % 251);
  const std::string largePath = path + ".big";
  FILE* out = fopen(largePath.c_str(), "wb");
  CHECK(out != nullptr && fwrite(large.data(), 1, large.size(), out) == large.size());
  if (out != nullptr) fclose(out);
  const SourceTree tree = SmallTree(large, largePath);
  const payload::Props p;
  {
    c4_Storage storage(path.c_str(), c4_Storage::kReadWrite);
    int64_t stored = 0;
    std::string error;
    CHECK(payload::WriteTree(p, storage, tree, true, true, "", INT32_MAX, stored, error));
    CHECK(error.empty());
    CHECK(stored > 0);
    CHECK(storage.View("pieces").GetSize() == PieceCount((int64_t)large.size()));
    const std::string problem = vessel::PayloadRuleProblem(storage);
    if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
    CHECK(problem.empty());
  }
  payload::PayloadReader reader(p);
  std::string error;
  CHECK(reader.Open(path, error));
  std::vector<std::string> problems;
  reader.IndexDirs(problems);
  reader.CheckSums(problems);
  CHECK(problems.empty());
  const struct {
    const char* path;
    std::string bytes;
  } files[] = {{"main.tcl", "puts hello\n"}, {"copy.tcl", "puts hello\n"}, {"sub/big.bin", large}};
  for (const auto& want : files) {
    int dir = -1, row = -1;
    CHECK(reader.FindFile(want.path, dir, row));
    if (dir < 0) continue;
    std::string got;
    const std::string problem = reader.ReadFile(dir, row, [&](const unsigned char* data, size_t n) {
      got.append((const char*)data, n);
      return true;
    });
    CHECK(problem.empty());
    CHECK(got == want.bytes);
  }
  int dir = -1, row = -1;
  CHECK(reader.FindFile("copy.tcl", dir, row));
  CHECK(std::string((const char*)p.same(reader.Files(dir)[row])) == "main.tcl");
  CHECK(reader.FindFile("link", dir, row));
  CHECK(reader.LinkOf(reader.Files(dir)[row]) == "sub/big.bin");
  // A changed byte of a name is found by the index checksums.
  c4_View root = reader.Files(0);
  p.name(root[1]) = "mainx.tcl";
  problems.clear();
  reader.CheckSums(problems);
  CHECK(!problems.empty());
}

// The metadata sum makes the directories' index checksums along, as PayloadFilesSum makes
// them; the rule then takes them, and a row changed without its checksum is still refused.
void IndexSumsAlongTheMetadataSum(const std::string& path) {
  std::string large(1000, 'x');
  const SourceTree tree = SmallTree(large, path + ".big");
  FILE* out = fopen((path + ".big").c_str(), "wb");
  CHECK(out != nullptr && fwrite(large.data(), 1, large.size(), out) == large.size());
  if (out != nullptr) fclose(out);
  const payload::Props p;
  c4_Storage storage(path.c_str(), c4_Storage::kReadWrite);
  int64_t stored = 0;
  std::string error;
  CHECK(payload::WriteTree(p, storage, tree, true, true, "", INT32_MAX, stored, error));
  c4_View dirs = storage.View("dirs");
  unsigned char sum[vessel::kSumSize], plain[vessel::kSumSize], changed[vessel::kSumSize];
  std::vector<int64_t> sums;
  vessel::PayloadMetaSum(storage, sum, &sums);
  vessel::PayloadMetaSum(storage, plain);
  CHECK(memcmp(sum, plain, sizeof sum) == 0);
  CHECK((int)sums.size() == dirs.GetSize() && dirs.GetSize() == 2);
  for (int d = 0; d < dirs.GetSize() && d < (int)sums.size(); ++d) {
    CHECK(sums[(size_t)d] == vessel::PayloadFilesSum(p.files(dirs[d]), kPayloadFormat));
    CHECK(sums[(size_t)d] == (int64_t)p.sum(dirs[d]));
  }
  CHECK(vessel::PayloadRuleProblem(storage, &sums).empty());
  // A file's time changed, its directory's checksum not.
  c4_View files = p.files(dirs[1]);
  p.mtime(files[0]) = (t4_i64)p.mtime(files[0]) + 1;
  vessel::PayloadMetaSum(storage, changed, &sums);
  CHECK(memcmp(sum, changed, sizeof sum) != 0);
  CHECK(sums.size() == 2 && sums[1] != (int64_t)p.sum(dirs[1]) &&
        sums[0] == (int64_t)p.sum(dirs[0]));
  const std::string problem = vessel::PayloadRuleProblem(storage, &sums);
  CHECK(problem.find("the file index is damaged") != std::string::npos);
  CHECK(problem == vessel::PayloadRuleProblem(storage));
}

// A mark survives its encoding, and the block is found again among other bytes.
void MarkRoundTrip() {
  vessel::InstallerMark mark;
  mark.flags = vessel::kMarkFilled | vessel::kMarkSigned;
  mark.markOffset = 4096;
  mark.payloadOffset = 1 << 20;
  mark.payloadLength = 12345;
  mark.signatureLength = vessel::kSignatureBlockSize;
  mark.metaSum[0] = 0xab;
  std::string file(8192, 'x');
  vessel::EncodeMark(mark, (unsigned char*)&file[4096]);
  size_t offset = 0;
  std::string error;
  CHECK(vessel::FindMarkBlock((const unsigned char*)file.data(), file.size(), offset, error));
  CHECK(offset == 4096);
  vessel::InstallerMark back;
  CHECK(vessel::DecodeMark((const unsigned char*)&file[offset], back));
  CHECK(back.flags == mark.flags && back.payloadOffset == mark.payloadOffset &&
        back.payloadLength == mark.payloadLength && back.metaSum[0] == 0xab);
  file[offset + 16] = 9;  // a layout version from the future
  CHECK(!vessel::DecodeMark((const unsigned char*)&file[offset], back));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const std::string path = dir + "/payload_alone_" + std::to_string(getpid()) + ".tb";
  WriteAndReadBack(path);
  unlink(path.c_str());
  unlink((path + ".big").c_str());
  IndexSumsAlongTheMetadataSum(path);
  unlink(path.c_str());
  unlink((path + ".big").c_str());
  MarkRoundTrip();
  if (FailureCount() != 0) return EXIT_FAILURE;
  std::printf("payload library alone: ok\n");
  return EXIT_SUCCESS;
}
