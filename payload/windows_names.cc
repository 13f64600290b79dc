// The names Windows cannot give a file (windows_names.h), and wrap's check of a tree for a
// Windows runtime.
#include "payload/windows_names.h"

#include <cstdint>
#include <cstring>
#include <fstream>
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

// The lower-case letter of an upper-case one, in the scripts WindowsCaseKey folds.
uint32_t FoldCase(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xc0 && c <= 0xde && c != 0xd7) return c + 32;      // Latin-1: À..Þ, not ×
  if (c >= 0x391 && c <= 0x3ab && c != 0x3a2) return c + 32;   // Greek: Α..Ϋ
  if (c >= 0x410 && c <= 0x42f) return c + 32;                 // Cyrillic: А..Я
  if (c >= 0x400 && c <= 0x40f) return c + 80;                 // Cyrillic: Ѐ..Џ
  return c;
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
  std::ifstream in(path, std::ios::binary);
  char head[0x40];
  if (!in.read(head, sizeof head) || head[0] != 'M' || head[1] != 'Z') return false;
  uint32_t offset = 0;
  for (int i = 3; i >= 0; --i) offset = (offset << 8) | static_cast<unsigned char>(head[0x3c + i]);
  char signature[4];
  return in.seekg(offset) && in.read(signature, sizeof signature) &&
         memcmp(signature, "PE\0\0", 4) == 0;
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
