// The names Windows cannot give a file (payload/windows_names.h): each rule with the names
// at its edges, the case key, the PE test of a runtime, and wrap's check of a whole tree.
#include "payload/windows_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

TEST(WindowsNames, RulesTable) {
  struct Case {
    const char* name;
    const char* problem;  // "" for a name Windows takes
  };
  const Case cases[] = {
      {"readme.txt", ""},
      {"~", ""},
      {".hidden", ""},
      {"a b", ""},
      {"\xc3\xa9t\xc3\xa9", ""},  // été
      {"CON", "a device name"},
      {"con", "a device name"},
      {"nul.txt", "a device name"},
      {"Aux.tar.gz", "a device name"},
      {"prn .txt", "a device name"},
      {"COM1", "a device name"},
      {"lpt9.log", "a device name"},
      {"com\xc2\xb9", "a device name"},  // COM and a superscript one
      {"CONIN$", "a device name"},
      {"com0", ""},
      {"com10", ""},
      {"lpt", ""},
      {"console", ""},
      {"nully.txt", ""},
      {"x.con", ""},
      {"a<b", "the character <"},
      {"a>b", "the character >"},
      {"a:b", "the character :"},
      {"a\"b", "the character \""},
      {"a\\b", "the character \\"},
      {"a|b", "the character |"},
      {"a?b", "the character ?"},
      {"a*b", "the character *"},
      {"a/b", "the character /"},
      {"tab\there", "a control character"},
      {"\x1f", "a control character"},
      {"dot.", "a trailing dot"},
      {"..", "a trailing dot"},
      {"space ", "a trailing space"},
      {"", "an empty name"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vessel::WindowsNameProblem(c.name), c.problem) << "name \"" << c.name << "\"";
}

TEST(WindowsNames, CaseKeyFoldsWhatWindowsFolds) {
  EXPECT_EQ(vessel::WindowsCaseKey("ReadMe.TXT"), vessel::WindowsCaseKey("readme.txt"));
  EXPECT_EQ(vessel::WindowsCaseKey("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");      // ÉTÉ
  EXPECT_EQ(vessel::WindowsCaseKey("\xd0\x94\xd0\x90"), "\xd0\xb4\xd0\xb0");        // ДА
  EXPECT_EQ(vessel::WindowsCaseKey("\xce\xa3"), "\xcf\x83");                        // Σ
  EXPECT_NE(vessel::WindowsCaseKey("a"), vessel::WindowsCaseKey("b"));
  EXPECT_NE(vessel::WindowsCaseKey("\xc3\x97"), vessel::WindowsCaseKey("\xc3\xb7"));  // × ÷
  // Bytes that are no UTF-8 stay as they are, without reading past the end.
  EXPECT_EQ(vessel::WindowsCaseKey("A\xe2\x82"), "a\xe2\x82");
}

// Pairs that Windows takes for one name, across the scripts its case table covers, and pairs
// it keeps apart although some case mapping relates them.
TEST(WindowsNames, CaseKeyCoversTheWholeCaseTable) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"\xc4\x80.txt", "\xc4\x81.txt", true},           // Ā ā (Latin Extended-A)
      {"\xc5\xb8", "\xc3\xbf", true},                   // Ÿ ÿ
      {"\xcf\x82", "\xcf\x83", true},                   // ς σ: both Σ upper-case
      {"\xc7\x84", "\xc7\x85", true},                   // Ǆ ǅ (title case)
      {"\xd4\xb1", "\xd5\xa1", true},                   // Ա ա (Armenian)
      {"\xd1\xa2", "\xd1\xa3", true},                   // Ѣ ѣ (Cyrillic beyond Я)
      {"\xe1\xba\xbe", "\xe1\xba\xbf", true},           // Ế ế (Vietnamese)
      {"\xe2\x85\xab", "\xe2\x85\xbb", true},           // Ⅻ ⅻ
      {"\xe2\x92\xb6", "\xe2\x93\x90", true},           // Ⓐ ⓐ
      {"\xef\xbc\xa6ile", "\xef\xbd\x86ILE", true},     // Ｆile ｆILE (full width)
      {"\xc2\xb5", "\xce\x9c", true},                   // µ Μ
      {"i", "\xc4\xb1", false},                         // i ı
      {"I", "\xc4\xb0", false},                         // I İ
      {"s", "\xc5\xbf", false},                         // s ſ
      {"k", "\xe2\x84\xaa", false},                     // k and the Kelvin sign
      {"ss", "\xc3\x9f", false},                        // ss ß
      {"\xc4\x81", "\xc4\x82", false},                  // ā Ă: neighbours, not a pair
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", false},  // Deseret, beyond the BMP
  };
  for (const auto& c : cases)
    EXPECT_EQ(vessel::WindowsCaseKey(c.a) == vessel::WindowsCaseKey(c.b), c.same)
        << "\"" << c.a << "\" and \"" << c.b << "\"";
}

std::string TempFile(const std::string& bytes) {
  char path[] = "/tmp/windows_names_testXXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(WindowsNames, WindowsProgramIsMzWithPeAtItsOffset) {
  std::string pe(0x90, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3c] = static_cast<char>(0x80);
  pe.replace(0x80, 4, std::string("PE\0\0", 4));
  std::string mzOnly = pe;
  mzOnly[0x81] = 'X';
  std::string elfBytes(0x90, '\0');
  elfBytes.replace(0, 4, "\x7f" "ELF");
  const struct {
    std::string bytes;
    bool windows;
  } cases[] = {{pe, true}, {mzOnly, false}, {elfBytes, false}, {"MZ", false}, {"", false}};
  for (const auto& c : cases) {
    const std::string path = TempFile(c.bytes);
    EXPECT_EQ(vessel::IsWindowsProgram(path), c.windows) << c.bytes.size() << " bytes";
    std::remove(path.c_str());
  }
  EXPECT_FALSE(vessel::IsWindowsProgram("/nonexistent/runtime"));
}

TEST(WindowsNames, WrapChecksEveryFolderForAWindowsRuntimeOnly) {
  std::string pe(0x90, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3c] = static_cast<char>(0x80);
  pe.replace(0x80, 4, std::string("PE\0\0", 4));
  const std::string windows = TempFile(pe);
  const std::string elf = TempFile("\x7f" "ELF");
  // root: main.tcl, app/ ; app: bin/ and the file under test ; app/bin: tool
  auto tree = [](const std::string& appFile, const std::string& binFile) {
    SourceTree tree;
    tree.dirs.resize(3);
    tree.dirs[0].files.resize(1);
    tree.dirs[0].files[0].name = "main.tcl";
    tree.dirs[1].name = "app";
    tree.dirs[1].path = "app";
    tree.dirs[1].parent = 0;
    tree.dirs[1].files.resize(1);
    tree.dirs[1].files[0].name = appFile;
    tree.dirs[2].name = binFile.empty() ? "bin" : binFile;
    tree.dirs[2].path = "app/" + tree.dirs[2].name;
    tree.dirs[2].parent = 1;
    return tree;
  };
  const struct {
    SourceTree tree;
    const char* named;  // what the error must name, "" when the tree passes
  } cases[] = {
      {tree("readme.txt", ""), ""},
      {tree("nul.txt", ""), "app/nul.txt"},
      {tree("BIN", ""), "app/bin"},         // a file and a folder differing in case
      {tree("x", "Lpt3"), "app/Lpt3"},      // a folder's own name
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(payload::CheckWindowsNames(windows, c.tree, error), *c.named == '\0') << error;
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    error.clear();
    EXPECT_TRUE(payload::CheckWindowsNames(elf, c.tree, error)) << error;
  }
  std::remove(windows.c_str());
  std::remove(elf.c_str());
}

}  // namespace
