// The names Windows cannot give a file (windows_names.h), and wrap's check of a tree for a
// Windows runtime.
#include "payload/windows_names.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

namespace vessel {

namespace {

const char* const kDeviceNames[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
const char* const kNumberedDevices[] = {"com", "lpt"};
// The digits after COM or LPT that make a device: 1 to 9, and the superscripts 1, 2 and 3
// (UTF-8), which Windows takes for digits there.
const char* const kDeviceDigits[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9",
                                     "\xc2\xb9", "\xc2\xb2", "\xc2\xb3"};

std::string AsciiLower(const std::string& text) {
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool IsDeviceName(const std::string& name) {
  // The device is named by what comes before the first dot, less trailing spaces.
  std::string base = AsciiLower(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (const char* device : kDeviceNames)
    if (base == device) return true;
  for (const char* prefix : kNumberedDevices)
    for (const char* digit : kDeviceDigits)
      if (base == std::string(prefix) + digit) return true;
  return false;
}

// Appends code point c to out as UTF-8.
void AppendUtf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// The case table: runs of characters (first to last, each one or every other one: step) whose
// key is the character plus delta. Windows takes two names for one when their upper-case
// forms are equal, character by character, over the whole Basic Multilingual Plane (Latin,
// Greek with its final sigma, Cyrillic, Armenian, Georgian, full-width letters, Roman
// numerals, ...); the key is that upper-case form, written in lower case where it leads back.
// Made by scripts/windows_case_table.py from Unicode's simple case mappings.
struct CaseRun {
  uint16_t first, last;
  int32_t delta;
  uint8_t step;
};
// clang-format off
const CaseRun kCaseRuns[] = {
// Unicode 14.0.0: 1135 characters in 179 runs.
    {0x00b5, 0x00b5, 775, 1}, {0x00c0, 0x00d6, 32, 1}, {0x00d8, 0x00de, 32, 1},
    {0x0100, 0x012e, 1, 2}, {0x0132, 0x0136, 1, 2}, {0x0139, 0x0147, 1, 2}, {0x014a, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1}, {0x0179, 0x017d, 1, 2}, {0x0181, 0x0181, 210, 1},
    {0x0182, 0x0184, 1, 2}, {0x0186, 0x0186, 206, 1}, {0x0187, 0x0187, 1, 1},
    {0x0189, 0x018a, 205, 1}, {0x018b, 0x018b, 1, 1}, {0x018e, 0x018e, 79, 1},
    {0x018f, 0x018f, 202, 1}, {0x0190, 0x0190, 203, 1}, {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1}, {0x0194, 0x0194, 207, 1}, {0x0196, 0x0196, 211, 1},
    {0x0197, 0x0197, 209, 1}, {0x0198, 0x0198, 1, 1}, {0x019c, 0x019c, 211, 1},
    {0x019d, 0x019d, 213, 1}, {0x019f, 0x019f, 214, 1}, {0x01a0, 0x01a4, 1, 2},
    {0x01a6, 0x01a6, 218, 1}, {0x01a7, 0x01a7, 1, 1}, {0x01a9, 0x01a9, 218, 1},
    {0x01ac, 0x01ac, 1, 1}, {0x01ae, 0x01ae, 218, 1}, {0x01af, 0x01af, 1, 1},
    {0x01b1, 0x01b2, 217, 1}, {0x01b3, 0x01b5, 1, 2}, {0x01b7, 0x01b7, 219, 1},
    {0x01b8, 0x01b8, 1, 1}, {0x01bc, 0x01bc, 1, 1}, {0x01c4, 0x01c4, 2, 1}, {0x01c5, 0x01c5, 1, 1},
    {0x01c7, 0x01c7, 2, 1}, {0x01c8, 0x01c8, 1, 1}, {0x01ca, 0x01ca, 2, 1}, {0x01cb, 0x01db, 1, 2},
    {0x01de, 0x01ee, 1, 2}, {0x01f1, 0x01f1, 2, 1}, {0x01f2, 0x01f4, 1, 2},
    {0x01f6, 0x01f6, -97, 1}, {0x01f7, 0x01f7, -56, 1}, {0x01f8, 0x021e, 1, 2},
    {0x0220, 0x0220, -130, 1}, {0x0222, 0x0232, 1, 2}, {0x023a, 0x023a, 10795, 1},
    {0x023b, 0x023b, 1, 1}, {0x023d, 0x023d, -163, 1}, {0x023e, 0x023e, 10792, 1},
    {0x0241, 0x0241, 1, 1}, {0x0243, 0x0243, -195, 1}, {0x0244, 0x0244, 69, 1},
    {0x0245, 0x0245, 71, 1}, {0x0246, 0x024e, 1, 2}, {0x0345, 0x0345, 116, 1},
    {0x0370, 0x0372, 1, 2}, {0x0376, 0x0376, 1, 1}, {0x037f, 0x037f, 116, 1},
    {0x0386, 0x0386, 38, 1}, {0x0388, 0x038a, 37, 1}, {0x038c, 0x038c, 64, 1},
    {0x038e, 0x038f, 63, 1}, {0x0391, 0x03a1, 32, 1}, {0x03a3, 0x03ab, 32, 1},
    {0x03c2, 0x03c2, 1, 1}, {0x03cf, 0x03cf, 8, 1}, {0x03d0, 0x03d0, -30, 1},
    {0x03d1, 0x03d1, -25, 1}, {0x03d5, 0x03d5, -15, 1}, {0x03d6, 0x03d6, -22, 1},
    {0x03d8, 0x03ee, 1, 2}, {0x03f0, 0x03f0, -54, 1}, {0x03f1, 0x03f1, -48, 1},
    {0x03f5, 0x03f5, -64, 1}, {0x03f7, 0x03f7, 1, 1}, {0x03f9, 0x03f9, -7, 1},
    {0x03fa, 0x03fa, 1, 1}, {0x03fd, 0x03ff, -130, 1}, {0x0400, 0x040f, 80, 1},
    {0x0410, 0x042f, 32, 1}, {0x0460, 0x0480, 1, 2}, {0x048a, 0x04be, 1, 2},
    {0x04c0, 0x04c0, 15, 1}, {0x04c1, 0x04cd, 1, 2}, {0x04d0, 0x052e, 1, 2},
    {0x0531, 0x0556, 48, 1}, {0x10a0, 0x10c5, 7264, 1}, {0x10c7, 0x10c7, 7264, 1},
    {0x10cd, 0x10cd, 7264, 1}, {0x13a0, 0x13ef, 38864, 1}, {0x13f0, 0x13f5, 8, 1},
    {0x1c80, 0x1c80, -6222, 1}, {0x1c81, 0x1c81, -6221, 1}, {0x1c82, 0x1c82, -6212, 1},
    {0x1c83, 0x1c84, -6210, 1}, {0x1c85, 0x1c85, -6211, 1}, {0x1c86, 0x1c86, -6204, 1},
    {0x1c87, 0x1c87, -6180, 1}, {0x1c88, 0x1c88, 35267, 1}, {0x1c90, 0x1cba, -3008, 1},
    {0x1cbd, 0x1cbf, -3008, 1}, {0x1e00, 0x1e94, 1, 2}, {0x1e9b, 0x1e9b, -58, 1},
    {0x1ea0, 0x1efe, 1, 2}, {0x1f08, 0x1f0f, -8, 1}, {0x1f18, 0x1f1d, -8, 1},
    {0x1f28, 0x1f2f, -8, 1}, {0x1f38, 0x1f3f, -8, 1}, {0x1f48, 0x1f4d, -8, 1},
    {0x1f59, 0x1f5f, -8, 2}, {0x1f68, 0x1f6f, -8, 1}, {0x1fb8, 0x1fb9, -8, 1},
    {0x1fba, 0x1fbb, -74, 1}, {0x1fbe, 0x1fbe, -7173, 1}, {0x1fc8, 0x1fcb, -86, 1},
    {0x1fd8, 0x1fd9, -8, 1}, {0x1fda, 0x1fdb, -100, 1}, {0x1fe8, 0x1fe9, -8, 1},
    {0x1fea, 0x1feb, -112, 1}, {0x1fec, 0x1fec, -7, 1}, {0x1ff8, 0x1ff9, -128, 1},
    {0x1ffa, 0x1ffb, -126, 1}, {0x2132, 0x2132, 28, 1}, {0x2160, 0x216f, 16, 1},
    {0x2183, 0x2183, 1, 1}, {0x24b6, 0x24cf, 26, 1}, {0x2c00, 0x2c2f, 48, 1},
    {0x2c60, 0x2c60, 1, 1}, {0x2c62, 0x2c62, -10743, 1}, {0x2c63, 0x2c63, -3814, 1},
    {0x2c64, 0x2c64, -10727, 1}, {0x2c67, 0x2c6b, 1, 2}, {0x2c6d, 0x2c6d, -10780, 1},
    {0x2c6e, 0x2c6e, -10749, 1}, {0x2c6f, 0x2c6f, -10783, 1}, {0x2c70, 0x2c70, -10782, 1},
    {0x2c72, 0x2c72, 1, 1}, {0x2c75, 0x2c75, 1, 1}, {0x2c7e, 0x2c7f, -10815, 1},
    {0x2c80, 0x2ce2, 1, 2}, {0x2ceb, 0x2ced, 1, 2}, {0x2cf2, 0x2cf2, 1, 1}, {0xa640, 0xa66c, 1, 2},
    {0xa680, 0xa69a, 1, 2}, {0xa722, 0xa72e, 1, 2}, {0xa732, 0xa76e, 1, 2}, {0xa779, 0xa77b, 1, 2},
    {0xa77d, 0xa77d, -35332, 1}, {0xa77e, 0xa786, 1, 2}, {0xa78b, 0xa78b, 1, 1},
    {0xa78d, 0xa78d, -42280, 1}, {0xa790, 0xa792, 1, 2}, {0xa796, 0xa7a8, 1, 2},
    {0xa7aa, 0xa7aa, -42308, 1}, {0xa7ab, 0xa7ab, -42319, 1}, {0xa7ac, 0xa7ac, -42315, 1},
    {0xa7ad, 0xa7ad, -42305, 1}, {0xa7ae, 0xa7ae, -42308, 1}, {0xa7b0, 0xa7b0, -42258, 1},
    {0xa7b1, 0xa7b1, -42282, 1}, {0xa7b2, 0xa7b2, -42261, 1}, {0xa7b3, 0xa7b3, 928, 1},
    {0xa7b4, 0xa7c2, 1, 2}, {0xa7c4, 0xa7c4, -48, 1}, {0xa7c5, 0xa7c5, -42307, 1},
    {0xa7c6, 0xa7c6, -35384, 1}, {0xa7c7, 0xa7c9, 1, 2}, {0xa7d0, 0xa7d0, 1, 1},
    {0xa7d6, 0xa7d8, 1, 2}, {0xa7f5, 0xa7f5, 1, 1}, {0xff21, 0xff3a, 32, 1},
};
// clang-format on

// The key of character c: what Windows compares of it, as a character.
uint32_t FoldCase(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80 || c > 0xffff) return c;
  // The last run that starts at c or before it.
  size_t low = 0, high = sizeof kCaseRuns / sizeof kCaseRuns[0];
  while (high - low > 1) {
    const size_t middle = (low + high) / 2;
    (kCaseRuns[middle].first <= c ? low : high) = middle;
  }
  const CaseRun& run = kCaseRuns[low];
  if (c < run.first || c > run.last || (c - run.first) % run.step != 0) return c;
  return (uint32_t)((int32_t)c + run.delta);
}

}  // namespace

std::string WindowsNameProblem(const std::string& name) {
  if (name.empty()) return "an empty name";
  for (unsigned char c : name) {
    if (c < 0x20) return "a control character";
    if (strchr("<>:\"/\\|?*", c) != nullptr)
      return std::string("the character ") + static_cast<char>(c);
  }
  if (name.back() == '.' || name.back() == ' ')
    return name.back() == '.' ? "a trailing dot" : "a trailing space";
  if (IsDeviceName(name)) return "a device name";
  return "";
}

std::string WindowsCaseKey(const std::string& name) {
  std::string key;
  for (size_t i = 0; i < name.size();) {
    const unsigned char lead = static_cast<unsigned char>(name[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    if (lead < 0xc0 || i + length > name.size()) {  // ASCII, or no UTF-8: the byte as it is
      key += static_cast<char>(lead < 0x80 ? FoldCase(lead) : lead);
      ++i;
      continue;
    }
    uint32_t c = lead & (0xff >> (length + 1));
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3f);
    AppendUtf8(FoldCase(c), key);
    i += length;
  }
  return key;
}

bool IsWindowsProgram(const std::string& path) {
  // Read with stdio: iostreams need glibc's locale tables, which the static runtimes lack.
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  unsigned char head[0x40];
  bool windows = fread(head, 1, sizeof head, in) == sizeof head && head[0] == 'M' && head[1] == 'Z';
  if (windows) {
    uint32_t offset = 0;
    for (int i = 3; i >= 0; --i) offset = (offset << 8) | head[0x3c + i];
    char signature[4];
    windows = fseeko(in, (off_t)offset, SEEK_SET) == 0 &&
              fread(signature, 1, sizeof signature, in) == sizeof signature &&
              memcmp(signature, "PE\0\0", 4) == 0;
  }
  fclose(in);
  return windows;
}

}  // namespace vessel

namespace payload {

// Decision: wrap refuses such names for a Windows runtime, and no option lets them through:
// an installer carrying them fails on every Windows machine, late and at its user's desk,
// while the author can rename the file now.
bool CheckWindowsNames(const std::string& runtime, const SourceTree& tree, std::string& error) {
  if (!vessel::IsWindowsProgram(runtime)) return true;
  const std::string why = " (the runtime " + runtime + " is a Windows program)";
  // The names of each folder: its files and links, and its subfolders.
  std::vector<std::vector<std::string>> names(tree.dirs.size());
  for (size_t d = 0; d < tree.dirs.size(); ++d) {
    const SourceDir& dir = tree.dirs[d];
    for (const SourceFile& file : dir.files) names[d].push_back(file.name);
    if (dir.parent >= 0 && static_cast<size_t>(dir.parent) < names.size())
      names[dir.parent].push_back(dir.name);
  }
  for (size_t d = 0; d < tree.dirs.size(); ++d) {
    const std::string& folder = tree.dirs[d].path;
    std::map<std::string, std::string> seen;
    for (const std::string& name : names[d]) {
      const std::string path = folder.empty() ? name : folder + "/" + name;
      const std::string problem = vessel::WindowsNameProblem(name);
      if (!problem.empty()) {
        error = path + ": Windows cannot name a file so (" + problem + ")" + why;
        return false;
      }
      const auto clash = seen.emplace(vessel::WindowsCaseKey(name), name);
      if (!clash.second) {
        error = path + ": differs from " +
                (folder.empty() ? clash.first->second : folder + "/" + clash.first->second) +
                " only in letter case, and Windows takes both for one file" + why;
        return false;
      }
    }
  }
  return true;
}

}  // namespace payload
