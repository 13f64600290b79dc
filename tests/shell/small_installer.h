// A small stand-in for an installer, for the tests and the fuzz seeds of the installer
// check: a few kilobytes of "runtime" holding an empty mark block, followed by a datafile of
// a few rows, sealed as `tabula wrap` seals (payload/installer_mark.h). Small enough that every
// byte can be flipped in a test, or mutated by a fuzzer.
#ifndef TESTS_SHELL_SMALL_INSTALLER_H_
#define TESTS_SHELL_SMALL_INSTALLER_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <zlib.h>

#include "payload/installer_mark.h"
#include "payload/payload_rule.h"
#include "tabula/store/storage.h"

namespace small_installer {

const size_t kRuntimeSize = 4096;
const size_t kMarkAt = 1024;

// text in the zlib format, as the tool stores a compressed file.
inline std::string Compressed(const std::string& text) {
  uLongf length = compressBound((uLong)text.size());
  std::string stored(length, '\0');
  if (compress((Bytef*)&stored[0], &length, (const Bytef*)text.data(), (uLong)text.size()) != Z_OK)
    return "";
  stored.resize(length);
  return stored;
}

// Writes the installer to path, signed when keys say so, its runtime's mark block of layout
// version (an older runtime's when below vessel::kMarkVersion). False with the reason.
inline bool Write(const std::string& path, const vessel::SealKeys& keys, std::string& error,
                  uint32_t version = vessel::kMarkVersion) {
  std::string runtime(kRuntimeSize, '\x7f');
  unsigned char block[vessel::kMarkSize];
  vessel::InstallerMark built;
  built.version = version;
  vessel::EncodeMark(built, block);
  runtime.replace(kMarkAt, sizeof block, (const char*)block, sizeof block);
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(runtime.data(), 1, runtime.size(), f) != runtime.size()) {
    if (f != nullptr) fclose(f);
    error = path + ": cannot write";
    return false;
  }
  fclose(f);
  {
    // A payload of the real layout, so that the check's structural rule accepts it: the
    // generated boot.tcl first (compressed), main.tcl, and a data file.
    c4_Storage storage(path.c_str(), c4_Storage::kReadWrite);
    storage.SetStructure(kPayloadStructure);
    const vessel::PayloadProps p;
    c4_View about = storage.View("payload");
    about.SetSize(1);
    p.format(about[0]) = 2;
    c4_View dirs = storage.View("dirs");
    dirs.SetSize(1);
    p.parent(dirs[0]) = -1;
    p.mtime(dirs[0]) = 1500000000;
    p.mode(dirs[0]) = 0755;
    c4_View list = p.files(dirs[0]);
    const char* const names[] = {"boot.tcl", "main.tcl", "data.txt"};
    const char* const texts[] = {"# boot", "puts hello", "some data for a file"};
    for (int i = 0; i < 3; ++i) {
      const std::string text = texts[i];
      const std::string stored = i == 0 ? Compressed(text) : text;
      const int row = list.Add(c4_Row());
      p.name(list[row]) = names[i];
      p.contents(list[row]) = c4_Bytes(stored.data(), (int)stored.size());
      p.size(list[row]) = (int)text.size();
      p.mtime(list[row]) = 1500000000;
      p.mode(list[row]) = 0644;
      p.crc(list[row]) = (t4_i64)crc32(0, (const Bytef*)text.data(), (uInt)text.size());
    }
    p.sum(dirs[0]) = vessel::PayloadFilesSum(list, 2);
    p.sum(about[0]) = vessel::PayloadDirsSum(about, dirs, 2);
    if (!storage.Commit()) {
      error = path + ": cannot commit";
      return false;
    }
  }
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot reopen";
    return false;
  }
  const bool sealed = vessel::SealInstaller(path, fd, kMarkAt, keys, error);
  close(fd);
  return sealed;
}

}  // namespace small_installer

#endif  // TESTS_SHELL_SMALL_INSTALLER_H_
