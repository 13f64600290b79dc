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

// Where the PE headers put the optional header (the DOS header's e_lfanew is 0x80), and the
// fields Authenticode rewrites in it.
const size_t kPeAt = 0x80;
const size_t kOptionalAt = kPeAt + 24;
const size_t kCheckSumAt = kOptionalAt + 64;
const size_t kSecurityEntryAt = kOptionalAt + 112 + 4 * 8;

// Puts value's bytes little-endian at offset at of bytes.
inline void PutLittle(std::string& bytes, size_t at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = (char)(value >> (8 * i));
}

// The headers of a PE32+ image as a linker writes them, as far as the data directories: the
// DOS header ("MZ", e_lfanew), "PE\0\0", the COFF header (x86-64, a 240-byte optional
// header) and the optional header (magic 0x20b, 16 data directories, all empty).
inline std::string PeHeaders() {
  std::string head(kOptionalAt + 240, '\0');
  head[0] = 'M';
  head[1] = 'Z';
  PutLittle(head, 0x3c, kPeAt, 4);
  head.replace(kPeAt, 4, std::string("PE\0\0", 4));
  PutLittle(head, kPeAt + 4, 0x8664, 2);      // Machine
  PutLittle(head, kPeAt + 4 + 16, 240, 2);    // SizeOfOptionalHeader
  PutLittle(head, kOptionalAt, 0x20b, 2);     // PE32+
  PutLittle(head, kOptionalAt + 108, 16, 4);  // NumberOfRvaAndSizes
  return head;
}

// One WIN_CERTIFICATE record of size bytes (revision 0x0200, PKCS#7 signed data), its
// certificate bytes filled with fill.
inline std::string CertificateRecord(size_t size, char fill = '\x30') {
  std::string record(size, fill);
  PutLittle(record, 0, size, 4);
  PutLittle(record, 4, 0x0200, 2);
  PutLittle(record, 6, 2, 2);
  return record;
}

// bytes (an installer with a PE runtime) signed as Authenticode signs: a new CheckSum, zeros
// up to an 8-byte boundary, table appended, and the Certificate Table entry naming it.
inline std::string AuthenticodeSigned(std::string bytes, const std::string& table) {
  PutLittle(bytes, kCheckSumAt, 0x0005a1c3, 4);
  bytes.append((8 - bytes.size() % 8) % 8, '\0');
  PutLittle(bytes, kSecurityEntryAt, bytes.size(), 4);
  PutLittle(bytes, kSecurityEntryAt + 4, table.size(), 4);
  return bytes + table;
}

// Writes the installer to path, signed when keys say so, its runtime's mark block of layout
// version (an older runtime's when below vessel::kMarkVersion), its runtime starting with
// head (PeHeaders() for a PE runtime), data.txt holding data. False with the reason.
inline bool Write(const std::string& path, const vessel::SealKeys& keys, std::string& error,
                  uint32_t version = vessel::kMarkVersion, const std::string& head = "",
                  const std::string& data = "some data for a file") {
  std::string runtime(kRuntimeSize, '\x7f');
  runtime.replace(0, head.size(), head);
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
    const std::string texts[] = {"# boot", "puts hello", data};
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
