// A small stand-in for an installer, for the tests and the fuzz seeds of the installer
// check: a few kilobytes of "runtime" holding an empty mark block, followed by a datafile of
// a few rows, sealed as `tabula wrap` seals (shell/installer_mark.h). Small enough that every
// byte can be flipped in a test, or mutated by a fuzzer.
#ifndef TESTS_SHELL_SMALL_INSTALLER_H_
#define TESTS_SHELL_SMALL_INSTALLER_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "shell/installer_mark.h"
#include "tabula/store/storage.h"

namespace small_installer {

const size_t kRuntimeSize = 4096;
const size_t kMarkAt = 1024;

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
    c4_Storage storage(path.c_str(), c4_Storage::kReadWrite);
    storage.SetStructure("payload[format:I,tcllib:S],dirs[name:S,files[name:S,contents:B,size:I]]");
    c4_IntProp format("format"), size("size");
    c4_StringProp name("name");
    c4_BytesProp contents("contents");
    c4_ViewProp files("files");
    c4_View about = storage.View("payload");
    about.SetSize(1);
    format(about[0]) = 1;
    c4_View dirs = storage.View("dirs");
    dirs.SetSize(1);
    c4_View list = files(dirs[0]);
    const char* const names[] = {"main.tcl", "data.txt"};
    const char* const texts[] = {"puts hello", "some data for a file"};
    for (int i = 0; i < 2; ++i) {
      const char* text = texts[i];
      const int row = list.Add(c4_Row());
      name(list[row]) = names[i];
      contents(list[row]) = c4_Bytes(text, (int)strlen(text));
      size(list[row]) = (int)strlen(text);
    }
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
